/*
 * Decides which pages may call which commands. Capabilities name windows, web views, URLs and
 * permission sets; resolving them expands each set into individual command keys and records a
 * grant under every key. A check lets local pages call any command whose key lacks the plugin
 * prefix; every other call needs a grant whose origin and labels match the caller. Matching
 * denials cut off all grants for a key. The compiled-in capabilities are resolved once into a
 * static table that the two-argument check uses.
 */
#include "platform/permissions.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

namespace lumacast {

namespace {

struct PermissionSet {
  std::string_view identifier;
  std::string_view family;                 // keys are "plugin:<family>|<command>"
  std::vector<std::string_view> commands;  // for a set of keys
  std::vector<std::string_view> sets;      // for a set of sets
};

// The shell's own permission manifests: what each default set grants. The
// pages need only a handful of these, but the sets are granted whole.
const std::vector<PermissionSet>& permission_sets() {
  // Each entry grants either its own commands under one family or, like "core:default", the union
  // of other sets by identifier; permission_keys expands both.
  static const std::vector<PermissionSet> sets = {
      {"core:app:default",
       "app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"},
       {}},
      {"core:event:default", "event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"core:image:default", "image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"core:menu:default",
       "menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"core:path:default",
       "path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"core:resources:default", "resources", {"close"}, {}},
      {"core:tray:default",
       "tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"core:webview:default",
       "webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {}},
      {"core:window:default",
       "window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"},
       {}},
      {"core:default",
       "",
       {},
       {"core:app:default", "core:event:default", "core:image:default", "core:menu:default",
        "core:path:default", "core:resources:default", "core:tray:default", "core:webview:default",
        "core:window:default"}},
      {"updater:default", "updater", {"check", "download", "download_and_install", "install"}, {}},
  };
  return sets;
}

const PermissionSet* find_set(std::string_view identifier) {
  for (const auto& set : permission_sets()) {
    // Linear search; the first set with this identifier wins.
    if (set.identifier == identifier) {
      return &set;
    }
  }
  return nullptr;
}

bool any_glob_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, text); });
}

bool origin_matches(const PermissionGrant& grant, const CallerInfo& caller) {
  // A local grant matches only local callers regardless of URL patterns; a remote grant needs a
  // non-local caller whose URL matches one of its patterns.
  if (grant.origin == OriginKind::local) {
    return caller.local;
  }
  return !caller.local && any_glob_match(grant.urls, caller.url);
}

bool labels_match(const PermissionGrant& grant, const CallerInfo& caller) {
  // Either label matching suffices, so a grant naming only a window covers every web view inside
  // it.
  return any_glob_match(grant.webviews, caller.webview_label) ||
         any_glob_match(grant.windows, caller.window_label);
}

