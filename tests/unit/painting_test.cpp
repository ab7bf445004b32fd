/*
 * Tests how the painting path is chosen from environment variables and from the render nodes in a
 * DRI directory, and how that choice is applied to the process environment. The fixture fills a
 * temporary directory with node files and gives `choose_painting_path` a probe whose variable
 * lookup sees only a per-test map. The expected order of precedence is the user's own switch, then
 * variables that force software, then whether any openable render node exists.
 * `apply_painting_path` and the argument-free `cpu_painting_in_effect` are tested against the real
 * process environment through `test::ScopedEnv`.
 */
#include "platform/painting.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "support/files.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;

class PaintingPathTest : public ::testing::Test {
 protected:
  // Creates a one-byte file, then sets its mode. The default owner read/write mode makes the node
  // openable for the test user.
  void add_node(const char* name,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const auto path = dir_ / name;
    std::ofstream(path).put('\0');
    fs::permissions(path, perms);
  }

  // The lambda captures the map by value, so the probe still owns its variables after this call
  // returns. Only names in the map resolve, and the real environment never reaches the decision.
  PaintingPath choose(std::map<std::string, std::string> env) {
    PaintingProbe probe;
    probe.env = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    probe.dri_dir = dir_;
    return choose_painting_path(probe);
  }

  test::TempDir temp_;
  // Members initialise in declaration order, so `temp_` must stay declared above `dir_`.
  const fs::path dir_ = temp_.path();
};

TEST_F(PaintingPathTest, RenderNodesDecideWhenNothingIsSet) {
  EXPECT_EQ(choose({}), PaintingPath::cpu) << "an empty /dev/dri";
  add_node("card0");
  EXPECT_EQ(choose({}), PaintingPath::cpu) << "a display node alone is no render node";
  add_node("renderD128", fs::perms::none);
  // A mode of none does not stop root from opening the file, so this expectation holds only for
  // other users.
  if (::geteuid() != 0) {  // root may open anything
    EXPECT_EQ(choose({}), PaintingPath::cpu) << "a render node this user may not open";
  }
  add_node("renderD129");
  // Adding a second node that this user can open changes the result from cpu to engine_default.
  EXPECT_EQ(choose({}), PaintingPath::engine_default);
}

TEST_F(PaintingPathTest, MissingDriDirectoryMeansSoftware) {
  // Removing the directory itself, not just its contents, covers the case where the probe's DRI
  // directory does not exist.
  fs::remove_all(dir_);
  EXPECT_EQ(choose({}), PaintingPath::cpu);
}

TEST_F(PaintingPathTest, EnvironmentCanForceSoftwareOnAGpuMachine) {
  add_node("renderD128");
  struct Case {
    std::map<std::string, std::string> env;
    PaintingPath expected;
  };
  const Case cases[] = {
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, PaintingPath::cpu},
      {{{"LIBGL_ALWAYS_SOFTWARE", "TRUE"}}, PaintingPath::cpu},
      {{{"LIBGL_ALWAYS_SOFTWARE", "yes"}}, PaintingPath::cpu},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, PaintingPath::engine_default},
      {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, PaintingPath::engine_default},
      {{{"GALLIUM_DRIVER", "llvmpipe"}}, PaintingPath::cpu},
      {{{"GALLIUM_DRIVER", "softpipe"}}, PaintingPath::cpu},
      {{{"GALLIUM_DRIVER", "radeonsi"}}, PaintingPath::engine_default},
  };
  for (const auto& c : cases) {
    // Each case map holds exactly one entry, so `begin()` names that entry in the failure message.
    EXPECT_EQ(choose(c.env), c.expected) << c.env.begin()->first << "=" << c.env.begin()->second;
  }
}

TEST_F(PaintingPathTest, UsersOwnSettingAlwaysWins) {
  // Whatever its value, and whatever the machine has.
  for (const char* value : {"1", "0", ""}) {
    // Setting the switch, even to "0" or to an empty value, gives user_choice and outranks
    // LIBGL_ALWAYS_SOFTWARE=1.
    EXPECT_EQ(choose({{kCpuPaintingVariable, value}}), PaintingPath::user_choice) << value;
    EXPECT_EQ(choose({{kCpuPaintingVariable, value}, {"LIBGL_ALWAYS_SOFTWARE", "1"}}),
              PaintingPath::user_choice);
  }
}

TEST(ApplyPaintingPath, SetsTheSwitchOnlyForSoftwareAndKeepsTheUsersValue) {
  test::ScopedEnv user(kCpuPaintingVariable, "0");
  // A user_choice result leaves the user's "0" in place rather than overwriting it.
  EXPECT_EQ(apply_painting_path(), PaintingPath::user_choice);
  EXPECT_STREQ(std::getenv(kCpuPaintingVariable), "0");
  {
    test::ScopedEnv unset(kCpuPaintingVariable, nullptr);
    test::ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
    EXPECT_EQ(apply_painting_path(), PaintingPath::cpu);
    // With the switch unset and software forced, the cpu result writes "1" into the process
    // environment.
    EXPECT_STREQ(std::getenv(kCpuPaintingVariable), "1");
  }
}

// The local pages skip the compositor exactly when the engine paints on the
// CPU, so the two must read the switch alike: set, and not "0".
TEST(CpuPaintingInEffect, ReadsTheSwitchAsTheEngineDoes) {
  // Only an unset switch or exactly "0" reads as off; an empty value and "yes" both read as on.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"0", false}, {"1", true}, {"", true}, {"yes", true},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> value = c.first;
    PaintingProbe probe;
    probe.env = [value](const char* name) -> std::optional<std::string> {
      return std::string(name) == kCpuPaintingVariable ? value : std::nullopt;
    };
    EXPECT_EQ(cpu_painting_in_effect(probe), c.second) << value.value_or("(unset)");
  }
  // After the choice for a software-only machine, the process reads it as on.
  test::ScopedEnv unset(kCpuPaintingVariable, nullptr);
  test::ScopedEnv software("LIBGL_ALWAYS_SOFTWARE", "1");
  // Before `apply_painting_path` runs, the unset switch reads as off. Afterwards it holds "1" and
  // reads as on.
  EXPECT_FALSE(cpu_painting_in_effect());
  ASSERT_EQ(apply_painting_path(), PaintingPath::cpu);
  EXPECT_TRUE(cpu_painting_in_effect());
}

}  // namespace
}  // namespace lumacast
