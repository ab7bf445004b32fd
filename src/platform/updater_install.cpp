// Installing an update package: unpack beside the installation, then swap.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/handles.h"
#include "platform/updater.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

Message unsafe_entry(const char* name) {
  return message("The update package contains an unsafe entry: " +
                 std::string(name != nullptr ? name : "(unnamed)"));
}

Message unpack_failed(archive* a) {
  const char* detail = archive_error_string(a);
  return message("The update package could not be unpacked: " +
                 std::string(detail != nullptr ? detail : "unknown error"));
}

// The disk writer reports a failed write (a full disk, say) as a mere warning; for an
// installation every warning of the writer is a failure.
Message write_failed(archive* a) {
  const char* detail = archive_error_string(a);
  std::string text = "The update package could not be unpacked: " +
                     std::string(detail != nullptr ? detail : "write failed");
  if (const int error = archive_errno(a); error > 0) {
    text += std::string(" (") + std::strerror(error) + ")";
  }
  return message(text);
}

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  for (;;) {
    const auto slash = path.find('/');
    parts.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return parts;
    }
    path.remove_prefix(slash + 1);
  }
}

// "./bin/lumacast" becomes "bin/lumacast", the tree's root becomes ""; absolute
// names and ".." give nothing.
std::optional<std::string> safe_relative(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '/') {
    return std::nullopt;
  }
  std::string out;
  for (const auto& part : components(name)) {
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      return std::nullopt;
    }
    out += out.empty() ? part : "/" + part;
  }
  return out;
}

Status copy_data(archive* reader, archive* writer) {
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int rc = archive_read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) {
      return {};
    }
    if (rc < ARCHIVE_WARN) {
      return unpack_failed(reader);
    }
    if (archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      return write_failed(writer);
    }
  }
}

// The package's modes, whatever the process's umask: an installation shared by several
// users stays usable by all of them. No set-id bits; the owner keeps write access, so
// that the next update can remove this tree.
mode_t installed_mode(mode_t mode) {
  return (mode & ~static_cast<mode_t>(S_ISUID | S_ISGID)) | S_IWUSR;
}

// Folders the package does not list were made by the writer under the umask.
Status set_implicit_dir_modes(const fs::path& root, const std::set<std::string>& listed) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory &&
        !listed.contains(it->path().lexically_relative(root).string()) &&
        ::chmod(it->path().c_str(), 0755) != 0) {
      return message("The update package could not be unpacked: " +
                     std::string(std::strerror(errno)));
    }
  }
  if (ec) {
    return message("The update package could not be unpacked: " + ec.message());
  }
  return {};
}

Status extract(const fs::path& package, const fs::path& root) {
  std::unique_ptr<archive, ReadDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) {
    return message("The update package could not be unpacked: out of memory");
  }
  archive_read_support_format_tar(reader.get());
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_filter_xz(reader.get());
  // Modes come from the package (see installed_mode); owners are never taken from it.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_filename(reader.get(), package.c_str(), 1 << 16) != ARCHIVE_OK) {
    return unpack_failed(reader.get());
  }
  std::size_t entries = 0;
  std::set<std::string> listed_dirs;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) {
      break;
    }
    if (rc < ARCHIVE_WARN) {
      return unpack_failed(reader.get());
    }
    const char* name = archive_entry_pathname(entry);
    const auto relative = safe_relative(name);
    const auto type = archive_entry_filetype(entry);
    if (!relative) {
      return unsafe_entry(name);
    }
    if (relative->empty()) {
      // The tree's root: the staging directory already stands for it.
      if (type != AE_IFDIR) {
        return unsafe_entry(name);
      }
      continue;
    }
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      const auto target = safe_relative(link);
      if (!target || target->empty()) {
        return unsafe_entry(name);
      }
      archive_entry_copy_hardlink(entry, (root / *target).c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return unsafe_entry(name);
    }
    if (type == AE_IFDIR) {
      listed_dirs.insert(*relative);
    }
    archive_entry_set_perm(entry, installed_mode(archive_entry_perm(entry)));
    archive_entry_copy_pathname(entry, (root / *relative).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return write_failed(writer.get());
    }
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(reader.get(), writer.get()); !copied) {
        return copied;
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return write_failed(writer.get());
    }
    ++entries;
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return write_failed(writer.get());
  }
  if (entries == 0) {
    return message("The update package is empty.");
  }
  return set_implicit_dir_modes(root, listed_dirs);
}

