/*
 * These tests cover the access configuration from bytes to disk and back. parse_access_file
 * validates the bytes, read_access_file adds the source path, and save_imported_access writes a
 * versioned copy into the settings folder. load_saved_access and restore_access_on_startup read
 * that copy back, and a restart marker decides between the saved copy and an import path.
 * AccessState keeps the current file behind a lock and notifies an observer on each set. The
 * AccessTest fixture gives each test a fresh temporary root whose settings folder app_ does not
 * exist yet.
 */
#include "access.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/fs.h"
#include "support/files.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;

using test::read_file;

// trunc makes a shorter write replace the whole earlier content, which the saved-copy tests rely
// on when they rewrite access-file.json between cases.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class AccessTest : public ::testing::Test {
 protected:
  // app_ sits two levels below the temporary root and is not created here, so the functions under
  // test must create it themselves.
  void SetUp() override { app_ = root_ / "cfg" / "tech.vornik.lumacast.desktop"; }

  std::string write_access(const std::string& name, std::string_view bytes) {
    const auto p = root_ / name;
    spit(p, bytes);
    return p.string();
  }
  // Returns the names of leftover ".tmp" files in the settings folder, used to check that writes
  // clean up after themselves; a missing folder gives an empty list.
  std::vector<std::string> temp_files() const {
    std::vector<std::string> out;
    if (fs::exists(app_)) {
      for (const auto& e : fs::directory_iterator(app_)) {
        if (e.path().extension() == ".tmp")
          out.push_back(e.path().filename());
      }
    }
    return out;
  }

  test::TempDir temp_;
  // root_ reads temp_ during construction; this works because temp_ is declared first, and members
  // are initialised in declaration order.
  const fs::path root_ = temp_.path();
  fs::path app_;
};

constexpr const char* kNotJson = "The configuration file must be JSON containing host and hash";
constexpr const char* kBadHash = "Invalid hash in the configuration file";
constexpr const char* kBadHost = "host must be a domain name without a protocol, port or path";

TEST(ParseAccessFile, Forms) {
  struct Case {
    std::string bytes;
    const char* error;  // nullptr: accepted
  };
  // The object form, with or without extra nested keys, and the two-element array form are
  // accepted, with ASCII white space around them. Rejected as not JSON: duplicate or wrongly cased
  // keys, a non-string hash, the wrong array length, trailing text, leading non-JSON bytes, and
  // anything after a NUL. The hash is checked before the host, and "1.2.3" passes the host form
  // check but fails the domain check.
  const Case cases[] = {
      {R"({"host":"org.example","hash":"h"})", nullptr},
      {R"({"hash":"h","host":"org.example","extra":{"a":[1,{"b":[]}]}})", nullptr},
      {R"(["org.example","h"])", nullptr},
      {"\n {\"host\":\"org.example\",\"hash\":\"h\"} \r\n\t", nullptr},
      {R"({"host":"org.example","host":"org.example","hash":"h"})", kNotJson},
      {R"({"host":"org.example"})", kNotJson},
      {R"({"host":"org.example","hash":5})", kNotJson},
      {R"({"Host":"org.example","hash":"h"})", kNotJson},
      {R"(["org.example"])", kNotJson},
      {R"(["org.example","h","x"])", kNotJson},
      {R"({"host":"org.example","hash":"h"} x)", kNotJson},
      {"\xEF\xBB\xBF{\"host\":\"org.example\",\"hash\":\"h\"}", kNotJson},
      {"", kNotJson},
      {"null", kNotJson},
      // Nothing hides behind a NUL byte.
      {std::string(R"({"host":"org.example","hash":"h"})") + '\0' + "junk", kNotJson},
      {std::string(R"(["org.example","h"])") + '\0', kNotJson},
      {R"({"host":"org.example","hash":""})", kBadHash},
      {R"({"host":"org.example","hash":"a b"})", kBadHash},
      {R"({"host":"org.example","hash":"a\tb"})", kBadHash},
      {R"({"host":"org.example","hash":"ä"})", kBadHash},
      {R"({"host":"org.example","hash":"\u007f"})", kBadHash},
      {R"({"host":"bad host","hash":""})", kBadHash},  // the hash is checked first
      {R"({"host":"bad host","hash":"h"})", kBadHost},
      {R"({"host":"1.2.3","hash":"h"})", "Invalid service domain"},
  };
  for (const auto& c : cases) {
    auto file = parse_access_file(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(file.ok()) << c.bytes << ": " << file.error();
    } else {
      ASSERT_FALSE(file.ok()) << c.bytes;
      EXPECT_EQ(file.error(), c.error) << c.bytes;
    }
  }
}

