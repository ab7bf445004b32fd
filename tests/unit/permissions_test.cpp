/*
 * Tests the permission layer that decides which commands each page may call. Keys have the form
 * "plugin:family|command", and a table maps each key to grants that restrict the caller's window,
 * webview, URL and origin. One test checks the compiled table family by family against fixed
 * counts. Two more run every key and every application command against the shared list from
 * `callers()`. The rest cover local-URL detection, glob matching, and capability JSON in the
 * source tree resolving to the same table. Refusals must carry the exact "Command ... not allowed
 * by ACL" text.
 */
#include "platform/permissions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"

namespace lumacast {
namespace {

// Takes the text between the first ':' and the first '|'. For "plugin:window|close", colon is 6
// and bar is 13, so substr(7, 6) gives "window".
std::string family_of(const std::string& key) {
  auto colon = key.find(':');
  auto bar = key.find('|');
  return key.substr(colon + 1, bar - colon - 1);
}

// Which operations the pages may reach. Unlisted families or commands are a
// grant too many; a missing one breaks a page.
TEST(PermissionTable, GrantsExactlyTheDefaultSetsOfTheCoreAndTheUpdater) {
  // The ten counts total 96 keys: 92 outside the updater family plus 4 updater keys, matching the
  // figures in `Caller`.
  struct Family {
    std::string name;
    std::size_t commands;
  };
  const Family families[] = {{"app", 8},     {"event", 4},     {"image", 5}, {"menu", 22},
                             {"path", 8},    {"resources", 1}, {"tray", 12}, {"updater", 4},
                             {"webview", 4}, {"window", 28}};
  // Core keys are granted to the main and profile webviews, while updater keys are granted to the
  // main window.
  PermissionGrant core;
  core.webviews = {"main", "profile"};
  PermissionGrant updater;
  updater.windows = {"main"};

  const auto& table = permission_table();
  EXPECT_TRUE(table.denied.empty());
  std::map<std::string, std::size_t> seen;
  for (const auto& [key, grants] : table.allowed) {
    // An rfind starting at position 0 can only match at 0, so this is a prefix test.
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    const std::string family = family_of(key);
    ++seen[family];
    ASSERT_EQ(grants.size(), 1u) << key;
    // Every allowed key carries exactly one grant, and which grant it is depends only on the
    // family.
    EXPECT_EQ(grants[0], family == "updater" ? updater : core) << key;
  }
  std::map<std::string, std::size_t> expected;
  for (const auto& family : families) {
    expected[family.name] = family.commands;
  }
  // Comparing whole maps catches a missing family, an extra family and a wrong count alike.
  EXPECT_EQ(seen, expected);

  // The operations the pages actually call.
  for (const char* key :
       {"plugin:app|version", "plugin:event|listen", "plugin:event|emit_to", "plugin:updater|check",
        "plugin:updater|download", "plugin:updater|install", "plugin:resources|close"}) {
    // These keys are checked by name as well, because the per-family counts could still match with
    // the wrong commands listed.
    EXPECT_TRUE(table.allowed.count(key)) << key;
  }
}

// Each row pairs a caller with the outcomes expected for the three kinds of command.
struct Caller {
  const char* name;
  CallerInfo info;
  bool core_keys;     // may call the 92 core keys
  bool updater_keys;  // may call the 4 updater keys
  bool app_commands;  // passes on to the dispatcher
};

// Labels alone never grant anything: a remote URL in main gets nothing. A local page in main with
// an unknown webview passes the updater keys, which match on the window, but not the core keys,
// which match on the webview.
std::vector<Caller> callers() {
  return {
      {"main page", CallerInfo::from_page("main", "main", "lumacast://localhost/index.html"), true,
       true, true},
      // The updater grant names the window, which the panel shares with `main`.
      {"account panel",
       CallerInfo::from_page("main", "profile", "lumacast://localhost/profile.html"), true, true,
       true},
      {"webinar view",
       CallerInfo::from_page("main", "webinar", "https://webinar.example.org/room/1"), false, false,
       false},
      {"sign-in window",
       CallerInfo::from_page("auth", "auth", "https://keycloak.example.org/realms/x/auth"), false,
       false, false},
      // A remote page that found its way into a view labelled `main`.
      {"remote page in main", CallerInfo::from_page("main", "main", "https://evil.example/"), false,
       false, false},
      {"local page, unknown labels",
       CallerInfo::from_page("other", "other", "lumacast://localhost/index.html"), false, false,
       true},
      {"local page, unknown view in main",
       CallerInfo::from_page("main", "panel", "lumacast://localhost/index.html"), false, true,
       true},
  };
}

TEST(PermissionDecision, EveryKeyForEveryCaller) {
  for (const auto& caller : callers()) {
    for (const auto& [key, grants] : permission_table().allowed) {
      const bool allowed = family_of(key) == "updater" ? caller.updater_keys : caller.core_keys;
      Status status = check_command_permission(key, caller.info);
      // The outcome must follow the caller's flag for the key's family. Any refusal must repeat
      // the key verbatim in the fixed message.
      EXPECT_EQ(status.ok(), allowed) << caller.name << ": " << key;
      if (!status.ok()) {
        EXPECT_EQ(status.error(), "Command " + key + " not allowed by ACL");
      }
    }
  }
}

// In `callers()`, app_commands is true for exactly the local-page rows. Names that are not table
// keys therefore pass for any local page, whatever they are, and fail for any remote one.
TEST(PermissionDecision, ApplicationCommandsPassOnlyFromLocalPages) {
  const char* commands[] = {"initialize", "open_login", "access_status", "logout_account",
                            "account_profile", "set_profile_open", "select_access_file",
                            "restart_after_update",
                            // Unknown names are the dispatcher's to refuse, not the table's.
                            "Initialize", "no_such_command"};
  for (const auto& caller : callers()) {
    for (const char* command : commands) {
      Status status = check_command_permission(command, caller.info);
      EXPECT_EQ(status.ok(), caller.app_commands) << caller.name << ": " << command;
      if (!status.ok()) {
        EXPECT_EQ(status.error(), std::string("Command ") + command + " not allowed by ACL");
      }
    }
  }
}

// The main page holds the broadest grants, yet keys absent from the table still fail. The list
// includes a case change, a trailing space, a missing command and a missing family.
TEST(PermissionDecision, RefusesOperationsOutsideTheTableEvenForTheMainPage) {
  auto main_page = CallerInfo::from_page("main", "main", "lumacast://localhost/index.html");
  for (const char* key : {"plugin:dialog|open", "plugin:dialog|save", "plugin:window|close",
                          "plugin:window|set_position", "plugin:window|destroy",
                          "plugin:webview|create_webview", "plugin:shell|open",
                          "plugin:app|Version", "plugin:app|version ", "plugin:app", "plugin:"}) {
    Status status = check_command_permission(key, main_page);
    ASSERT_FALSE(status.ok()) << key;
    EXPECT_EQ(status.error(), std::string("Command ") + key + " not allowed by ACL");
  }
}

// Builds a small table by hand so that remote grants and the denied list can be exercised; the
// compiled table has neither.
TEST(PermissionDecision, RemoteGrantsAndDeniedKeys) {
  PermissionGrant remote;
  remote.origin = OriginKind::remote;
  remote.urls = {"https://webinar.example.org/*"};
  remote.webviews = {"webinar"};
  PermissionGrant local;
  local.webviews = {"main"};
  PermissionTable table;
  table.allowed["plugin:event|emit"] = {remote, local};
  table.allowed["plugin:app|version"] = {local};
  table.denied["plugin:app|version"] = {local};

  auto webinar = CallerInfo::from_page("main", "webinar", "https://webinar.example.org/a");
  auto elsewhere = CallerInfo::from_page("main", "webinar", "https://other.example.org/a");
  auto main_page = CallerInfo::from_page("main", "main", "lumacast://localhost/index.html");
  auto local_as_webinar = CallerInfo::from_page("main", "webinar", "lumacast://localhost/x");

  // `matching_grants` returns pointers into the table's own vectors, so the expectation compares
  // addresses and names the exact grant that matched.
  EXPECT_EQ(matching_grants(table, "plugin:event|emit", webinar),
            std::vector<const PermissionGrant*>{&table.allowed["plugin:event|emit"][0]});
  EXPECT_FALSE(check_command_permission(table, "plugin:event|emit", elsewhere).ok());
  EXPECT_EQ(matching_grants(table, "plugin:event|emit", main_page),
            std::vector<const PermissionGrant*>{&table.allowed["plugin:event|emit"][1]});
  // A local page in the webinar view fails both grants: the remote grant needs a remote origin,
  // and the local grant needs the main webview.
  EXPECT_FALSE(check_command_permission(table, "plugin:event|emit", local_as_webinar).ok());
  // Denied for local callers, whatever the allowed list says.
  EXPECT_FALSE(check_command_permission(table, "plugin:app|version", main_page).ok());
}

// A URL is local only with the lumacast scheme, the double slash and the host exactly "localhost",
// followed by the end, '/', '?' or '#'. A port, user info or a longer host makes it remote, and so
// does the scheme text appearing later in the URL.
TEST(LocalPageUrl, OnlyOurSchemeAndHostAreLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"lumacast://localhost/index.html", true},
      {"lumacast://localhost/profile.html?x=1#top", true},
      {"lumacast://localhost", true},
      {"lumacast://localhost?a", true},
      {"lumacast://localhost#a", true},
      {"lumacast://localhost.evil.example/index.html", false},
      {"lumacast://localhost:8080/index.html", false},
      {"lumacast://localhostx/", false},
      {"lumacast://user@localhost/", false},
      {"lumacast:/localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"https://webinar.example.org/lumacast://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, local] : cases) {
    EXPECT_EQ(is_local_page_url(url), local) << url;
    // `from_page` must set its local flag by the same rule.
    EXPECT_EQ(CallerInfo::from_page("main", "main", url).local, local) << url;
  }
}

// Matching covers the whole text and is case-sensitive. '*' takes any run of characters, including
// none, and '?' takes exactly one.
TEST(GlobMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "mai", false},
      {"main", "main2", false},
      {"", "", true},
      {"", "main", false},
      {"*", "", true},
      {"*", "anything", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"pro*", "profile", true},
      {"*file", "profile", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"a*bc", "abcbc", true},
      {"https://*.example.org/*", "https://webinar.example.org/room", true},
      {"https://*.example.org/*", "https://example.org.evil/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

// The capability files are the reviewed statement of what pages may do; the
// compiled-in table must say the same.
TEST(Capabilities, FilesResolveToTheCompiledTable) {
  // Reads one file per capability from the source tree, named after its identifier plus ".json".
  const std::filesystem::path dir = std::filesystem::path(LUMACAST_SOURCE_ROOT) / "capabilities";
  std::vector<Capability> from_files;
  std::vector<std::string> identifiers;
  for (const auto& capability : app_capabilities()) {
    identifiers.push_back(capability.identifier);
    auto parsed = parse_capability(test::read_file(dir / (capability.identifier + ".json")));
    ASSERT_TRUE(parsed.ok()) << capability.identifier << ": " << parsed.error();
    EXPECT_EQ(parsed->identifier, capability.identifier);
    from_files.push_back(std::move(parsed.value()));
  }
  // Both the identifiers and their order are fixed.
  EXPECT_EQ(identifiers, (std::vector<std::string>{"launcher", "desktop-capability"}));

  std::set<std::string> on_disk;
  // Collects the stem of every entry, so a capability file in the directory with no compiled
  // counterpart also fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    on_disk.insert(entry.path().stem().string());
  }
  EXPECT_EQ(on_disk, std::set<std::string>(identifiers.begin(), identifiers.end()));

  auto resolved = resolve_permission_table(from_files);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(resolved.value(), permission_table());
}

TEST(Capabilities, BadCapabilitiesAreRejected) {
  // Each text must be refused: empty, not an object, no identifier, an empty or non-string
  // identifier, windows that is not an array, a non-string in webviews, and permissions given as
  // an object.
  const char* bad_files[] = {
      "",
      "[]",
      "{\"windows\": [\"main\"], \"permissions\": []}",
      "{\"identifier\": \"\", \"windows\": [\"main\"]}",
      "{\"identifier\": 3}",
      "{\"identifier\": \"x\", \"windows\": \"main\"}",
      "{\"identifier\": \"x\", \"webviews\": [\"main\", 1]}",
      "{\"identifier\": \"x\", \"permissions\": {}}",
  };
  for (const char* text : bad_files) {
    EXPECT_FALSE(parse_capability(text).ok()) << text;
  }

  const Capability bad_capabilities[] = {
      {"unknown-permission", {}, {"main"}, {"core:window:allow-close"}, {}},
      {"nobody", {}, {}, {"core:default"}, {}},
  };
  for (const auto& capability : bad_capabilities) {
    // Wrapping one capability in a span resolves it alone, so each failure is its own and not
    // caused by the other entry.
    auto resolved = resolve_permission_table(std::span(&capability, 1));
    EXPECT_FALSE(resolved.ok()) << capability.identifier;
  }
}

// Pins the refusal text and the not-found text to their exact wording.
TEST(PermissionMessages, Texts) {
  EXPECT_EQ(command_not_allowed_message("plugin:app|version"),
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(command_not_found_message("Initialize"), "Command Initialize not found");
}

}  // namespace
}  // namespace lumacast
