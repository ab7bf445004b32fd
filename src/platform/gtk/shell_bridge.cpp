// The page bridge: calls from local pages, their answers, the events and
// channel messages sent to pages, and the plug-in operations.

#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_shell_impl.h"
#include "platform/url.h"

namespace lumacast::gtk {
namespace {

// "scheme://host:port" of an absolute URL with a host, whatever its scheme (a
// local page's origin is opaque by the URL Standard, and opaque origins never
// compare equal); nullopt otherwise.
std::optional<std::string> host_origin(std::string_view uri) {
  // A URL that does not parse has no origin, so the call is refused.
  const auto url = url_parse(uri);
  if (!url) {
    return std::nullopt;
  }
  const UrlParts parts = url_parts(*url);
  if (!parts.host) {
    return std::nullopt;
  }
  std::string origin = std::string(parts.scheme) + "://" + std::string(*parts.host);
  if (parts.port) {
    origin += ':' + std::to_string(*parts.port);
  }
  return origin;
}

// One page call waiting for its answer; the reply object rejects the page's
// promise by itself if it is dropped unanswered.
struct PendingReply {
  // Takes its own references on the reply and the JS context, and counts one more open reply in
  // the shared counter.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c, std::shared_ptr<std::atomic<int>> open)
      : reply(webkit_script_message_reply_ref(r)),
        context(GObjectPtr<JSCContext>::ref(c)),
        open_replies(std::move(open)) {
    ++*open_replies;
  }
  // Decrements the counter if no answer was sent, then drops the reply reference.
  ~PendingReply() {
    settled();
    webkit_script_message_reply_unref(reply);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& text) {
    GObjectPtr<JSCValue> value =
        GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
    settled();
  }
  // std::exchange makes the counter fall exactly once, whichever of send or the destructor comes
  // first.
  void settled() {
    if (!std::exchange(counted, false)) {
      return;
    }
    --*open_replies;
  }

  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;
  // Shared ownership keeps the counter alive even when a reply outlives the shell that made it.
  std::shared_ptr<std::atomic<int>> open_replies;
  bool counted = true;
};

// Shape: {"id":…, "ok":true, "value":…} or {"id":…, "ok":false, "error":…}; the replace handler
// swaps invalid UTF-8 instead of throwing.
std::string reply_text(const PageJson& id, const Result<PageJson>& answer) {
  PageJson reply = {{"id", id}, {"ok", answer.ok()}};
  if (answer) {
    reply["value"] = answer.value();
  } else {
    reply["error"] = answer.error();
  }
  return reply.dump(-1, ' ', false, PageJson::error_handler_t::replace);
}

// A missing or non-string argument gives nullopt; numbers are not converted.
std::optional<std::string> string_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Only unsigned JSON integers pass, so negative or fractional ids are refused.
std::optional<std::uint64_t> id_arg(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_unsigned()) {
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// Missing args or payload give a null PageJson; the payload may be of any JSON type.
PageJson payload_arg(const PageJson& call) {
  auto args = call.find("args");
  if (args == call.end() || !args->is_object()) {
    return PageJson();
  }
  auto it = args->find("payload");
  return it == args->end() ? PageJson() : *it;
}

}  // namespace

// Sends the event name, the set of handler ids and the payload in one script; the `__lumacastIpc
// &&` guard makes pages without the bridge ignore it.
void GtkShell::Impl::deliver(ViewRecord& record, std::string_view event, const PageJson& payload) {
  auto it = record.listeners.find(event);
  // An event with no listeners in this view never evaluates any script.
  if (it == record.listeners.end() || it->second.empty()) {
    return;
  }
  // Remote pages cannot register listeners; this keeps it so after a
  // navigation that raced with a registration.
  const char* uri = webkit_web_view_get_uri(record.view.get());
  if (!uri || !is_local_page_url(uri)) {
    return;
  }
  const auto replace = nlohmann::json::error_handler_t::replace;
  // The event name goes through JSON so that its quotes and backslashes are escaped inside the
  // script.
  std::string script = "window.__lumacastIpc && window.__lumacastIpc.dispatch(" +
                       nlohmann::json(event).dump(-1, ' ', false, replace) + ", " +
                       nlohmann::json(it->second).dump() + ", " +
                       payload.dump(-1, ' ', false, replace) + ");";
  evaluate(record, script);
}

// An unknown target label is silently ignored.
void GtkShell::Impl::emit(std::string_view target, std::string_view event,
                          const PageJson& payload) {
  if (ViewRecord* record = view(target)) {
    deliver(*record, event, payload);
  }
}

// Listeners run in the order they were added.
void GtkShell::Impl::page_gone(const std::string& label) {
  for (const auto& listener : page_gone_listeners_) {
    listener(label);
  }
}

// Returning TRUE tells WebKit the reply will be answered, now or later, through the referenced
// reply object.
gboolean GtkShell::Impl::on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  // Made first, so every path, including a malformed message, answers through it.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value),
                                                record->shell->open_replies_);
  nlohmann::json envelope;
  std::string href;
  PageJson call;
  // The message must be a JSON string holding {"href": string, "call": string of JSON}; parsing
  // without exceptions yields a discarded value, which fails the checks below.
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    envelope = nlohmann::json::parse(text.get(), nullptr, false);
  }
  if (envelope.is_object() && envelope["href"].is_string() && envelope["call"].is_string()) {
    href = envelope["href"].get<std::string>();
    call = PageJson::parse(envelope["call"].get<std::string>(), nullptr, false);
  }
  // A malformed call is answered with a null id.
  if (!call.is_object() || !call["key"].is_string()) {
    pending->send(reply_text(nullptr, message("The bridge call is malformed")));
    return TRUE;
  }
  // The id is echoed back as given, whatever its JSON type.
  PageJson id = call["id"];
  // Held weakly so a responder kept by a worker does not keep the shell alive.
  std::weak_ptr<Impl> weak = record->shell->weak_from_this();
  // The reply object belongs to the main thread: it is answered and released
  // there, never on the worker that answers the call.
  Responder responder([pending, id, weak,
                       main_thread = record->shell->main_thread_](Result<PageJson> answer) mutable {
    std::string text = reply_text(id, answer);
    // On the main thread the answer is sent at once and the reply released right away.
    if (std::this_thread::get_id() == main_thread) {
      pending->send(text);
      pending.reset();
      return;
    }
    // Without locking the shell here: a worker must never end up owning it.
    post_to(weak, [pending = std::move(pending), text](Impl&) { pending->send(text); });
  });
  // The responder moves on, and answering it becomes the job of handle_call and whatever it hands
  // the call to.
  record->shell->handle_call(*record, href, call, std::move(responder));
  return TRUE;
}

