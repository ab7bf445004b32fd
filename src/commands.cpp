/*
 * Routes page commands and implements most of them. dispatch_command answers access_status and
 * restart_after_update inline and runs the six commands in kTaskCommands as tasks, converting each
 * result into PageJson. The tasks cover start-up initialisation, sign-in, sign-out, the profile
 * panel, the profile answer and choosing an access file. Choosing a file goes through a blocking
 * file picker, file-URL conversion, a save to the settings directory and an in-memory update.
 * open_login and logout_account start a new session generation and call require_login before doing
 * anything else, while sign-out also clears the organisation's site data and cookies.
 */
#include "commands.h"

#include <array>
#include <utility>

#include "access_header.h"
#include "account.h"
#include "app_window.h"
#include "auth.h"
#include "child_views.h"
#include "cookie_deletion.h"
#include "cookies.h"
#include "http.h"
#include "labels.h"
#include "page_signals.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/url.h"
#include "platform/webview.h"

namespace lumacast {
namespace {

using TaskBody = Result<PageJson> (*)(App& app, const CommandCall& call);

// Answers keep the member order their serialiser wrote.
PageJson status_json(const AccessStatus& status) {
  return PageJson::parse(serialize_access_status(status));
}

Result<PageJson> answer_status(Result<AccessStatus> status) {
  if (!status) {
    return std::move(status).take_error();
  }
  return status_json(*status);
}

// Successful commands that return nothing answer with JSON null.
Result<PageJson> answer_null(Status status) {
  if (!status) {
    return std::move(status).take_error();
  }
  return PageJson(nullptr);
}

Result<PageJson> run_initialize(App& app, const CommandCall& call) {
  return answer_status(initialize(call.webview_label, app));
}

Result<PageJson> run_open_login(App& app, const CommandCall& call) {
  return answer_null(open_login(call.webview_label, app));
}

Result<PageJson> run_logout_account(App& app, const CommandCall& call) {
  return answer_null(logout_account(call.webview_label, app));
}

Result<PageJson> run_account_profile(App& app, const CommandCall& call) {
  auto profile = account_profile(call.webview_label, app);
  if (!profile) {
    return std::move(profile).take_error();
  }
  return PageJson::parse(serialize_account_profile(*profile));
}

Result<PageJson> run_select_access_file(App& app, const CommandCall& call) {
  return answer_status(select_access_file(call.webview_label, app));
}

Result<PageJson> run_set_profile_open(App& app, const CommandCall& call) {
  // The `at` and `get<bool>` calls rely on argument_error having run first in the same task, which
  // checks that "open" exists and is a boolean.
  return answer_null(set_profile_open(call.webview_label, app, call.args.at("open").get<bool>()));
}

// The command glue checks a task's page arguments before its body runs, as
// the shell's own argument error.
std::optional<std::string> argument_error(const CommandCall& call) {
  // Only set_profile_open takes arguments; the error texts copy the shell's own argument-error
  // format.
  if (call.name != "set_profile_open") {
    return std::nullopt;
  }
  // Arguments that are not an object are treated as if the key were missing.
  const auto it = call.args.is_object() ? call.args.find("open") : call.args.end();
  if (it == call.args.end()) {
    return "invalid args `open` for command `set_profile_open`: command set_profile_open missing "
           "required key open";
  }
  if (!it->is_boolean()) {
    return "invalid args `open` for command `set_profile_open`: invalid type: " +
           std::string(it->type_name()) + ", expected a boolean";
  }
  return std::nullopt;
}

struct TaskCommand {
  std::string_view name;
  TaskBody body;
};

// The lookup is a linear match on the name; a command missing from this table and from the two
// inline names falls through as unknown.
constexpr std::array<TaskCommand, 6> kTaskCommands = {{
    {"initialize", run_initialize},
    {"open_login", run_open_login},
    {"logout_account", run_logout_account},
    {"account_profile", run_account_profile},
    {"set_profile_open", run_set_profile_open},
    {"select_access_file", run_select_access_file},
}};

// Fails only when the access lock cannot be taken; otherwise it replaces the loaded file.
Status update_access(AccessState& access, AccessFile file) {
  auto guard = access.lock();
  if (!guard) {
    return message("Could not update the access configuration");
  }
  guard->set(std::move(file));
  return {};
}

bool is_utf8(std::string_view bytes) {
  // Any invalid sequence is replaced by the lossy conversion, so the result differs from the input
  // exactly when the bytes are not valid UTF-8.
  return to_text_lossy(bytes) == bytes;
}

constexpr auto kCookieDeletionTimeout = std::chrono::seconds(10);

std::string sign_out_status_error(std::uint16_t status) {
  return "Could not sign out: the SSO service returned " + std::to_string(status);
}

// Success, no-content, the three redirects and 401 all count as signed out; any other status
// becomes an error naming the code.
bool is_signed_out_status(std::uint16_t status) {
  switch (status) {
    case 200:
    case 204:
    case 301:
    case 302:
    case 303:
    case 401:
      return true;
    default:
      return false;
  }
}

// Reads all of the main view's cookies on a blocking thread and keeps those matching the host. It
// then queues their deletion on the main view and waits at most ten seconds for its reply.
Status delete_organisation_cookies(App& app, const std::string& host) {
  if (!app.shell.find_webview(kMainLabel)) {
    return message("The app window is closed");
  }
  auto all =
      app.runtime.spawn_blocking([&app] { return all_cookies_blocking(app.webviews, kMainLabel); })
          .recv();
  // An empty outer value means the blocking job delivered nothing, and a failed inner value means
  // the read itself failed.
  if (!all) {
    return message("Reading session cookies was interrupted");
  }
  if (!*all) {
    return message("Could not read session cookies");
  }
  std::vector<Cookie> cookies = std::move(**all);
  std::erase_if(cookies, [&host](const Cookie& c) { return !cookie_matches_host(c, host); });
  // The window is checked again because it may have closed while the cookies were being read.
  if (!app.shell.find_webview(kMainLabel)) {
    return message("The app window is closed");
  }
  auto [reply, answer] = oneshot<Status>();
  auto queued =
      app.shell.run_in_webview(kMainLabel, [engine = app.webviews, cookies = std::move(cookies),
                                            reply = std::move(reply)](NativeWebview view) mutable {
        delete_session_cookies(engine, view, std::move(cookies), std::move(reply));
      });
  if (!queued) {
    return message("Could not access WebView2");
  }
  // Counted from the moment the deletion was queued.
  const auto deadline = std::chrono::steady_clock::now() + kCookieDeletionTimeout;
  std::optional<Status> result;
  // The deletion's own Status is passed through on a value; the trailing return covers any other
  // enumerator value.
  switch (answer.recv_until(deadline, result)) {
    case RecvStatus::value:
      return std::move(*result);
    case RecvStatus::closed:
      return message("Clearing Windows cookies was interrupted");
    case RecvStatus::timed_out:
      return message("The Windows cookie store timed out");
  }
  return message("Clearing Windows cookies was interrupted");
}

// Queued through the `main` view's store, not waited for: the cookies have
// their own steps, and a failure here changes nothing for the sign-out.
void clear_organisation_site_data(App& app, const std::string& host) {
  // Without an engine, as in tests that touch no web view, nothing is cleared.
  if (!app.webviews) {
    return;
  }
  (void)app.shell.run_in_webview(kMainLabel, [engine = app.webviews, host](NativeWebview view) {
    // The completion ignores its status, as the comment above describes.
    engine->clear_site_data(view, host, [](NativeWebview, Status) {});
  });
}

}  // namespace

Result<AccessStatus> access_status(std::string_view webview_label, AccessState& access) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return std::move(allowed).take_error();
  }
  return current_access_status(access);
}

