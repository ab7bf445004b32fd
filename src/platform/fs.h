#pragma once
// File-system operations of the application: bounded reads, atomic writes of
// the application directory's files, path helpers, and where that directory is.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lumacast {

inline constexpr std::string_view kAppIdentifier = "tech.vornik.lumacast.desktop";

// The application directory: $XDG_CONFIG_HOME, else $HOME/.config, joined with
// the identifier. Nothing when neither gives an absolute path.
std::optional<std::filesystem::path> resolve_app_dir();

// The web engine's data directory: $XDG_DATA_HOME, else $HOME/.local/share,
// joined with the identifier.
std::optional<std::filesystem::path> resolve_data_dir();

// The web engine's cache directory: $XDG_CACHE_HOME, else $HOME/.cache,
// joined with the identifier.
std::optional<std::filesystem::path> resolve_cache_dir();

// A relative XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME or
// XDG_RUNTIME_DIR is invalid: it is removed from the environment, so that GLib,
// GTK and the web engine, which read them themselves, fall back to the folders
// under $HOME as the client does. Called before any other thread exists.
void unset_relative_xdg_dirs();

// Why an existing folder of the application is not the user's to use: it (or
// the folder a link in its place points to) belongs to another user, or other
// users may write to it, so what is in it may be theirs. Nothing when the
// folder is the user's own, or is not there yet. A group of the user alone
// (the user's private group) counts as the user.
std::optional<std::string> fs_foreign_folder(const std::filesystem::path& dir);

// Takes every group and other permission off `root` and off everything below
// it, so that a folder made by an older build (or by hand) with a looser mode
// keeps no file readable by other users. Symbolic links below `root` are
// neither followed nor changed. Nothing happens when `root` does not exist;
// an entry that cannot be changed is left as it is.
void fs_make_tree_private(const std::filesystem::path& root);

// Reads at most `limit` bytes of a regular file, without ever blocking on a
// FIFO or a device: anything else (a FIFO, a socket, a device, a directory)
// is an error, as is any open or read error (its text is meant to be dropped
// by callers).
Result<std::string> fs_read_limited(const std::filesystem::path& path, std::size_t limit);

// Creates a directory with all missing parents; new directories get mode 0700
// because the application directory holds the access hash. A directory that
// `fs_foreign_folder` refuses is an error.
Status fs_create_private_dirs(const std::filesystem::path& dir);

// Creates `path` (which must not exist) with mode 0600, writes all bytes and
// flushes them to disk.
Status fs_write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to` and flushes the directory entry.
Status fs_replace(const std::filesystem::path& from, const std::filesystem::path& to);

bool fs_remove(const std::filesystem::path& path);

// The file-name part of a path: what follows the last "/", ignoring trailing
// slashes and "." components; nothing for "", "/", "." and paths ending in "..".
std::optional<std::string> path_file_name(std::string_view path);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string to_text_lossy(std::string_view bytes);

}  // namespace lumacast
