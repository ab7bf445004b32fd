#pragma once
// The self-updater: asks the update feed for a newer release, downloads its package
// and checks the minisign signature, and swaps the installed directory tree for the
// package's. It has its own HTTP client and never sends the access header.
//
// Feed format and release signing: docs/updates.md.

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/handles.h"
#include "platform/result.h"
#include "platform/semver.h"

namespace lumacast {

// The answer to a check in a build without a release key: no update can be verified,
// so none can be offered either.
inline constexpr char kUpdatesNotConfigured[] = "Updates are not configured in this build.";

// Where the client and its extension sit in an installed tree, relative to its root.
inline constexpr std::string_view kInstalledProgram = "bin/lumacast";
inline constexpr std::string_view kInstalledExtension = "bin/webext/liblumacast_webext.so";

// The largest package a download accepts.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

struct UpdaterSettings {
  // URL templates with {{target}}, {{arch}} and {{current_version}}; tried in order.
  std::vector<std::string> endpoints;
  // A minisign public key: the base64 text of the key file (or the file, or its key line).
  std::string pubkey;
  bool require_signed_version = true;
  // Tests only: a CA bundle trusted instead of the system store.
  std::string ca_file;
  // Where verified packages wait to be installed; empty means the temporary directory.
  std::filesystem::path download_dir;
  // A larger package is refused, announced or not; tests set a small one.
  std::uint64_t max_package_bytes = kMaxPackageBytes;
};

// What fills the endpoint template.
struct UpdaterPlatform {
  std::string target = "linux";
  std::string arch = current_arch();
  std::string current_version = LUMACAST_VERSION;

  static std::string current_arch();
};

// An update the feed offers; a newer version than the running one.
struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // the text of its .minisig file
};

// Started once the server answers, Progress per chunk received, Finished when every
// byte has arrived (the signature check follows it).
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind = Kind::Started;
  std::optional<std::uint64_t> content_length;  // Started: as the server announced it
  std::uint64_t chunk_length = 0;               // Progress
};
// Called on the downloading thread; must not throw.
using DownloadProgress = std::function<void(const DownloadEvent&)>;

// A downloaded package whose signature has verified. It lives in a private
// directory that goes away with the object, and that the object holds locked meanwhile:
// the next check removes only the folders of packages nobody holds.
class UpdatePackage {
 public:
  UpdatePackage(UpdatePackage&& other) noexcept;
  UpdatePackage& operator=(UpdatePackage&& other) noexcept;
  UpdatePackage(const UpdatePackage&) = delete;
  UpdatePackage& operator=(const UpdatePackage&) = delete;
  ~UpdatePackage();

  const std::filesystem::path& file() const { return file_; }
  const std::string& version() const { return version_; }

 private:
  friend class Updater;
  UpdatePackage(std::filesystem::path dir, FileDescriptor lock, std::filesystem::path file,
                std::string version);
  void remove();

  std::filesystem::path dir_;
  FileDescriptor lock_;
  std::filesystem::path file_;
  std::string version_;
};

// Holds no state between calls: check and download may run on any thread, each call
// with a client of its own.
class Updater {
 public:
  explicit Updater(UpdaterSettings settings, UpdaterPlatform platform = {});

  // Nothing when the feed has no newer version; an error without a public key. First
  // removes the folders of packages that killed clients left in the download directory.
  Result<std::optional<Update>> check(std::chrono::milliseconds timeout,
                                      std::stop_token stop = {}) const;
  // Fetches and verifies the package; a package that fails is not kept. A requested
  // `stop` ends the transfer (and the check above) with an error soon after.
  Result<UpdatePackage> download(const Update& update, const DownloadProgress& on_event,
                                 std::chrono::milliseconds timeout,
                                 std::stop_token stop = {}) const;
  // Replaces the installation at `install_dir` with the package's tree.
  Status install(const UpdatePackage& package, const std::filesystem::path& install_dir) const;

 private:
  Status check_signed_version(const Update& update, std::string_view trusted_comment) const;

  UpdaterSettings settings_;
  UpdaterPlatform platform_;
};

// The endpoint template with its three placeholders filled in.
std::string fill_endpoint(std::string_view endpoint, const UpdaterPlatform& platform);

// What an installation holds, and so what a package may hold: the tree `cmake --install`
// lays out, named two levels deep (anything below bin/webext or share/icons is its own).
// The first entry of `root` outside it, as a relative path; nothing when there is none.
// The update replaces the whole directory: one that held more (a shared prefix such as
// ~/.local) would lose it. scripts/make-update-package.sh applies the same rule.
std::optional<std::string> outside_installation(const std::filesystem::path& root);

// Whether `install_dir` could be replaced: it holds only the installation, is no mount
// point, and it and the directory holding it are writable. The message names the folder.
Status check_installable(const std::filesystem::path& install_dir);

// Unpacks a tar archive (gzip or xz) beside `install_dir` and swaps it in atomically,
// then removes the old tree. Checks no signature: only for packages already verified.
// Entries with absolute paths or "..", links that leave the tree and special files
// are refused, so is a tree without kInstalledProgram or kInstalledExtension, one that
// holds more than an installation, and one whose client carries another version than
// `version`; on any failure the installation stays as it was. Modes are the package's,
// without set-id bits and with the owner's write bit, whatever the umask. Staging trees
// that earlier, killed installs left beside the installation are removed first.
Status replace_installation(const std::filesystem::path& archive,
                            const std::filesystem::path& install_dir, std::string_view version);

// The root of the running installation: the parent of the executable's directory
// (the tree `cmake --install` lays out as bin/lumacast, ...).
Result<std::filesystem::path> running_installation_dir();

// A directory of the updater's own (a package's, a staging tree), locked for as long as
// `lock` is open, so that remove_stale_dirs passes over it.
struct LockedDir {
  std::filesystem::path path;
  FileDescriptor lock;
};
// Made from the mkdtemp `pattern` ("...XXXXXX"); nothing, with errno set, when it cannot be.
std::optional<LockedDir> make_locked_dir(const std::string& pattern);
// Removes this user's directories in `parent` named `stem` and six more characters that
// nobody holds locked: left by a client that was killed. Best effort.
void remove_stale_dirs(const std::filesystem::path& parent, std::string_view stem);

}  // namespace lumacast