bool is_real_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Resolves `target` of a link in `link_dir` the way the kernel will, as far as it can
// get: every component it passes through must be a real directory of the tree, so
// that a ".." after another link cannot climb out.
bool link_stays_inside(const fs::path& root, const fs::path& link_dir, const std::string& target) {
  if (target.empty() || target.front() == '/') {
    return false;
  }
  std::vector<std::string> stack;
  for (const auto& part : link_dir) {
    stack.push_back(part.string());
  }
  const auto parts = components(target);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (stack.empty()) {
        return false;
      }
      stack.pop_back();
      continue;
    }
    stack.push_back(part);
    if (i + 1 < parts.size()) {
      fs::path walked = root;
      for (const auto& name : stack) {
        walked /= name;
      }
      if (!is_real_directory(walked)) {
        return false;
      }
    }
  }
  return true;
}

Status check_links(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) {
      continue;
    }
    const auto relative = it->path().lexically_relative(root);
    const auto target = fs::read_symlink(it->path(), ec);
    if (ec || !link_stays_inside(root, relative.parent_path(), target.string())) {
      return message("The update package contains an unsafe entry: " + relative.string() + " -> " +
                     target.string());
    }
  }
  if (ec) {
    return message("The unpacked update could not be checked: " + ec.message());
  }
  return {};
}

Status sync_path(const fs::path& path, int flags) {
  FileDescriptor fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) {
    return message("Could not install the update: " + path.filename().string() + ": " +
                   std::strerror(errno));
  }
  return {};
}

// Every file and directory of the unpacked tree on disk before it replaces the old one:
// a write error that the file system reports only now still keeps the old tree.
Status sync_tree(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) {
      break;
    }
    if (type == fs::file_type::regular || type == fs::file_type::directory) {
      if (auto synced = sync_path(
              it->path(), type == fs::file_type::regular ? O_RDONLY : O_RDONLY | O_DIRECTORY);
          !synced) {
        return synced;
      }
    }
  }
  if (ec) {
    return message("Could not install the update: " + ec.message());
  }
  return sync_path(root, O_RDONLY | O_DIRECTORY);
}

const char kLeftUnchanged[] = " The installation was left unchanged.";

// The restart starts the client from where the running one was, and the client loads its
// extension from beside itself: a tree without either would leave no working client.
Status check_layout(const fs::path& root) {
  for (const std::string_view relative : {kInstalledProgram, kInstalledExtension}) {
    struct stat st {};
    if (::stat((root / relative).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return message("The update package does not contain " + std::string(relative) +
                     " at its top level." + kLeftUnchanged);
    }
    if (relative == kInstalledProgram && (st.st_mode & S_IXUSR) == 0) {
      return message("The update package's " + std::string(relative) + " is not executable." +
                     kLeftUnchanged);
    }
  }
  // Installed, more would make every later update refuse the installation.
  if (auto extra = outside_installation(root)) {
    return message("The update package holds more than the Lumacast installation (" + *extra +
                   ")." + kLeftUnchanged);
  }
  return {};
}

// Every distinct version the client carries as text, read rather than run.
std::set<std::string> carried_versions(const fs::path& program) {
  constexpr std::string_view kStamp = "lumacast-version:";
  std::set<std::string> versions;
  const MappedFile mapped(program.c_str());
  const auto bytes = mapped.bytes();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::boyer_moore_horspool_searcher find(kStamp.begin(), kStamp.end());
  for (auto at = text.begin(); (at = std::search(at, text.end(), find)) != text.end();) {
    at += static_cast<std::ptrdiff_t>(kStamp.size());
    const auto end = std::find_if_not(at, text.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '+' || c == '-';
    });
    // Not the bare word, as this very search carries it.
    if (at != end && std::isdigit(static_cast<unsigned char>(*at)) != 0) {
      versions.emplace(at, end);
    }
    at = end;
  }
  return versions;
}

