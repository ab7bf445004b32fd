#include "platform/gtk/webview_engine.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "access.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/remote_view.h"
#include "platform/url.h"
#include "platform/webext/protocol.h"

namespace lumacast::gtk {

namespace {

WebKitWebView* to_webkit(NativeWebview view) {
  auto* web_view = reinterpret_cast<WebKitWebView*>(view);
  return WEBKIT_IS_WEB_VIEW(web_view) ? web_view : nullptr;
}

NativeWebview to_native(WebKitWebView* view) {
  return reinterpret_cast<NativeWebview>(view);
}

// Frees signal and source data of type T.
template <class T>
void delete_data(gpointer data) {
  delete static_cast<T*>(data);
}
template <class T>
void delete_closure_data(gpointer data, GClosure*) {
  delete static_cast<T*>(data);
}

bool cancelled(const GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

Cookie to_cookie(SoupCookie* cookie) {
  Cookie out;
  out.name = soup_cookie_get_name(cookie);
  out.value = soup_cookie_get_value(cookie);
  if (const char* domain = soup_cookie_get_domain(cookie)) {
    std::string_view text(domain);
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
    }
    out.domain = std::string(text);
  }
  if (const char* path = soup_cookie_get_path(cookie)) {
    out.path = path;
  }
  return out;
}

bool same_ascii_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The origin of a remote page, for permission prompts; empty for anything but
// an https page (local pages, about:blank).
std::string remote_origin(const char* uri) {
  if (!uri) {
    return {};
  }
  auto url = url_parse(uri);
  if (!url || url->scheme() != "https") {
    return {};
  }
  return url_origin(*url).serialize();
}

struct PermissionAsk {
  std::string kind;  // the key the answer is kept under
  std::string text;  // "use your camera"
};

std::optional<PermissionAsk> describe_request(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return PermissionAsk{"screen", "share your screen"};
    }
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    if (audio && video) {
      return PermissionAsk{"camera+microphone", "use your camera and microphone"};
    }
    if (video) {
      return PermissionAsk{"camera", "use your camera"};
    }
    if (audio) {
      return PermissionAsk{"microphone", "use your microphone"};
    }
    return std::nullopt;
  }
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    return PermissionAsk{"notifications", "show notifications"};
  }
  return std::nullopt;
}

}  // namespace

std::string default_web_extensions_dir() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return {};
  }
  return (exe.parent_path() / "webext").string();
}

class GtkWebviewEngine::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Shell& shell, std::chrono::milliseconds rule_timeout)
      : shell_(shell),
        rule_timeout_(rule_timeout),
        cancellable_(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {}
  ~Impl() { g_cancellable_cancel(cancellable_.get()); }

  Shell& shell_;
  std::chrono::milliseconds rule_timeout_;
  GObjectPtr<GCancellable> cancellable_;
  std::function<void(GtkDialog*)> prompt_observer_;

  // --- the rule's state ---

  void set_access(std::optional<webext::RuleState::Access> access) {
    std::lock_guard lock(access_mutex_);
    access_ = std::move(access);
  }

  // Main thread.
  void push_state() {
    if (!context_) {
      return;
    }
    // New web processes start with it; running ones get it before their next
    // load, as messages to them keep their order.
    webkit_web_context_set_web_extensions_initialization_user_data(context_.get(),
                                                                   webext::to_variant(state()));
    webkit_web_context_send_message_to_all_extensions(
        context_.get(),
        webkit_user_message_new(webext::kStateMessage, webext::to_variant(state())));
  }

  // Main thread. The views share one context; the first view handed over
  // tells which it is.
  void learn_context(WebKitWebView* view) {
    if (!context_) {
      context_ = GObjectPtr<WebKitWebContext>::ref(webkit_web_view_get_context(view));
    }
  }

  void add_rule_page(WebKitWebView* view) {
    const std::uint64_t page = webkit_web_view_get_page_id(view);
    if (std::find(rule_pages_.begin(), rule_pages_.end(), page) == rule_pages_.end()) {
      rule_pages_.push_back(page);
    }
  }

  webext::RuleState state() {
    webext::RuleState out;
    {
      std::lock_guard lock(access_mutex_);
      out.access = access_;
    }
    out.pages = rule_pages_;
    return out;
  }

  // --- permissions ---

  void decide_permission(WebKitWebView* view, WebKitPermissionRequest* request);
  void show_prompt(WebKitWebView* view, WebKitPermissionRequest* request, const std::string& origin,
                   const PermissionAsk& ask);
  std::map<std::string, bool> answers_;  // "origin kind" -> allowed; main thread

 private:
  GObjectPtr<WebKitWebContext> context_;
  std::vector<std::uint64_t> rule_pages_;
  std::mutex access_mutex_;
  std::optional<webext::RuleState::Access> access_;
};

