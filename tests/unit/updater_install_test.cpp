#include "platform/updater.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/updater_feed.h"
#include "unit/installation.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class InstallTest : public ::testing::Test {
 protected:
  TempDir work_;
  TempDir parent_;
};

TEST_F(InstallTest, ReplacesTheTreeWithLinksAndModes) {
  const json entries = {
      {{"name", "./"}, {"type", "dir"}},
      {{"name", "./bin/"}, {"type", "dir"}},
      {{"name", "./bin/lumacast"}, {"data", "#!/bin/sh\necho 0.2.0\n"}, {"mode", 0755}},
      {{"name", "./lib/libx.so.1"}, {"data", "library"}},
      {{"name", "./lib/libx.so"}, {"type", "symlink"}, {"target", "libx.so.1"}},
      {{"name", "./share/up"}, {"type", "symlink"}, {"target", "../lib/libx.so"}},
      {{"name", "./share/copy"}, {"type", "hardlink"}, {"target", "./lib/libx.so.1"}},
      {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}},
  };
  const std::vector<fs::path> packages = {work_ / "package.tar.gz", work_ / "package.tar.xz"};
  make_archives({{packages[0].string(), entries}, {packages[1].string(), entries}});
  for (const auto& package : packages) {
    SCOPED_TRACE(package.filename().string());
    const auto app = make_installation(parent_.path());
    fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const auto status = replace_installation(package, app);
    ASSERT_TRUE(status.ok()) << status.error();

    EXPECT_EQ(run_installed(app), "0.2.0\n");
    EXPECT_FALSE(fs::exists(app / "share" / "old-only.txt"));
    EXPECT_EQ(read_file(app / "share" / "up"), "library");
    EXPECT_EQ(fs::hard_link_count(app / "share" / "copy"), 2u);
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(names_in(parent_.path()), std::vector<std::string>{"app"});
    fs::remove_all(app);
  }
}

// An installation shared by several users: the client runs with the umask 077, and the new
// tree must still have the package's modes, only without set-id bits and with the owner
// able to write (so that the next update can remove it).
TEST_F(InstallTest, ModesAreThePackagesWhateverTheUmask) {
  const auto package = work_ / "package.tar.gz";
  make_archives(
      {{package.string(),
        {{{"name", "./bin/"}, {"type", "dir"}, {"mode", 0755}},
         {{"name", "./bin/lumacast"}, {"data", "#!/bin/sh\necho 0.2.0\n"}, {"mode", 0755}},
         {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "x"}, {"mode", 0644}},
         {{"name", "./share/"}, {"type", "dir"}, {"mode", 0555}},
         {{"name", "./share/notes.txt"}, {"data", "x"}, {"mode", 0444}},
         {{"name", "./share/group.txt"}, {"data", "x"}, {"mode", 0640}},
         {{"name", "./share/set-id"}, {"data", "x"}, {"mode", 06755}},
         {{"name", "./share/sticky/"}, {"type", "dir"}, {"mode", 01777}},
         {{"name", "./share/dangling"}, {"type", "symlink"}, {"target", "missing"}},
         {{"name", "./share/later/file"}, {"data", "x"}, {"mode", 0644}}}}});
  const auto app = make_installation(parent_.path());
  const mode_t mask = ::umask(077);
  const auto status = replace_installation(package, app);
  ::umask(mask);
  ASSERT_TRUE(status.ok()) << status.error();
  const std::map<std::string, unsigned> expected = {
      {"bin", 0755},
      {"bin/lumacast", 0755},
      {"bin/webext", 0755},  // not in the package: made as an unpacked tree would be
      {"bin/webext/liblumacast_webext.so", 0644},
      {"share", 0755},
      {"share/notes.txt", 0644},
      {"share/group.txt", 0640},
      {"share/set-id", 0755},
      {"share/sticky", 01777},
      {"share/later", 0755},
      {"share/later/file", 0644},
  };
  EXPECT_EQ(modes_in(app), expected);
  EXPECT_EQ(run_installed(app), "0.2.0\n");
}

