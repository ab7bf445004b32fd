/*
 * Tests the platform file helpers: where the settings, data and cache folders resolve from the XDG
 * variables and HOME, how a path's last name is taken, and how bytes become text with invalid
 * UTF-8 replaced. The file cases share the FsFiles fixture, whose temporary folder holds each
 * test's files. They check that reads stop at a byte limit and refuse anything but a regular file
 * without blocking, and that created folders and files get owner-only modes. They also check that
 * a tree is tightened without following links, and that folders owned or writable by others are
 * refused with a reason.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "platform/handles.h"

#include "support/files.h"

namespace lumacast {
namespace {

using test::ScopedEnv;

// Each row sets both variables and expects one path or none: XDG_CONFIG_HOME is used only when it
// is an absolute path, so a relative or empty value falls back to HOME/.config, and a HOME that is
// relative, empty or null leaves nothing to resolve.
TEST(AppDir, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: unresolvable
  };
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/x/cfg/tech.vornik.lumacast.desktop"},
      {nullptr, "/home/u", "/home/u/.config/tech.vornik.lumacast.desktop"},
      {"relative", "/home/u", "/home/u/.config/tech.vornik.lumacast.desktop"},
      {"", "/home/u", "/home/u/.config/tech.vornik.lumacast.desktop"},
      {nullptr, "relative", nullptr},
      {"", "", nullptr},
      {nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = resolve_app_dir();
    if (c.expected) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(dir->string(), c.expected);
    } else {
      EXPECT_FALSE(dir.has_value());
    }
  }
}

// The engine's folders follow their own XDG variables the same way.
TEST(AppDir, DataAndCacheFollowTheirXdgVariablesThenHome) {
  // HOME stays set for the whole test, so the fallbacks below have a base.
  ScopedEnv home("HOME", "/home/u");
  {
    // Inside this block the absolute XDG values win over HOME.
    ScopedEnv data("XDG_DATA_HOME", "/x/data");
    ScopedEnv cache("XDG_CACHE_HOME", "/x/cache");
    EXPECT_EQ(resolve_data_dir()->string(), "/x/data/tech.vornik.lumacast.desktop");
    EXPECT_EQ(resolve_cache_dir()->string(), "/x/cache/tech.vornik.lumacast.desktop");
  }
  // After the block, a null data variable and a relative cache variable both fall back to HOME's
  // .local/share and .cache.
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", "relative");
  EXPECT_EQ(resolve_data_dir()->string(), "/home/u/.local/share/tech.vornik.lumacast.desktop");
  EXPECT_EQ(resolve_cache_dir()->string(), "/home/u/.cache/tech.vornik.lumacast.desktop");
  // With HOME null as well, the relative cache variable leaves no folder at all.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_FALSE(resolve_cache_dir().has_value());
}

// The name after the last slash is taken once trailing slashes and a final '.' are dropped; an
// empty path, the root, '.' and anything ending in '..' have no name, and a doubled slash counts
// as one.
TEST(PathFileName, FollowsTheLastSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/org.json", "org.json"},
      {"org.json", "org.json"},
      {"dir/org.json/", "org.json"},
      {"dir/org.json/.", "org.json"},
      {"a//b", "b"},
      {"C:\\dir\\org.json", "C:\\dir\\org.json"},  // a backslash is a plain character here
      {"", nullptr},
      {"/", nullptr},
      {".", nullptr},
      {"a/..", nullptr},
      {"..", nullptr},
  };
  for (const auto& [path, name] : cases) {
    auto got = path_file_name(path);
    if (name) {
      ASSERT_TRUE(got.has_value()) << path;
      EXPECT_EQ(*got, name) << path;
    } else {
      EXPECT_FALSE(got.has_value()) << path;
    }
  }
}

// Each maximal invalid subpart becomes one replacement sequence: a cut-short sequence gives one,
// while the surrogate and the overlong form give one per byte, since no two of their bytes form a
// valid prefix; valid two- and four-byte sequences pass through unchanged.
TEST(ToTextLossy, ReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},                                                     // the next byte is kept
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_text_lossy(in), out);
  }
}

// temp_ is declared before dir_ so it exists when dir_ copies its path; each test builds its own
// fixture and so its own TempDir.
class FsFiles : public ::testing::Test {
 protected:
  test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
};

// A 100-byte file: a limit of 10 returns the first 10 bytes rather than failing, a limit of 1000
// returns all 100; a missing path and a folder both fail.
TEST_F(FsFiles, ReadLimitedStopsAtTheLimit) {
  const auto path = dir_ / "f";
  std::ofstream(path) << std::string(100, 'x');
  EXPECT_EQ(fs_read_limited(path, 10)->size(), 10u);
  EXPECT_EQ(fs_read_limited(path, 1000)->size(), 100u);
  EXPECT_FALSE(fs_read_limited(dir_ / "missing", 10).ok());
  EXPECT_FALSE(fs_read_limited(dir_, 10).ok());  // a directory cannot be read
}

// Opening a FIFO for reading waits for a writer, a device may never end: only
// a regular file is read, and the refusal comes at once.
TEST_F(FsFiles, ReadLimitedRefusesAllButRegularFilesWithoutBlocking) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto socket_path = dir_ / "socket";
  // A listening Unix socket gives the loop a path of socket type to reject.
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zeroed and at most the size minus one bytes are copied, so sun_path stays
  // NUL-terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  // A FIFO, a socket, two character devices and a folder; each must be refused.
  for (const auto& path : {fifo, socket_path, std::filesystem::path("/dev/zero"),
                           std::filesystem::path("/dev/tty"), dir_}) {
    SCOPED_TRACE(path.string());
    // Starts true, so only a call that completes and fails makes the EXPECT_FALSE below pass.
    bool read = true;
    EXPECT_TRUE(test::ends_without_a_writer(fifo, [&] { read = fs_read_limited(path, 100).ok(); }))
        << "the read blocked";
    EXPECT_FALSE(read);
  }
}

TEST_F(FsFiles, PrivateModesForTheSettingsFiles) {
  const auto nested = dir_ / "a" / "b";
  // New folders get 0700 and a new file 0600; writing over an existing file fails, as does
  // creating folders at or below a regular file.
  ASSERT_TRUE(fs_create_private_dirs(nested).ok());
  struct stat st {};
  ASSERT_EQ(stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(fs_write_new_file(nested / "f", "data").ok());
  ASSERT_EQ(stat((nested / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs_write_new_file(nested / "f", "again").ok());  // must not exist yet
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(fs_create_private_dirs(dir_ / "file").ok());
  EXPECT_FALSE(fs_create_private_dirs(dir_ / "file" / "sub").ok());
}

// A tree left by an older build with loose modes: the folders become 0700 and
// the files lose every group and other bit; what a link points to is not
// touched, nor is the link followed into another tree.
TEST_F(FsFiles, MakeTreePrivateTightensEveryFolderAndFile) {
  namespace fs = std::filesystem;
  const auto root = dir_ / "app";
  const auto outside = dir_ / "outside";
  fs::create_directories(root / "WebKitCache" / "Records");
  fs::create_directories(outside);
  std::ofstream(root / "cookies.sqlite") << "c";
  std::ofstream(root / "WebKitCache" / "Records" / "entry") << "e";
  std::ofstream(root / "script") << "s";
  std::ofstream(outside / "shared") << "o";
  fs::create_symlink(outside / "shared", root / "link-to-file");
  fs::create_symlink(outside, root / "link-to-dir");
  // lstat reads a link's own mode, and the 07777 mask keeps set-id and sticky bits in view, so any
  // extra bit would show.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // Loose starting modes: folders 0755, files 0644, and an executable 0775.
  for (const auto& p : {root, root / "WebKitCache", root / "WebKitCache" / "Records", outside}) {
    ::chmod(p.c_str(), 0755);
  }
  for (const auto& p :
       {root / "cookies.sqlite", root / "WebKitCache" / "Records" / "entry", outside / "shared"}) {
    ::chmod(p.c_str(), 0644);
  }
  ::chmod((root / "script").c_str(), 0775);

  // Expected: folders become 0700; files keep only their owner bits, so 0644 becomes 0600 and the
  // 0775 script 0700; the outside folder and file reached through the two links keep 0755 and
  // 0644.
  fs_make_tree_private(root);

  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root / "WebKitCache"), 0700u);
  EXPECT_EQ(mode(root / "WebKitCache" / "Records"), 0700u);
  EXPECT_EQ(mode(root / "cookies.sqlite"), 0600u);
  EXPECT_EQ(mode(root / "WebKitCache" / "Records" / "entry"), 0600u);
  EXPECT_EQ(mode(root / "script"), 0700u);
  EXPECT_EQ(mode(outside), 0755u);
  EXPECT_EQ(mode(outside / "shared"), 0644u);

  // Already private, or missing: nothing to do, nothing fails.
  ::chmod(root.c_str(), 0500);
  // A root at 0500 has no group or other bits, so it is not raised to 0700.
  fs_make_tree_private(root);
  EXPECT_EQ(mode(root), 0500u);
  ::chmod(root.c_str(), 0700);
  // A missing root is not an error and is not created.
  fs_make_tree_private(dir_ / "missing");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Another user's folder, or one others may write to, is not used; the user's
// own (also through a link) is, and so is one writable by the user's private
// group alone.
TEST_F(FsFiles, ForeignFoldersAreNamedWithTheReason) {
  namespace fs = std::filesystem;
  // Each kind of foreign folder needs root to set up; without it the kind is skipped with a note.
  for (auto kind : test::kForeignFolders) {
    SCOPED_TRACE(test::foreign_folder_name(kind));
    const auto dir = dir_ / test::foreign_folder_name(kind);
    if (!test::make_foreign_folder(dir, kind)) {
      std::cout << "skipped: giving a folder to another user needs root\n";
      continue;
    }
    auto why = fs_foreign_folder(dir);
    ASSERT_TRUE(why.has_value());
    EXPECT_FALSE(fs_create_private_dirs(dir).ok());
    // For the link kind, the reason names the link's target, the sibling with the '.target'
    // suffix.
    auto target = dir;
    target += ".target";
    // Only the writable kind gives the writable reason; every other kind reports another owner.
    const char* expected = kind == test::ForeignFolder::writable_by_others
                               ? "it is writable by other users"
                               : "it belongs to another user";
    if (kind == test::ForeignFolder::link_to_other_owner) {
      EXPECT_EQ(*why, "it is a link to " + target.string() + ", which belongs to another user");
    } else {
      EXPECT_EQ(*why, expected);
    }
  }

  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;  // the user's own primary group when kOwnGroup
    bool foreign;
  };
  // -1 marks a row that is not chowned; 100 is the shared group the field comment describes.
  constexpr gid_t kOwnGroup = static_cast<gid_t>(-1);
  constexpr gid_t kUsers = 100;  // a group of many users
  // Group or world read is allowed, group write only for the user's own group, and 0703 sets the
  // others' write bit and is refused.
  const Case cases[] = {
      {"private", 0700, kOwnGroup, false},
      {"readable by others", 0755, kOwnGroup, false},
      {"writable by the user's own group", 0770, kOwnGroup, false},
      {"writable by a shared group", 0770, kUsers, true},
      {"writable by everyone", 0703, kOwnGroup, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = dir_ / c.name;
    fs::create_directory(dir);
    // If the chown is refused, the shared-group row is skipped rather than failed.
    if (c.group != kOwnGroup && ::chown(dir.c_str(), ::geteuid(), c.group) != 0) {
      continue;  // only root may hand a folder to a group it is not in
    }
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    EXPECT_EQ(fs_foreign_folder(dir).has_value(), c.foreign);
    // fs_create_private_dirs succeeds on exactly the folders fs_foreign_folder does not name.
    EXPECT_EQ(fs_create_private_dirs(dir).ok(), !c.foreign);
  }
  fs::create_directory(dir_ / "own");
  fs::create_symlink(dir_ / "own", dir_ / "link-to-own");
  // A link to the user's own folder passes, and a missing path is not foreign.
  EXPECT_FALSE(fs_foreign_folder(dir_ / "link-to-own").has_value());
  EXPECT_FALSE(fs_foreign_folder(dir_ / "missing").has_value());
}

}  // namespace
}  // namespace lumacast
