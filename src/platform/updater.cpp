/*
 * Checks a feed over HTTPS for a newer release, downloads its package, verifies its minisign
 * signature and hands it to the installer. Updater::check fills each endpoint template and fetches
 * it through new_request, check_endpoint and parse_feed, returning the first endpoint's successful
 * result. Updater::download checks the trusted comment and the signed version before fetching
 * anything. It then streams the body through on_package_body into a file in a locked private
 * directory, and verifies as the bytes arrive for prehashed signatures or over the stored file
 * afterwards. UpdatePackage owns that directory and its lock and removes both when destroyed or
 * overwritten, and install passes its file to replace_installation.
 */
#include "platform/updater.h"

#include "platform/handles.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/curl_global.h"
#include "platform/minisign.h"

namespace lumacast {
namespace {

const char kInsecureEndpoint[] =
    "The configured updater endpoint must use a secure protocol like `https`.";
const char kInsecurePackage[] = "The update package URL must use a secure protocol like `https`.";
const char kMissingSignedVersion[] =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";
const char kBadFeed[] = "The update server's answer is not a valid update feed.";
const char kDownloadFailed[] = "Could not download the update";
const char kPackageDirStem[] = "lumacast-update-";
const char kUserAgent[] = "Lumacast Desktop updater";
// Caps the feed body at 1 MiB (1,048,576 bytes); a larger answer is reported as an invalid feed
// rather than parsed.
constexpr std::size_t kMaxFeedBytes = 1 << 20;
constexpr long kMaxRedirects = 5;

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() > kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// One request of the updater's own client: HTTPS only, also after a redirect.
struct Request {
  CurlEasy curl;
  CurlSlist headers;
  std::stop_token stop;
  // libcurl writes its detailed failure text here; it lives inside the heap-allocated Request so
  // its address stays fixed while the handle uses it.
  char error[CURL_ERROR_SIZE] = {};
};

// Called often while data flows and about once a second while it does not.
int on_transfer_info(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes libcurl abort with CURLE_ABORTED_BY_CALLBACK, which transfer_error
  // turns into the "client is ending" message.
  return static_cast<const Request*>(user)->stop.stop_requested() ? 1 : 0;
}

// Gives nullptr when libcurl's global setup is not ready or no easy handle can be made. The
// Request lives on the heap because the handle keeps pointers to its error buffer and, for the
// callback, to the Request itself.
std::unique_ptr<Request> new_request(const std::string& url, const UpdaterSettings& settings,
                                     std::chrono::milliseconds timeout, const char* accept,
                                     std::stop_token stop) {
  if (!curl_global_ready()) {
    return nullptr;
  }
  auto request = std::make_unique<Request>();
  request->curl.reset(curl_easy_init());
  CURL* curl = request->curl.get();
  if (curl == nullptr) {
    return nullptr;
  }
  // The header list must outlive the transfer, so the Request owns it.
  request->headers.reset(curl_slist_append(nullptr, accept));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, request->error);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, request->headers.get());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  // Both the first request and every redirect are limited to https, so a redirect cannot move the
  // download to plain http.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Keeps libcurl from using signals for its timeouts, which is required when transfers run on
  // threads other than the main one.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (!settings.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  }
  // A default-constructed token cannot be stopped, so no progress callback is installed for it.
  // NOPROGRESS must be cleared, or libcurl never calls the callback.
  if (stop.stop_possible()) {
    request->stop = std::move(stop);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_transfer_info);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.get());
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  return request;
}

Message transfer_error(CURLcode code, const Request& request, const char* timed_out,
                       const std::string& failed) {
  if (code == CURLE_OPERATION_TIMEDOUT) {
    return message(timed_out);
  }
  // An abort by the callback counts as shutdown only when the stop was requested; any other abort
  // falls through to the generic detail.
  if (code == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) {
    return message(failed + ": the client is ending.");
  }
  const std::string detail = request.error[0] != '\0' ? request.error : curl_easy_strerror(code);
  return message(failed + ": " + detail);
}