namespace {

using ImplRef = std::weak_ptr<GtkWebviewEngine::Impl>;

// --- the rule's confirmation ---

struct PendingRule {
  GObjectPtr<WebKitWebView> view;
  UniqueFunction<void(NativeWebview, Status)> done;
  guint timeout = 0;
  gulong destroy_handler = 0;
  bool finished = false;
};
using PendingRuleRef = std::shared_ptr<PendingRule>;

// Answers once; `result` empty means the view went away and nobody is told.
void finish_rule(const PendingRuleRef& pending, std::optional<Status> result) {
  if (pending->finished) {
    return;
  }
  pending->finished = true;
  if (pending->timeout) {
    g_source_remove(std::exchange(pending->timeout, 0));
  }
  GObjectPtr<WebKitWebView> view = std::move(pending->view);
  if (pending->destroy_handler) {
    g_signal_handler_disconnect(view.get(), std::exchange(pending->destroy_handler, 0));
  }
  auto done = std::move(pending->done);
  if (result && done) {
    done(to_native(view.get()), std::move(*result));
  }
}

void on_rule_view_destroyed(GtkWidget*, gpointer data) {
  PendingRuleRef pending = *static_cast<PendingRuleRef*>(data);
  finish_rule(pending, std::nullopt);
}

gboolean on_rule_timeout(gpointer data) {
  PendingRuleRef pending = *static_cast<PendingRuleRef*>(data);
  pending->timeout = 0;
  finish_rule(pending, message("the web-process extension did not answer"));
  return G_SOURCE_REMOVE;
}

void on_pong(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingRuleRef> pending(static_cast<PendingRuleRef*>(data));
  GError* error = nullptr;
  auto reply = GObjectPtr<WebKitUserMessage>::adopt(
      webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error));
  GErrorPtr owned(error);
  if (cancelled(error)) {
    return;
  }
  const bool pong =
      reply && g_strcmp0(webkit_user_message_get_name(reply.get()), webext::kPongMessage) == 0;
  // No extension in the page's process: WebKit answers the message as unhandled.
  finish_rule(*pending, pong ? Status{} : message("no web-process extension answered"));
}

// --- permissions ---

struct Prompt {
  ImplRef engine;
  GObjectPtr<WebKitPermissionRequest> request;
  std::string key;
  ~Prompt() {
    // A prompt that goes away unanswered refuses.
    if (request) {
      webkit_permission_request_deny(request.get());
    }
  }
};

void on_prompt_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* prompt = static_cast<Prompt*>(data);
  GObjectPtr<WebKitPermissionRequest> request = std::move(prompt->request);
  if (!request) {
    return;
  }
  const bool allow = response == GTK_RESPONSE_ACCEPT;
  if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_REJECT) {
    if (auto engine = prompt->engine.lock()) {
      engine->answers_[prompt->key] = allow;
    }
  }
  if (allow) {
    webkit_permission_request_allow(request.get());
  } else {
    webkit_permission_request_deny(request.get());
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               gpointer data) {
  if (auto engine = static_cast<ImplRef*>(data)->lock()) {
    engine->decide_permission(view, request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// --- navigations ---

struct NavigationTracker {
  std::function<void(const NavigationStarting&)> starting;
  std::function<void(const NavigationCompleted&)> completed;
  std::uint64_t last_id = 0;
  std::optional<std::uint64_t> loading;  // the main-frame load under way
  std::uint64_t last_completed = 0;
  std::int32_t response_status = 0;  // of the load's main resource
  // A navigation was decided since the last load started or failed.
  bool decided = false;
  // After a failed load WebKit shows its error page for the failed URI: a
  // load with no navigation decided before it, which is no navigation.
  std::optional<std::string> error_page_for;
  bool in_error_page = false;
  // A load cut short by a newer navigation: it completes, as a failure, once
  // the newer one has started (which alone counts if it is tracked too).
  std::optional<NavigationCompleted> superseded;

  void complete_superseded() {
    if (auto done = std::exchange(superseded, std::nullopt)) {
      auto handler = completed;
      handler(*done);
    }
  }

  void complete(bool success) {
    if (!loading || *loading == last_completed) {
      return;
    }
    last_completed = *loading;
    auto handler = completed;
    handler(NavigationCompleted{*loading, success, response_status});
  }
};

gboolean on_navigation_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                              WebKitPolicyDecisionType type, gpointer data) {
  auto* tracker = static_cast<NavigationTracker*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    tracker->decided = true;
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_main_frame_main_resource(response_decision)) {
      tracker->response_status = static_cast<std::int32_t>(webkit_uri_response_get_status_code(
          webkit_response_policy_decision_get_response(response_decision)));
    }
  }
  return FALSE;
}