TEST(ParseAccessFile, HashBounds) {
  // Lengths from 1 to 1024 are accepted: 1024 '~' passes and 1025 'a' fails. The characters '!'
  // and '~' pass, while space, tab, DEL and non-ASCII fail in the cases above.
  const auto with_hash = [](const std::string& h) {
    return R"({"host":"org.example","hash":")" + h + R"("})";
  };
  EXPECT_TRUE(parse_access_file(with_hash("!")).ok());
  EXPECT_TRUE(parse_access_file(with_hash(std::string(1024, '~'))).ok());
  EXPECT_EQ(parse_access_file(with_hash(std::string(1025, 'a'))).error(), kBadHash);
}

TEST(ParseAccessFile, SizeBoundAndNormalisedHost) {
  const std::string body = R"({"host":"Org.Example.","hash":"h"})";
  // The padded input is exactly 65536 bytes and is accepted, and one more byte is refused, so the
  // size limit is inclusive. The host is lower-cased and loses its trailing dot, contents keeps
  // the raw padded bytes, and path stays empty because nothing was read from disk.
  const std::string exact = body + std::string(65536 - body.size(), ' ');
  auto file = parse_access_file(exact);
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(file->host, "org.example");
  EXPECT_EQ(file->hash, "h");
  EXPECT_EQ(file->contents, exact);
  EXPECT_FALSE(file->path.has_value());
  ASSERT_TRUE(file->desktop_config.has_value());
  EXPECT_EQ(file->desktop_config->host, "org.example");
  EXPECT_EQ(parse_access_file(exact + " ").error(), "The configuration file is too large");
}

TEST_F(AccessTest, ReadAccessFile) {
  const auto path = write_access("org.json", R"({"host":"org.example","hash":"h"})");
  auto file = read_access_file(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->path, path);
  // A missing file and a directory both give the same read error.
  EXPECT_EQ(read_access_file((root_ / "missing.json").string()).error(),
            "Could not read the configuration file");
  EXPECT_EQ(read_access_file(root_.string()).error(), "Could not read the configuration file");
  // A second object after a NUL must make the read fail, instead of the reader stopping at the NUL
  // and accepting the first object.
  const auto nul = write_access("nul.json", std::string(R"({"host":"org.example","hash":"h"})") +
                                                '\0' + R"({"host":"evil.example"})");
  EXPECT_EQ(read_access_file(nul).error(), kNotJson);
  // 1 MiB of spaces exceeds the 65536-byte limit, so the size error is reported instead of a JSON
  // error.
  const auto big = write_access("big.json", std::string(1 << 20, ' '));
  EXPECT_EQ(read_access_file(big).error(), "The configuration file is too large");
}