Status restart_after_update(std::string_view webview_label, App& app) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return allowed;
  }
  app.shell.ask_restart();
  return {};
}

// Returns false only for an unknown name, so the shell can handle it. On true the call has either
// been answered or moved into a task, so the caller must not use it afterwards.
bool dispatch_command(App& app, CommandCall& call) {
  if (call.name == "access_status") {
    call.responder.answer(answer_status(access_status(call.webview_label, app.access)));
    return true;
  }
  if (call.name == "restart_after_update") {
    call.responder.answer(answer_null(restart_after_update(call.webview_label, app)));
    return true;
  }
  for (const auto& command : kTaskCommands) {
    if (call.name != command.name) {
      continue;
    }
    // The argument check runs inside the task, so a bad argument is rejected asynchronously like
    // any other task failure.
    app.runtime.spawn_task([&app, body = command.body, call = std::move(call)]() mutable {
      if (auto error = argument_error(call)) {
        call.responder.reject(std::move(*error));
        return;
      }
      call.responder.answer(body(app, call));
    });
    return true;
  }
  return false;
}

// A dialog error is thrown; an empty result, meaning nothing was picked, goes back to the caller
// unchanged.
std::optional<PickedFile> pick_access_file_blocking(App& app) {
  auto picked = app.shell.pick_file_dialog({.title = "Select a Lumacast configuration file",
                                            .filter_name = "JSON configuration",
                                            .filter_patterns = {"*.json"},
                                            .owner_window = std::string(kMainLabel)});
  if (!picked) {
    // Reported by the caller as a dialog that could not be shown.
    throw std::runtime_error(picked.error());
  }
  return *picked;
}