TEST_F(InstallTest, RefusesUnsafeOrBrokenPackagesAndChangesNothing) {
  const std::string outside = parent_.path().string();
  write_file(parent_ / "outside.txt", "outside");
  const std::string unsafe = "The update package contains an unsafe entry: ";
  struct Case {
    const char* name;
    json entries;       // null: not an archive at all
    std::string error;  // a prefix of the text
  };
  const std::vector<Case> cases = {
      {"parent path", {{{"name", "../evil"}, {"data", "x"}}}, unsafe + "../evil"},
      {"parent path inside", {{{"name", "bin/../../evil"}, {"data", "x"}}}, unsafe},
      {"absolute path", {{{"name", outside + "/evil"}, {"data", "x"}}}, unsafe},
      {"absolute link", {{{"name", "etc"}, {"type", "symlink"}, {"target", "/etc"}}}, unsafe},
      {"link upwards",
       {{{"name", "lib/up"}, {"type", "symlink"}, {"target", "../../x"}}},
       unsafe + "lib/up -> ../../x"},
      {"link climbing through another link",
       {{{"name", "d/e/"}, {"type", "dir"}},
        {{"name", "d/up"}, {"type", "symlink"}, {"target", ".."}},
        {{"name", "d/e/esc"}, {"type", "symlink"}, {"target", "../up/.."}}},
       unsafe + "d/e/esc"},
      {"hard link outside",
       {{{"name", "h"}, {"type", "hardlink"}, {"target", "../outside.txt"}}},
       unsafe},
      {"hard link through a link",
       {{{"name", "s"}, {"type", "symlink"}, {"target", outside}},
        {{"name", "h"}, {"type", "hardlink"}, {"target", "s/outside.txt"}}},
       "The update package "},
      {"file through a link",
       {{{"name", "s"}, {"type", "symlink"}, {"target", outside}},
        {{"name", "s/evil"}, {"data", "x"}}},
       "The update package "},
      {"fifo", {{{"name", "pipe"}, {"type", "fifo"}}}, unsafe + "pipe"},
      {"empty", json::array(), "The update package is empty."},
      // A plain packing slip of the folder instead of its content.
      {"one folder deeper",
       {{{"name", "./lumacast/"}, {"type", "dir"}},
        {{"name", "./lumacast/bin/lumacast"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}},
        {{"name", "./lumacast/bin/webext/liblumacast_webext.so"}, {"data", "extension"}}},
       "The update package does not contain bin/lumacast at its top level. The installation "
       "was left unchanged."},
      {"no extension",
       {{{"name", "./bin/lumacast"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}}},
       "The update package does not contain bin/webext/liblumacast_webext.so at its top level."},
      {"client not executable",
       {{{"name", "./bin/lumacast"}, {"data", "#!/bin/sh\n"}, {"mode", 0644}},
        {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}}},
       "The update package does not contain bin/lumacast at its top level."},
      {"client is a folder",
       {{{"name", "./bin/lumacast/"}, {"type", "dir"}},
        {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}}},
       "The update package does not contain bin/lumacast at its top level."},
      {"not an archive", nullptr, "The update package could not be unpacked: "},
  };
  json archives = json::object();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto package = (work_ / (std::to_string(i) + ".tar.gz")).string();
    if (cases[i].entries.is_null()) {
      write_file(package, "this is no archive");
    } else {
      archives[package] = cases[i].entries;
    }
  }
  make_archives(archives);
  const auto app = make_installation(parent_.path());
  const auto before = snapshot(parent_.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto package = work_ / (std::to_string(i) + ".tar.gz");
    const auto status = replace_installation(package, app);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_THAT(status.error(), StartsWith(c.error)) << c.name;
    EXPECT_EQ(snapshot(parent_.path()), before) << c.name;
  }
}

// Runs `body` in a forked child and answers the text it returned ("exception: ..." when
// it threw), so that a child may change its namespaces without touching the test's.
std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return "SKIP: pipe";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string answer = read_to_end(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return answer;
}

// Runs the install in a child whose view of `dir` is read-only: a read-only bind mount
// in a mount namespace of its own (root writes through permission bits), or the
// permission bits for anyone else. Answers the error text, or "SKIP: ..." when neither
// can be set up.
std::string install_with_read_only(const fs::path& dir, const fs::path& package,
                                   const fs::path& app) {
  const std::string answer = in_child([&]() -> std::string {
    if (::geteuid() != 0) {
      ::chmod(dir.c_str(), 0555);
    } else if (::unshare(CLONE_NEWNS) != 0 ||
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
               ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) !=
                   0) {
      return std::string("SKIP: no read-only bind mount: ") + std::strerror(errno);
    }
    const auto status = replace_installation(package, app);
    return status.ok() ? "installed" : status.error();
  });
  ::chmod(dir.c_str(), 0700);
  return answer;
}

TEST_F(InstallTest, ReadOnlyInstallationIsRefusedUnchanged) {
  const auto package = work_ / "package.tar.gz";
  make_archives({{package.string(), {{{"name", "bin/lumacast"}, {"data", "new"}}}}});
  const auto app = make_installation(parent_.path());
  const auto before = snapshot(parent_.path());
  const auto answer = install_with_read_only(parent_.path(), package, app);
  if (answer.starts_with("SKIP: ")) {
    GTEST_SKIP() << answer;
  }
  EXPECT_THAT(answer, StartsWith("Cannot install the update: the installation directory " +
                                 app.string() + " is not writable ("));
  EXPECT_EQ(snapshot(parent_.path()), before);
}

