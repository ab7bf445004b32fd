// Parses arbitrary bytes alone and against fixed bases; any crash, hang or
// sanitizer report is a fault, and so is a serialisation that does not parse
// back to itself.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url.h"

namespace {

using lumacast::Url;

void require(bool condition) {
  if (!condition) {
    std::abort();
  }
}

void check(const std::optional<Url>& url) {
  if (!url) {
    return;
  }
  const std::string& href = url->href();
  auto again = lumacast::url_parse(href);
  require(again.has_value() && again->href() == href);
  // Every component is a view into the href.
  lumacast::UrlParts parts = lumacast::url_parts(*url);
  auto inside = [&](std::string_view part) {
    require(part.data() >= href.data() && part.data() + part.size() <= href.data() + href.size());
  };
  inside(parts.scheme);
  inside(parts.username);
  inside(parts.password);
  inside(parts.path);
  if (parts.host) {
    inside(*parts.host);
  }
  if (parts.query) {
    inside(*parts.query);
  }
  if (parts.fragment) {
    inside(*parts.fragment);
  }
  lumacast::UrlOrigin origin = lumacast::url_origin(*url);
  require(lumacast::url_has_origin(*url, origin) == !origin.opaque);
  require(lumacast::url_join(*url, {{"k", "v w"}}).query().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Url https_base = *lumacast::url_parse("https://user:pw@example.org:8080/a/b/c?q#f");
  static const Url file_base = *lumacast::url_parse("file:///C:/dir/file?q");
  static const Url opaque_base = *lumacast::url_parse("sc:opaque?q");
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check(lumacast::url_parse(input));
  check(lumacast::url_parse(input, https_base));
  check(lumacast::url_parse(input, file_base));
  check(lumacast::url_parse(input, opaque_base));
  lumacast::ip_parse(input);
  require(lumacast::percent_decode(input).size() <= input.size());
  lumacast::form_urlencode(input);
  return 0;
}
