#include "access.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <exception>
#include <utility>

#include "platform/fs.h"

namespace lumacast {
namespace {

constexpr std::string_view kNotAccessJson =
    "The configuration file must be JSON containing host and hash";
constexpr std::string_view kDefaultSavedName = "access.json";

// Gives each temporary file name its own suffix within the process, so two concurrent writes of
// the same settings file never share a temporary.
std::atomic<std::uint64_t> temp_file_counter{0};

// Accepts 1 to kMaxHashBytes bytes, each printable non-space ASCII (0x21 to 0x7E); a space, a tab
// or any byte of a multi-byte UTF-8 character makes the whole hash invalid.
bool is_valid_hash(std::string_view hash) {
  if (hash.empty() || hash.size() > kMaxHashBytes) {
    return false;
  }
  for (char c : hash) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) {
      return false;
    }
  }
  return true;
}

// Yields only the last path component, as text; nothing when there is no path or it has no file
// name.
std::optional<std::string> file_name_text(const std::optional<std::string>& path) {
  if (!path) {
    return std::nullopt;
  }
  auto name = path_file_name(*path);
  if (!name) {
    return std::nullopt;
  }
  return to_text_lossy(*name);
}

std::string json_text(std::string_view text) {
  // Strings reaching here are valid UTF-8 (lossy conversion or parsed JSON).
  return json_write(Json(std::string(text))).value();
}

}  // namespace

// Records how many exceptions were in flight at locking, so the destructor can tell whether
// unwinding that began after the lock was taken is destroying it.
AccessState::Guard::Guard(AccessState* state)
    : state_(state), lock_(state->mutex_), exceptions_on_entry_(std::uncaught_exceptions()) {}

// The moved-from guard gives up both its lock and its changed flag, so only the destination
// unlocks and notifies.
AccessState::Guard::Guard(Guard&& other) noexcept
    : state_(other.state_),
      lock_(std::move(other.lock_)),
      exceptions_on_entry_(other.exceptions_on_entry_),
      changed_(std::exchange(other.changed_, false)) {}

void AccessState::Guard::set(AccessFile file) {
  state_->value_ = std::move(file);
  changed_ = true;
}

// A moved-from guard owns no lock and does nothing.
AccessState::Guard::~Guard() {
  if (!lock_.owns_lock()) {
    return;
  }
  // More exceptions in flight than at entry means this guard dies during unwinding and the value
  // may be half-updated; poisoning is permanent, so every later lock() returns nothing.
  if (std::uncaught_exceptions() > exceptions_on_entry_) {
    state_->poisoned_ = true;
  }
  std::optional<AccessFile> changed;
  if (changed_ && !state_->poisoned_) {
    // Copied while still locked, so the observer gets exactly what set stored even if another
    // holder replaces it right after the unlock.
    changed = state_->value_;
  }
  // The observer runs after unlocking, so it may take this state's lock itself; observer_mutex_
  // still orders observer calls against set_observer.
  lock_.unlock();
  if (changed) {
    std::lock_guard observer_lock(state_->observer_mutex_);
    if (state_->observer_) {
      state_->observer_(*changed);
    }
  }
}

std::optional<AccessState::Guard> AccessState::lock() {
  Guard guard(this);
  // Checked under the lock; the guard is then moved out, carrying the held lock to the caller.
  if (poisoned_) {
    return std::nullopt;  // the guard releases the lock on the way out
  }
  return guard;
}

void AccessState::set_observer(std::function<void(const AccessFile&)> observer) {
  std::lock_guard lock(observer_mutex_);
  observer_ = std::move(observer);
}

Result<AccessFile> read_access_file(const std::string& path) {
  // Reads one byte past the limit so parse_access_file can tell an oversized file from one of
  // exactly kMaxAccessFileBytes.
  auto bytes = fs_read_limited(path, kMaxAccessFileBytes + 1);
  if (!bytes) {
    return message("Could not read the configuration file");
  }
  auto file = parse_access_file(*bytes);
  if (!file) {
    return file;
  }
  file->path = path;
  return file;
}