// A client of another version than the announced one would be offered the same update
// again after every restart.
Status check_version(const fs::path& root, std::string_view version) {
  const auto carried = carried_versions(root / kInstalledProgram);
  if (carried.size() == 1 && *carried.begin() == version) {
    return {};
  }
  if (carried.empty()) {
    return message("The update package's " + std::string(kInstalledProgram) +
                   " does not say its version." + kLeftUnchanged);
  }
  std::string found;
  for (const auto& one : carried) {
    found += (found.empty() ? "" : ", ") + one;
  }
  return message("The update package holds Lumacast " + found +
                 ", but the update server announced " + std::string(version) + "." +
                 kLeftUnchanged);
}

// ".<name>.update-" beside the installation <name>; mkdtemp adds six characters.
std::string staging_stem(const fs::path& dir) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + std::string&&.
  std::string name = ".";
  name.append(dir.filename().string()).append(".update-");
  return name;
}

int open_dir(const fs::path& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The swap renames the installation, which the kernel refuses for a mount point.
bool is_mount_point(const fs::path& dir) {
  struct statx stx {};
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Kernels before 5.8 tell only a volume of its own.
  struct stat own {};
  struct stat parent {};
  return ::stat(dir.c_str(), &own) == 0 && ::stat(dir.parent_path().c_str(), &parent) == 0 &&
         own.st_dev != parent.st_dev;
}

// `what` names the folder that cannot be written, its path in place of {}.
Message not_writable(std::string_view what, const fs::path& dir, int error) {
  std::string text(what);
  text.replace(text.find("{}"), 2, dir.string());
  return message("Cannot install the update: " + text + " is not writable (" +
                 std::strerror(error) + ").");
}

// The installation's real path, once it is known that the client can replace it: the
// swap renames inside the parent and the old tree is removed afterwards.
Result<fs::path> installable_dir(const fs::path& install_dir) {
  std::error_code ec;
  const auto dir = fs::canonical(install_dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    return message("Cannot install the update: " + install_dir.string() +
                   " is not an installation directory.");
  }
  const auto parent = dir.parent_path();
  if (parent == dir) {
    return message("Cannot install the update over the root directory.");
  }
  if (::access(dir.c_str(), W_OK) != 0) {
    return not_writable("the installation directory {}", dir, errno);
  }
  if (::access(parent.c_str(), W_OK) != 0) {
    return not_writable("the directory {}, which holds the installation,", parent, errno);
  }
  if (is_mount_point(dir)) {
    return message("Cannot install the update: the installation directory " + dir.string() +
                   " is a mount point (a volume of its own or a bind mount), which the update "
                   "cannot replace. Install Lumacast into a directory inside it to update it in "
                   "place.");
  }
  return dir;
}

// For file systems without RENAME_EXCHANGE: two renames, undone if the second fails.
Status swap_by_renames(const fs::path& staged, const fs::path& dir) {
  const auto old = fs::path(staged.string() + ".old");
  if (::rename(dir.c_str(), old.c_str()) != 0) {
    return message("Could not install the update: " + std::string(std::strerror(errno)));
  }
  if (::rename(staged.c_str(), dir.c_str()) != 0) {
    const int error = errno;
    (void)::rename(old.c_str(), dir.c_str());
    return message("Could not install the update: " + std::string(std::strerror(error)));
  }
  std::error_code ec;
  fs::remove_all(old, ec);
  return {};
}

}  // namespace