Message status_error(long status) {
  return message("The update server answered with HTTP status " + std::to_string(status) + ".");
}

// Stays 0 when no response was received.
long response_status(CURL* curl) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

struct FeedSink {
  std::string body;
  bool too_large = false;
};

// Returning less than the chunk's length makes libcurl fail the transfer. The too_large flag lets
// check_endpoint tell that case apart. Example: 1,048,000 bytes held plus a 1,000-byte chunk gives
// 1,049,000, which exceeds 1,048,576, so the chunk is refused.
std::size_t on_feed_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<FeedSink*>(user);
  const std::size_t length = size * count;
  if (sink.body.size() + length > kMaxFeedBytes) {
    sink.too_large = true;
    return 0;
  }
  sink.body.append(data, length);
  return length;
}

std::optional<std::string> optional_text(const nlohmann::json& feed, const char* key) {
  const auto it = feed.find(key);
  if (it == feed.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

Result<std::optional<Update>> parse_feed(const std::string& body, const std::string& current) {
  // With exceptions disabled, malformed JSON yields a discarded value, which the object test below
  // rejects.
  const auto feed = nlohmann::json::parse(body, nullptr, false);
  if (!feed.is_object()) {
    return message(kBadFeed);
  }
  const auto version = optional_text(feed, "version");
  if (!version) {
    return message(kBadFeed);
  }
  const auto announced = parse_semver(*version);
  if (!announced) {
    return message("The update server announced an invalid version: " + *version);
  }
  const auto running = parse_semver(current);
  if (!running) {
    return message("The running version " + current + " is not a semantic version.");
  }
  // A feed whose version is not newer (1.2.0 announced while 1.2.0 runs, say) means no update, and
  // then url and signature are not required.
  if (*announced <= *running) {
    return std::optional<Update>();
  }
  Update update;
  update.version = *version;
  update.current_version = current;
  update.notes = optional_text(feed, "notes");
  update.pub_date = optional_text(feed, "pub_date");
  auto url = optional_text(feed, "url");
  auto signature = optional_text(feed, "signature");
  if (!url || !signature) {
    return message(kBadFeed);
  }
  if (!is_https(*url)) {
    return message(kInsecurePackage);
  }
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return std::optional<Update>(std::move(update));
}

Result<std::optional<Update>> check_endpoint(const std::string& url,
                                             const UpdaterSettings& settings,
                                             const std::string& current,
                                             std::chrono::milliseconds timeout,
                                             std::stop_token stop) {
  auto request = new_request(url, settings, timeout, "Accept: application/json", std::move(stop));
  if (!request) {
    return message("Could not check for updates: the HTTP client could not start.");
  }
  FeedSink sink;
  curl_easy_setopt(request->curl.get(), CURLOPT_WRITEFUNCTION, on_feed_body);
  curl_easy_setopt(request->curl.get(), CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(request->curl.get());
  // Tested before the result code, because refusing a chunk also ends the transfer with a libcurl
  // error.
  if (sink.too_large) {
    return message(kBadFeed);
  }
  if (code != CURLE_OK) {
    return transfer_error(code, *request, "The update check timed out.",
                          "Could not check for updates");
  }
  const long status = response_status(request->curl.get());
  // Because redirects are followed, this is the final response's status; 204 is the feed's way of
  // offering nothing.
  if (status == 204) {
    return std::optional<Update>();
  }
  if (status != 200) {
    return status_error(status);
  }
  return parse_feed(sink.body, current);
}

// Whole mebibytes print as MiB, anything else as bytes: 512 << 20 gives "512 MiB", while 1000
// gives "1000 bytes".
std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  return bytes % kMiB == 0 ? std::to_string(bytes / kMiB) + " MiB"
                           : std::to_string(bytes) + " bytes";
}

Message too_large(std::uint64_t limit) {
  return message(std::string(kDownloadFailed) + ": the package is larger than " + size_text(limit) +
                 ".");
}

// Writes the package to its file and feeds the verifier, if any, as it arrives.
struct DownloadSink {
  CURL* curl = nullptr;
  int fd = -1;
  MinisignVerifier* verifier = nullptr;
  // Must point at a live DownloadProgress before the transfer starts, since emit dereferences it
  // unconditionally.
  const DownloadProgress* on_event = nullptr;
  std::uint64_t max_bytes = kMaxPackageBytes;
  std::uint64_t received = 0;
  bool started = false;
  bool too_large = false;
  // Nonzero records the non-200 status found at the first chunk; 0 means no bad status was seen.
  long bad_status = 0;
  int write_errno = 0;
  bool callback_failed = false;

  void emit(const DownloadEvent& event) {
    if (*on_event) {
      (*on_event)(event);
    }
  }

  // Runs once, at the first chunk or after an empty transfer. It refuses a non-200 status or a
  // Content-Length above max_bytes, and otherwise emits the Started event. libcurl reports the
  // length as -1 when the server announced none, and then content_length stays empty.
  bool start() {
    const long status = response_status(curl);
    if (status != 200) {
      bad_status = status;
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0 && static_cast<std::uint64_t>(length) > max_bytes) {
      too_large = true;
      return false;
    }
    DownloadEvent event;
    if (length >= 0) {
      event.content_length = static_cast<std::uint64_t>(length);
    }
    started = true;
    emit(event);
    return true;
  }
};

// Loops over partial writes and retries calls interrupted by a signal. Any other failure leaves
// its errno in `error`.
bool write_all(int fd, const char* data, std::size_t length, int& error) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = errno;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

std::size_t on_package_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<DownloadSink*>(user);
  const std::size_t length = size * count;
  try {
    // Returning 0 aborts the transfer; download reads the sink's flags to say why.
    if (!sink.started && !sink.start()) {
      return 0;
    }
    // Also when the server announced less than it sends.
    if (length > sink.max_bytes - sink.received) {
      sink.too_large = true;
      return 0;
    }
    // The test above compares against the remaining room instead of adding, so nothing overflows
    // and received never passes max_bytes. Example: max 100, received 90, a 20-byte chunk exceeds
    // the 10 left and is refused.
    sink.received += length;
    if (!write_all(sink.fd, data, length, sink.write_errno)) {
      return 0;
    }
    if (sink.verifier != nullptr) {
      sink.verifier->update({reinterpret_cast<const std::uint8_t*>(data), length});
    }
    sink.emit({DownloadEvent::Kind::Progress, std::nullopt, length});
  } catch (...) {
    sink.callback_failed = true;
    return 0;
  }
  return length;
}

// The legacy signature form signs the bytes themselves, so it is checked over the
// stored file, mapped rather than read into memory.
Status verify_stored_package(const MinisignPublicKey& key, const MinisignSignature& signature,
                             const std::filesystem::path& file) {
  const MappedFile mapped(file.c_str());
  if (!mapped.ok()) {
    return message("Could not check the update: " + std::string(std::strerror(errno)));
  }
  return verify_minisign(key, signature, mapped.bytes());
}

Result<std::filesystem::path> download_parent(const std::filesystem::path& base) {
  std::error_code ec;
  // An empty setting means the system's temporary directory.
  auto parent = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
  if (ec) {
    return message("Could not store the update: no temporary directory is available.");
  }
  return parent;
}

Result<LockedDir> make_private_dir(const std::filesystem::path& base) {
  auto parent = download_parent(base);
  if (!parent) {
    return std::move(parent).take_error();
  }
  // mkdtemp replaces the six X characters, giving names that remove_stale_dirs recognises by stem
  // and length.
  auto dir = make_locked_dir((*parent / kPackageDirStem).string() + "XXXXXX");
  if (!dir) {
    return message("Could not store the update in " + parent->string() + ": " +
                   std::strerror(errno));
  }
  return std::move(*dir);
}

}  // namespace

