#pragma once
// URL parsing after the WHATWG URL Standard: every request and navigation URL
// a web view reports goes through here, so it must accept what browsers accept.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumacast {

// A parsed URL record. The serialisation (href) is kept whole and the
// components are views into it, so reading a component never allocates.
class Url {
 public:
  // The serialisation of the whole URL.
  const std::string& href() const { return href_; }

  // Scheme without the ":" ("https").
  std::string_view scheme() const;
  std::string_view username() const;
  std::string_view password() const;
  // The serialised host (a domain, dotted IPv4, or "[v6]"); nullopt when the
  // URL has no host at all. A file: URL may have an empty host.
  std::optional<std::string_view> host() const;
  // The port when the URL names a non-default one.
  std::optional<std::uint16_t> port() const;
  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  std::string_view path() const;
  bool has_opaque_path() const;
  // Query and fragment without their leading "?" / "#"; nullopt when absent,
  // "" when present but empty.
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;

  bool is_special() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlBuilder;
  std::string href_;
  // Offsets into href_; the implementation owns their meaning.
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  // End of the scheme and authority; differs from path_begin_ only by the "/."
  // that a host-less URL gets in front of a path starting with "//".
  std::uint32_t auth_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = 0, query_end_ = 0;
  std::uint32_t fragment_begin_ = 0;
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
  std::uint8_t special_ = 0;
};

// Parses an absolute URL, or a relative reference against a base.
// nullopt on failure (the standard's "failure").
std::optional<Url> url_parse(std::string_view input);
std::optional<Url> url_parse(std::string_view input, const Url& base);

// The components of a URL, each as the standard's API getter would expose it
// without its punctuation.
struct UrlParts {
  std::string_view scheme;
  std::string_view username;
  std::string_view password;
  std::optional<std::string_view> host;
  std::optional<std::uint16_t> port;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};
UrlParts url_parts(const Url& url);

// A URL's origin. A tuple origin compares by scheme, host and port (the
// default port left out on both sides, so it compares as filled in); an
// opaque origin equals no origin, not even itself.
struct UrlOrigin {
  bool opaque = true;
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;

  // The standard's serialisation: "https://host[:port]" or "null".
  std::string serialize() const;
  friend bool operator==(const UrlOrigin& a, const UrlOrigin& b) {
    return !a.opaque && !b.opaque && a.scheme == b.scheme && a.host == b.host && a.port == b.port;
  }
};
UrlOrigin url_origin(const Url& url);

// Does the URL's origin equal `origin`? The same answer as
// url_origin(url) == origin, without building the URL's origin.
bool url_has_origin(const Url& url, const UrlOrigin& origin);

// Appends name/value pairs to the URL's query with the
// application/x-www-form-urlencoded serialiser, joined with "&" to any query
// the URL already has.
Url url_join(const Url& url, const std::vector<std::pair<std::string, std::string>>& pairs);

// The application/x-www-form-urlencoded byte serialiser for one name or value.
std::string form_urlencode(std::string_view text);

// Percent-decodes bytes ("%41" becomes "A"; a "%" not followed by two hex
// digits stays as it is).
std::string percent_decode(std::string_view text);

// Is `a` (leading dots ignored) the domain `b` or one of its subdomains,
// ignoring ASCII case?
bool domain_matches(std::string_view a, std::string_view b);

// True when the text is an IPv4 address in four-part dotted-decimal form
// (each part 0 to 255, no leading zeros beyond "0") or an IPv6 address.
bool ip_parse(std::string_view text);

}  // namespace lumacast