std::optional<std::string> outside_installation(const fs::path& root) {
  static const std::map<std::string, std::set<std::string>> kLayout = {
      {"", {"bin", "share"}},
      {"bin", {"lumacast", "webext"}},
      {"share", {"applications", "icons"}},
  };
  // The first by name, so that the message does not depend on the directory's order.
  std::optional<std::string> first;
  for (const auto& [sub, allowed] : kLayout) {
    std::error_code ec;
    for (fs::directory_iterator it(sub.empty() ? root : root / sub, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const std::string relative = sub.empty() ? name : sub + "/" + name;
      if (!allowed.contains(name) && (!first || relative < *first)) {
        first = relative;
      }
    }
  }
  return first;
}

Status check_installable(const fs::path& install_dir) {
  auto dir = installable_dir(install_dir);
  if (!dir) {
    return std::move(dir).take_error();
  }
  if (auto extra = outside_installation(*dir)) {
    return message("Cannot install the update: " + install_dir.string() +
                   " holds more than the Lumacast installation (" + *extra +
                   "). Install Lumacast into a directory of its own to update it in place.");
  }
  return {};
}

std::optional<LockedDir> make_locked_dir(const std::string& pattern) {
  // A sweep may take a new directory for a stale one before it is locked: then its name is
  // gone, or another's, and another is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = pattern;
    if (::mkdtemp(name.data()) == nullptr) {
      return std::nullopt;
    }
    FileDescriptor lock(open_dir(name));
    struct stat locked {};
    struct stat named {};
    if (!lock.valid()) {
      if (errno == ENOENT) {
        continue;
      }
      return std::nullopt;
    }
    if (::flock(lock.get(), LOCK_EX) != 0 || ::fstat(lock.get(), &locked) != 0) {
      return std::nullopt;
    }
    if (::lstat(name.c_str(), &named) == 0 && locked.st_ino == named.st_ino &&
        locked.st_dev == named.st_dev) {
      return LockedDir{fs::path(name), std::move(lock)};
    }
  }
  errno = EBUSY;
  return std::nullopt;
}

void remove_stale_dirs(const fs::path& parent, std::string_view stem) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st {};
    if (name.size() != stem.size() + 6 || !name.starts_with(stem) ||
        ::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    const FileDescriptor held(open_dir(it->path()));
    if (held.valid() && ::flock(held.get(), LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

Status replace_installation(const fs::path& package, const fs::path& install_dir,
                            std::string_view version) {
  auto installable = installable_dir(install_dir);
  if (!installable) {
    return std::move(installable).take_error();
  }
  const fs::path dir = *installable;
  const auto parent = dir.parent_path();
  const std::string stem = staging_stem(dir);
  remove_stale_dirs(parent, stem);
  // Held until the install returns; an install that is killed leaves it unlocked.
  auto made = make_locked_dir((parent / stem).string() + "XXXXXX");
  if (!made) {
    return not_writable("the directory {}, which holds the installation,", parent, errno);
  }
  const fs::path staged = made->path;
  const auto discard = [&staged] {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
  };

  auto unpacked = extract(package, staged);
  if (unpacked) {
    unpacked = check_links(staged);
  }
  if (unpacked) {
    unpacked = check_layout(staged);
  }
  if (unpacked) {
    unpacked = check_version(staged, version);
  }
  if (unpacked) {
    unpacked = sync_tree(staged);
  }
  if (!unpacked) {
    discard();
    return unpacked;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    (void)::chmod(staged.c_str(), st.st_mode & 07777);
  }

  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    Status swapped =
        (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
            ? swap_by_renames(staged, dir)
            : Status(message("Could not install the update: " + std::string(std::strerror(error))));
    if (!swapped) {
      discard();
    }
    return swapped;
  }
  // The swap itself on disk; the new tree is in place whether or not this succeeds.
  (void)sync_path(parent, O_RDONLY | O_DIRECTORY);
  // The staging name now holds the old tree. Leftovers do no harm if this fails, and the
  // next update removes them.
  discard();
  return {};
}

Result<fs::path> running_installation_dir() {
  std::error_code ec;
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return message("Cannot find the running installation: " + ec.message());
  }
  return exe.parent_path().parent_path();
}

}  // namespace lumacast
