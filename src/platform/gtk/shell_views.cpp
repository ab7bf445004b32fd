// The registry of windows and web views: building, laying out and closing
// them, and the window events.

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/gtk/bridge_scripts.h"
#include "platform/gtk/gtk_shell_impl.h"

namespace lumacast::gtk {
namespace {

// Physical values are divided by the widget scale and then rounded, while logical ones are only
// rounded. For example, 301 physical at scale 2 gives lround(150.5) = 151.
int to_logical(double value, Units units, int scale) {
  return static_cast<int>(std::lround(units == Units::physical ? value / scale : value));
}

// The engine makes every view a drop target, and a file or link dropped on a
// page replaces it. A local page has no use for drops: the view stops being a
// target, so a drop there does nothing.
void refuse_drops(WebKitWebView* view) {
  gtk_drag_dest_unset(GTK_WIDGET(view));
}

// The page bridge: window.lumacast in the page, the relay in a world of its
// own, and the handler the relay posts to, answered by `on_message`.
void add_bridge(WebKitUserContentManager* content, ViewRecord* record, GCallback on_message) {
  // The object script goes into the page's normal world, top frame only, at document start. The
  // manager keeps its own reference, so ours is dropped right after adding.
  WebKitUserScript* object_script = webkit_user_script_new(
      std::string(bridge_object_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, object_script);
  webkit_user_script_unref(object_script);
  // The relay runs in the named world kBridgeWorld instead of the page's world, also in the top
  // frame only and at document start.
  WebKitUserScript* relay_script = webkit_user_script_new_for_world(
      std::string(bridge_relay_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, relay_script);
  webkit_user_script_unref(relay_script);
  // The handler is registered in that same world, so the relay's posts reach it and each message
  // can be given a reply.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         kBridgeWorld);
  // The signal detail has to name the same handler registered above, or messages never reach
  // on_message. record is the user data, so the handler knows which view asked.
  g_signal_connect(content, "script-message-with-reply-received::lumacast", on_message, record);
}

}  // namespace

// The window's own view carries the window's label. A label already used by either a window or a
// view is therefore refused before anything is built.
Status GtkShell::Impl::build_window(WindowSpec spec) {
  const std::string label = spec.webview.label;
  if (windows_.count(label) || views_.count(label)) {
    return message("a window or webview labelled " + label + " already exists");
  }
  auto record = std::make_unique<WindowRecord>();
  record->label = label;
  // The record holds its own reference to the toplevel. That is what lets the failure path below
  // keep the window in a local handle after the record is erased.
  record->window = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  GtkWindow* window = record->window.get();
  // The size the window starts with; a configure event with another one is a resize.
  record->last_width = static_cast<int>(std::lround(spec.width));
  record->last_height = static_cast<int>(std::lround(spec.height));
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(std::lround(spec.width)),
                              static_cast<int>(std::lround(spec.height)));
  // Minimum hints are set only when a minimum is given, and a missing side falls back to 0: only
  // min_width 400 gives a minimum of 400 by 0.
  if (spec.min_width || spec.min_height) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(std::lround(spec.min_width.value_or(0)));
    geometry.min_height = static_cast<int>(std::lround(spec.min_height.value_or(0)));
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (spec.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  // The overlay is the window's only child. The first view becomes its main child and fills it;
  // later views are overlays that on_child_position places.
  record->overlay = GTK_OVERLAY(gtk_overlay_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(record->overlay));
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), kWindowStyleClass);
  // Signal handlers get the raw record pointer. It stays valid because windows_ owns the record
  // until on_window_destroy erases it.
  WindowRecord* raw = record.get();
  g_signal_connect(record->overlay, "get-child-position", G_CALLBACK(&Impl::on_child_position),
                   raw);
  g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_window_destroy), raw);
  // Before GTK's own handler, which ends the emission.
  g_signal_connect(window, "configure-event", G_CALLBACK(&Impl::on_configure), raw);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&Impl::on_scale_factor), raw);
  windows_[label] = std::move(record);
  // The destroy, configure and scale-factor handlers find the shell through this data; a window
  // without it is ignored by them.
  g_object_set_data(G_OBJECT(window), "lumacast-shell", this);

  // The window's own view gets zero position and size. As the overlay's main child it takes the
  // whole overlay, and GTK does not ask on_child_position to place it.
  Status added = add_child(label, std::move(spec.webview), Point{}, Extent{});
  if (!added) {
    // Never shown: forget it without a window event.
    GObjectPtr<GtkWindow> unused = windows_[label]->window;
    windows_.erase(label);
    gtk_widget_destroy(GTK_WIDGET(unused.get()));
    return added;
  }
  set_default_window_icon();
  gtk_widget_show_all(GTK_WIDGET(window));
  return {};
}

