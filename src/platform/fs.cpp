/*
 * Finds the application's XDG folders, checks and tightens who owns and may write them, and reads
 * and writes their files through raw POSIX calls. The folder check combines stat with a passwd and
 * group lookup that decides whether group write access belongs to the user alone, and
 * fs_create_private_dirs runs it after creating any missing parts. fs_write_new_file only creates
 * a name that does not exist yet, and fs_replace renames one file over another and flushes the
 * parent directory. Failures become Messages built from errno, and two helpers work on path
 * strings and raw bytes without touching the disk.
 */
#include "platform/fs.h"

#include "platform/handles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumacast {
namespace {

// Reads errno when called, so it must come straight after the failing call. In a return statement
// it runs before local FileDescriptors are destroyed, so their close cannot change the text.
Message system_error(std::string_view what) {
  return message(std::string(what) + ": " + std::strerror(errno));
}

// Only a set value starting with '/' counts; a relative or empty value is treated like an unset
// one.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> resolve_xdg(const char* variable, const char* home_relative) {
  if (auto base = absolute_env(variable)) {
    return *base / kAppIdentifier;
  }
  if (auto home = absolute_env("HOME")) {
    return *home / home_relative / kAppIdentifier;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> resolve_app_dir() {
  return resolve_xdg("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> resolve_data_dir() {
  return resolve_xdg("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> resolve_cache_dir() {
  return resolve_xdg("XDG_CACHE_HOME", ".cache");
}

void unset_relative_xdg_dirs() {
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
                           "XDG_RUNTIME_DIR"}) {
    // Only variables that are set but not absolute are removed; unset ones and absolute ones stay
    // as they are.
    if (std::getenv(name) != nullptr && !absolute_env(name)) {
      ::unsetenv(name);
    }
  }
}

namespace {

// Calls a getpw*_r / getgr*_r style lookup with a buffer that grows as asked.
template <class Entry, class Lookup>
bool lookup_entry(Entry& entry, std::vector<char>& buffer, Lookup lookup) {
  // Starts at 4096 bytes and doubles on each ERANGE, up to 1 MiB (4096 doubled eight times). An
  // ERANGE at 1 MiB, any other error, or "no such entry" (found left null) all return false.
  buffer.resize(4096);
  for (;;) {
    Entry* found = nullptr;
    const int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    return rc == 0 && found != nullptr;
  }
}

// The user's primary group, with no member listed but the user: Debian gives
// each user one, and a folder writable by it is writable by the user alone.
bool is_private_group_of_user(gid_t gid) {
  // The user is looked up by effective uid, matching the geteuid checks elsewhere in this file.
  passwd user{};
  std::vector<char> user_buffer;
  if (!lookup_entry(user, user_buffer, [](passwd* e, char* b, std::size_t n, passwd** r) {
        return ::getpwuid_r(::geteuid(), e, b, n, r);
      })) {
    return false;
  }
  if (user.pw_gid != gid) {
    return false;
  }
  group entry{};
  std::vector<char> group_buffer;
  if (!lookup_entry(entry, group_buffer, [gid](group* e, char* b, std::size_t n, group** r) {
        return ::getgrgid_r(gid, e, b, n, r);
      })) {
    return false;
  }
  // An empty member list counts as private. Any listed name other than the user's makes the group
  // shared.
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, user.pw_name) != 0) {
      return false;
    }
  }
  return true;
}

bool others_may_write(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) {
    return true;
  }
  // Group write bits are ignored only when the owning group is the effective user's private group.
  return (st.st_mode & S_IWGRP) != 0 && !is_private_group_of_user(st.st_gid);
}

}  // namespace

std::optional<std::string> fs_foreign_folder(const std::filesystem::path& dir) {
  struct stat st {};
  // stat follows a link, so ownership and mode are those of the link's target. A missing path or a
  // non-directory gives no objection.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  std::string_view why;
  if (st.st_uid != ::geteuid()) {
    why = "belongs to another user";
  } else if (others_may_write(st)) {
    why = "is writable by other users";
  } else {
    return std::nullopt;
  }
  struct stat link {};
  // lstat tells only whether the path itself is a link, so the message can name the target. If
  // canonical fails, the text says "another folder" instead.
  if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code error;
    const auto target = std::filesystem::canonical(dir, error);
    return "it is a link to " + (error ? std::string("another folder") : target.string()) +
           ", which " + std::string(why);
  }
  return "it " + std::string(why);
}

namespace {

constexpr mode_t kGroupOther = S_IRWXG | S_IRWXO;

void make_private(const std::filesystem::path& path, const struct stat& st) {
  // Only files the effective user owns are changed. The 07777 mask keeps the setuid, setgid and
  // sticky bits, and chmod failures are ignored.
  if ((st.st_mode & kGroupOther) != 0 && st.st_uid == ::geteuid()) {
    ::chmod(path.c_str(), st.st_mode & 07777 & ~kGroupOther);
  }
}

}  // namespace

