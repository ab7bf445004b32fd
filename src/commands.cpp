#include "commands.h"

#include <array>
#include <utility>

#include "platform/fs.h"
#include "platform/json.h"
#include "platform/url.h"
#include "windows.h"

namespace lumacast {
namespace {

constexpr std::string_view kAppInterfaceOnly =
    "This command is only available to the app interface";

using TaskBody = Result<Json> (*)(App& app, const CommandCall& call);

Json status_json(const AccessStatus& status) {
  return Json::parse(serialize_access_status(status));
}

Result<Json> answer_status(Result<AccessStatus> status) {
  if (!status) {
    return std::move(status).take_error();
  }
  return status_json(*status);
}

Result<Json> answer_null(Status status) {
  if (!status) {
    return std::move(status).take_error();
  }
  return Json(nullptr);
}

Result<Json> not_implemented(App&, const CommandCall& call) {
  if (auto allowed = ensure_app_window(call.webview_label); !allowed) {
    return std::move(allowed).take_error();
  }
  return message("not implemented");
}

Result<Json> run_select_access_file(App& app, const CommandCall& call) {
  return answer_status(select_access_file(call.webview_label, app));
}

Result<Json> run_set_profile_open(App& app, const CommandCall& call) {
  return answer_null(set_profile_open(call.webview_label, app, call.args.at("open").get<bool>()));
}

// The command glue checks a task's page arguments before its body runs, as
// the shell's own argument error.
std::optional<std::string> argument_error(const CommandCall& call) {
  if (call.name != "set_profile_open") {
    return std::nullopt;
  }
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

// Bodies that arrive with the sign-in work answer "not implemented" until then.
constexpr std::array<TaskCommand, 6> kTaskCommands = {{
    {"initialize", not_implemented},
    {"open_login", not_implemented},
    {"logout_account", not_implemented},
    {"account_profile", not_implemented},
    {"set_profile_open", run_set_profile_open},
    {"select_access_file", run_select_access_file},
}};

Status update_access(AccessState& access, AccessFile file) {
  auto guard = access.lock();
  if (!guard) {
    return message("Could not update the access configuration");
  }
  guard->set(std::move(file));
  return {};
}

bool is_utf8(std::string_view bytes) {
  return to_text_lossy(bytes) == bytes;
}

}  // namespace

Status ensure_app_window(std::string_view webview_label) {
  if (webview_label == "main" || webview_label == "profile") {
    return {};
  }
  return message(std::string(kAppInterfaceOnly));
}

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

std::optional<PickedFile> pick_access_file_blocking(App& app) {
  auto picked = app.shell.pick_file_dialog({.title = "Select a Lumacast configuration file",
                                            .filter_name = "JSON configuration",
                                            .filter_patterns = {"*.json"},
                                            .owner_window = "main"});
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
  if (path.size() < 2 || path.front() != '/') {
    return refused();
  }
  std::string out;
  std::size_t start = 1;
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
  if (app.shell.find_window("auth") && !app.shell.close_window("auth")) {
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

Result<AccessStatus> select_access_file(std::string_view webview_label, App& app) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return std::move(allowed).take_error();
  }
  auto chosen = choose_access_file(app);
  if (!chosen) {
    return std::move(chosen).take_error();
  }
  if (*chosen) {
    if (app.shell.find_webview("webinar") && !app.shell.close_webview("webinar")) {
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

}  // namespace lumacast