// Chosen at compile time; a build for any other architecture fails.
std::string UpdaterPlatform::current_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
#error "unknown architecture for the update endpoint"
#endif
}

std::string fill_endpoint(std::string_view endpoint, const UpdaterPlatform& platform) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", platform.target);
  replace_all(url, "{{arch}}", platform.arch);
  replace_all(url, "{{current_version}}", platform.current_version);
  return url;
}

UpdatePackage::UpdatePackage(std::filesystem::path dir, FileDescriptor lock,
                             std::filesystem::path file, std::string version)
    : dir_(std::move(dir)),
      lock_(std::move(lock)),
      file_(std::move(file)),
      version_(std::move(version)) {}

// Clearing the other's paths makes its destructor a no-op, so the directory survives the move.
UpdatePackage::UpdatePackage(UpdatePackage&& other) noexcept
    : dir_(std::exchange(other.dir_, {})),
      lock_(std::move(other.lock_)),
      file_(std::exchange(other.file_, {})),
      version_(std::move(other.version_)) {}

// This object's own directory is deleted before it takes over the other's.
UpdatePackage& UpdatePackage::operator=(UpdatePackage&& other) noexcept {
  if (this != &other) {
    remove();
    dir_ = std::exchange(other.dir_, {});
    lock_ = std::move(other.lock_);
    file_ = std::exchange(other.file_, {});
    version_ = std::move(other.version_);
  }
  return *this;
}

