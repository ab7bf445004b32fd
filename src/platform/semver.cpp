/*
 * Parses and orders semantic versions. parse_semver removes build metadata after the first '+',
 * then pre-release identifiers after the first '-', then requires exactly three numeric core
 * parts. The helpers check identifier characters, split on dots and parse numbers without leading
 * zeros or 64-bit overflow. operator<=> compares the core triple, then pre-release presence, then
 * identifiers one by one.
 */
#include "platform/semver.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <tuple>

namespace lumacast {
namespace {

// Empty parts fail, so "1.0.0-" and "rc..1" are rejected.
bool is_identifier(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
  });
}

bool is_number(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

// Always yields at least one part: "" gives one empty part, and "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(dot + 1);
  }
}

// "0" passes but "01" fails. The overflow test runs before multiplying, so 18446744073709551615
// fits and 18446744073709551616 returns nullopt.
std::optional<std::uint64_t> parse_number(std::string_view part) {
  if (!is_number(part) || (part.size() > 1 && part[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Numeric identifiers rank below alphanumeric ones. "9" against "10" is decided by length, and
// equal lengths compare digit by digit.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_number = is_number(a);
  const bool b_number = is_number(b);
  if (a_number && b_number) {
    // No leading zeros, so the longer number is the larger.
    if (a.size() != b.size()) {
      return a.size() <=> b.size();
    }
    return a.compare(b) <=> 0;
  }
  if (a_number != b_number) {
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // Build metadata is stripped first, so a hyphen inside it, as in "1.0.0+build-7", is never read
  // as a pre-release.
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto part : split_dots(text.substr(plus + 1))) {
      if (!is_identifier(part)) {
        return std::nullopt;
      }
    }
    text = text.substr(0, plus);
  }
  SemVer version;
  // Only the first '-' splits, so "1.0.0-rc-1" has the single identifier "rc-1". Numeric
  // identifiers must parse but are kept as text.
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split_dots(text.substr(dash + 1))) {
      if (!is_identifier(part) || (is_number(part) && !parse_number(part))) {
        return std::nullopt;
      }
      version.pre_release.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split_dots(text);
  if (core.size() != 3) {
    return std::nullopt;
  }
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
      order != 0) {
    return order;
  }
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // false < true, so 1.0.0 against 1.0.0-rc yields true <=> false, which is greater.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const auto count = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (auto order = compare_identifier(a.pre_release[i], b.pre_release[i]); order != 0) {
      return order;
    }
  }
  // With equal leading identifiers the longer list ranks higher: "alpha" < "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace lumacast
