#pragma once
// The client's own requests to the organisation's services (session check,
// profile photo, sign-out): one shared HTTP client, one request operation with
// a fixed header set and a bounded, text-only body, and the session check.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access.h"
#include "config.h"
#include "platform/cookie.h"
#include "platform/result.h"
#include "platform/url.h"

namespace lumacast {

inline constexpr std::size_t kMaxResponseBytes = 4194304;
inline constexpr std::string_view kUserAgent = "Lumacast Desktop";
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kRequestTimeout{7000};

enum class HttpMethod { kGet, kPost };

struct HttpResponse {
  std::uint16_t status = 0;
  // Empty unless the status is 200.
  std::string body;
};

// The one client of the application's own requests. Copies share the same
// client; any thread may send through it, several at once.
class HttpClient {
 public:
  // The client, or the reason it could not be set up.
  static Result<HttpClient> build();

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  friend Result<HttpResponse> request_text(const std::optional<std::string>& csrf_token,
                                           std::string_view cookie_header, std::string_view hash,
                                           HttpMethod method, HttpClient& client, const Url& url);
  std::shared_ptr<Shared> shared_;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The headers of a request to the account services, in the order they are sent.
HttpHeaders request_headers(const std::optional<std::string>& csrf_token,
                            std::string_view cookie_header, std::string_view hash,
                            HttpMethod method, const Url& url);

// Sends one request and waits for it on the calling thread. Answers the status
// and, for 200 only, the body as UTF-8 text of at most kMaxResponseBytes.
Result<HttpResponse> request_text(const std::optional<std::string>& csrf_token,
                                  std::string_view cookie_header, std::string_view hash,
                                  HttpMethod method, HttpClient& client, const Url& url);

std::string format_cookie_pair(const Cookie& cookie);
std::string cookie_header(const std::vector<Cookie>& cookies);

// Maps an answer of the webinar service's auth/ endpoint: signed in, signed
// out, or why neither could be told.
Result<bool> session_status_from_response(std::uint16_t status, std::string_view body);

// Milliseconds since 1970 in decimal; "0" for an earlier time.
std::string unix_millis_text(std::chrono::system_clock::time_point now);

// The session-check URL: auth/ under the webinar API with a cache-busting `_t`.
Url session_check_url(const DesktopConfig& config, std::chrono::system_clock::time_point now);

// Reads the main web view's session cookies for a URL.
using SessionCookieReader = std::function<Result<std::vector<Cookie>>(const Url&)>;

// One request to the account services, as `request_text` takes it.
struct AccountRequest {
  std::optional<std::string> csrf_token;
  std::string cookie_header;
  std::string hash;
  HttpMethod method = HttpMethod::kGet;
  Url url;
};
// How the application's flows reach the account services: `request_text` on
// the shared client, or a scripted stand-in in tests.
using AccountTransport = std::function<Result<HttpResponse>(const AccountRequest&)>;
AccountTransport client_transport(HttpClient client);

// Asks the webinar service whether the user is signed in.
Result<bool> check_webinar_session(AccessState& access, const AccountTransport& send,
                                   const SessionCookieReader& read_session_cookies);
// The same check with a configuration snapshot already taken.
Result<bool> check_webinar_session_with(const ConfigSnapshot& snapshot,
                                        const AccountTransport& send,
                                        const SessionCookieReader& read_session_cookies);

}  // namespace lumacast
