/*
 * Sends GET and POST requests through libcurl and reduces each answer to a status and a UTF-8 body
 * of limited size. HttpClient holds shared state behind a shared_ptr: a curl share handle for DNS
 * and TLS sessions, one mutex per lock kind, and a pool of at most eight idle easy handles.
 * request_text builds and validates the headers, borrows a handle, lets on_header and on_body fill
 * a Transfer, returns the handle, and then maps the outcome. check_webinar_session combines a
 * config snapshot, the session cookies and an injected transport into a GET whose body must be a
 * JSON boolean.
 */
#include "http.h"

#include "platform/handles.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <string>

#include "platform/curl_global.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "request_rule.h"

namespace lumacast {
namespace {

const char kTimedOut[] = "The account service timed out";
const char kUnreachable[] = "Could not contact the account service";
const char kTooLarge[] = "The account service response is too large";
const char kNotUtf8[] = "The account service returned an invalid UTF-8 response";

// Idle easy handles kept for their open connections.
constexpr std::size_t kMaxIdleHandles = 8;

}  // namespace

// The share handle carries the DNS cache and TLS sessions across threads.
// Connections are not put in it: libcurl does not support one connection cache
// used by concurrent threads. Each idle easy handle keeps its own connections
// instead, and a request borrows one handle at a time.
struct HttpClient::Shared {
  // Indexed by curl_lock_data. at() throws on a kind outside the array rather than indexing past
  // it.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Declared before the handles: they must be cleaned up while it still exists.
  CurlShare share;
  std::mutex idle_mutex;
  std::vector<CurlEasy> idle;

  // Empties the pool under its mutex, so the easy handles are cleaned up before the other members
  // are destroyed.
  ~Shared() {
    const std::lock_guard lock(idle_mutex);
    idle.clear();
  }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

// Takes the most recently returned handle, or creates a new one. curl_easy_init can return null,
// which the caller checks.
CurlEasy borrow_handle(HttpClient::Shared& shared) {
  {
    const std::lock_guard lock(shared.idle_mutex);
    if (!shared.idle.empty()) {
      CurlEasy handle = std::move(shared.idle.back());
      shared.idle.pop_back();
      return handle;
    }
  }
  return CurlEasy(curl_easy_init());
}

void return_handle(HttpClient::Shared& shared, CurlEasy handle) {
  // Drops every option (and the pointers into this request) but keeps the
  // live connections.
  curl_easy_reset(handle.get());
  const std::lock_guard lock(shared.idle_mutex);
  // Once eight handles are pooled, a further handle is destroyed along with its connections.
  if (shared.idle.size() < kMaxIdleHandles) {
    shared.idle.push_back(std::move(handle));
  }
}

// A timeout is recognized from either curl's code or the OS errno. Every other failure counts as
// unreachable.
Message account_service_error(CURLcode code, long os_errno) {
  if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
    return message(kTimedOut);
  }
  return message(kUnreachable);
}

// Visible ASCII, space, tab and bytes from 0x80: a control character would
// let a value end the header line.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

// Empty or made only of spaces and tabs.
bool is_blank(std::string_view value) {
  return value.find_first_not_of(" \t") == std::string_view::npos;
}

// What the callbacks learn while the answer arrives.
struct Transfer {
  // on_header uses this handle to query the status code and the declared length.
  CURL* curl = nullptr;
  // The final head has arrived; `status` is its status.
  bool head_done = false;
  // Set by either callback when the body would exceed kMaxResponseBytes.
  bool too_large = false;
  long status = 0;
  std::string body;
};

// Called once per header line; the blank line ends a head. Interim heads below 200 are skipped. A
// final non-200 head returns 0, which aborts the transfer, but status and head_done are already
// recorded: a 302 ends as {302, empty body}. The declared length is -1 when unknown, so only a
// declared size over the limit stops the transfer early.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (transfer.head_done || (line != "\r\n" && line != "\n")) {
    return length;
  }
  long status = 0;
  curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {
    // An interim answer (100 Continue and the like): the real head follows.
    return length;
  }
  transfer.head_done = true;
  transfer.status = status;
  if (status != 200) {
    // Only a 200 body is wanted; stop before any of it is read.
    return 0;
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > static_cast<curl_off_t>(kMaxResponseBytes)) {
    transfer.too_large = true;
    return 0;
  }
  return length;
}

