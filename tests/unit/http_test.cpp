/*
 * Tests the account-service HTTP client against TestServer, a loopback server whose per-test
 * handler writes raw answers, so each case controls the exact bytes, timing and connection
 * behaviour. Most cases go through request_text, directly or via get, and check what it sends on
 * the wire, the body-size limit, strict UTF-8, the whole-request time-out, transport errors and
 * connection reuse by one client across threads. The helpers response, chunked and answer build
 * fixed replies, and the server records every request head so a test can count requests and
 * connections. The remaining cases cover cookie_header, session status mapping, the session-check
 * URL and check_webinar_session's early errors.
 */
#include "http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace lumacast {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Clock = std::chrono::system_clock;

// A one-process HTTP/1.1 server on 127.0.0.1 with a port the system picks.
// Each connection runs on its own thread: the server reads a request head and
// hands it to the handler, which writes whatever answer the case needs and
// says whether the connection stays open for another request.
class TestServer {
 public:
  using Handler = std::function<bool(TestServer& server, int fd, const std::string& head)>;

  // The stop pipe is made first so the acceptor and every connection thread can poll its read end;
  // sin_port is zero, so the system picks the port and getsockname reads it back into address.
  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    if (::pipe(stop_) != 0) {
      throw std::runtime_error("pipe failed");
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("listen failed");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // One byte on the stop pipe wakes every poll at once, since nothing drains it; the acceptor is
  // joined before connections_ is walked, so no thread is added during the joins.
  ~TestServer() {
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    acceptor_.join();
    for (auto& thread : connections_) {
      thread.join();
    }
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  Url url(const std::string& path = "/") const {
    return url_parse("http://127.0.0.1:" + std::to_string(port_) + path).value();
  }
  // Returns a copy taken under the lock, since connection threads append concurrently.
  std::vector<std::string> heads() {
    const std::lock_guard lock(mutex_);
    return heads_;
  }
  // Counts accepted connections, not open ones: finished threads stay in the vector.
  int connection_count() {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
  }

  // Waits until the client closes the connection; false when it is still
  // open after `limit`.
  bool wait_for_close(int fd, milliseconds limit) {
    // Drains and discards anything the client still sends; recv returning 0 or an error counts as
    // closed.
    const auto deadline = steady_clock::now() + limit;
    char buffer[4096];
    while (wait_readable(fd, deadline)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return true;
      }
    }
    return false;
  }

 private:
  // False on time-out or when the server is stopping.
  bool wait_readable(int fd, steady_clock::time_point deadline) {
    // Polls the socket and the stop pipe together; a ready stop pipe gives false even when data is
    // waiting, and a past deadline polls with zero and returns at once.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    const int ready = ::poll(fds, 2, static_cast<int>(std::max<long>(0, left.count())));
    return ready > 0 && fds[1].revents == 0;
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // Returns on a poll failure or once the stop byte is there.
      if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) {
        return;
      }
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        const std::lock_guard lock(mutex_);
        // Each accepted connection gets its own serving thread, added under the same lock that
        // heads() and connection_count() take.
        connections_.emplace_back([this, fd] { serve(fd); });
      }
    }
  }

  void serve(int fd) {
    std::string buffer;
    bool keep_open = true;
    while (keep_open) {
      // buffer carries over bytes read past a head, so a second request that came in the same read
      // is still served.
      const auto end = read_head(fd, buffer);
      if (end == std::string::npos) {
        break;
      }
      const std::string head = buffer.substr(0, end);
      // end + 4 also drops the blank line that ended the head.
      buffer.erase(0, end + 4);
      {
        const std::lock_guard lock(mutex_);
        heads_.push_back(head);
      }
      // The head is recorded before the handler runs, so even an unanswered request is counted.
      keep_open = handler_(*this, fd, head);
    }
    // Waits for the client to close, up to 10 seconds or until stop, so the client, not the
    // server, ends the connection.
    wait_for_close(fd, milliseconds(10000));
    ::close(fd);
  }

  // Reads until a blank line ends a request head; npos when the connection
  // ends first. These requests carry no body.
  std::size_t read_head(int fd, std::string& buffer) {
    // One 10-second deadline covers the whole head, not each recv.
    const auto deadline = steady_clock::now() + milliseconds(10000);
    char chunk[4096];
    for (;;) {
      const auto end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        return end;
      }
      if (!wait_readable(fd, deadline)) {
        return std::string::npos;
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        return std::string::npos;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  Handler handler_;
  // stop_[0] is polled by every thread; stop_[1] is written once, by the destructor.
  int stop_[2] = {-1, -1};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards connections_ and heads_.
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<std::string> heads_;
};

// Loops because send may write only part of the data; MSG_NOSIGNAL turns a closed peer into a
// false return instead of SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A complete close-delimited answer; each extra header must end in its own \r\n, as the blank line
// is appended after them.
std::string response(std::string_view status_line, std::string_view body,
                     std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::string(status_line) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// Splits total into chunk_size pieces with a smaller last one: 4194305 in 65536-byte pieces gives
// 64 full chunks and a chunk of 1, each after a hex size line, then the zero chunk.
std::string chunked(std::size_t total, std::size_t chunk_size) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size_line[32];
  for (std::size_t sent = 0; sent < total; sent += chunk_size) {
    const std::size_t n = std::min(chunk_size, total - sent);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += size_line;
    out.append(n, 'c');
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Sends text once; returning false ends the serve loop.
TestServer::Handler answer(std::string text) {
  return [text = std::move(text)](TestServer&, int fd, const std::string&) {
    send_all(fd, text);
    return false;
  };
}

// Throws with the build error so a test stops at once when no client can be built.
HttpClient make_client() {
  auto client = HttpClient::build();
  if (!client) {
    throw std::runtime_error(client.error());
  }
  return std::move(client).value();
}

// A GET with no token, no cookies and the hash "hash".
Result<HttpResponse> get(HttpClient& client, const Url& url) {
  return request_text(std::nullopt, "", "hash", HttpMethod::kGet, client, url);
}

double seconds_since(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request line and the header fields of a received head.
std::pair<std::string, Headers> parse_head(const std::string& head) {
  std::pair<std::string, Headers> parsed;
  std::size_t line_end = head.find("\r\n");
  parsed.first = head.substr(0, line_end);
  // Each later line is split at its first colon and leading spaces are trimmed from the value; the
  // stored head has no trailing \r\n, so the last field runs to the end of the string.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    parsed.second.emplace_back(line.substr(0, colon), value);
  }
  return parsed;
}

// The origin is scheme and host, with the port only when it is not the default 443; Referer is
// that origin plus a slash, and the path and query never appear.
TEST(RequestHeaders, OriginAndRefererComeFromTheUrlsOrigin) {
  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://sso.example.org/logout/", "https://sso.example.org"},
      {"https://sso.example.org:443/a/b?c=d", "https://sso.example.org"},
      {"https://sso.example.org:8443/logout/", "https://sso.example.org:8443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto headers =
        request_headers(std::string("t"), "", "h", HttpMethod::kPost, url_parse(c.url).value());
    EXPECT_THAT(headers,
                ::testing::Contains(std::pair<std::string, std::string>("Origin", c.origin)));
    EXPECT_THAT(headers, ::testing::Contains(std::pair<std::string, std::string>(
                             "Referer", std::string(c.origin) + "/")));
  }
}

// What the server receives, header by header in order. Host, User-Agent and a
// POST's Content-Length: 0 are the only fields libcurl may add.
TEST(RequestText, SendsTheHeadersInOrderOnTheWire) {
  // All cases use this one server; the expected origin comes from its port.
  TestServer server(answer(response("200 OK", "true")));
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    HttpMethod method;
    std::optional<std::string> token;
    std::string cookies;
    std::string hash;
    Headers expected;
  };
  // Three fields every request carries first, before the case-dependent ones.
  const Headers fixed = {{"Accept", "application/json, text/plain"},
                         {"Accept-Language", "en-US,en;q=0.9"},
                         {"Cache-Control", "no-cache"}};
  auto with = [&](Headers more) {
    Headers all = fixed;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // A GET sends neither token nor Origin or Referer; a POST adds Origin and Referer, plus
  // X-CSRFToken whenever a token is given, even an empty one; Cookie appears only for non-empty
  // cookies, while the hash header is sent even when empty.
  const Case cases[] = {
      {"get ignores the token", HttpMethod::kGet, "tok", "a=1; b=2", "h1",
       with({{"velbit-hash", "h1"}, {"Cookie", "a=1; b=2"}})},
      {"get without cookies", HttpMethod::kGet, std::nullopt, "", "h2",
       with({{"velbit-hash", "h2"}})},
      {"post with token", HttpMethod::kPost, "tok", "csrftoken=tok", "h3",
       with({{"velbit-hash", "h3"},
             {"Cookie", "csrftoken=tok"},
             {"Origin", origin},
             {"Referer", origin + "/"},
             {"X-CSRFToken", "tok"}})},
      {"post with empty token and hash", HttpMethod::kPost, "", "", "",
       with({{"velbit-hash", ""},
             {"Origin", origin},
             {"Referer", origin + "/"},
             {"X-CSRFToken", ""}})},
      {"post without token", HttpMethod::kPost, std::nullopt, "", "h5",
       with({{"velbit-hash", "h5"}, {"Origin", origin}, {"Referer", origin + "/"}})},
  };
  HttpClient client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head count must grow by exactly one per request, so a retry or redirect would show.
    const std::size_t before = server.heads().size();
    const auto result =
        request_text(c.token, c.cookies, c.hash, c.method, client, server.url("/call/api/x/?q=1"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "true");
    const auto heads = server.heads();
    ASSERT_EQ(heads.size(), before + 1);
    auto [request_line, received] = parse_head(heads.back());
    EXPECT_EQ(request_line, std::string(c.method == HttpMethod::kPost ? "POST" : "GET") +
                                " /call/api/x/?q=1 HTTP/1.1");
    // own keeps what request_text chose to send, after the fields libcurl may add are checked and
    // set aside.
    Headers own;
    for (const auto& [name, value] : received) {
      if (name == "Host") {
        EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.port()));
      } else if (name == "User-Agent") {
        EXPECT_EQ(value, "Lumacast Desktop");
      } else if (name == "Content-Length" && c.method == HttpMethod::kPost) {
        EXPECT_EQ(value, "0");
      } else {
        own.emplace_back(name, value);
      }
    }
    EXPECT_EQ(own, c.expected);
  }
}

TEST(RequestText, BodyLimitByDeclaredLengthAndByChunks) {
  // 4194304 bytes is the largest body accepted; the cases sit on either side of it.
  constexpr std::size_t kLimit = 4194304;
  struct Case {
    const char* name;
    std::string answer;
    bool accepted;
  };
  // chunked(kLimit + 1, 4096) gives 1024 full chunks and then one of 1 byte, so the overflow comes
  // only in the small last chunk.
  const Case cases[] = {
      {"declared, exactly the limit", response("200 OK", std::string(kLimit, 'x')), true},
      // Only the head is sent: reading would wait for a body that never comes.
      {"declared, one byte over",
       "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\nConnection: close\r\n\r\n", false},
      {"chunked, exactly the limit", chunked(kLimit, 65536), true},
      {"chunked, one byte over", chunked(kLimit + 1, 65536), false},
      {"chunked, one byte over in a small last chunk", chunked(kLimit + 1, 4096), false},
  };
  HttpClient client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, since each answer closes its connection.
    TestServer server(answer(c.answer));
    const auto start = steady_clock::now();
    const auto result = get(client, server.url());
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->body.size(), kLimit);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "The account service response is too large");
      // Refused without waiting for the body: well before the 7-second time-out.
      EXPECT_LT(seconds_since(start), 5.0);
    }
  }
}