Result<std::string> picked_file_path(const PickedFile& picked) {
  if (!picked.is_url) {
    return picked.value;
  }
  const auto refused = [] { return message("Select a local JSON file"); };
  auto url = url_parse(picked.value);
  if (!url || url->scheme() != "file" || url->has_opaque_path()) {
    return refused();
  }
  const auto host = url->host().value_or("");
  if (!host.empty() && host != "localhost") {
    return refused();
  }
  const std::string_view path = url->path();
  // The path must be at least "/x", so a bare "/" is refused.
  if (path.size() < 2 || path.front() != '/') {
    return refused();
  }
  std::string out;
  std::size_t start = 1;
  // The loop also runs at start == size, so a trailing slash yields an empty last segment and
  // stays in place: "/dir/" becomes "/dir/".
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string segment = percent_decode(path.substr(start, end - start));
    // An encoded "/" or NUL would change what the path names.
    if (!is_utf8(segment) || segment.find('/') != std::string::npos ||
        segment.find('\0') != std::string::npos) {
      return refused();
    }
    out += "/" + segment;
    start = end + 1;
  }
  return out;
}

// Answers false when nothing was picked. The new file is saved to disk before the in-memory
// update, so a failed save leaves the loaded configuration unchanged.
Result<bool> choose_access_file(App& app) {
  auto receiver = app.runtime.spawn_blocking([&app] { return pick_access_file_blocking(app); });
  auto outcome = receiver.recv();
  if (!outcome) {
    return message("Could not open the file picker");
  }
  if (!*outcome) {
    return false;
  }
  auto path = picked_file_path(**outcome);
  if (!path) {
    return std::move(path).take_error();
  }
  auto file = read_access_file(*path);
  if (!file) {
    return std::move(file).take_error();
  }
  // An open sign-in window for the old environment is closed before the switch; failing to close
  // it stops the import.
  if (app.shell.find_window(kAuthLabel) && !app.shell.close_window(kAuthLabel)) {
    return message("Could not close the previous environment sign-in window");
  }
  const auto dir = app.app_dir();
  if (!dir) {
    return message("Could not locate the app settings");
  }
  if (auto saved = save_imported_access(*dir, *file); !saved) {
    return std::move(saved).take_error();
  }
  if (auto updated = update_access(app.access, std::move(*file)); !updated) {
    return std::move(updated).take_error();
  }
  return true;
}

// After a new file has been taken, the webinar view is closed, a restart marker is written and a
// restart is requested. The status is returned in every successful case.
Result<AccessStatus> select_access_file(std::string_view webview_label, App& app) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return std::move(allowed).take_error();
  }
  auto chosen = choose_access_file(app);
  if (!chosen) {
    return std::move(chosen).take_error();
  }
  if (*chosen) {
    if (app.shell.find_webview(kWebinarLabel) && !app.shell.close_webview(kWebinarLabel)) {
      return message("Could not close the previous webinar");
    }
    const auto dir = app.app_dir();
    if (!dir) {
      return message("Could not locate the app settings");
    }
    if (auto marked = mark_restart_with_saved_access(*dir); !marked) {
      return std::move(marked).take_error();
    }
    app.shell.ask_restart();
  }
  return current_access_status(app.access);
}