// Runs `body` in a child with a mount namespace of its own (and, for anyone but root, a
// user namespace in which it is root), so that it may mount over a test directory.
// Answers the body's text, or "SKIP: ..." when no such namespace can be had.
std::string in_private_mounts(const std::function<std::string()>& body) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  return in_child([&]() -> std::string {
    const auto write_to = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) {
        ::close(fd);
      }
      return ok;
    };
    bool ready = false;
    if (uid == 0) {
      ready = ::unshare(CLONE_NEWNS) == 0;
    } else {
      ready = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
              write_to("/proc/self/setgroups", "deny") &&
              write_to("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
              write_to("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (!ready || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("SKIP: no private mount namespace: ") + std::strerror(errno);
    }
    return body();
  });
}

// The installation's file system fills up while the package is unpacked: the writer
// only warns, and the install must still fail and leave the old tree as it was.
TEST_F(InstallTest, FullDiskKeepsTheOldInstallation) {
  const auto package = work_ / "package.tar.gz";
  // Unpacks to far more than the small file system holds; packed, a few hundred bytes.
  make_archives({{package.string(),
                  {{{"name", "./bin/lumacast"}, {"data", "#!/bin/sh\necho 0.2.0\n"}},
                   {{"name", "./share/big.bin"}, {"data", std::string(120000, 'x')}}}}});
  const auto answer = in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", parent_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return std::string("SKIP: no tmpfs: ") + std::strerror(errno);
    }
    const auto app = make_installation(parent_.path());
    const auto before = snapshot(parent_.path());
    const auto status = replace_installation(package, app);
    const bool unchanged = snapshot(parent_.path()) == before;
    return (status.ok() ? std::string("installed") : status.error()) +
           (unchanged ? "\nunchanged" : "\nchanged");
  });
  if (answer.starts_with("SKIP: ")) {
    GTEST_SKIP() << answer;
  }
  EXPECT_THAT(answer, StartsWith("The update package could not be unpacked: "));
  EXPECT_THAT(answer, HasSubstr("No space left on device"));
  EXPECT_THAT(answer, ::testing::EndsWith("\nunchanged"));
}

// The directory that holds the installation is the one that cannot be written: the
// message names it, not the installation.
TEST_F(InstallTest, ReadOnlyParentIsNamedInTheRefusal) {
  const auto package = work_ / "package.tar.gz";
  make_archives({{package.string(), {{{"name", "bin/lumacast"}, {"data", "new"}}}}});
  const auto app = make_installation(parent_.path());
  const auto before = snapshot(parent_.path());
  const auto answer = in_private_mounts([&]() -> std::string {
    // The installation stays a writable mount of its own inside the read-only parent.
    const auto parent = parent_.path();
    if (::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(parent.c_str(), parent.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, parent.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("SKIP: no read-only bind mount: ") + std::strerror(errno);
    }
    const auto checked = check_installable(app);
    const auto status = replace_installation(package, app);
    return (checked.ok() ? std::string("installable") : checked.error()) + "\n" +
           (status.ok() ? std::string("installed") : status.error());
  });
  if (answer.starts_with("SKIP: ")) {
    GTEST_SKIP() << answer;
  }
  const std::string refusal = "Cannot install the update: the directory " +
                              parent_.path().string() +
                              ", which holds the installation, is not writable (Read-only file "
                              "system).";
  EXPECT_EQ(answer, refusal + "\n" + refusal);
  EXPECT_EQ(snapshot(parent_.path()), before);
}

// A killed install leaves its staging tree beside the installation; the next update
// removes those of this installation that no running install holds, and nothing else.
TEST_F(InstallTest, StagingTreesLeftByKilledInstallsGoAtTheNextUpdate) {
  const auto package = work_ / "package.tar.gz";
  make_archives(
      {{package.string(),
        {{{"name", "./bin/lumacast"}, {"data", "#!/bin/sh\necho 0.2.0\n"}, {"mode", 0755}},
         {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "x"}}}}});
  const auto app = make_installation(parent_.path());
  const std::vector<std::string> stale = {".app.update-a1B2c3", ".app.update-Zz9_x0"};
  const std::vector<std::string> kept = {
      ".app.update-live00",   // an install that is running holds it
      ".apps.update-a1B2c3",  // another installation's
      ".app.update-a1B2c3d",  // not a staging name
      ".app.update-file00",   // not a directory
      "app.update-a1B2c3",
  };
  for (const auto& name : stale) {
    write_file(parent_ / name / "bin/lumacast", "half unpacked");
  }
  for (const auto& name : kept) {
    if (name == ".app.update-file00") {
      write_file(parent_ / name, "a file");
    } else {
      write_file(parent_ / name / "bin/lumacast", "someone else's");
    }
  }
  const int live = ::open((parent_ / ".app.update-live00").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  const auto status = replace_installation(package, app);
  ::close(live);
  ASSERT_TRUE(status.ok()) << status.error();
  std::vector<std::string> expected = kept;
  expected.push_back("app");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(parent_.path()), expected);
  EXPECT_EQ(run_installed(app), "0.2.0\n");
}

}  // namespace
}  // namespace lumacast