// Any status but 200 answers at once with an empty body: the server sends a
// head announcing a gigabyte, a first slice of it, and then nothing, so a
// client that went on reading would hang until its time-out. A redirect is
// not followed.
TEST(RequestText, OtherStatusesReturnWithoutReadingTheBody) {
  // Includes a redirect and a no-content status; each head also carries a Location that must not
  // be followed.
  for (const int status : {201, 204, 302, 401, 404, 500}) {
    SCOPED_TRACE(status);
    std::promise<bool> hung_up;
    TestServer server([&](TestServer& self, int fd, const std::string&) {
      const std::string head =
          "HTTP/1.1 " + std::to_string(status) +
          " Status\r\nLocation: /elsewhere\r\nContent-Length: 1000000000\r\n\r\n";
      send_all(fd, head + std::string(65536, 'z'));
      // Set on the connection thread: whether the client closed within 3 seconds while the body
      // was still pending.
      hung_up.set_value(self.wait_for_close(fd, milliseconds(3000)));
      return false;
    });
    HttpClient client = make_client();
    const auto start = steady_clock::now();
    const auto result = get(client, server.url());
    EXPECT_LT(seconds_since(start), 5.0);  // the time-out would take 7
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(result->body, "");
    EXPECT_TRUE(hung_up.get_future().get());
    // One head and one connection show that /elsewhere was never requested.
    EXPECT_EQ(server.heads().size(), 1u);
    EXPECT_EQ(server.connection_count(), 1);
  }
}