// The window's own view fills the overlay; later ones are laid over it.
Status GtkShell::Impl::add_child(std::string_view window_label, WebviewSpec spec, Point position,
                                 Extent size) {
  WindowRecord* host = window(window_label);
  if (!host) {
    return no_window(window_label);
  }
  // Only view labels are checked here; for a window's own view, build_window has already checked
  // both maps.
  if (views_.count(spec.label)) {
    return message("a webview labelled " + spec.label + " already exists");
  }
  auto record = std::make_unique<ViewRecord>();
  record->shell = this;
  record->label = spec.label;
  record->window = std::string(window_label);
  record->first_url = spec.url;
  // A view counts as embedded when its window already has a view under the window's label. The
  // window's own view is added before it is in views_, so it is false only for that first view.
  record->embedded = views_.count(std::string(window_label)) > 0;
  record->position = position;
  record->size = size;
  record->on_navigation = std::move(spec.on_navigation);
  record->on_new_window = std::move(spec.on_new_window);
  record->on_page_load = std::move(spec.on_page_load);
  // local_only is fixed from the first URL. on_decide_policy then holds every later navigation of
  // such a view to local pages.
  record->local_only = is_local_page_url(spec.url);

  // Each view has a content manager of its own; only the local pages' hold
  // the bridge, so a remote page has no way to the shell at all.
  record->content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* content = record->content.get();
  ViewRecord* raw = record.get();
  if (raw->local_only) {
    add_bridge(content, raw, G_CALLBACK(&Impl::on_bridge_message));
  }

  // A local page laid over its window's own local page shares that page's web
  // process instead of starting one: each keeps its own scripts and bridge
  // handler, and the caller is still told apart by its view.
  WebKitWebView* related = nullptr;
  // Relation needs the host to be the window's own view, and both the new URL and the host's
  // current URI to be local. A host with no URI yet, or with a remote one, gives an unrelated view
  // in context_.
  if (ViewRecord* host_view = raw->embedded ? view(window_label) : nullptr;
      host_view && is_local_page_url(spec.url)) {
    const char* host_uri = webkit_web_view_get_uri(host_view->view.get());
    if (host_uri && is_local_page_url(host_uri)) {
      related = host_view->view.get();
    }
  }
  // Given at construction: a related view whose painting policy changes
  // after it was made never finishes its first load.
  GObjectPtr<WebKitSettings> settings = GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  // Let every request for a new window reach the new-window hook; the shell
  // then refuses it, rather than the engine's pop-up blocker deciding alone.
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  // Pages laid over another keep the compositor: without it their
  // transparent corners collect stale pixels.
  if (raw->local_only && !raw->embedded && !options_.composite_local_pages) {
    // Only a window's own local page drops acceleration, and only when the options do not ask for
    // compositing. Remote pages and overlaid views keep the default policy.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // A related view takes its context from the view it is related to.
  record->view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
      related
          ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                         content, "settings", settings.get(), nullptr)
          : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                         "user-content-manager", content, "settings", settings.get(), nullptr)));
  WebKitWebView* view = record->view.get();
  // kViewKey lets on_child_position find the record from the widget. raw stays valid while views_
  // owns the record, until on_view_destroy erases it.
  g_object_set_data(G_OBJECT(view), kViewKey, raw);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::on_load_failed), raw);
  g_signal_connect(view, "destroy", G_CALLBACK(&Impl::on_view_destroy), raw);
  g_signal_connect(view, "query-tooltip", G_CALLBACK(&Impl::on_query_tooltip), raw);
  limit_context_menu(view);
  paint_base(*raw);
  // file_drop lets a local view keep accepting drops; remote views are never touched here.
  if (raw->local_only && !spec.file_drop) {
    refuse_drops(view);
  }

  std::string url = spec.url;
  // The record is stored before the widget is added and the load starts, so signals fired by those
  // calls find it in views_.
  views_[spec.label] = std::move(record);
  // Overlaid views are placed by on_child_position, while the window's own view becomes the main
  // child and takes the whole window.
  if (raw->embedded) {
    gtk_overlay_add_overlay(host->overlay, GTK_WIDGET(view));
  } else {
    gtk_container_add(GTK_CONTAINER(host->overlay), GTK_WIDGET(view));
  }
  gtk_widget_show(GTK_WIDGET(view));
  hide_tooltip_under(*raw);
  // The load starts last, so the policy and load handlers run against a fully set-up record. The
  // returned success means only that loading began; failures come later through on_load_failed.
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