Result<AccessFile> parse_access_file(std::string_view bytes) {
  if (bytes.size() > kMaxAccessFileBytes) {
    return message("The configuration file is too large");
  }
  static constexpr std::array<std::string_view, 2> kFields = {"host", "hash"};
  auto document = json_parse(bytes);
  if (!document) {
    return message(std::string(kNotAccessJson));
  }
  // Other keys are ignored, but host and hash must both be present and be strings.
  auto fields = json_read_record(*document, kFields, UnknownKeys::kIgnore);
  if (!fields) {
    return message(std::string(kNotAccessJson));
  }
  auto host = json_string(*(*fields)[0]);
  auto hash = json_string(*(*fields)[1]);
  if (!host || !hash) {
    return message(std::string(kNotAccessJson));
  }
  if (!is_valid_hash(*hash)) {
    return message("Invalid hash in the configuration file");
  }
  auto config = from_host(*host);
  if (!config) {
    return std::move(config).take_error();
  }
  AccessFile file;
  file.host = config->host;
  file.hash = std::move(*hash);
  // The exact input bytes are kept; save_imported_access reparses them and stores a rewritten
  // form.
  file.contents = std::string(bytes);
  file.desktop_config = std::move(*config);
  return file;
}

std::optional<JsonDocument> read_json_file(const std::filesystem::path& path) {
  // Same one-byte-over read as for access files, so a file larger than the limit is refused rather
  // than cut short.
  auto bytes = fs_read_limited(path, kMaxSettingsFileBytes + 1);
  if (!bytes || bytes->size() > kMaxSettingsFileBytes) {
    return std::nullopt;
  }
  auto document = json_parse(*bytes);
  if (!document) {
    return std::nullopt;
  }
  return std::move(*document);
}

Status write_settings_file(const std::filesystem::path& directory, std::string_view name,
                           std::string_view bytes) {
  if (!fs_create_private_dirs(directory)) {
    return message("Could not create the app settings directory");
  }
  // For example, process 1234 saving with counter 5 writes ".access-file.json.1234-5.tmp": a
  // hidden file in the target directory, unique across processes through the pid and within one
  // through the counter.
  const auto counter = temp_file_counter.fetch_add(1);
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + std::string&&.
  std::string temp_name = ".";
  temp_name.append(name).append(".").append(std::to_string(::getpid()));
  temp_name.append("-").append(std::to_string(counter)).append(".tmp");
  const auto temp = directory / temp_name;
  if (!fs_write_new_file(temp, bytes) || !fs_replace(temp, directory / name)) {
    // Any failure removes the temporary, so no half-written temporary is left behind.
    fs_remove(temp);
    return message("Could not save the configuration in app settings");
  }
  return {};
}

Status save_imported_access(const std::filesystem::path& directory, const AccessFile& file) {
  auto document = json_parse(file.contents);
  if (!document) {
    return message("Could not read the imported configuration");
  }
  // Only the import's file name is stored, or "access.json" when it has none.
  const std::string filename = file_name_text(file.path).value_or(std::string(kDefaultSavedName));
  // The configuration is stored as json_write's rewrite, not the original bytes;
  // decode_saved_access rewrites it again and reparses it, so it must still pass
  // parse_access_file.
  auto configuration = json_write(document->value);
  if (!configuration) {
    return message("Could not save the imported configuration");
  }
  // Members in record order, not key order: version, filename, configuration.
  const std::string bytes = R"({"version":1,"filename":)" + json_text(filename) +
                            R"(,"configuration":)" + *configuration + "}";
  return write_settings_file(directory, kSavedAccessName, bytes);
}

std::optional<AccessFile> load_saved_access(const std::filesystem::path& directory) {
  // A folder that fs_foreign_folder flags yields nothing before any file in it is read.
  if (fs_foreign_folder(directory)) {
    return std::nullopt;
  }
  auto document = read_json_file(directory / kSavedAccessName);
  if (!document) {
    return std::nullopt;
  }
  if (document->value.is_string()) {
    // The older form: the path of the access file itself.
    auto file = read_access_file(document->value.get<std::string>());
    // The older form is migrated: the named file is read and saved in the current form, and if
    // saving fails nothing is returned even though the file itself was read.
    if (!file || !save_imported_access(directory, *file)) {
      return std::nullopt;
    }
    return std::move(*file);
  }
  return decode_saved_access(*document);
}