void on_navigation_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* tracker = static_cast<NavigationTracker*>(data);
  const std::string uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
  switch (event) {
    case WEBKIT_LOAD_STARTED: {
      const bool error_page =
          tracker->error_page_for && !tracker->decided && *tracker->error_page_for == uri;
      tracker->error_page_for.reset();
      tracker->decided = false;
      if (error_page) {
        tracker->in_error_page = true;
        break;
      }
      tracker->in_error_page = false;
      const std::uint64_t id = ++tracker->last_id;
      tracker->loading = id;
      tracker->response_status = 0;
      auto handler = tracker->starting;
      handler(NavigationStarting{false, uri, id});
      tracker->complete_superseded();
      break;
    }
    case WEBKIT_LOAD_REDIRECTED:
      if (tracker->loading && !tracker->in_error_page) {
        tracker->response_status = 0;
        auto handler = tracker->starting;
        handler(NavigationStarting{false, uri, *tracker->loading});
      }
      break;
    case WEBKIT_LOAD_FINISHED:
      if (std::exchange(tracker->in_error_page, false)) {
        break;
      }
      tracker->complete(true);
      break;
    case WEBKIT_LOAD_COMMITTED:
      break;
  }
}

gboolean on_navigation_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* failing_uri,
                                   GError* error, gpointer data) {
  auto* tracker = static_cast<NavigationTracker*>(data);
  if (tracker->in_error_page) {
    return FALSE;
  }
  const char* current = webkit_web_view_get_uri(view);
  if (tracker->loading &&
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
      g_strcmp0(current, failing_uri) != 0) {
    // Replaced by a newer navigation (the view already names its target),
    // whose start comes next.
    tracker->complete_superseded();
    tracker->superseded = NavigationCompleted{*tracker->loading, false, tracker->response_status};
    tracker->last_completed = *tracker->loading;
    return FALSE;
  }
  tracker->complete_superseded();
  tracker->complete(false);
  tracker->decided = false;
  if (failing_uri) {
    tracker->error_page_for = failing_uri;
  }
  return FALSE;
}

// --- cookies ---

using CookieList = Result<std::vector<Cookie>>;

struct CookieRead {
  OneShotSender<CookieList> reply;
};

WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
  return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

CookieList finish_cookie_list(GList* cookies, GError* error) {
  GErrorPtr owned(error);
  if (error) {
    return message(error->message);
  }
  std::vector<Cookie> out;
  for (GList* item = cookies; item; item = item->next) {
    out.push_back(to_cookie(static_cast<SoupCookie*>(item->data)));
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return out;
}

void on_cookies_for_uri(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* cookies =
      webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  read->reply.send(finish_cookie_list(cookies, error));
}

void on_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* cookies =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  read->reply.send(finish_cookie_list(cookies, error));
}

// Deletes the picked cookies one after the other.
struct CookieDeletion {
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<WebKitWebView> view;
  WebKitCookieManager* manager = nullptr;
  std::string name;
  std::function<bool(const SoupCookie*)> picks;
  std::vector<SoupCookie*> picked;
  std::size_t next = 0;
  UniqueFunction<void(NativeWebview, Status)> done;

  ~CookieDeletion() {
    for (SoupCookie* cookie : picked) {
      soup_cookie_free(cookie);
    }
  }
};

void delete_next(std::unique_ptr<CookieDeletion> deletion);

void on_cookie_deleted(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieDeletion> deletion(static_cast<CookieDeletion*>(data));
  GError* error = nullptr;
  webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  GErrorPtr owned(error);
  if (cancelled(error)) {
    return;
  }
  if (error) {
    deletion->done(to_native(deletion->view.get()), message(error->message));
    return;
  }
  delete_next(std::move(deletion));
}

