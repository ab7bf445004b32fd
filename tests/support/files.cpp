/*
 * Filesystem and process helpers for tests: a self-removing temporary directory, whole-file and
 * whole-descriptor reads, sorted listings, tree snapshots keyed by relative path, folders made to
 * look foreign, a bounded wait on a FIFO reader and a scoped environment variable. read_file
 * builds on read_file_if_any, and snapshot builds on read_file, so an unreadable regular file
 * shows as empty text. TempDir and ScopedEnv undo their effect in their destructors, so each lasts
 * one scope.
 */
#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>

namespace lumacast::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern is kept in a mutable string and
  // becomes the directory's real path.
  std::string pattern = (fs::temp_directory_path() / "lumacast-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  fs::remove_all(path_, ignored);
}

std::optional<std::string> read_file_if_any(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened and an empty file both give an empty string.
  return read_file_if_any(path).value_or("");
}

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  // Stops at end of file (0) or on an error (-1), keeping whatever was read before.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary ofstream is flushed and closed at the end of the statement.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration order is unspecified, so the names are sorted to compare equal across
  // runs.
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Keys are relative to root, e.g. root/a/b.txt gives "a/b.txt".
    const auto name = entry.path().lexically_relative(root).string();
    // The link check comes first because is_regular_file follows links; the iterator does not
    // descend through directory links by default.
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      out[name] = read_file(entry.path());
    } else {
      // Directories and any other kind of entry record "/".
      out[name] = "/";
    }
  }
  return out;
}

const char* foreign_folder_name(ForeignFolder kind) {
  switch (kind) {
    case ForeignFolder::other_owner:
      return "owned by another user";
    case ForeignFolder::writable_by_others:
      return "writable by others";
    case ForeignFolder::link_to_other_owner:
      return "a link to a folder owned by another user";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

bool make_foreign_folder(const fs::path& dir, ForeignFolder kind) {
  constexpr uid_t kNobody = 65534;
  fs::create_directories(dir.parent_path());
  switch (kind) {
    case ForeignFolder::other_owner:
      fs::create_directory(dir);
      // Changing the owner to another user needs privilege; failure is reported as false, not
      // thrown.
      return ::chown(dir.c_str(), kNobody, kNobody) == 0;
    case ForeignFolder::writable_by_others:
      fs::create_directory(dir);
      return ::chmod(dir.c_str(), 0777) == 0;
    case ForeignFolder::link_to_other_owner: {
      auto target = dir;
      target += ".target";
      // The link at dir points to the sibling dir.target, e.g. /t/x -> /t/x.target, which is then
      // given another owner.
      fs::create_symlink(target, dir);
      return make_foreign_folder(target, ForeignFolder::other_owner);
    }
  }
  return false;
}

bool ends_without_a_writer(const fs::path& fifo, const std::function<void()>& read) {
  // The future's destructor would block until read returns, so the wait is bounded here first.
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    return true;
  }
  // A non-blocking write end lets a reader blocked in opening the FIFO go on; closing it at once
  // gives that reader end of file.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) {
    ::close(writer);
  }
  done.wait();
  return false;
}

std::map<std::string, unsigned> modes_in(const fs::path& root) {
  std::map<std::string, unsigned> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat rather than stat, so a link is seen as a link and skipped instead of followed.
    if (::lstat(entry.path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      // The mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
      // bits.
      out[entry.path().lexically_relative(root).string()] = st.st_mode & 07777;
    }
  }
  return out;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied because setenv may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name)) {
    old_ = old;
  }
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

// Restores the earlier value, or unsets the name when it had none.
ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

}  // namespace lumacast::test
