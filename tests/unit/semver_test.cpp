/*
 * Tests semantic version parsing and ordering. A strictly ascending list is compared pair by pair
 * with `<=>`, build metadata is shown to play no part in equality, and malformed strings are shown
 * to be refused.
 */
#include "platform/semver.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace lumacast {
namespace {

// Comparing `*a <=> *b` with `i <=> j` checks each pair in both directions and equality on the
// diagonal. For example, "beta.2" precedes "beta.11" because numeric identifiers compare as
// numbers. "alpha" precedes "alpha.1" because a shorter set of identifiers ranks lower.
TEST(SemVer, OrdersByPrecedence) {
  // Ascending; every pair is compared both ways.
  const std::vector<std::string> ordered = {"0.0.9",
                                            "0.1.0-alpha",
                                            "0.1.0-alpha.1",
                                            "0.1.0-alpha.beta",
                                            "0.1.0-beta",
                                            "0.1.0-beta.2",
                                            "0.1.0-beta.11",
                                            "0.1.0-rc.1",
                                            "0.1.0",
                                            "0.1.1",
                                            "0.2.0",
                                            "0.10.0",
                                            "1.0.0",
                                            "10.0.0",
                                            "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    const auto a = parse_semver(ordered[i]);
    ASSERT_TRUE(a) << ordered[i];
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      const auto b = parse_semver(ordered[j]);
      ASSERT_TRUE(b) << ordered[j];
      EXPECT_EQ((*a <=> *b), (i <=> j)) << ordered[i] << " vs " << ordered[j];
    }
  }
  // A "+build.5" suffix leaves the version equal to the bare "1.0.0".
  EXPECT_EQ(*parse_semver("1.0.0+build.5"), *parse_semver("1.0.0"));
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad :
       {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "v1.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b",
        "1.0.0+", "1.0.0+a_b", "1.0.0 ", "1.-1.0", "18446744073709551616.0.0", "latest"}) {
    // The refused strings cover missing or extra parts, leading zeros in numbers and numeric
    // pre-release identifiers, empty identifiers or metadata, '_', a "v" prefix, trailing space, a
    // negative part and overflow.
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
}

}  // namespace
}  // namespace lumacast