std::optional<AccessFile> decode_saved_access(const JsonDocument& document) {
  static constexpr std::array<std::string_view, 3> kFields = {"version", "filename",
                                                              "configuration"};
  auto fields = json_read_record(document, kFields, UnknownKeys::kIgnore);
  if (!fields) {
    return std::nullopt;
  }
  auto version = json_u8(*(*fields)[0]);
  auto filename = json_string(*(*fields)[1]);
  // Only version 1 is accepted, and filename must be a string even though only its last component
  // is kept.
  if (!version || !filename || *version != 1) {
    return std::nullopt;
  }
  // The configuration member is written back to bytes and put through parse_access_file, so a
  // saved copy meets the same checks and size limit as an import.
  auto configuration = json_write(*(*fields)[2]);
  if (!configuration) {
    return std::nullopt;
  }
  auto file = parse_access_file(*configuration);
  if (!file) {
    return std::nullopt;
  }
  // Reduced to the file name, so a saved copy never carries a directory path.
  file->path = path_file_name(*filename);
  return std::move(*file);
}

Status mark_restart_with_saved_access(const std::filesystem::path& directory) {
  // The marker is written only after the saved copy loads, so the next start never finds a marker
  // with no usable copy behind it.
  if (!load_saved_access(directory)) {
    return message("Could not restore the saved configuration");
  }
  return write_settings_file(directory, kRestartMarkerName, "true");
}

std::optional<AccessFile> restore_access_on_startup(const std::filesystem::path& directory,
                                                    const std::optional<std::string>& import_path) {
  // Another user's files there must not decide, nor would an import be saved.
  if (fs_foreign_folder(directory)) {
    return std::nullopt;
  }
  const auto marker_path = directory / kRestartMarkerName;
  auto marker = read_json_file(marker_path);
  // A string or true counts as set; false, any other value, or a missing or unparsable file counts
  // as unset.
  const bool marker_set = marker && (marker->value.is_string() ||
                                     (marker->value.is_boolean() && marker->value.get<bool>()));
  if (marker_set) {
    if (auto file = load_saved_access(directory)) {
      // The marker is consumed only once the copy has loaded; if removal fails the same copy is
      // tried again below, so the marker changes the outcome only by being removed.
      if (fs_remove(marker_path)) {
        return file;
      }
    }
  }
  if (auto file = load_saved_access(directory)) {
    return file;
  }
  // The import path is used only when no saved copy loads, and an import that cannot be saved is
  // discarded.
  if (import_path) {
    auto file = read_access_file(*import_path);
    if (file && save_imported_access(directory, *file)) {
      return std::move(*file);
    }
  }
  return std::nullopt;
}

Result<AccessStatus> current_access_status(AccessState& state) {
  auto guard = state.lock();
  if (!guard) {
    return message("Could not read the access state");
  }
  AccessStatus status;
  if (const auto& file = guard->value()) {
    status.loaded = true;
    status.host = file->host;
    status.filename = file_name_text(file->path);
  }
  return status;
}

std::string serialize_access_status(const AccessStatus& status) {
  const auto optional_text = [](const std::optional<std::string>& v) {
    return v ? json_text(*v) : std::string("null");
  };
  // Fields come in a fixed order and strings go through json_text for escaping; with nothing
  // loaded this gives {"loaded":false,"host":null,"filename":null}.
  return std::string(R"({"loaded":)") + (status.loaded ? "true" : "false") + R"(,"host":)" +
         optional_text(status.host) + R"(,"filename":)" + optional_text(status.filename) + "}";
}

Result<ConfigSnapshot> current_desktop_config(AccessState& state) {
  auto guard = state.lock();
  if (!guard) {
    return message("Could not read the access state");
  }
  const auto& file = guard->value();
  if (!file) {
    return message("Select a JSON configuration file first");
  }
  if (!file->desktop_config) {
    return message("Could not determine the environment");
  }
  // Config and hash are copied together under the lock, so the caller keeps a matching pair after
  // it is released.
  return ConfigSnapshot{*file->desktop_config, file->hash};
}

}  // namespace lumacast