// Body data before a final 200 head is refused. The limit check subtracts instead of adding, since
// body.size() never exceeds the limit: with 10 bytes left, an 11-byte chunk sets too_large.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (!transfer.head_done || transfer.status != 200) {
    return 0;
  }
  if (length > kMaxResponseBytes - transfer.body.size()) {
    transfer.too_large = true;
    return 0;
  }
  transfer.body.append(data, length);
  return length;
}

// curl_slist_append returns the list head. The old pointer is released rather than freed because
// it is part of the new list. On failure, the old list stays owned and unchanged.
bool append_line(CurlSlist& list, const std::string& line) {
  curl_slist* appended = curl_slist_append(list.get(), line.c_str());
  if (appended == nullptr) {
    return false;
  }
  (void)list.release();
  list.reset(appended);
  return true;
}

// "Name;" is curl's way to send a header with an empty value ("Name:" alone
// would remove it).
bool append_header(CurlSlist& list, const std::string& name, const std::string& value) {
  return append_line(list, is_blank(value) ? name + ";" : name + ": " + value);
}

}  // namespace

// All five setopt calls run while the initializer list is built; the loop then reports the first
// failure. The user data points at the Shared that owns the mutexes, and copies of HttpClient
// share it.
Result<HttpClient> HttpClient::build() {
  if (auto ready = curl_global_ready(); !ready) {
    return std::move(ready).take_error();
  }
  auto shared = std::make_shared<Shared>();
  shared->share.reset(curl_share_init());
  if (!shared->share) {
    return message("libcurl could not create a share handle");
  }
  CURLSH* share = shared->share.get();
  for (const CURLSHcode code :
       {curl_share_setopt(share, CURLSHOPT_USERDATA, shared.get()),
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share),
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share),
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION)}) {
    if (code != CURLSHE_OK) {
      return message(curl_share_strerror(code));
    }
  }
  return HttpClient(std::move(shared));
}

HttpHeaders request_headers(const std::optional<std::string>& csrf_token,
                            std::string_view cookie_header, std::string_view hash,
                            HttpMethod method, const Url& url) {
  HttpHeaders headers{
      {"Accept", "application/json, text/plain"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Cache-Control", "no-cache"},
      {std::string(kAccessHeaderName), std::string(hash)},
  };
  if (!cookie_header.empty()) {
    headers.emplace_back("Cookie", std::string(cookie_header));
  }
  if (method == HttpMethod::kPost) {
    // What a server's cross-site request check compares against.
    const std::string origin = url_origin(url).serialize();
    headers.emplace_back("Origin", origin);
    headers.emplace_back("Referer", origin + "/");
    if (csrf_token) {
      headers.emplace_back("X-CSRFToken", *csrf_token);
    }
  }
  return headers;
}

Result<HttpResponse> request_text(const std::optional<std::string>& csrf_token,
                                  std::string_view cookie_header, std::string_view hash,
                                  HttpMethod method, HttpClient& client, const Url& url) {
  const HttpHeaders headers = request_headers(csrf_token, cookie_header, hash, method, url);
  CurlSlist header_list;
  for (const auto& [name, value] : headers) {
    // A value with a control character fails before any handle is borrowed.
    if (!is_valid_header_value(value) || !append_header(header_list, name, value)) {
      return message(kUnreachable);
    }
  }
  // Headers curl would add by itself that these requests do not send.
  if (!append_line(header_list, "Expect:") || !append_line(header_list, "Content-Type:")) {
    return message(kUnreachable);
  }

  HttpClient::Shared& shared = *client.shared_;
  CurlEasy handle = borrow_handle(shared);
  if (!handle) {
    return message(kUnreachable);
  }
  CURL* curl = handle.get();
  Transfer transfer;
  transfer.curl = curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.href().c_str());
  curl_easy_setopt(curl, CURLOPT_SHARE, shared.share.get());
  // Signals are left alone, as libcurl requires when several threads use it.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so a 3xx reaches the caller as a status.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  // Keeps a proxy's CONNECT answer away from on_header, whose blank-line test would otherwise take
  // it for the final head.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (method == HttpMethod::kPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // An empty body with its size set to zero.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = curl_easy_perform(curl);
  long os_errno = 0;
  // The errno is read while this thread still owns the handle; once returned to the pool, another
  // request may take it.
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  return_handle(shared, std::move(handle));

  // Checks run in order of precedence: oversize, then a recorded non-200 head (whose abort makes
  // curl report an error), then curl failures, then a transfer with no head at all.
  if (transfer.too_large) {
    return message(kTooLarge);
  }
  if (transfer.head_done && transfer.status != 200) {
    return HttpResponse{static_cast<std::uint16_t>(transfer.status), {}};
  }
  if (code != CURLE_OK) {
    return account_service_error(code, os_errno);
  }
  if (!transfer.head_done) {
    return message(kUnreachable);
  }
  // The lossy decoder changes exactly the bodies that are not strict UTF-8.
  if (to_text_lossy(transfer.body) != transfer.body) {
    return message(kNotUtf8);
  }
  return HttpResponse{200, std::move(transfer.body)};
}