void delete_next(std::unique_ptr<CookieDeletion> deletion) {
  if (deletion->next == deletion->picked.size()) {
    auto done = std::move(deletion->done);
    done(to_native(deletion->view.get()), Status{});
    return;
  }
  SoupCookie* cookie = deletion->picked[deletion->next++];
  WebKitCookieManager* manager = deletion->manager;
  GCancellable* cancellable = deletion->cancellable.get();
  webkit_cookie_manager_delete_cookie(manager, cookie, cancellable, on_cookie_deleted,
                                      deletion.release());
}

void on_cookies_to_delete(GObject* source, GAsyncResult* result, gpointer data, bool all) {
  std::unique_ptr<CookieDeletion> deletion(static_cast<CookieDeletion*>(data));
  GError* error = nullptr;
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  GList* cookies = all ? webkit_cookie_manager_get_all_cookies_finish(manager, result, &error)
                       : webkit_cookie_manager_get_cookies_finish(manager, result, &error);
  GErrorPtr owned(error);
  if (cancelled(error)) {
    return;
  }
  if (error) {
    deletion->done(to_native(deletion->view.get()), message(error->message));
    return;
  }
  for (GList* item = cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    if (deletion->name == soup_cookie_get_name(cookie) && deletion->picks(cookie)) {
      deletion->picked.push_back(soup_cookie_copy(cookie));
    }
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  delete_next(std::move(deletion));
}

void on_uri_cookies_to_delete(GObject* source, GAsyncResult* result, gpointer data) {
  on_cookies_to_delete(source, result, data, false);
}

void on_all_cookies_to_delete(GObject* source, GAsyncResult* result, gpointer data) {
  on_cookies_to_delete(source, result, data, true);
}

}  // namespace

void GtkWebviewEngine::Impl::decide_permission(WebKitWebView* view,
                                               WebKitPermissionRequest* request) {
  const std::string origin = remote_origin(webkit_web_view_get_uri(view));
  if (origin.empty()) {
    webkit_permission_request_deny(request);
    return;
  }
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device names only for an origin the user let use a device.
    auto allowed = [&](const char* kind) {
      auto it = answers_.find(origin + ' ' + kind);
      return it != answers_.end() && it->second;
    };
    if (allowed("camera") || allowed("microphone") || allowed("camera+microphone")) {
      webkit_permission_request_allow(request);
    } else {
      webkit_permission_request_deny(request);
    }
    return;
  }
  const auto ask = describe_request(request);
  if (!ask) {
    webkit_permission_request_deny(request);
    return;
  }
  const std::string key = origin + ' ' + ask->kind;
  if (auto known = answers_.find(key); known != answers_.end()) {
    known->second ? webkit_permission_request_allow(request)
                  : webkit_permission_request_deny(request);
    return;
  }
  show_prompt(view, request, origin, *ask);
}

void GtkWebviewEngine::Impl::show_prompt(WebKitWebView* view, WebKitPermissionRequest* request,
                                         const std::string& origin, const PermissionAsk& ask) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s wants to %s", origin.c_str(), ask.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Permission request");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Block", GTK_RESPONSE_REJECT, "Allow",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  auto* prompt = new Prompt{weak_from_this(), GObjectPtr<WebKitPermissionRequest>::ref(request),
                            origin + ' ' + ask.kind};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_prompt_response), prompt,
                        &delete_closure_data<Prompt>, GConnectFlags(0));
  gtk_widget_show(dialog);
  if (prompt_observer_) {
    prompt_observer_(GTK_DIALOG(dialog));
  }
}

GtkWebviewEngine::GtkWebviewEngine(Shell& shell, std::chrono::milliseconds rule_timeout)
    : impl_(std::make_shared<Impl>(shell, rule_timeout)) {}

GtkWebviewEngine::~GtkWebviewEngine() = default;

void GtkWebviewEngine::set_prompt_observer(std::function<void(GtkDialog*)> observer) {
  impl_->prompt_observer_ = std::move(observer);
}