UpdatePackage::~UpdatePackage() {
  remove();
}

// Errors are ignored, and clearing dir_ makes a second call harmless. Closing the lock lets a
// later sweep treat any leftover as stale.
void UpdatePackage::remove() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
  lock_.close();
}

Updater::Updater(UpdaterSettings settings, UpdaterPlatform platform)
    : settings_(std::move(settings)), platform_(std::move(platform)) {}

Result<std::optional<Update>> Updater::check(std::chrono::milliseconds timeout,
                                             std::stop_token stop) const {
  // Without a key no package could be verified, so no request is made.
  if (settings_.pubkey.empty()) {
    return message(kUpdatesNotConfigured);
  }
  // Sweeps leftovers even when the check itself fails later.
  if (auto parent = download_parent(settings_.download_dir)) {
    remove_stale_dirs(*parent, kPackageDirStem);
  }
  if (settings_.endpoints.empty()) {
    return message("No update endpoint is configured.");
  }
  // Every endpoint is validated before any request, so one insecure entry refuses the whole list.
  for (const auto& endpoint : settings_.endpoints) {
    if (!is_https(endpoint)) {
      return message(kInsecureEndpoint);
    }
  }
  // The next endpoint is a fallback for one that fails, not a second opinion.
  std::optional<Message> last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto result = check_endpoint(fill_endpoint(endpoint, platform_), settings_,
                                 platform_.current_version, timeout, stop);
    if (result) {
      return result;
    }
    last_error = std::move(result).take_error();
  }
  // Reached only after every endpoint failed, and the list is non-empty, so last_error holds the
  // last failure.
  return std::move(*last_error);
}

// A missing signed version is accepted only when require_signed_version is off. A version that
// differs from the announced one is always refused.
Status Updater::check_signed_version(const Update& update, std::string_view trusted_comment) const {
  const auto signed_for = signed_version(trusted_comment);
  if (!signed_for) {
    if (settings_.require_signed_version) {
      return message(kMissingSignedVersion);
    }
    return {};
  }
  if (*signed_for != update.version) {
    return message("The update was signed for version " + *signed_for +
                   " but the update endpoint announced version " + update.version +
                   ". The endpoint response may have been tampered with to force installing a "
                   "different release.");
  }
  return {};
}