TEST_F(AccessTest, SavedCopyIsWrittenByteForByte) {
  // The saved configuration is expected re-serialised with sorted keys and no white space. 1e-07
  // becomes 1e-7, 1E+16 becomes 1e16 and 1.5e+300 becomes 1.5e300, while 1.0 keeps its point and
  // the host keeps its original case.
  const auto path = write_access("org.json",
                                 "{\"host\":\"Org.Example\",\"hash\":\"h1\",\n \"z\":[1.0, \"é\", "
                                 "1e-07, 1E+16, 1.5e+300], \"a\":{\"y\":1,\"x\":2}}");
  auto file = read_access_file(path).value();
  ASSERT_TRUE(save_imported_access(app_, file).ok());
  EXPECT_EQ(
      read_file(app_ / "access-file.json"),
      R"({"version":1,"filename":"org.json","configuration":{"a":{"x":2,"y":1},"hash":"h1","host":"Org.Example","z":[1.0,"é",1e-7,1e16,1.5e300]}})");
  // Masking with 0777 drops the file-type bits: the copy must be readable only by its owner
  // (0600), and the folder open only to its owner (0700).
  struct stat st {};
  ASSERT_EQ(stat((app_ / "access-file.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(app_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Loading lower-cases the host again. contents is the re-serialised configuration, and path
  // holds only the saved file name.
  auto loaded = load_saved_access(app_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->host, "org.example");
  EXPECT_EQ(loaded->hash, "h1");
  EXPECT_EQ(loaded->path, "org.json");
  EXPECT_EQ(
      loaded->contents,
      R"({"a":{"x":2,"y":1},"hash":"h1","host":"Org.Example","z":[1.0,"é",1e-7,1e16,1.5e300]})");
}

TEST_F(AccessTest, SavedFileNameComesFromThePath) {
  auto file = parse_access_file(R"({"host":"org.example","hash":"h"})").value();
  // A missing path, "/" or a path ending in ".." fall back to "access.json"; otherwise the last
  // component is kept. Backslashes are not separators here, so the whole Windows-style string
  // becomes the name. An invalid UTF-8 byte is replaced in the saved name.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "access.json"},
      {"/", "access.json"},
      {"dir/..", "access.json"},
      {"/some/dir/org.json", "org.json"},
      {"C:\\dir\\org.json", "C:\\\\dir\\\\org.json"},  // as JSON text
      {"/d/bad\xFFname.json", "bad\xEF\xBF\xBDname.json"},
  };
  for (const auto& [path, name] : cases) {
    file.path = path;
    ASSERT_TRUE(save_imported_access(app_, file).ok());
    EXPECT_EQ(read_file(app_ / "access-file.json"),
              R"({"version":1,"filename":")" + name +
                  R"(","configuration":{"hash":"h","host":"org.example"}})");
  }
}

TEST_F(AccessTest, UnusableSavedCopiesGiveNothing) {
  // Every copy here must be refused: a version other than the integer 1, an invalid hash, a string
  // configuration, a repeated key, a missing or non-string filename, a short array, a bare
  // literal, trailing text, content after a NUL, and a file padded past the size bound.
  const std::string cases[] = {
      R"({"version":2,"filename":"a.json","configuration":{"host":"org.example","hash":"h"}})",
      R"({"version":1.0,"filename":"a.json","configuration":{"host":"org.example","hash":"h"}})",
      R"({"version":"1","filename":"a.json","configuration":{"host":"org.example","hash":"h"}})",
      R"({"version":-1,"filename":"a.json","configuration":{"host":"org.example","hash":"h"}})",
      R"({"version":1,"filename":"a.json","configuration":{"host":"org.example","hash":""}})",
      R"({"version":1,"filename":"a.json","configuration":"x"})",
      R"({"version":1,"version":1,"filename":"a.json","configuration":{"host":"org.example","hash":"h"}})",
      R"({"version":1,"configuration":{"host":"org.example","hash":"h"}})",
      R"({"version":1,"filename":7,"configuration":{"host":"org.example","hash":"h"}})",
      R"([1,"a.json"])",
      R"(true)",
      "{\"version\":1,\"filename\":\"a.json\",\"configuration\":{\"host\":\"org.example\",\"hash\":"
      "\"h\"}} x",
      std::string(R"({"version":1,"filename":"a.json","configuration":["org.example","h"]})") +
          '\0' + "<html>",
      "{\"version\":1,\"filename\":\"a.json\",\"configuration\":{\"host\":\"org.example\",\"hash\":"
      "\"h\",\"pad\":\"" +
          std::string(131072, 'p') + "\"}}",
  };
  fs::create_directories(app_);
  for (const auto& saved : cases) {
    spit(app_ / "access-file.json", saved);
    EXPECT_FALSE(load_saved_access(app_).has_value()) << saved.substr(0, 120);
  }
  // The three-element array form is accepted, and its filename is cut down to the last component.
  spit(app_ / "access-file.json", R"([1,"dir/a.json",{"host":"org.example","hash":"h"}])");
  auto array_form = load_saved_access(app_);
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->path, "a.json");
  // Unknown keys are ignored, and an empty filename gives no path instead of an empty name.
  spit(
      app_ / "access-file.json",
      R"({"extra":0,"version":1,"filename":"","configuration":{"host":"org.example","hash":"h"}})");
  auto no_name = load_saved_access(app_);
  ASSERT_TRUE(no_name.has_value());
  EXPECT_FALSE(no_name->path.has_value());
}