void GtkShell::Impl::handle_call(ViewRecord& record, const std::string& href, const PageJson& call,
                                 Responder responder) {
  const std::string key = call["key"].get<std::string>();
  const char* uri = webkit_web_view_get_uri(record.view.get());
  const std::string current = uri ? uri : "";
  // The caller's origin comes from the view itself. A call from a page that
  // is no longer the one shown is refused like a remote one.
  auto current_origin = host_origin(current);
  CallerInfo caller = CallerInfo::from_page(record.window, record.label, current);
  // Refused unless CallerInfo marks the page local, the view's URL has a host origin, and the href
  // the page reports has that same origin.
  if (!caller.local || !current_origin || host_origin(href) != current_origin) {
    responder.reject(command_not_allowed_message(key));
    return;
  }
  // The optional permission hook runs only after the origin check and before any dispatch.
  if (options_.check_permission) {
    if (Status allowed = options_.check_permission(key, caller); !allowed) {
      responder.reject(allowed.error());
      return;
    }
  }
  auto args = call.find("args");
  // Args that are not an object become an empty object, so handlers can look up names without type
  // checks.
  CommandCall command{
      key,
      args != call.end() && args->is_object() ? nlohmann::json(*args) : nlohmann::json::object(),
      record.label, record.window, std::move(responder)};
  // rfind at position 0 is a starts-with test.
  if (key.rfind(kPluginKeyPrefix, 0) == 0) {
    handle_plugin(record, command, payload_arg(call));
    return;
  }
  // A handler returning false means it does not know the key.
  if (!command_handler_ || !command_handler_(command)) {
    command.responder.reject(command_not_found_message(key));
  }
}

