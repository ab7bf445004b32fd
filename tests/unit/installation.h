#pragma once
// An installation of the client for the updater's tests, and a run of it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/updater_feed.h"

namespace lumacast::test {

// An installation of 0.1.0 at parent/app, with a file only the old version has.
inline fs::path make_installation(const fs::path& parent) {
  const auto app = parent / "app";
  write_file(app / "bin" / "lumacast", "#!/bin/sh\necho 0.1.0\n");
  fs::permissions(app / "bin" / "lumacast", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
  write_file(app / "share" / "old-only.txt", "old");
  return app;
}

inline std::string run_installed(const fs::path& app) {
  std::string output;
  EXPECT_EQ(run_program({(app / "bin" / "lumacast").string()}, &output), 0) << output;
  return output;
}

}  // namespace lumacast::test