Result<UpdatePackage> Updater::download(const Update& update, const DownloadProgress& on_event,
                                        std::chrono::milliseconds timeout,
                                        std::stop_token stop) const {
  if (!is_https(update.url)) {
    return message(kInsecurePackage);
  }
  auto key = parse_minisign_public_key(settings_.pubkey);
  if (!key) {
    return std::move(key).take_error();
  }
  auto signature = parse_minisign_signature(update.signature);
  if (!signature) {
    return std::move(signature).take_error();
  }
  // Everything but the package bytes can be refused before fetching them.
  if (auto trusted = verify_trusted_comment(*key, *signature); !trusted) {
    return std::move(trusted).take_error();
  }
  if (auto version = check_signed_version(update, signature->trusted_comment); !version) {
    return std::move(version).take_error();
  }

  auto dir = make_private_dir(settings_.download_dir);
  if (!dir) {
    return std::move(dir).take_error();
  }
  // Owns the directory from here on, so every failure below leaves nothing behind.
  UpdatePackage package(dir->path, std::move(dir->lock), dir->path / "package", update.version);
  // O_EXCL insists on a fresh file inside the new directory; mode 0600 keeps it to the owner.
  FileDescriptor file(
      ::open(package.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    return message("Could not store the update: " + std::string(std::strerror(errno)));
  }

  auto request = new_request(update.url, settings_, timeout, "Accept: application/octet-stream",
                             std::move(stop));
  if (!request) {
    return message("Could not download the update: the HTTP client could not start.");
  }
  // The prehashed form is checked as the bytes arrive; the legacy one afterwards.
  MinisignVerifier verifier(*key, *signature);
  DownloadSink sink;
  sink.curl = request->curl.get();
  sink.fd = file.get();
  // Only prehashed signatures can be checked incrementally; the legacy form is checked over the
  // stored file below.
  sink.verifier = signature->prehashed ? &verifier : nullptr;
  sink.on_event = &on_event;
  sink.max_bytes = settings_.max_package_bytes;
  curl_easy_setopt(sink.curl, CURLOPT_WRITEFUNCTION, on_package_body);
  curl_easy_setopt(sink.curl, CURLOPT_WRITEDATA, &sink);
  const CURLcode code = curl_easy_perform(sink.curl);

  // The sink's flags come before the result code because each refused chunk surfaces only as a
  // generic write error from libcurl.
  if (sink.too_large) {
    return too_large(sink.max_bytes);
  }
  if (sink.bad_status != 0) {
    return status_error(sink.bad_status);
  }
  if (sink.write_errno != 0) {
    return message("Could not store the update: " + std::string(std::strerror(sink.write_errno)));
  }
  if (sink.callback_failed) {
    return message("The update download was interrupted.");
  }
  if (code != CURLE_OK) {
    return transfer_error(code, *request, "The update download timed out.", kDownloadFailed);
  }
  // An empty body never reached the write callback.
  if (!sink.started && !sink.start()) {
    return sink.too_large ? too_large(sink.max_bytes) : status_error(sink.bad_status);
  }
  // The data reaches the disk, and close errors are caught, before the signature is checked and
  // the package is handed out.
  if (::fsync(file.get()) != 0 || !file.close()) {
    return message("Could not store the update: " + std::string(std::strerror(errno)));
  }
  // Finished comes before verification, so a listener can see it for a package that is then
  // rejected.
  sink.emit({DownloadEvent::Kind::Finished, std::nullopt, 0});

  auto verified = signature->prehashed ? verifier.finish()
                                       : verify_stored_package(*key, *signature, package.file());
  // Returning here destroys `package`, which removes the directory and the file.
  if (!verified) {
    return std::move(verified).take_error();
  }
  return package;
}

Status Updater::install(const UpdatePackage& package,
                        const std::filesystem::path& install_dir) const {
  // A moved-from package has an empty file path.
  if (package.file().empty()) {
    return message("The update package is no longer available.");
  }
  return replace_installation(package.file(), install_dir, package.version());
}

}  // namespace lumacast