TEST(RequestText, BodyMustBeStrictUtf8) {
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  // The NUL row shows a NUL byte passes the UTF-8 check and the body keeps its full length rather
  // than ending at the NUL.
  const Case cases[] = {
      {"ascii, latin, euro sign, emoji", "ok \xC3\xBF \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"empty", "", true},
      {"stray continuation byte", "a\x80", false},
      {"invalid byte", "\xFF", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "abc\xE2\x82", false},
      // Kept whole: the session check must see what follows a NUL.
      {"NUL inside", std::string("true\0<html>", 11), true},
  };
  HttpClient client = make_client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(answer(response("200 OK", c.body)));
    const auto result = get(client, server.url());
    if (c.valid) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->body, c.body);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "The account service returned an invalid UTF-8 response");
    }
  }
}

// Both stalls run at once on the one client: one never answers, the other
// stops in the middle of a body. The whole-request time-out ends each.
TEST(RequestText, StalledServerTimesOutAfterSevenSeconds) {
  // Returns without answering; serve then waits for the close, so the request hangs until the
  // client gives up.
  TestServer silent([](TestServer&, int, const std::string&) { return false; });
  TestServer stalled([](TestServer&, int fd, const std::string&) {
    // Seven of the promised 100 body bytes, then nothing.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    return false;
  });
  HttpClient client = make_client();
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the joins below come before the reads.
  std::vector<std::pair<std::string, double>> outcomes(2);
  const Url urls[] = {silent.url(), stalled.url()};
  for (std::size_t i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const auto start = steady_clock::now();
      const auto result = get(client, urls[i]);
      outcomes[i] = {result ? "answered" : result.error(), seconds_since(start)};
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& [text, seconds] : outcomes) {
    EXPECT_EQ(text, "The account service timed out");
    // A window around the 7-second limit, wide enough for scheduling delays.
    EXPECT_GT(seconds, 6.5);
    EXPECT_LT(seconds, 8.5);
  }
}