// The configuration is looked for in three steps, each re-read from state: first the saved copy,
// then the file picker, and if neither loads anything the unloaded status is returned without a
// session check.
Result<AccessStatus> initialize(std::string_view webview_label, App& app) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return std::move(allowed).take_error();
  }
  auto status = current_access_status(app.access);
  if (!status) {
    return status;
  }
  if (!status->loaded) {
    if (const auto dir = app.app_dir()) {
      if (auto saved = load_saved_access(*dir)) {
        auto guard = app.access.lock();
        if (!guard) {
          return message("Could not restore the access configuration");
        }
        guard->set(std::move(*saved));
      }
    }
  }
  status = current_access_status(app.access);
  if (!status) {
    return status;
  }
  if (!status->loaded) {
    if (auto chosen = choose_access_file(app); !chosen) {
      return std::move(chosen).take_error();
    }
  }
  status = current_access_status(app.access);
  if (!status) {
    return status;
  }
  if (!status->loaded) {
    return status;
  }
  // A new generation starts and the webinar view is hidden while the session is checked; only a
  // still-confirmed generation reopens it.
  const auto generation = app.session.next_generation();
  if (app.shell.find_webview(kWebinarLabel)) {
    (void)app.shell.hide_webview(kWebinarLabel);
  }
  auto signed_in = check_webinar_session(
      app.access, app.http, [&app](const Url& url) { return read_session_cookies(app, url); });
  if (!signed_in) {
    return std::move(signed_in).take_error();
  }
  if (*signed_in) {
    if (app.session.confirm_generation(generation)) {
      if (auto opened = open_webinar_view(app); !opened) {
        return std::move(opened).take_error();
      }
    }
  } else {
    // When signed out, the session is invalidated and the sign-in window is opened.
    invalidate_session(app);
    if (auto opened = open_sign_in_window(app); !opened) {
      return std::move(opened).take_error();
    }
  }
  return current_access_status(app.access);
}

// Cancelling the picker for a missing configuration returns success without opening sign-in.
Status open_login(std::string_view webview_label, App& app) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return allowed;
  }
  close_profile_panel(app);
  auto status = current_access_status(app.access);
  if (!status) {
    return std::move(status).take_error();
  }
  if (!status->loaded) {
    auto chosen = choose_access_file(app);
    if (!chosen) {
      return std::move(chosen).take_error();
    }
    if (!*chosen) {
      return {};
    }
  }
  app.session.next_generation();
  require_login(app);
  return open_sign_in_window(app);
}

// The session is ended locally before any network call, so a failed sign-out request still leaves
// the app requiring login.
Status logout_account(std::string_view webview_label, App& app) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return allowed;
  }
  app.session.next_generation();
  require_login(app);
  if (app.shell.find_app_window(kAuthLabel)) {
    (void)app.shell.close_window(kAuthLabel);
  }
  auto snapshot = current_desktop_config(app.access);
  if (!snapshot) {
    return std::move(snapshot).take_error();
  }
  auto sign_out_url = url_parse("logout/", snapshot->config.sso_url);
  if (!sign_out_url) {
    return message("Invalid sign-out URL");
  }
  auto cookies = read_session_cookies(app, *sign_out_url);
  if (!cookies) {
    return std::move(cookies).take_error();
  }
  std::optional<std::string> csrf_token;
  // The first "csrftoken" cookie supplies the token; without one the POST carries none.
  for (const auto& cookie : *cookies) {
    if (cookie.name == "csrftoken") {
      csrf_token = cookie.value;
      break;
    }
  }
  if (app.shell.find_webview(kWebinarLabel)) {
    (void)app.shell.run_page_script(kWebinarLabel, "localStorage.clear(); sessionStorage.clear();");
    if (!app.shell.close_webview(kWebinarLabel)) {
      return message("Could not close the signed-out webinar");
    }
  }
  // Nothing the webinar stored stays, whatever the service answers.
  clear_organisation_site_data(app, snapshot->config.host);
  auto response = app.http(AccountRequest{.csrf_token = csrf_token,
                                          .cookie_header = cookie_header(*cookies),
                                          .hash = snapshot->hash,
                                          .method = HttpMethod::kPost,
                                          .url = *sign_out_url});
  if (!response) {
    return std::move(response).take_error();
  }
  // Statuses outside is_signed_out_status stop the sign-out before the cookies are deleted.
  if (!is_signed_out_status(response->status)) {
    return message(sign_out_status_error(response->status));
  }
  // Cookie deletion runs only after the service has accepted the sign-out; the account-changed
  // signal and the new sign-in window follow only if it succeeds.
  if (auto deleted = delete_organisation_cookies(app, snapshot->config.host); !deleted) {
    return deleted;
  }
  announce_account_changed(app.shell);
  return open_sign_in_window(app);
}

}  // namespace lumacast
