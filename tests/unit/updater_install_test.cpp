/*
 * Exercises replace_installation and check_installable against real tar archives that
 * make_archives builds from JSON entry lists, with packages kept in work_ and the installation
 * made under parent_. Success cases check the new tree's contents, links and modes, and that
 * nothing is left beside it. Refusals compare a snapshot of the whole parent before and after, so
 * any partial write counts as a failure. Read-only and full-disk conditions are set up in a child
 * process or private mounts, and a test skips itself when the kernel refuses that set-up. Every
 * install announces 0.2.0, which matches client_script("0.2.0") in the good packages.
 */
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

#include "support/namespaces.h"
#include "support/updater_feed.h"
#include "unit/installation.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using namespace test;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Two separate temporary directories keep the package files out of the parent listings and
// snapshots that the assertions compare.
class InstallTest : public ::testing::Test {
 protected:
  TempDir work_;
  // Holds the installation directory "app" and, in some tests, decoy entries beside it; its
  // snapshot is what "left unchanged" is checked against.
  TempDir parent_;
};

TEST_F(InstallTest, ReplacesTheTreeWithLinksAndModes) {
  // The entries cover each link kind the installer must recreate: a relative symlink inside
  // bin/webext, a symlink that climbs out of share/icons back into bin, and a hard link named by
  // its archive path.
  const json entries = {
      {{"name", "./"}, {"type", "dir"}},
      {{"name", "./bin/"}, {"type", "dir"}},
      {{"name", "./bin/lumacast"}, {"data", client_script("0.2.0")}, {"mode", 0755}},
      {{"name", "./bin/webext/libx.so.1"}, {"data", "library"}},
      {{"name", "./bin/webext/libx.so"}, {"type", "symlink"}, {"target", "libx.so.1"}},
      {{"name", "./share/icons/up"}, {"type", "symlink"}, {"target", "../../bin/webext/libx.so"}},
      {{"name", "./share/icons/copy"}, {"type", "hardlink"}, {"target", "./bin/webext/libx.so.1"}},
      {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}},
  };
  // The same entries are packed with gzip and with xz, so both compressions go through the same
  // install.
  const std::vector<fs::path> packages = {work_ / "package.tar.gz", work_ / "package.tar.xz"};
  make_archives({{packages[0].string(), entries}, {packages[1].string(), entries}});
  // Each package gets a fresh installation, which is removed at the end of the step, so the xz run
  // never starts from the gzip run's result.
  for (const auto& package : packages) {
    SCOPED_TRACE(package.filename().string());
    const auto app = make_installation(parent_.path());
    // The old root is set to 0755 explicitly, and the replaced root is expected to show the same
    // mode below.
    fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const auto status = replace_installation(package, app, "0.2.0");
    ASSERT_TRUE(status.ok()) << status.error();

    EXPECT_EQ(run_installed(app), "0.2.0\n");
    // A path that the package lacks must not survive, because the tree is replaced rather than
    // merged into.
    EXPECT_FALSE(fs::exists(app / "share" / "old-only.txt"));
    // The read resolves up -> ../../bin/webext/libx.so -> libx.so.1, a two-step chain, so the
    // content is the library's.
    EXPECT_EQ(read_file(app / "share/icons/up"), "library");
    // The count is two because libx.so.1 and copy share one inode; an extracted copy would give a
    // count of 1.
    EXPECT_EQ(fs::hard_link_count(app / "share/icons/copy"), 2u);
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms(0755));
    // No staging or backup directory may remain beside the installation after a successful
    // install.
    EXPECT_EQ(names_in(parent_.path()), std::vector<std::string>{"app"});
    fs::remove_all(app);
  }
}