TEST_F(AccessTest, OlderSavedCopyIsMigrated) {
  const auto path = write_access("old.json", R"({"host":"org.example","hash":"h"})");
  fs::create_directories(app_);
  // An older copy is a bare JSON string holding a full path. Loading reads that file, returns the
  // full path, and rewrites the copy in the versioned form with just the file name.
  spit(app_ / "access-file.json", R"(")" + path + R"(")");
  auto file = load_saved_access(app_);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->path, path);
  EXPECT_EQ(
      read_file(app_ / "access-file.json"),
      R"({"version":1,"filename":"old.json","configuration":{"hash":"h","host":"org.example"}})");

  // If the referenced file is gone, loading gives nothing and the old-form copy is left byte for
  // byte as it was.
  const std::string old_form = R"(")" + (root_ / "gone.json").string() + R"(")";
  spit(app_ / "access-file.json", old_form);
  EXPECT_FALSE(load_saved_access(app_).has_value());
  EXPECT_EQ(read_file(app_ / "access-file.json"), old_form);
}

TEST_F(AccessTest, RestoreOnStartupPrefersTheSavedCopy) {
  const auto saved_src = write_access("saved.json", R"({"host":"saved.example","hash":"h"})");
  const auto import = write_access("import.json", R"({"host":"import.example","hash":"h"})");

  // No saved copy: the import path is read and saved.
  auto first = restore_access_on_startup(app_, import);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->host, "import.example");
  EXPECT_EQ(first->path, import);
  EXPECT_TRUE(fs::exists(app_ / "access-file.json"));

  // Now a saved copy exists: it wins over the import path.
  ASSERT_TRUE(save_imported_access(app_, read_access_file(saved_src).value()).ok());
  auto second = restore_access_on_startup(app_, import);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->host, "saved.example");
  // The path is the saved file name instead of the full source path, because the result came from
  // the saved copy.
  EXPECT_EQ(second->path, "saved.json");

  // Empty or unreadable import paths restore nothing.
  fs::remove(app_ / "access-file.json");
  // With no saved copy, an empty string and a missing import path both restore nothing.
  EXPECT_FALSE(restore_access_on_startup(app_, std::string()).has_value());
  EXPECT_FALSE(restore_access_on_startup(app_, std::nullopt).has_value());
}

TEST_F(AccessTest, RestartMarker) {
  const auto src = write_access("org.json", R"({"host":"org.example","hash":"h"})");
  const auto marker = app_ / "restart-access-file.json";

  // Marking needs a loadable saved copy; without one it fails and writes no marker.
  EXPECT_EQ(mark_restart_with_saved_access(app_).error(),
            "Could not restore the saved configuration");
  EXPECT_FALSE(fs::exists(marker));

  ASSERT_TRUE(save_imported_access(app_, read_access_file(src).value()).ok());
  ASSERT_TRUE(mark_restart_with_saved_access(app_).ok());
  // The marker holds the JSON literal true.
  EXPECT_EQ(read_file(marker), "true");

  // Set and loadable: the marker goes, the saved copy is used.
  EXPECT_EQ(restore_access_on_startup(app_, std::nullopt)->path, "org.json");
  EXPECT_FALSE(fs::exists(marker));

  // Not set (false): the marker stays, the saved copy is used all the same.
  spit(marker, "false");
  EXPECT_TRUE(restore_access_on_startup(app_, std::nullopt).has_value());
  EXPECT_TRUE(fs::exists(marker));

  // A string counts as set.
  spit(marker, R"("yes")");
  EXPECT_TRUE(restore_access_on_startup(app_, std::nullopt).has_value());
  EXPECT_FALSE(fs::exists(marker));

  // Set but no usable saved copy: the marker stays and the import path is tried.
  spit(marker, "true");
  // "{}" is an unusable saved copy, so the restore falls through to the import path.
  spit(app_ / "access-file.json", "{}");
  const auto import = write_access("import.json", R"({"host":"import.example","hash":"h"})");
  auto restored = restore_access_on_startup(app_, import);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->host, "import.example");
  EXPECT_TRUE(fs::exists(marker));
}

