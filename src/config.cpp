/*
 * Derives every service address from an organisation's host name and a JSON defaults document, and
 * answers which origin a URL belongs to. from_host_with_defaults normalizes the host, parses the
 * defaults strictly, builds an https root URL for each service prefix through service_url, and
 * then checks that all of them are roots and that the sign-on settings are well formed. The
 * predicates compare a URL's scheme, host and port against the derived origins. The two URL
 * builders add fixed paths and query parameters to those roots. No function keeps state between
 * calls.
 */
#include "config.h"

#include <array>
#include <utility>

#include "platform/json.h"

namespace lumacast {

const std::string_view kDefaultsJson = R"({
  "keycloakRealm": "master",
  "keycloakClientId": "ssopwa",
  "webinarApiPath": "/call/api/",
  "serviceSubdomains": [
    "livekit", "notification", "pwa", "contacts", "messenger", "mail",
    "storage", "todo", "calendar", "api-calendar", "pwa-storage", "settings", "helpdesk"
  ]
}
)";

namespace {

constexpr std::string_view kHostMessage =
    "host must be a domain name without a protocol, port or path";
constexpr std::string_view kRootUrlMessage =
    "Configuration URLs must be HTTPS root URLs without credentials, query parameters or fragments";
constexpr std::string_view kSignOnMessage = "Check the Keycloak and SSO settings";

// normalize_host refuses a host whose length after removing the trailing dot is 240 or more, so at
// most 239 characters get through.
constexpr std::size_t kMaxHostLength = 240;
constexpr std::size_t kMaxLabelLength = 63;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A label has 1 to 63 ASCII letters, digits or hyphens and does not start or end with a hyphen:
// "a-b" passes, while "-ab" and "a_b" fail.
bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) {
    return false;
  }
  if (!is_ascii_alnum(label.front()) || !is_ascii_alnum(label.back())) {
    return false;
  }
  for (char c : label) {
    if (!is_ascii_alnum(c) && c != '-') {
      return false;
    }
  }
  return true;
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return std::string("invalid type: ") + v.type_name() + ", expected " + std::string(expected);
}

// Both URLs are https with a host, so their origins are tuples of scheme, host
// and port: comparing the parts avoids building the origins on the hot path.
bool same_https_origin(const Url& a, const Url& b) {
  return a.host() == b.host() && a.port() == b.port() && a.scheme() == b.scheme();
}

// Secure, with the path exactly "/", and with no query or fragment.
bool is_root_url(const Url& url) {
  return is_secure_url(url) && url.path() == "/" && !url.query() && !url.fragment();
}

// The realm is spliced into the authorization path, so only letters, digits, '-' and '_' are
// allowed; a '/' or '.' could add path segments.
bool is_valid_realm(std::string_view realm) {
  if (realm.empty()) {
    return false;
  }
  for (char c : realm) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// "/call/api/" passes and so does "/". "//x/" fails because it would be resolved against the
// webinar URL as a new host. '?', '#' and '\' are refused because they would end or alter the
// path.
bool is_valid_api_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && (path.size() == 1 || !path.starts_with("//")) &&
         path.back() == '/' && path.find_first_of("?#\\") == std::string_view::npos;
}

