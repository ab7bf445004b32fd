#pragma once
// Every address the client talks to, derived from the organisation's host and
// the compiled-in defaults.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "platform/url.h"

namespace lumacast {

// The compiled-in defaults, "desktop.config.json".
extern const std::string_view kDefaultsJson;

struct Defaults {
  std::string keycloak_realm;
  std::string keycloak_client_id;
  std::string webinar_api_path;
  std::vector<std::string> service_subdomains;
};

// Reads a defaults document strictly: the four keys each once and no other,
// or an array of the four values in order.
Result<Defaults> parse_defaults(std::string_view json_text);

struct DesktopConfig {
  std::string host;
  Url webinar_url;
  Url keycloak_url;
  Url sso_url;
  std::string realm;
  std::string client_id;
  std::string webinar_api_path;
  std::vector<Url> auth_origins;
  std::vector<Url> service_origins;
};

// What every caller of the sign-in code works on: its own copy of the
// configuration and the access hash.
struct ConfigSnapshot {
  DesktopConfig config;
  std::string hash;
};

Result<DesktopConfig> from_host(std::string_view host);
// As from_host, with another defaults document (tests of the derivation checks).
Result<DesktopConfig> from_host_with_defaults(std::string_view host,
                                              std::string_view defaults_json);

Result<std::string> normalize_host(std::string_view text);
Result<Url> service_url(std::string_view host, std::string_view prefix);

bool is_secure_url(const Url& url);
bool same_origin(const Url& a, const Url& b);
// Does a request to `url` get the access header?
bool is_known_url(const DesktopConfig& config, const Url& url);
// May a remote web view navigate to `url`?
bool is_webinar_or_sign_in_url(const DesktopConfig& config, const Url& url);

Url webinar_auth_url(const DesktopConfig& config);
Url keycloak_authorization_url(const DesktopConfig& config);

}  // namespace lumacast