TEST_F(AccessTest, ImportThatCannotBeSavedRestoresNothing) {
  const auto import = write_access("import.json", R"({"host":"org.example","hash":"h"})");
  // A regular file where a folder is needed makes saving fail. Because the import cannot be saved,
  // nothing is restored even though the import itself is valid.
  spit(root_ / "blocker", "x");
  EXPECT_FALSE(restore_access_on_startup(root_ / "blocker" / "app", import).has_value());
}

// A settings folder another user could have filled: a configuration planted
// there (with its marker) does not win over the file the user named, nothing
// is read from it and nothing is written into it.
TEST_F(AccessTest, ForeignSettingsFolderIsNeitherReadNorWritten) {
  const auto planted = R"({"version":1,"filename":"planted.json",)"
                       R"("configuration":{"hash":"planted-hash","host":"planted.example"}})";
  const auto own = write_access("own.json", R"({"host":"org.example","hash":"h"})");
  // Each foreign-folder kind is checked in turn. Kinds that need root to set up are skipped with a
  // message instead of failing.
  for (auto kind : test::kForeignFolders) {
    SCOPED_TRACE(test::foreign_folder_name(kind));
    const auto dir = root_ / test::foreign_folder_name(kind) / "tech.vornik.lumacast.desktop";
    if (!test::make_foreign_folder(dir, kind)) {
      std::cout << "skipped: giving a folder to another user needs root\n";
      continue;
    }
    spit(dir / "access-file.json", planted);
    spit(dir / "restart-access-file.json", "true");
    // The snapshot taken right after planting is compared at the end to show that none of the
    // calls changed the folder.
    const auto before = test::snapshot(dir);

    EXPECT_FALSE(restore_access_on_startup(dir, own).has_value());
    EXPECT_FALSE(load_saved_access(dir).has_value());
    EXPECT_EQ(save_imported_access(dir, read_access_file(own).value()).error(),
              "Could not create the app settings directory");
    EXPECT_EQ(mark_restart_with_saved_access(dir).error(),
              "Could not restore the saved configuration");
    EXPECT_EQ(test::snapshot(dir), before);
  }
}

TEST_F(AccessTest, WriteSettingsFileFailuresLeaveNoTrace) {
  fs::create_directories(app_);
  // The regular file "blocker" stands where a parent directory is needed, so creating the settings
  // folder fails.
  spit(root_ / "blocker", "x");
  EXPECT_EQ(write_settings_file(root_ / "blocker" / "app", "f.json", "{}").error(),
            "Could not create the app settings directory");

  // The rename fails (the target is a directory): the old content and no
  // temporary file remain.
  fs::create_directories(app_ / "taken.json" / "child");
  EXPECT_EQ(write_settings_file(app_, "taken.json", "{}").error(),
            "Could not save the configuration in app settings");
  EXPECT_TRUE(fs::exists(app_ / "taken.json" / "child"));
  EXPECT_TRUE(temp_files().empty());

  EXPECT_TRUE(temp_files().empty());
}

