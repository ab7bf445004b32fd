#pragma once
// The access file: reading and validating it, the saved copy in the
// application directory, the restart marker, and the shared slot that holds
// the loaded configuration.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "platform/json.h"
#include "platform/result.h"

namespace lumacast {

inline constexpr std::size_t kMaxAccessFileBytes = 65536;
inline constexpr std::size_t kMaxSettingsFileBytes = 131072;
inline constexpr std::size_t kMaxHashBytes = 1024;
inline constexpr std::string_view kSavedAccessName = "access-file.json";
inline constexpr std::string_view kRestartMarkerName = "restart-access-file.json";

struct AccessFile {
  std::string host;
  std::string hash;
  // The exact bytes the record was parsed from.
  std::string contents;
  // Where it came from (as given, or only the file name for a saved copy).
  std::optional<std::string> path;
  std::optional<DesktopConfig> desktop_config;
};

struct AccessStatus {
  bool loaded = false;
  std::optional<std::string> host;
  std::optional<std::string> filename;
};

// The shared slot for the loaded access configuration. The lock remembers a
// holder that failed (threw) while holding it; readers then refuse to trust
// the value.
class AccessState {
 public:
  class Guard {
   public:
    const std::optional<AccessFile>& value() const { return state_->value_; }
    // Replaces the value; the observer hears of it once the lock is released.
    void set(AccessFile file);
    ~Guard();
    Guard(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

   private:
    friend class AccessState;
    explicit Guard(AccessState* state);
    AccessState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_on_entry_;
    bool changed_ = false;
  };

  // Takes the lock; nothing (with the lock released) when it is poisoned.
  std::optional<Guard> lock();

  // Called after every replacement of the value, outside the lock, with the
  // new value: the web views' request rule needs to learn of it.
  void set_observer(std::function<void(const AccessFile&)> observer);

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<AccessFile> value_;
  std::mutex observer_mutex_;
  std::function<void(const AccessFile&)> observer_;
};

Result<AccessFile> read_access_file(const std::string& path);
Result<AccessFile> parse_access_file(std::string_view bytes);
std::optional<JsonDocument> read_json_file(const std::filesystem::path& path);
Status write_settings_file(const std::filesystem::path& directory, std::string_view name,
                           std::string_view bytes);
Status save_imported_access(const std::filesystem::path& directory, const AccessFile& file);
std::optional<AccessFile> load_saved_access(const std::filesystem::path& directory);
// The current form of the saved copy, already parsed.
std::optional<AccessFile> decode_saved_access(const JsonDocument& document);
Status mark_restart_with_saved_access(const std::filesystem::path& directory);
std::optional<AccessFile> restore_access_on_startup(const std::filesystem::path& directory,
                                                    const std::optional<std::string>& import_path);
Result<AccessStatus> current_access_status(AccessState& state);
std::string serialize_access_status(const AccessStatus& status);
Result<ConfigSnapshot> current_desktop_config(AccessState& state);

}  // namespace lumacast