void GtkShell::Impl::handle_plugin(ViewRecord& record, CommandCall& call, const PageJson& payload) {
  const std::string& key = call.name;
  const nlohmann::json& args = call.args;
  Responder& answer = call.responder;
  auto invalid = [&] { answer.reject("invalid args for command " + key); };

  if (key == "plugin:app|version") {
    answer.resolve(options_.version);
  } else if (key == "plugin:app|name") {
    answer.resolve(options_.product_name);
  } else if (key == "plugin:app|identifier") {
    answer.resolve(options_.identifier);
  } else if (key == "plugin:event|listen") {
    auto event = string_arg(args, "event");
    auto handler = id_arg(args, "handler");
    if (!event || event->empty() || !handler) {
      return invalid();
    }
    // Listeners are kept as a set per event, so adding the same handler twice changes nothing; the
    // answer echoes the id.
    record.listeners[*event].insert(*handler);
    answer.resolve(*handler);
  } else if (key == "plugin:event|unlisten") {
    auto event = string_arg(args, "event");
    auto handler = id_arg(args, "eventId");
    // Unknown events or ids still resolve with null.
    if (!event || !handler) {
      return invalid();
    }
    if (auto it = record.listeners.find(*event); it != record.listeners.end()) {
      it->second.erase(*handler);
    }
    answer.resolve(nullptr);
  } else if (key == "plugin:event|emit") {
    auto event = string_arg(args, "event");
    if (!event || event->empty()) {
      return invalid();
    }
    // Broadcast to every view; deliver skips views with no listener or a non-local page.
    for (auto& [label, view] : views_) {
      deliver(*view, *event, payload);
    }
    answer.resolve(nullptr);
  } else if (key == "plugin:event|emit_to") {
    auto target = string_arg(args, "target");
    auto event = string_arg(args, "event");
    if (!target || !event || event->empty()) {
      return invalid();
    }
    emit(*target, *event, payload);
    answer.resolve(nullptr);
  } else if (key == "plugin:resources|close") {
    auto rid = id_arg(args, "rid");
    if (!rid) {
      return invalid();
    }
    // erase returns 0 when the id is not one of the view's own resources.
    if (record.resources.erase(*rid) == 0) {
      // Handles a plug-in hands out are its own to free.
      if (auto plugin = plugins_.find(key); plugin != plugins_.end()) {
        return plugin->second(call);
      }
      return answer.reject("resource id " + std::to_string(*rid) + " is invalid");
    }
    answer.resolve(nullptr);
  } else if (auto plugin = plugins_.find(key); plugin != plugins_.end()) {
    plugin->second(call);
  } else {
    answer.reject("Command " + key + " is not implemented");
  }
}

// Registering a key again replaces the earlier handler.
void GtkShell::add_plugin_command(std::string key, PluginHandler handler) {
  impl_->plugins_[std::move(key)] = std::move(handler);
}

// Always posted, even from the main thread, so the view lookup runs there; the label may be gone
// by then.
void GtkShell::Impl::send_to_channel(std::string label, std::uint64_t channel, PageJson message) {
  post([label = std::move(label), channel, message = std::move(message)](Impl& self) {
    ViewRecord* record = self.view(label);
    if (!record) {
      return;
    }
    const char* uri = webkit_web_view_get_uri(record->view.get());
    // Remote or blank pages get no channel messages.
    if (!uri || !is_local_page_url(uri)) {
      return;
    }
    const auto replace = nlohmann::json::error_handler_t::replace;
    self.evaluate(*record, "window.__lumacastIpc && window.__lumacastIpc.channel(" +
                               std::to_string(channel) + ", " +
                               message.dump(-1, ' ', false, replace) + ");");
  });
}

void GtkShell::send_to_channel(std::string_view webview, std::uint64_t channel, PageJson message) {
  impl_->send_to_channel(std::string(webview), channel, std::move(message));
}

void GtkShell::add_page_gone_listener(std::function<void(const std::string& webview)> listener) {
  impl_->page_gone_listeners_.push_back(std::move(listener));
}

// add_command and on_page_gone capture a raw `this`, so they may only be called while this
// GtkShell lives; send_to_channel holds the shell weakly instead.
PluginHost GtkShell::plugin_host() {
  PluginHost host;
  host.add_command = [this](std::string key, std::function<void(CommandCall&)> handler) {
    add_plugin_command(std::move(key), std::move(handler));
  };
  // Downloads report from their own threads, possibly after the shell is gone.
  host.send_to_channel = [weak = std::weak_ptr<Impl>(impl_)](
                             const std::string& webview, std::uint64_t channel, PageJson message) {
    if (auto impl = weak.lock()) {
      impl->send_to_channel(webview, channel, std::move(message));
    }
  };
  host.on_page_gone = [this](std::function<void(const std::string& webview)> listener) {
    add_page_gone_listener(std::move(listener));
  };
  return host;
}

Status GtkShell::emit_to_window(std::string_view target, std::string_view event, PageJson payload) {
  // Off the main thread, the strings are copied into the posted task because the views given may
  // not outlive this call.
  if (impl_->on_main_thread()) {
    impl_->emit(target, event, payload);
    return {};
  }
  bool posted = impl_->post(
      [target = std::string(target), event = std::string(event),
       payload = std::move(payload)](Impl& self) { self.emit(target, event, payload); });
  // A failed post means the shell has stopped.
  return posted ? Status() : Status(shell_stopped());
}

}  // namespace lumacast::gtk