void GtkWebviewEngine::add_access_header_rule(NativeWebview view,
                                              UniqueFunction<void(NativeWebview, Status)> done) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view) {
    done(view, message("not a web view"));
    return;
  }
  impl_->learn_context(web_view);
  lock_down_remote_view(web_view);
  impl_->add_rule_page(web_view);
  // Every process learns of the page, so that it keeps the rule when WebKit
  // moves it to another process.
  impl_->push_state();

  auto pending = std::make_shared<PendingRule>();
  pending->view = GObjectPtr<WebKitWebView>::ref(web_view);
  pending->done = std::move(done);
  pending->destroy_handler = g_signal_connect_data(
      web_view, "destroy", G_CALLBACK(on_rule_view_destroyed), new PendingRuleRef(pending),
      &delete_closure_data<PendingRuleRef>, GConnectFlags(0));
  pending->timeout = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(impl_->rule_timeout_.count()), on_rule_timeout,
      new PendingRuleRef(pending), &delete_data<PendingRuleRef>);
  // The page's own process answers once it holds the state: only then is the
  // rule in force for the view's next request.
  webkit_web_view_send_message_to_page(
      web_view, webkit_user_message_new(webext::kPingMessage, webext::to_variant(impl_->state())),
      impl_->cancellable_.get(), on_pong, new PendingRuleRef(pending));
}

void GtkWebviewEngine::set_access_snapshot(const std::optional<ConfigSnapshot>& snapshot) {
  std::optional<webext::RuleState::Access> access;
  if (snapshot) {
    access = webext::RuleState::Access{snapshot->config.host, snapshot->hash};
  }
  impl_->set_access(std::move(access));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        if (auto impl = static_cast<ImplRef*>(data)->lock()) {
          impl->push_state();
        }
        return G_SOURCE_REMOVE;
      },
      new ImplRef(impl_), &delete_data<ImplRef>);
}

Status GtkWebviewEngine::ask_user_for_permissions(NativeWebview view) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view) {
    return message("not a web view");
  }
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  g_signal_connect_data(web_view, "permission-request", G_CALLBACK(on_permission_request),
                        new ImplRef(impl_), &delete_closure_data<ImplRef>, GConnectFlags(0));
  return {};
}

Status GtkWebviewEngine::navigate(NativeWebview view, std::string_view uri) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view) {
    return message("not a web view");
  }
  webkit_web_view_load_uri(web_view, std::string(uri).c_str());
  return {};
}

Status GtkWebviewEngine::add_navigation_handlers(
    NativeWebview view, std::function<void(const NavigationStarting&)> starting,
    std::function<void(const NavigationCompleted&)> completed) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view || !starting || !completed) {
    return message("not a web view");
  }
  auto* tracker = new NavigationTracker;
  tracker->starting = std::move(starting);
  tracker->completed = std::move(completed);
  // The view owns the tracker; its handlers go with the view.
  static std::uint64_t trackers = 0;
  const std::string key = "lumacast-navigation-" + std::to_string(++trackers);
  g_object_set_data_full(G_OBJECT(web_view), key.c_str(), tracker, &delete_data<NavigationTracker>);
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_navigation_policy), tracker);
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_navigation_load_changed), tracker);
  g_signal_connect(web_view, "load-failed", G_CALLBACK(on_navigation_load_failed), tracker);
  return {};
}

namespace {

// Runs `start` with the view on the main thread and waits for its answer.
Result<std::vector<Cookie>> read_cookies_blocking(
    Shell& shell, std::string_view label,
    std::function<void(WebKitCookieManager*, CookieRead*)> start) {
  if (g_main_context_is_owner(g_main_context_default())) {
    return message("cookies cannot be read on the main thread");
  }
  auto [reply, answer] = oneshot<CookieList>();
  Status queued = shell.run_in_webview(
      label, [start = std::move(start), reply = std::move(reply)](NativeWebview view) mutable {
        WebKitWebView* web_view = to_webkit(view);
        WebKitCookieManager* manager = web_view ? cookie_manager_of(web_view) : nullptr;
        if (!manager) {
          reply.send(message("no cookie store"));
          return;
        }
        start(manager, new CookieRead{std::move(reply)});
      });
  if (!queued) {
    return std::move(queued).take_error();
  }
  auto result = answer.recv();
  if (!result) {
    return message("the cookie read was dropped");
  }
  return std::move(*result);
}

}  // namespace

Result<std::vector<Cookie>> GtkWebviewEngine::cookies_for_url(std::string_view webview_label,
                                                              std::string_view url) {
  return read_cookies_blocking(impl_->shell_, webview_label,
                               [uri = std::string(url), cancellable = impl_->cancellable_](
                                   WebKitCookieManager* manager, CookieRead* read) {
                                 webkit_cookie_manager_get_cookies(manager, uri.c_str(),
                                                                   cancellable.get(),
                                                                   on_cookies_for_uri, read);
                               });
}