Status GtkShell::Impl::close_view(std::string_view label) {
  ViewRecord* record = view(label);
  if (!record) {
    return no_webview(label);
  }
  // Destroying the widget forgets the record (on_view_destroy).
  gtk_widget_destroy(GTK_WIDGET(record->view.get()));
  // Only the view goes; its window stays open, even when the view closed is the window's own one.
  return {};
}

// Moving or resizing only queues a resize of the overlay; on_child_position reads the record's new
// position and size at the next allocation. A view whose window is gone is left as it is.
void GtkShell::Impl::relayout(const ViewRecord& record) {
  if (WindowRecord* host = window(record.window)) {
    gtk_widget_queue_resize(GTK_WIDGET(host->overlay));
  }
}

// No callback is given, so the script's result and any error are dropped. Every evaluation shares
// cancellable_, so cancelling it stops any that are still pending.
void GtkShell::Impl::evaluate(ViewRecord& record, std::string_view script) {
  webkit_web_view_evaluate_javascript(record.view.get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr,
                                      cancellable_.get(), nullptr, nullptr);
}

// With no listener set, the event is dropped.
void GtkShell::Impl::notify(const std::string& label, WindowEventKind kind) {
  if (window_listener_) {
    window_listener_(WindowEvent{label, kind});
  }
}

// The record is erased only if the map still holds this very record under its label, so a late
// destroy never removes a newer view with the same label. The label is copied first because
// erasing frees the record it lives in.
void GtkShell::Impl::on_view_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<ViewRecord*>(data);
  Impl* self = record->shell;
  auto it = self->views_.find(record->label);
  if (it != self->views_.end() && it->second.get() == record) {
    const std::string label = record->label;
    self->views_.erase(it);
    self->page_gone(label);
  }
}

// The same identity check as for views applies. A window removed by build_window's failure path
// has no entry, so it returns here without an event.
void GtkShell::Impl::on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(widget), "lumacast-shell"));
  if (!self) {
    return;
  }
  // Copied because the record is freed before the event is sent.
  std::string label = record->label;
  auto it = self->windows_.find(label);
  if (it == self->windows_.end() || it->second.get() != record) {
    return;
  }
  // Keep the widget alive until GTK is done with it, but forget the record now.
  std::unique_ptr<WindowRecord> owned = std::move(it->second);
  self->windows_.erase(it);
  owned.reset();
  self->notify(label, WindowEventKind::destroyed);
  // When the last window goes, the loop is quit with 0, but only while a loop exists and
  // exit_requested_ is clear.
  if (self->windows_.empty() && self->loop_ && !self->exit_requested_) {
    self->quit(0);
  }
}

// Only a real size change is reported. Moves and repeated sizes are filtered out by comparing with
// last_width and last_height, which build_window seeds from the spec. Returning FALSE lets GTK's
// own handler still run.
gboolean GtkShell::Impl::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  const int width = event->width;
  const int height = event->height;
  if (width != record->last_width || height != record->last_height) {
    record->last_width = width;
    record->last_height = height;
    auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(widget), "lumacast-shell"));
    if (self) {
      self->notify(record->label, WindowEventKind::resized);
    }
  }
  return FALSE;
}

