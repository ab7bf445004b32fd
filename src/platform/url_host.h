#pragma once
// The URL parser's host parser, private to the URL module.

#include <string>
#include <string_view>

namespace lumacast::url_host {

// Appends the serialised host to `out`; false on failure (with `out` in an
// unspecified state). `not_special`: the URL's scheme is not a special one,
// so the host is opaque.
bool parse_host(std::string_view in, bool not_special, std::string& out);

}  // namespace lumacast::url_host