Result<std::vector<std::string>> string_list(const nlohmann::json& object, const char* name) {
  std::vector<std::string> out;
  auto it = object.find(name);
  // An absent member is an empty list, not an error; a present one must be an array whose every
  // item is a string.
  if (it == object.end()) {
    return out;
  }
  if (!it->is_array()) {
    return message(std::string("Capability member ") + name + " must be a list of strings");
  }
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return message(std::string("Capability member ") + name + " must be a list of strings");
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

CallerInfo CallerInfo::from_page(std::string window_label, std::string webview_label,
                                 std::string url) {
  CallerInfo caller;
  caller.window_label = std::move(window_label);
  caller.webview_label = std::move(webview_label);
  // Locality is computed before `url` is moved out below; moving first would test an empty string.
  caller.local = is_local_page_url(url);
  caller.url = std::move(url);
  return caller;
}

bool is_local_page_url(std::string_view url) {
  if (url.substr(0, kLocalOrigin.size()) != kLocalOrigin) {
    return false;
  }
  // "lumacast://localhost.example/" or "lumacast://localhost:8080/" is not us.
  if (url.size() == kLocalOrigin.size()) {
    return true;
  }
  char next = url[kLocalOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Wildcard match where '*' matches any run of characters and '?' exactly one; on a mismatch it
// backtracks to the last '*' and lets it swallow one more character. Example "a*c" against "abbc":
// '*' first matches nothing, 'c' fails on 'b' twice, then matches the final 'c'.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  // Trailing stars match the empty rest, so "ab*" matches "ab"; an empty pattern matches only
  // empty text.
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::optional<std::vector<std::string>> permission_keys(std::string_view identifier) {
  const PermissionSet* set = find_set(identifier);
  if (set == nullptr) {
    return std::nullopt;
  }
  std::vector<std::string> keys;
  for (auto command : set->commands) {
    keys.push_back(std::string(kPluginKeyPrefix) + std::string(set->family) + "|" +
                   std::string(command));
  }
  // Nested sets are expanded recursively and an unknown nested identifier is skipped; only an
  // unknown top-level identifier returns nothing.
  for (auto nested : set->sets) {
    auto more = permission_keys(nested);
    if (more) {
      keys.insert(keys.end(), more->begin(), more->end());
    }
  }
  // Sorted and deduplicated so a command reached through two nested sets yields one key.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

const std::vector<Capability>& app_capabilities() {
  // The core operations for both local pages by their web-view labels; the
  // updater by the window, so the account panel inside `main` reaches it too.
  static const std::vector<Capability> capabilities = {
      {"launcher", {}, {"main", "profile"}, {"core:default"}, {}},
      {"desktop-capability", {"main"}, {}, {"updater:default"}, {}},
  };
  return capabilities;
}

Result<Capability> parse_capability(std::string_view json_text) {
  // Parsing with exceptions off turns malformed JSON into a discarded value instead of a throw.
  auto json = nlohmann::json::parse(json_text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return message("A capability file must hold a JSON object");
  }
  auto identifier = json.find("identifier");
  if (identifier == json.end() || !identifier->is_string() ||
      identifier->get<std::string>().empty()) {
    return message("A capability needs an identifier");
  }
  Capability capability;
  capability.identifier = identifier->get<std::string>();
  std::pair<const char*, std::vector<std::string>*> lists[] = {
      {"windows", &capability.windows},
      {"webviews", &capability.webviews},
      {"permissions", &capability.permissions},
      {"urls", &capability.urls},
  };
  // The first member with a wrong type stops parsing and returns its error.
  for (auto& [name, target] : lists) {
    auto list = string_list(json, name);
    if (!list) {
      return std::move(list).take_error();
    }
    *target = std::move(list.value());
  }
  return capability;
}

Result<PermissionTable> resolve_permission_table(std::span<const Capability> capabilities) {
  PermissionTable table;
  for (const auto& capability : capabilities) {
    // A capability with neither windows nor web views could never match a caller, so it is
    // rejected rather than silently granting nothing.
    if (capability.windows.empty() && capability.webviews.empty()) {
      return message("Capability " + capability.identifier + " names no window or web view");
    }
    PermissionGrant grant;
    // No URLs means the grant is for local pages; any URL pattern makes it a remote-only grant.
    grant.origin = capability.urls.empty() ? OriginKind::local : OriginKind::remote;
    grant.urls = capability.urls;
    grant.windows = capability.windows;
    grant.webviews = capability.webviews;
    for (const auto& permission : capability.permissions) {
      auto keys = permission_keys(permission);
      if (!keys) {
        return message("Capability " + capability.identifier + " names an unknown permission " +
                       permission);
      }
      for (auto& key : *keys) {
        auto& grants = table.allowed[key];
        // An equal grant already listed under this key is not added again, so overlapping sets or
        // repeated permissions do not duplicate entries.
        if (std::find(grants.begin(), grants.end(), grant) == grants.end()) {
          grants.push_back(grant);
        }
      }
    }
  }
  return table;
}

const PermissionTable& permission_table() {
  // Resolving compiled-in capabilities against compiled-in sets cannot fail;
  // a failure here is a build mistake that the unit tests catch.
  static const PermissionTable table = [] {
    auto resolved = resolve_permission_table(app_capabilities());
    // An empty table on failure grants no keys, so only local pages calling non-plugin commands
    // would still pass.
    return resolved ? std::move(resolved).value() : PermissionTable{};
  }();
  return table;
}

std::vector<const PermissionGrant*> matching_grants(const PermissionTable& table,
                                                    std::string_view key,
                                                    const CallerInfo& caller) {
  std::vector<const PermissionGrant*> out;
  // A denial with a matching origin empties the result whatever the allowed grants say; labels are
  // not consulted for denials.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& grant : denied->second) {
      if (origin_matches(grant, caller)) {
        return out;
      }
    }
  }
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) {
    return out;
  }
  for (const auto& grant : allowed->second) {
    if (origin_matches(grant, caller) && labels_match(grant, caller)) {
      out.push_back(&grant);
    }
  }
  return out;
}

Status check_command_permission(const PermissionTable& table, std::string_view key,
                                const CallerInfo& caller) {
  // Keys without the plugin prefix are the application's own commands, which local pages may
  // always call; remote pages still need a grant for them.
  bool application_command = key.substr(0, kPluginKeyPrefix.size()) != kPluginKeyPrefix;
  if (application_command && caller.local) {
    return {};
  }
  if (!matching_grants(table, key, caller).empty()) {
    return {};
  }
  return message(command_not_allowed_message(key));
}

Status check_command_permission(std::string_view key, const CallerInfo& caller) {
  return check_command_permission(permission_table(), key, caller);
}

std::string command_not_allowed_message(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::string command_not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace lumacast