std::string format_cookie_pair(const Cookie& cookie) {
  return cookie.name + "=" + cookie.value;
}

// Pairs are joined with "; ". An empty list gives an empty string, and request_headers then sends
// no Cookie header.
std::string cookie_header(const std::vector<Cookie>& cookies) {
  std::string header;
  for (const Cookie& cookie : cookies) {
    if (!header.empty()) {
      header += "; ";
    }
    header += format_cookie_pair(cookie);
  }
  return header;
}

// Redirects, 401 and 403 mean there is no session. A 200 must carry a JSON boolean. Any other
// status is an error.
Result<bool> session_status_from_response(std::uint16_t status, std::string_view body) {
  switch (status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
    case 401:
    case 403:
      return false;
    case 200: {
      const auto document = json_parse(body);
      if (!document || !document->value.is_boolean()) {
        return message("The webinar service returned an invalid session status");
      }
      return document->value.get<bool>();
    }
    default:
      return message("Could not verify the webinar session");
  }
}

std::string unix_millis_text(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    return "0";
  }
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

// Adds _t with the current milliseconds, e.g. "_t=1500".
Url session_check_url(const DesktopConfig& config, std::chrono::system_clock::time_point now) {
  return url_join(webinar_auth_url(config), {{"_t", unix_millis_text(now)}});
}

AccountTransport client_transport(HttpClient client) {
  // The lambda owns a copy of the client, which shares the handle pool. It is mutable because
  // request_text takes the client by non-const reference.
  return [client](const AccountRequest& request) mutable {
    return request_text(request.csrf_token, request.cookie_header, request.hash, request.method,
                        client, request.url);
  };
}

Result<bool> check_webinar_session(AccessState& access, const AccountTransport& send,
                                   const SessionCookieReader& read_session_cookies) {
  // The snapshot gives a copy of the configuration and hash that both come from the same read.
  auto snapshot = current_desktop_config(access);
  if (!snapshot) {
    return std::move(snapshot).take_error();
  }
  return check_webinar_session_with(*snapshot, send, read_session_cookies);
}

Result<bool> check_webinar_session_with(const ConfigSnapshot& snapshot,
                                        const AccountTransport& send,
                                        const SessionCookieReader& read_session_cookies) {
  const Url url = session_check_url(snapshot.config, std::chrono::system_clock::now());
  // The cookies are read for the exact check URL, timestamp included, and are sent on a GET that
  // carries no CSRF token.
  auto cookies = read_session_cookies(url);
  if (!cookies) {
    return std::move(cookies).take_error();
  }
  auto response = send(AccountRequest{.csrf_token = std::nullopt,
                                      .cookie_header = cookie_header(*cookies),
                                      .hash = snapshot.hash,
                                      .method = HttpMethod::kGet,
                                      .url = url});
  if (!response) {
    return std::move(response).take_error();
  }
  return session_status_from_response(response->status, response->body);
}

}  // namespace lumacast