// Unlike same_https_origin, this compares the full serialized origins.
bool any_same_origin(const std::vector<Url>& urls, const Url& url) {
  for (const auto& candidate : urls) {
    if (same_origin(candidate, url)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Defaults> parse_defaults(std::string_view json_text) {
  static constexpr std::array<std::string_view, 4> kFields = {
      "keycloakRealm", "keycloakClientId", "webinarApiPath", "serviceSubdomains"};
  auto document = json_parse(json_text);
  if (!document) {
    return std::move(document).take_error();
  }
  auto fields = json_read_record(*document, kFields, UnknownKeys::kRefuse);
  if (!fields) {
    return std::move(fields).take_error();
  }
  Defaults defaults;
  // These pointers follow the first three entries of kFields in order, so reordering either array
  // breaks the mapping.
  std::array<std::string*, 3> texts = {&defaults.keycloak_realm, &defaults.keycloak_client_id,
                                       &defaults.webinar_api_path};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = json_string(*(*fields)[i]);
    if (!text) {
      return message(invalid_type(*(*fields)[i], "a string"));
    }
    *texts[i] = std::move(*text);
  }
  // Every item must be a string. An empty array is accepted and yields no extra service origins.
  const Json& list = *(*fields)[3];
  if (!list.is_array()) {
    return message(invalid_type(list, "a sequence"));
  }
  for (const auto& item : list) {
    auto text = json_string(item);
    if (!text) {
      return message(invalid_type(item, "a string"));
    }
    defaults.service_subdomains.push_back(std::move(*text));
  }
  return defaults;
}

Result<std::string> normalize_host(std::string_view text) {
  if (text.ends_with('.')) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return message(std::string(kHostMessage));
  }
  std::string host(text);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  if (host.size() >= kMaxHostLength || ip_parse(host)) {
    return message(std::string(kHostMessage));
  }
  // Each pass takes the text up to the next dot, or the rest when no dot follows, so "a..b" fails
  // on the empty middle label.
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const auto label =
        std::string_view(host).substr(start, dot == std::string::npos ? dot : dot - start);
    if (!is_valid_label(label)) {
      return message(std::string(kHostMessage));
    }
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  return host;
}

Result<Url> service_url(std::string_view host, std::string_view prefix) {
  std::string domain;
  if (prefix.empty()) {
    domain = host;
  } else {
    if (auto checked = normalize_host(prefix); !checked) {
      return std::move(checked).take_error();
    }
    if (prefix.find('.') != std::string_view::npos) {
      return message("Invalid service prefix");
    }
    domain = std::string(prefix) + "." + std::string(host);
  }
  auto url = url_parse("https://" + domain + "/");
  if (!url) {
    return message("Invalid service domain");
  }
  return std::move(*url);
}

Result<DesktopConfig> from_host(std::string_view host) {
  return from_host_with_defaults(host, kDefaultsJson);
}

// The host is checked before the defaults, so a bad host reports the host message even when the
// defaults are also invalid.
Result<DesktopConfig> from_host_with_defaults(std::string_view host,
                                              std::string_view defaults_json) {
  auto normalized = normalize_host(host);
  if (!normalized) {
    return std::move(normalized).take_error();
  }
  auto defaults = parse_defaults(defaults_json);
  if (!defaults) {
    return message("Invalid desktop.config.json: " + defaults.error());
  }
  auto keycloak = service_url(*normalized, "keycloak");
  if (!keycloak) {
    return std::move(keycloak).take_error();
  }
  auto sso = service_url(*normalized, "ssopwa");
  if (!sso) {
    return std::move(sso).take_error();
  }
  auto root = service_url(*normalized, "");
  if (!root) {
    return std::move(root).take_error();
  }
  // The bare host's root comes first, followed by the subdomains in defaults order: 14 origins
  // with the compiled-in defaults.
  std::vector<Url> service_origins{std::move(*root)};
  for (const auto& sub : defaults->service_subdomains) {
    auto url = service_url(*normalized, sub);
    if (!url) {
      return std::move(url).take_error();
    }
    service_origins.push_back(std::move(*url));
  }
  auto webinar = service_url(*normalized, "webinar");
  if (!webinar) {
    return std::move(webinar).take_error();
  }

  // keycloak and sso are copied rather than moved because they also fill auth_origins.
  DesktopConfig config{
      .host = std::move(*normalized),
      .webinar_url = std::move(*webinar),
      .keycloak_url = *keycloak,
      .sso_url = *sso,
      .realm = std::move(defaults->keycloak_realm),
      .client_id = std::move(defaults->keycloak_client_id),
      .webinar_api_path = std::move(defaults->webinar_api_path),
      .auth_origins = {*keycloak, *sso},
      .service_origins = std::move(service_origins),
  };

  // Every derived URL is checked again as an https root. A failure anywhere gives the single
  // root-URL message.
  bool roots_ok = is_root_url(config.webinar_url) && is_root_url(config.keycloak_url) &&
                  is_root_url(config.sso_url);
  for (const auto* list : {&config.auth_origins, &config.service_origins}) {
    for (const auto& url : *list) {
      roots_ok = roots_ok && is_root_url(url);
    }
  }
  if (!roots_ok) {
    return message(std::string(kRootUrlMessage));
  }
  // Any sign-on failure collapses into one message: the Keycloak or SSO URL missing from
  // auth_origins, a bad realm, an empty client id or a bad API path.
  if (!any_same_origin(config.auth_origins, config.keycloak_url) ||
      !any_same_origin(config.auth_origins, config.sso_url) || !is_valid_realm(config.realm) ||
      config.client_id.empty() || !is_valid_api_path(config.webinar_api_path)) {
    return message(std::string(kSignOnMessage));
  }
  return config;
}

bool is_secure_url(const Url& url) {
  return url.scheme() == "https" && url.host().has_value() && url.username().empty() &&
         url.password().empty();
}

bool same_origin(const Url& a, const Url& b) {
  return url_origin(a) == url_origin(b);
}

bool is_known_url(const DesktopConfig& config, const Url& url) {
  if (!is_secure_url(url)) {
    return false;
  }
  if (same_https_origin(url, config.webinar_url)) {
    return true;
  }
  for (const auto* list : {&config.auth_origins, &config.service_origins}) {
    for (const auto& origin : *list) {
      if (same_https_origin(url, origin)) {
        return true;
      }
    }
  }
  return false;
}

// Same as is_known_url, but without the service origins.
bool is_webinar_or_sign_in_url(const DesktopConfig& config, const Url& url) {
  if (!is_secure_url(url)) {
    return false;
  }
  if (same_https_origin(url, config.webinar_url)) {
    return true;
  }
  for (const auto& origin : config.auth_origins) {
    if (same_https_origin(url, origin)) {
      return true;
    }
  }
  return false;
}

Url webinar_auth_url(const DesktopConfig& config) {
  // Cannot fail for a configuration from from_host: the API path was checked.
  return url_parse(config.webinar_api_path + "auth/", config.webinar_url).value();
}

Url keycloak_authorization_url(const DesktopConfig& config) {
  const Url base =
      url_parse("realms/" + config.realm + "/protocol/openid-connect/auth", config.keycloak_url)
          .value();
  const Url redirect = url_parse("login_keycloak/", config.sso_url).value();
  std::string state = config.webinar_url.href();
  while (state.ends_with('/')) {
    state.pop_back();
  }
  return url_join(base, {{"client_id", config.client_id},
                         {"response_type", "code"},
                         {"scope", "openid"},
                         {"redirect_uri", redirect.href()},
                         {"state", state}});
}

}  // namespace lumacast