// An installation shared by several users: the client runs with the umask 077, and the new
// tree must still have the package's modes, only without set-id bits and with the owner
// able to write (so that the next update can remove it).
TEST_F(InstallTest, ModesAreThePackagesWhateverTheUmask) {
  // The entries include group and other bits that the umask 077 would strip, set-id bits, the
  // sticky bit, a read-only directory, a dangling symlink, and directories that exist only as
  // parents of files.
  const auto package = work_ / "package.tar.gz";
  make_archives({{package.string(),
                  {{{"name", "./bin/"}, {"type", "dir"}, {"mode", 0755}},
                   {{"name", "./bin/lumacast"}, {"data", client_script("0.2.0")}, {"mode", 0755}},
                   {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "x"}, {"mode", 0644}},
                   {{"name", "./share/"}, {"type", "dir"}, {"mode", 0555}},
                   {{"name", "./share/icons/notes.txt"}, {"data", "x"}, {"mode", 0444}},
                   {{"name", "./share/icons/group.txt"}, {"data", "x"}, {"mode", 0640}},
                   {{"name", "./share/icons/set-id"}, {"data", "x"}, {"mode", 06755}},
                   {{"name", "./share/icons/sticky/"}, {"type", "dir"}, {"mode", 01777}},
                   {{"name", "./share/icons/dangling"}, {"type", "symlink"}, {"target", "missing"}},
                   {{"name", "./share/icons/later/file"}, {"data", "x"}, {"mode", 0644}}}}});
  const auto app = make_installation(parent_.path());
  // umask answers the previous mask, which is restored before the assertion so that a failure
  // cannot leave the whole process at 077.
  const mode_t mask = ::umask(077);
  const auto status = replace_installation(package, app, "0.2.0");
  ::umask(mask);
  ASSERT_TRUE(status.ok()) << status.error();
  // Worked cases: share is 0555 in the package but expected as 0755, with owner write added;
  // set-id goes from 06755 to 0755 with both set-id bits dropped; sticky keeps 01777; group.txt
  // keeps 0640 despite the umask. share/icons and share/icons/later come from no entry and get
  // 0755.
  const std::map<std::string, unsigned> expected = {
      {"bin", 0755},
      {"bin/lumacast", 0755},
      {"bin/webext", 0755},  // not in the package: made as an unpacked tree would be
      {"bin/webext/liblumacast_webext.so", 0644},
      {"share", 0755},
      {"share/icons", 0755},
      {"share/icons/notes.txt", 0644},
      {"share/icons/group.txt", 0640},
      {"share/icons/set-id", 0755},
      {"share/icons/sticky", 01777},
      {"share/icons/later", 0755},
      {"share/icons/later/file", 0644},
  };
  EXPECT_EQ(modes_in(app), expected);
  EXPECT_EQ(run_installed(app), "0.2.0\n");
}

// Every refusal must name its reason and leave the parent directory, including outside.txt,
// exactly as it was.
TEST_F(InstallTest, RefusesUnsafeOrBrokenPackagesAndChangesNothing) {
  const std::string outside = parent_.path().string();
  write_file(parent_ / "outside.txt", "outside");
  // This prefix is shared by the path and link refusals; cases that append the entry name also
  // check which entry was reported.
  const std::string unsafe = "The update package contains an unsafe entry: ";
  struct Case {
    const char* name;
    json entries;       // null: not an archive at all
    std::string error;  // a prefix of the text
  };
  // Escapes are tried by every route: ".." in a name, an absolute name, absolute or upward link
  // targets, hard links, and writes through a link. d/e/esc -> ../up/.. escapes only via d/up ->
  // "..": from d/e, ".." is d, up is the root, and ".." is above it. Cases that expect only "The
  // update package " accept either refusal, whether the link or the write through it is rejected.
  // The remaining cases fail the content checks on the client and extension.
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
       {{{"name", "./bin/lumacast"}, {"data", client_script("0.2.0")}, {"mode", 0644}},
        {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}}},
       "The update package's bin/lumacast is not executable. The installation was left "
       "unchanged."},
      // Installed, it would make the next update refuse the installation.
      {"more than an installation",
       {{{"name", "./bin/lumacast"}, {"data", client_script("0.2.0")}, {"mode", 0755}},
        {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}},
        {{"name", "./share/doc/lumacast/NEWS"}, {"data", "news"}}},
       "The update package holds more than the Lumacast installation (share/doc). The "
       "installation was left unchanged."},
      // It would be offered the same update again after every restart.
      {"client of another version",
       {{{"name", "./bin/lumacast"}, {"data", client_script("0.3.0")}, {"mode", 0755}},
        {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}}},
       "The update package holds Lumacast 0.3.0, but the update server announced 0.2.0. The "
       "installation was left unchanged."},
      {"client without a version",
       {{{"name", "./bin/lumacast"}, {"data", "#!/bin/sh\necho 0.2.0\n"}, {"mode", 0755}},
        {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}}},
       "The update package's bin/lumacast does not say its version. The installation was left "
       "unchanged."},
      {"client is a folder",
       {{{"name", "./bin/lumacast/"}, {"type", "dir"}},
        {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "extension"}}},
       "The update package does not contain bin/lumacast at its top level."},
      {"not an archive", nullptr, "The update package could not be unpacked: "},
  };
  // All archives are built with one make_archives call. The non-archive case is written as plain
  // text instead, under the same index-based name that the loop below derives.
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
  // One installation serves every case. Each refused install must match the first snapshot, so a
  // leftover from one case would also fail every later case.
  const auto app = make_installation(parent_.path());
  const auto before = snapshot(parent_.path());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto package = work_ / (std::to_string(i) + ".tar.gz");
    const auto status = replace_installation(package, app, "0.2.0");
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_THAT(status.error(), StartsWith(c.error)) << c.name;
    EXPECT_EQ(snapshot(parent_.path()), before) << c.name;
  }
}