// The resize is queued before the event is sent, so views placed in physical units are placed
// again at the new scale.
void GtkShell::Impl::on_scale_factor(GObject* object, GParamSpec*, gpointer data) {
  auto* record = static_cast<WindowRecord*>(data);
  auto* self = static_cast<Impl*>(g_object_get_data(object, "lumacast-shell"));
  // Physical places mean other logical ones now.
  gtk_widget_queue_resize(GTK_WIDGET(record->overlay));
  if (self) {
    self->notify(record->label, WindowEventKind::scale_factor_changed);
  }
}

// Returns TRUE to give GTK this allocation, and FALSE for a child with no record so the overlay
// places that child itself. Sizes are clamped to at least 1, so a width of 0 still gives a view
// one pixel wide.
gboolean GtkShell::Impl::on_child_position(GtkOverlay* overlay, GtkWidget* child,
                                           GdkRectangle* allocation, gpointer) {
  auto* record = static_cast<ViewRecord*>(g_object_get_data(G_OBJECT(child), kViewKey));
  if (!record) {
    return FALSE;
  }
  // Position and size each carry their own units, so a physical position can be paired with a
  // logical size.
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(overlay));
  allocation->x = to_logical(record->position.x, record->position.units, scale);
  allocation->y = to_logical(record->position.y, record->position.units, scale);
  allocation->width = std::max(1, to_logical(record->size.width, record->size.units, scale));
  allocation->height = std::max(1, to_logical(record->size.height, record->size.units, scale));
  return TRUE;
}

bool GtkShell::find_window(std::string_view label) {
  return impl_->await<bool>(
      [label = std::string(label)](Impl& self) { return self.window(label) != nullptr; }, false);
}

bool GtkShell::find_webview(std::string_view label) {
  return impl_->await<bool>(
      [label = std::string(label)](Impl& self) { return self.view(label) != nullptr; }, false);
}

// True only when a window and a view share this label and the view belongs to that window: a
// window from build_window whose own view is still open.
bool GtkShell::find_app_window(std::string_view label) {
  return impl_->await<bool>(
      [label = std::string(label)](Impl& self) {
        ViewRecord* view = self.view(label);
        return self.window(label) != nullptr && view && view->window == label;
      },
      false);
}

// GTK gives the logical size, which is multiplied by the integer scale: 800 by 600 at scale 2
// gives 1600 by 1200. A negative size is clamped to 0 before the unsigned cast.
Result<PhysicalSize> GtkShell::window_inner_size(std::string_view window) {
  return impl_->await<Result<PhysicalSize>>(
      [label = std::string(window)](Impl& self) -> Result<PhysicalSize> {
        WindowRecord* record = self.window(label);
        if (!record) {
          return no_window(label);
        }
        int width = 0;
        int height = 0;
        gtk_window_get_size(record->window.get(), &width, &height);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get()));
        return PhysicalSize{static_cast<std::uint32_t>(std::max(width, 0) * scale),
                            static_cast<std::uint32_t>(std::max(height, 0) * scale)};
      },
      shell_stopped());
}

// The GTK scale factor is an integer, so the result is always a whole number such as 1.0 or 2.0.
Result<double> GtkShell::window_scale_factor(std::string_view window) {
  return impl_->await<Result<double>>(
      [label = std::string(window)](Impl& self) -> Result<double> {
        WindowRecord* record = self.window(label);
        if (!record) {
          return no_window(label);
        }
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(record->window.get())));
      },
      shell_stopped());
}

Status GtkShell::build_browser_window(WindowSpec spec) {
  return impl_->await<Status>(
      [spec = std::move(spec)](Impl& self) mutable { return self.build_window(std::move(spec)); },
      shell_stopped());
}

Status GtkShell::add_embedded_webview(std::string_view window, WebviewSpec spec, Point position,
                                      Extent size) {
  return impl_->await<Status>(
      [window = std::string(window), spec = std::move(spec), position, size](Impl& self) mutable {
        // The window's name doubles as its own view's label. Views can therefore be laid only over
        // a window whose own view is still open.
        if (!self.view(window)) {
          return Status(message("window " + window + " has no web view to lay views over"));
        }
        return self.add_child(window, std::move(spec), position, size);
      },
      shell_stopped());
}

