// Permission prompts: a remote page's requests for devices and notifications.

#include <optional>
#include <string>

#include "platform/gtk/engine_impl.h"
#include "platform/url.h"

namespace lumacast::gtk {
namespace {

// The origin of a remote page, for permission prompts; empty for anything but
// an https page (local pages, about:blank).
std::string remote_origin(const char* uri) {
  // A null URI, as before any page has loaded, gives the empty origin, which decide_permission
  // treats as a refusal.
  if (!uri) {
    return {};
  }
  auto url = url_parse(uri);
  // Only https pages get an origin; an http page or one under the shell's local scheme is denied
  // without a prompt.
  if (!url || url->scheme() != "https") {
    return {};
  }
  return url_origin(*url).serialize();
}

// Maps a request to the kind that keys the stored answer and the text shown in the prompt; nullopt
// means the caller denies it.
std::optional<PermissionAsk> describe_request(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Display capture is checked first, so a screen request is "screen" whatever audio or video
    // flags it also carries.
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return PermissionAsk{"screen", "share your screen"};
    }
    const bool audio = webkit_user_media_permission_is_for_audio_device(media);
    const bool video = webkit_user_media_permission_is_for_video_device(media);
    // Both devices together are a kind of their own, so an answer given for "camera" alone does
    // not cover a later request for both.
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

// The dialog's "response" connection owns this and frees it through delete_closure_data; engine is
// a weak reference, so an open prompt does not keep the engine alive.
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
  // Moving the request out empties the Prompt, so its destructor does not answer a second time,
  // and a repeated response returns here.
  GObjectPtr<WebKitPermissionRequest> request = std::move(prompt->request);
  if (!request) {
    return;
  }
  // Any other response, such as closing the dialog, denies this request but is not remembered, so
  // the origin is asked again next time.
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
  // data is the ImplRef made in ask_user_for_permissions; once the engine has gone, requests are
  // denied.
  if (auto engine = static_cast<ImplRef*>(data)->lock()) {
    engine->decide_permission(view, request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE tells WebKit the request is taken care of here, so its default handling does not run; a
  // prompt may answer it later.
  return TRUE;
}

}  // namespace

void GtkWebviewEngine::Impl::decide_permission(WebKitWebView* view,
                                               WebKitPermissionRequest* request) {
  // The origin is that of the page the view shows now.
  const std::string origin = remote_origin(webkit_web_view_get_uri(view));
  if (origin.empty()) {
    webkit_permission_request_deny(request);
    return;
  }
  // Device-info requests never prompt; they follow earlier answers for camera or microphone kinds.
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device names only for an origin the user let use a device.
    auto allowed = [&](const char* kind) {
      auto it = answers_.find(origin + ' ' + kind);
      return it != answers_.end() && it->second;
    };
    // Only a stored allow counts; a stored block, or no answer at all, denies.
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
  // A remembered answer, allow or block, is applied without showing a dialog.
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
  // A view not yet inside a window gives a dialog with no parent.
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                             GTK_BUTTONS_NONE, "%s wants to %s", origin.c_str(), ask.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Permission request");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Block", GTK_RESPONSE_REJECT, "Allow",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // Block is the default, so pressing Enter refuses.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
  // The Prompt takes its own reference on the request because the answer comes after this signal
  // handler has returned.
  auto* prompt = new Prompt{weak_from_this(), GObjectPtr<WebKitPermissionRequest>::ref(request),
                            origin + ' ' + ask.kind};
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_prompt_response), prompt,
                        &delete_closure_data<Prompt>, GConnectFlags(0));
  gtk_widget_show(dialog);
  if (prompt_observer_) {
    prompt_observer_(GTK_DIALOG(dialog));
  }
}

void GtkWebviewEngine::set_prompt_observer(std::function<void(GtkDialog*)> observer) {
  impl_->prompt_observer_ = std::move(observer);
}

Status GtkWebviewEngine::ask_user_for_permissions(NativeWebview view) {
  WebKitWebView* web_view = to_webkit(view);
  if (!web_view) {
    return message("not a web view");
  }
  WebKitSettings* settings = webkit_web_view_get_settings(web_view);
  // Without these, pages cannot make camera, microphone or screen requests, so no such request
  // would reach on_permission_request.
  webkit_settings_set_enable_webrtc(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // The ImplRef is freed by delete_closure_data when this connection goes.
  g_signal_connect_data(web_view, "permission-request", G_CALLBACK(on_permission_request),
                        new ImplRef(impl_), &delete_closure_data<ImplRef>, GConnectFlags(0));
  return {};
}

}  // namespace lumacast::gtk