// Runs the install in a child whose view of `dir` is read-only: a read-only bind mount
// in a mount namespace of its own (root writes through permission bits), or the
// permission bits for anyone else. Answers the error text, or "SKIP: ..." when neither
// can be set up.
std::string install_with_read_only(const fs::path& dir, const fs::path& package,
                                   const fs::path& app) {
  // The mount namespace and the mounts stay in the child, but chmod changes the file system
  // itself, which is why the directory gets 0700 back after the child ends. For root, which
  // ignores permission bits, / is made private first so that the new mounts do not propagate out,
  // and dir is bound onto itself because only a bind mount can then be remounted read-only.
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
    const auto status = replace_installation(package, app, "0.2.0");
    return status.ok() ? "installed" : status.error();
  });
  ::chmod(dir.c_str(), 0700);
  return answer;
}

TEST_F(InstallTest, ReadOnlyInstallationIsRefusedUnchanged) {
  const auto package = work_ / "package.tar.gz";
  // This package lacks the extension, so the expected not-writable message shows that writability
  // is checked before the package's content is judged.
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

// The installation's file system fills up while the package is unpacked: the writer
// only warns, and the install must still fail and leave the old tree as it was.
TEST_F(InstallTest, FullDiskKeepsTheOldInstallation) {
  const auto package = work_ / "package.tar.gz";
  // Unpacks to far more than the small file system holds; packed, a few hundred bytes.
  make_archives({{package.string(),
                  {{{"name", "./bin/lumacast"}, {"data", client_script("0.2.0")}},
                   {{"name", "./share/icons/big.bin"}, {"data", std::string(120000, 'x')}}}}});
  // The tmpfs is mounted only inside in_private_mounts, so the installation is made there to live
  // on the small file system. The snapshots are also taken inside, because that mount is visible
  // only there.
  const auto answer = in_private_mounts([&]() -> std::string {
    // 64k against 120000 bytes of big.bin makes the unpack run out of space part-way through.
    if (::mount("tmpfs", parent_.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return std::string("SKIP: no tmpfs: ") + std::strerror(errno);
    }
    const auto app = make_installation(parent_.path());
    const auto before = snapshot(parent_.path());
    const auto status = replace_installation(package, app, "0.2.0");
    const bool unchanged = snapshot(parent_.path()) == before;
    // The lambda answers a single string, so the install result and the unchanged flag travel
    // together, with the flag on its own last line.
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
  // app is bind-mounted onto itself first, so the recursive bind of parent carries it along as a
  // mount of its own. The read-only remount then applies only to the parent's top mount, and app
  // stays writable.
  const auto answer = in_private_mounts([&]() -> std::string {
    // The installation stays a writable mount of its own inside the read-only parent.
    const auto parent = parent_.path();
    if (::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(parent.c_str(), parent.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, parent.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      return std::string("SKIP: no read-only bind mount: ") + std::strerror(errno);
    }
    // The separate check and the full install must both give the same refusal.
    const auto checked = check_installable(app);
    const auto status = replace_installation(package, app, "0.2.0");
    return (checked.ok() ? std::string("installable") : checked.error()) + "\n" +
           (status.ok() ? std::string("installed") : status.error());
  });
  if (answer.starts_with("SKIP: ")) {
    GTEST_SKIP() << answer;
  }
  // For example, with parent /tmp/x the text reads "...the directory /tmp/x, which holds the
  // installation, is not writable (Read-only file system)."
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
  make_archives({{package.string(),
                  {{{"name", "./bin/lumacast"}, {"data", client_script("0.2.0")}, {"mode", 0755}},
                   {{"name", "./bin/webext/liblumacast_webext.so"}, {"data", "x"}}}}});
  const auto app = make_installation(parent_.path());
  // These are the names the cleanup must remove: a dot, the installation name "app", ".update-",
  // and exactly six characters.
  const std::vector<std::string> stale = {".app.update-a1B2c3", ".app.update-Zz9_x0"};
  // Each kept name misses one part of that rule, or is locked as a live install.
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
  // An exclusive flock on the directory stands for a running install that holds it, and it is
  // released only after the install returns.
  const int live = ::open((parent_ / ".app.update-live00").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);

  const auto status = replace_installation(package, app, "0.2.0");
  ::close(live);
  ASSERT_TRUE(status.ok()) << status.error();
  // Only the kept entries and the new installation may remain, and the stale trees must be gone.
  std::vector<std::string> expected = kept;
  expected.push_back("app");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(parent_.path()), expected);
  EXPECT_EQ(run_installed(app), "0.2.0\n");
}

}  // namespace
}  // namespace lumacast