// Empty state serialises with nulls. The observer sees the lower-cased host, quotes in the hash
// and the filename survive escaping, and the webinar URL is built from the host. Dropping
// desktop_config turns a loaded state into an environment error.
TEST(AccessStateTest, StatusAndSnapshot) {
  AccessState state;
  auto status = current_access_status(state);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(serialize_access_status(*status), R"({"loaded":false,"host":null,"filename":null})");
  EXPECT_EQ(current_desktop_config(state).error(), "Select a JSON configuration file first");

  std::vector<std::string> seen;
  state.set_observer([&](const AccessFile& f) { seen.push_back(f.host); });
  auto file = parse_access_file(R"({"host":"Org.Example","hash":"h\"1"})").value();
  file.path = "/x/y/org \"1\".json";
  state.lock()->set(file);
  EXPECT_EQ(seen, std::vector<std::string>{"org.example"});

  EXPECT_EQ(serialize_access_status(current_access_status(state).value()),
            R"({"loaded":true,"host":"org.example","filename":"org \"1\".json"})");
  auto snapshot = current_desktop_config(state);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->hash, "h\"1");
  EXPECT_EQ(snapshot->config.webinar_url.href(), "https://webinar.org.example/");

  file.desktop_config.reset();
  state.lock()->set(file);
  EXPECT_EQ(current_desktop_config(state).error(), "Could not determine the environment");
}

TEST(AccessStateTest, AHolderThatFailsPoisonsTheLock) {
  AccessState state;
  // The guard is destroyed during exception unwinding, which poisons the state. After that lock()
  // gives an empty optional and both readers report the read error.
  try {
    auto guard = state.lock();
    throw std::runtime_error("failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state.lock().has_value());
  EXPECT_EQ(current_access_status(state).error(), "Could not read the access state");
  EXPECT_EQ(current_desktop_config(state).error(), "Could not read the access state");
  EXPECT_FALSE(state.lock().has_value());  // the readers released it again
}

// A writer killed at any moment leaves the saved copy whole: the old bytes or
// the new ones, never a mix.
TEST_F(AccessTest, KilledWriterNeverTearsTheSavedCopy) {
  // The helper's folder comes from a build definition. Checking that it is executable first gives
  // a clear failure instead of a child that exits with 127.
  const std::string writer = std::string(LUMACAST_TEST_HELPER_DIR) + "/settings_writer";
  ASSERT_EQ(access(writer.c_str(), X_OK), 0) << writer;
  fs::create_directories(app_);
  // A fixed seed makes the kill delays the same on every run.
  std::mt19937 rng(12345);
  const auto run_writer = [&](const char* rounds) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(writer.c_str(), writer.c_str(), app_.c_str(), rounds, static_cast<char*>(nullptr));
      // If execl returns, the child leaves at once with _exit, so the forked copy never goes on to
      // run test code.
      _exit(127);
    }
    return pid;
  };
  for (int round = 0; round < 40; ++round) {
    // 100000 rounds keep the writer busy, so it is still writing when killed after 0.5 to 20 ms.
    const pid_t pid = run_writer("100000");
    ASSERT_GT(pid, 0);
    usleep(std::uniform_int_distribution<useconds_t>(500, 20000)(rng));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A kill before the first completed write can leave no file, and that round is skipped.
    if (!fs::exists(app_ / "access-file.json"))
      continue;
    const auto bytes = read_file(app_ / "access-file.json");
    auto document = json_parse(bytes);
    ASSERT_TRUE(document.ok()) << "round " << round << ": torn file of " << bytes.size()
                               << " bytes";
    // Every accepted copy must hold a pad of only 'a' or only 'b'; a mixture would mean two writes
    // were interleaved in one file.
    const auto& text = document->value["configuration"]["pad"].get_ref<const std::string&>();
    EXPECT_TRUE(text == std::string(text.size(), 'a') || text == std::string(text.size(), 'b'));
  }
  for (const auto& e : fs::directory_iterator(app_)) {
    if (e.path().extension() == ".tmp")
      fs::remove(e.path());  // left by the killed writers
  }
  // A short run that is allowed to finish must exit 0, leave no temporary file and leave a
  // loadable copy; the earlier leftovers were removed so they do not count against it.
  const pid_t pid = run_writer("20");
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_TRUE(load_saved_access(app_).has_value());
}

}  // namespace
}  // namespace lumacast