namespace {

// An awaited operation on one web view.
template <class F>
Status on_view(GtkShell::Impl& impl, std::string_view label, F change) {
  // The lookup and the change run in one awaited job, so no other main-thread work can come
  // between finding the view and changing it.
  return impl.await<Status>(
      [label = std::string(label), change = std::move(change)](GtkShell::Impl& self) mutable {
        ViewRecord* record = self.view(label);
        if (!record) {
          return Status(no_webview(label));
        }
        return change(self, *record);
      },
      shell_stopped());
}

// Works like on_view, except the change cannot fail: any window that is found gives success.
template <class F>
Status on_window(GtkShell::Impl& impl, std::string_view label, F change) {
  return impl.await<Status>(
      [label = std::string(label), change = std::move(change)](GtkShell::Impl& self) mutable {
        WindowRecord* record = self.window(label);
        if (!record) {
          return Status(no_window(label));
        }
        change(*record);
        return Status();
      },
      shell_stopped());
}

}  // namespace

Status GtkShell::navigate_webview(std::string_view webview, std::string_view url) {
  // The load goes through the engine, so on_decide_policy still applies. Success means the load
  // was started, not that it finished or was allowed.
  return on_view(*impl_, webview, [url = std::string(url)](Impl&, ViewRecord& record) {
    webkit_web_view_load_uri(record.view.get(), url.c_str());
    return Status();
  });
}

Status GtkShell::show_webview(std::string_view webview) {
  return on_view(*impl_, webview, [](Impl& self, ViewRecord& record) {
    gtk_widget_show(GTK_WIDGET(record.view.get()));
    // A hidden view hears nothing of the pointer: its page would still show
    // what was under the pointer when it was hidden as hovered.
    send_pointer_leave(GTK_WIDGET(record.view.get()));
    self.hide_tooltip_under(record);
    return Status();
  });
}

Status GtkShell::hide_webview(std::string_view webview) {
  return on_view(*impl_, webview, [](Impl&, ViewRecord& record) {
    gtk_widget_hide(GTK_WIDGET(record.view.get()));
    return Status();
  });
}

Status GtkShell::focus_webview(std::string_view webview) {
  return on_view(*impl_, webview, [](Impl&, ViewRecord& record) {
    gtk_widget_grab_focus(GTK_WIDGET(record.view.get()));
    return Status();
  });
}

Status GtkShell::set_webview_position(std::string_view webview, Point position) {
  return on_view(*impl_, webview, [position](Impl& self, ViewRecord& record) {
    // Only overlaid views can move. The window's own view is sized by the overlay, so its position
    // is never read.
    if (!record.embedded) {
      return Status(message("webview " + record.label + " fills its window and cannot be moved"));
    }
    record.position = position;
    self.relayout(record);
    return Status();
  });
}

Status GtkShell::set_webview_size(std::string_view webview, Extent size) {
  return on_view(*impl_, webview, [size](Impl& self, ViewRecord& record) {
    if (!record.embedded) {
      return Status(message("webview " + record.label + " fills its window and cannot be resized"));
    }
    record.size = size;
    self.relayout(record);
    return Status();
  });
}

// Calls await directly because close_view does its own lookup and reports a missing view itself.
Status GtkShell::close_webview(std::string_view webview) {
  return impl_->await<Status>(
      [label = std::string(webview)](Impl& self) { return self.close_view(label); },
      shell_stopped());
}

Status GtkShell::close_window(std::string_view window) {
  // gtk_window_close asks the window to close as the user would. The record is dropped only later,
  // in on_window_destroy, if the window is actually destroyed.
  return on_window(*impl_, window,
                   [](WindowRecord& record) { gtk_window_close(record.window.get()); });
}

Status GtkShell::unminimize_window(std::string_view window) {
  return on_window(*impl_, window,
                   [](WindowRecord& record) { gtk_window_deiconify(record.window.get()); });
}

Status GtkShell::focus_window(std::string_view window) {
  return on_window(*impl_, window,
                   [](WindowRecord& record) { gtk_window_present(record.window.get()); });
}

// This works on any view, local or remote. The script runs in the page's own world, and the call
// returns without waiting for the script to finish.
Status GtkShell::run_page_script(std::string_view webview, std::string_view script) {
  return on_view(*impl_, webview, [script = std::string(script)](Impl& self, ViewRecord& record) {
    self.evaluate(record, script);
    return Status();
  });
}

}  // namespace lumacast::gtk