Result<std::vector<Cookie>> GtkWebviewEngine::all_cookies(std::string_view webview_label) {
  return read_cookies_blocking(
      impl_->shell_, webview_label,
      [cancellable = impl_->cancellable_](WebKitCookieManager* manager, CookieRead* read) {
        webkit_cookie_manager_get_all_cookies(manager, cancellable.get(), on_all_cookies, read);
      });
}

namespace {

std::unique_ptr<CookieDeletion> start_deletion(NativeWebview view, std::string_view name,
                                               const GObjectPtr<GCancellable>& cancellable,
                                               UniqueFunction<void(NativeWebview, Status)>& done) {
  WebKitWebView* web_view = to_webkit(view);
  WebKitCookieManager* manager = web_view ? cookie_manager_of(web_view) : nullptr;
  if (!manager) {
    done(view, message("no cookie store"));
    return nullptr;
  }
  auto deletion = std::make_unique<CookieDeletion>();
  deletion->cancellable = cancellable;
  deletion->view = GObjectPtr<WebKitWebView>::ref(web_view);
  deletion->manager = manager;
  deletion->name = std::string(name);
  deletion->done = std::move(done);
  return deletion;
}

}  // namespace

void GtkWebviewEngine::delete_cookies(NativeWebview view, std::string_view name,
                                      std::string_view uri,
                                      UniqueFunction<void(NativeWebview, Status)> done) {
  auto deletion = start_deletion(view, name, impl_->cancellable_, done);
  if (!deletion) {
    return;
  }
  // The store's answer for the URI is exactly the cookies it would send there.
  deletion->picks = [](const SoupCookie*) { return true; };
  WebKitCookieManager* manager = deletion->manager;
  webkit_cookie_manager_get_cookies(manager, std::string(uri).c_str(), impl_->cancellable_.get(),
                                    on_uri_cookies_to_delete, deletion.release());
}

void GtkWebviewEngine::delete_cookies_with_domain_and_path(
    NativeWebview view, std::string_view name, std::string_view domain, std::string_view path,
    UniqueFunction<void(NativeWebview, Status)> done) {
  auto deletion = start_deletion(view, name, impl_->cancellable_, done);
  if (!deletion) {
    return;
  }
  deletion->picks = [domain = std::string(domain), path = std::string(path)](const SoupCookie* c) {
    auto* cookie = const_cast<SoupCookie*>(c);
    const char* cookie_domain = soup_cookie_get_domain(cookie);
    const char* cookie_path = soup_cookie_get_path(cookie);
    return cookie_domain && cookie_path && same_ascii_text(cookie_domain, domain) &&
           path == cookie_path;
  };
  WebKitCookieManager* manager = deletion->manager;
  webkit_cookie_manager_get_all_cookies(manager, impl_->cancellable_.get(),
                                        on_all_cookies_to_delete, deletion.release());
}

// --- cached data ---

namespace {

struct CacheClearing {
  GObjectPtr<WebKitWebView> view;
  UniqueFunction<void(NativeWebview, Status)> done;
};

void on_cached_data_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CacheClearing> clearing(static_cast<CacheClearing*>(data));
  GError* error = nullptr;
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  GErrorPtr owned(error);
  if (cancelled(error)) {
    return;
  }
  clearing->done(to_native(clearing->view.get()),
                 error ? Status(message(error->message)) : Status{});
}

}  // namespace

void GtkWebviewEngine::clear_cached_data(NativeWebview view,
                                         UniqueFunction<void(NativeWebview, Status)> done) {
  WebKitWebView* web_view = to_webkit(view);
  WebKitWebsiteDataManager* store =
      web_view ? webkit_web_view_get_website_data_manager(web_view) : nullptr;
  if (!store) {
    done(view, message("no website data store"));
    return;
  }
  const auto types = static_cast<WebKitWebsiteDataTypes>(
      WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_LOCAL_STORAGE |
      WEBKIT_WEBSITE_DATA_SESSION_STORAGE);
  // A time span of 0 clears everything, however old.
  webkit_website_data_manager_clear(
      store, types, 0, impl_->cancellable_.get(), on_cached_data_cleared,
      new CacheClearing{GObjectPtr<WebKitWebView>::ref(web_view), std::move(done)});
}

}  // namespace lumacast::gtk
