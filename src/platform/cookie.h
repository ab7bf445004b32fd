#pragma once
// A cookie as the web views' store reports it.

#include <optional>
#include <string>

namespace lumacast {

struct Cookie {
  std::string name;
  std::string value;
  // Without a leading dot.
  std::optional<std::string> domain;
  std::optional<std::string> path;

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

}  // namespace lumacast
