#pragma once
// Which page may call which shell operation. Every call that arrives through
// the page bridge passes check_command_permission before it runs, whatever web
// view it comes from; the table is resolved once from the capabilities and is
// read-only afterwards, so it needs no lock.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace lumacast {

// Pages served from our own scheme; anything else is a remote page.
inline constexpr std::string_view kLocalScheme = "lumacast";
inline constexpr std::string_view kLocalOrigin = "lumacast://localhost";

// Keys of shell operations start with this; application commands do not.
inline constexpr std::string_view kPluginKeyPrefix = "plugin:";

enum class OriginKind { local, remote };

struct PermissionGrant {
  OriginKind origin = OriginKind::local;
  std::vector<std::string> urls;      // remote grants only: URL glob patterns
  std::vector<std::string> windows;   // glob patterns on the hosting window's label
  std::vector<std::string> webviews;  // glob patterns on the calling web view's label
  std::optional<std::string> scope;   // reference to a scope object; none in this build

  friend bool operator==(const PermissionGrant&, const PermissionGrant&) = default;
};

struct PermissionTable {
  // Key ("plugin:window|title") to its grants.
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<PermissionGrant>, std::less<>> denied;

  friend bool operator==(const PermissionTable&, const PermissionTable&) = default;
};

// One capability file: a set of permissions granted to labels. No urls means
// the grant is for local pages only.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // permission or set identifiers ("core:default")
  std::vector<std::string> urls;
};

struct CallerInfo {
  std::string window_label;   // the window hosting the calling web view
  std::string webview_label;  // the calling web view itself
  std::string url;            // the calling page's URL
  bool local = false;         // served from kLocalOrigin

  // Works out `local` from the URL; the page's own claims never enter here.
  static CallerInfo from_page(std::string window_label, std::string webview_label, std::string url);
};

// True for "lumacast://localhost" followed by nothing, "/", "?" or "#".
bool is_local_page_url(std::string_view url);

// Glob match of a label or URL: "*" any run of characters, "?" any one.
bool glob_match(std::string_view pattern, std::string_view text);

// The command keys a permission or permission set stands for, in key order;
// nullopt for an identifier the shell does not know.
std::optional<std::vector<std::string>> permission_keys(std::string_view identifier);

// The two capabilities of the application ("launcher", "desktop-capability").
const std::vector<Capability>& app_capabilities();

// Parses one capability file (JSON object with identifier, windows, webviews,
// permissions and optional urls).
Result<Capability> parse_capability(std::string_view json_text);

// Resolves capabilities into the table; fails on an unknown permission.
Result<PermissionTable> resolve_permission_table(std::span<const Capability> capabilities);

// The application's table, resolved from app_capabilities() on first use.
const PermissionTable& permission_table();

// The grants of `key` that match the caller (none for a denied key).
std::vector<const PermissionGrant*> matching_grants(const PermissionTable& table,
                                                    std::string_view key, const CallerInfo& caller);

// The decision on a page call: success, or "Command {key} not allowed by ACL".
// Application commands from local pages pass without a grant; from remote pages
// they are refused like every other key.
Status check_command_permission(const PermissionTable& table, std::string_view key,
                                const CallerInfo& caller);
Status check_command_permission(std::string_view key, const CallerInfo& caller);

std::string command_not_allowed_message(std::string_view key);
// The shell's answer for an application command that the dispatcher does not know.
std::string command_not_found_message(std::string_view name);

}  // namespace lumacast