TEST(RequestText, TransportFailuresAreCouldNotContact) {
  // A bound socket that does not listen: connections to it are refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const Url refused =
      url_parse("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/").value();

  // This server must see no request from the bad hashes below.
  TestServer server(answer(response("200 OK", "true")));
  HttpClient client = make_client();
  const auto start = steady_clock::now();
  const auto result = get(client, refused);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not contact the account service");
  EXPECT_LT(seconds_since(start), 5.0);  // the time-out would take 7
  ::close(fd);

  // A value that would end the header line is refused before anything is sent.
  for (const std::string& hash :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    // Each hash holds a CR, LF or NUL, any of which could end or split a header line.
    const auto bad = request_text(std::nullopt, "", hash, HttpMethod::kGet, client, server.url());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Could not contact the account service");
  }
  // None of the rejected requests reached the server.
  EXPECT_TRUE(server.heads().empty());
}

// One client serves many threads, and keeps a connection for the next request.
TEST(RequestText, SharedClientKeepsConnectionsAcrossRequestsAndThreads) {
  // Returning true keeps the connection open for the next request on it.
  TestServer server([](TestServer&, int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfalse");
    return true;
  });
  HttpClient client = make_client();
  for (int i = 0; i < 3; ++i) {
    const auto result = get(client, server.url());
    ASSERT_TRUE(result) << result.error();
  }
  // Three sequential GETs shared one kept connection.
  EXPECT_EQ(server.connection_count(), 1);

  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // Each thread works through its own copy of the client.
      HttpClient copy = client;
      for (int i = 0; i < 5; ++i) {
        const auto result = get(copy, server.url());
        if (result && result->status == 200 && result->body == "false") {
          ++answered;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // 6 threads times 5 requests gives 30 answers; with the first 3 the server saw 33 heads.
  EXPECT_EQ(answered, 30);
  EXPECT_EQ(server.heads().size(), 33u);
}

// Pairs are joined as name=value with "; " in the given order; domain and path play no part.
TEST(CookieHeader, JoinsPairsInTheStoresOrder) {
  struct Case {
    std::vector<Cookie> cookies;
    const char* header;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"a", "1", "example.org", "/"}, {"b", "2", std::nullopt, std::nullopt}}, "a=1; b=2"},
      // No quoting, escaping or filtering; repeated names stay.
      {{{"s", "x y;\"z\"", {}, {}}, {"", "v", {}, {}}, {"s", "", {}, {}}}, "s=x y;\"z\"; =v; s="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cookie_header(c.cookies), c.header);
  }
}