void fs_make_tree_private(const std::filesystem::path& root) {
  struct stat st {};
  // The root is stat'ed through links, so a root that is a link has its target made private.
  if (::stat(root.c_str(), &st) != 0) {
    return;
  }
  make_private(root, st);
  if (!S_ISDIR(st.st_mode)) {
    return;
  }
  std::error_code error;
  // skip_permission_denied skips unreadable folders. Any other iteration error stops the walk,
  // leaving the remaining entries unchanged.
  std::filesystem::recursive_directory_iterator it(
      root, std::filesystem::directory_options::skip_permission_denied, error);
  for (const std::filesystem::recursive_directory_iterator end; !error && it != end;
       it.increment(error)) {
    // lstat: a link is left alone, and the iterator does not descend into one.
    if (::lstat(it->path().c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
      make_private(it->path(), st);
    }
  }
}

// A file longer than limit is cut at limit bytes without an error; a limit of 0 returns an empty
// string without reading.
Result<std::string> fs_read_limited(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for good.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return system_error("open");
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return system_error("fstat");
  }
  if (!S_ISREG(st.st_mode)) {
    return message("not a regular file");
  }
  std::string out;
  std::vector<char> buffer(64 * 1024);
  while (out.size() < limit) {
    // With limit 100000, the first read asks for 65536 bytes and the next for the remaining 34464.
    // A short read loops until end of file or the limit.
    const std::size_t want = std::min(buffer.size(), limit - out.size());
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error("read");
    }
    if (n == 0) {
      break;
    }
    out.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Status fs_create_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  // A path such as /a/b yields the parts "/", "a" and "b", so "/", "/a" and "/a/b" are made in
  // turn.
  for (const auto& part : dir) {
    current /= part;
    // EEXIST covers parts that already exist, which keep their own mode. It also covers an
    // existing non-directory, which the stat below rejects.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
      return system_error("mkdir");
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return message("not a directory");
  }
  // This check applies to the final folder only, not to its parents.
  if (auto why = fs_foreign_folder(dir)) {
    return message(std::move(*why));
  }
  return {};
}

Status fs_write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_EXCL makes open fail when anything is already at path, a dangling link included.
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    return system_error("open");
  }
  // write may take fewer bytes than asked, so the loop drops what was written and writes the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return system_error("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The fsync happens even when bytes is empty, so the new empty file is flushed too.
  if (::fsync(fd.get()) != 0) {
    return system_error("fsync");
  }
  if (!fd.close()) {
    return system_error("close");
  }
  return {};
}

Status fs_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename replaces to in one step when both names are on the same file system, and fails with
  // EXDEV otherwise.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return system_error("rename");
  }
  // The rename is durable only once the directory is flushed; a failure here
  // does not undo it, so it is not reported.
  const auto parent = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  FileDescriptor dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) {
    ::fsync(dir.get());
  }
  return {};
}

bool fs_remove(const std::filesystem::path& path) {
  // Every failure, including a missing file, gives false, and errno is not passed on.
  return ::unlink(path.c_str()) == 0;
}

std::optional<std::string> path_file_name(std::string_view path) {
  // Walk the components from the end, skipping empty ones and ".".
  while (!path.empty()) {
    // Trailing slashes are dropped first, so "a/b/" gives "b" and "/" leaves an empty string that
    // ends the loop.
    while (!path.empty() && path.back() == '/') {
      path.remove_suffix(1);
    }
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) {
        return std::nullopt;  // a lone "." names no file
      }
      path = path.substr(0, slash);
      continue;
    }
    // A last component of ".." cannot name a file without resolving the path, so it gives nothing.
    // For example, "a/.." gives nothing while "a/." gives "a".
    if (last.empty() || last == "..") {
      return std::nullopt;
    }
    return std::string(last);
  }
  return std::nullopt;
}

// Follows the Unicode ranges for well-formed UTF-8: ASCII is copied, and lead bytes 0x80 to 0xC1
// and 0xF5 to 0xFF have len 0, so each becomes one U+FFFD.
std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // The tighter second-byte bounds reject overlong forms (after E0 and F0), surrogates (after
    // ED) and code points above U+10FFFF (after F4).
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    }
    // Replace the maximal invalid subpart with one U+FFFD.
    std::size_t j = i + 1;
    // For E2 82 41, the byte 82 passes and 41 fails at k=2, so j stops at i+2. The two bytes
    // become one U+FFFD, and 41 is read again as ASCII.
    for (std::size_t k = 1; len != 0 && k < len && j < n; ++k, ++j) {
      const unsigned char lower = k == 1 ? lo : 0x80;
      const unsigned char upper = k == 1 ? hi : 0xBF;
      if (s[j] < lower || s[j] > upper) {
        break;
      }
    }
    // The bytes are copied only when every continuation byte was present and in range; a sequence
    // cut off by the end of the input is replaced.
    if (len != 0 && j - i == len) {
      out.append(bytes.substr(i, len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i = j;
  }
  return out;
}

}  // namespace lumacast
