#pragma once
// Semantic versions, as the update feed and the manifest write them.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumacast {

// Semantic version (major.minor.patch[-pre-release][+build]) ordered by precedence;
// build metadata takes no part in the order.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;

  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace lumacast