TEST(SessionStatus, MapsStatusAndBody) {
  const std::string invalid = "The webinar service returned an invalid session status";
  const std::string unverified = "Could not verify the webinar session";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::variant<bool, std::string> expected;
  };
  // For a 200, only a body that is exactly true or false after trimming spaces, CR and LF counts;
  // 301, 302, 303, 307, 308, 401 and 403 mean no session, and any other status, including 300 and
  // 304 to 306, cannot be verified.
  const Case cases[] = {
      {200, "true", true},
      {200, " \r\n true \n", true},
      {200, "false", false},
      {200, "", invalid},
      {200, "1", invalid},
      {200, "\"true\"", invalid},
      {200, "{\"ok\":true}", invalid},
      {200, "true false", invalid},
      {200, "TRUE", invalid},
      {200, std::string("true\0<html>", 11), invalid},
      {200, std::string("false\0", 6), invalid},
      {301, "", false},
      {302, "", false},
      {303, "", false},
      {307, "", false},
      {308, "", false},
      {401, "", false},
      {403, "", false},
      {100, "", unverified},
      {204, "", unverified},
      {300, "", unverified},
      {304, "", unverified},
      {305, "", unverified},
      {306, "", unverified},
      {400, "", unverified},
      {402, "", unverified},
      {404, "", unverified},
      {500, "", unverified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto result = session_status_from_response(c.status, c.body);
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, std::get<bool>(c.expected));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(SessionCheckUrl, AddsTheTimeInMillisecondsAndZeroBefore1970) {
  // The expected URL shows the webinar host derived from example.org.
  const DesktopConfig config = from_host("example.org").value();
  struct Case {
    Clock::duration since_epoch;
    const char* query;
  };
  // Milliseconds are truncated: 1765900000123 ms plus 999 µs gives 1765900000123, 999999 ns gives
  // 0, and any time before the epoch gives 0.
  const Case cases[] = {
      {std::chrono::milliseconds(1765900000123) + std::chrono::microseconds(999),
       "_t=1765900000123"},
      {std::chrono::nanoseconds(999999), "_t=0"},
      {std::chrono::seconds(0), "_t=0"},
      {-std::chrono::milliseconds(1), "_t=0"},
      {-std::chrono::hours(24 * 365 * 100), "_t=0"},
  };
  for (const Case& c : cases) {
    const Url url = session_check_url(config, Clock::time_point(c.since_epoch));
    EXPECT_EQ(url.href(), std::string("https://webinar.example.org/call/api/auth/?") + c.query);
  }
}

TEST(CheckWebinarSession, PassesOnConfigurationAndCookieErrors) {
  const AccountTransport client = client_transport(make_client());
  AccessState access;
  int reads = 0;
  // Counts its calls; the first check must fail before the reader is used.
  const auto never = [&](const Url&) -> Result<std::vector<Cookie>> {
    ++reads;
    return std::vector<Cookie>{};
  };
  const auto empty = check_webinar_session(access, client, never);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Select a JSON configuration file first");
  EXPECT_EQ(reads, 0);

  // With host and hash set, the reader is called with the session-check URL and its error is
  // returned unchanged.
  access.lock()->set(parse_access_file(R"({"host":"example.org","hash":"abc"})").value());
  std::string asked;
  const auto failed =
      check_webinar_session(access, client, [&](const Url& url) -> Result<std::vector<Cookie>> {
        asked = url.href();
        return message("The app window is closed");
      });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The app window is closed");
  // The _t value is the current time in milliseconds: thirteen digits with no leading zero.
  EXPECT_THAT(asked, ::testing::MatchesRegex(
                         R"(https://webinar\.example\.org/call/api/auth/\?_t=[1-9][0-9]{12})"));
}

}  // namespace
}  // namespace lumacast
