/*
 * Opens and positions the main window's two child web views: the webinar view under the header and
 * the account panel near the top right. It re-lays them out when the main window is resized or its
 * scale changes. webinar_placement works in physical pixels with saturating integer arithmetic,
 * while the panel placement works in logical pixels. main_metrics reads the size and scale from
 * the shell in an order the caller picks, so which error text surfaces depends on that order.
 * handle_window_event lays out the views for the main window and announces an account change when
 * the sign-in window is destroyed.
 */
#include "child_views.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "access.h"
#include "access_header.h"
#include "app_window.h"
#include "labels.h"
#include "navigation.h"
#include "page_signals.h"

namespace lumacast {

// Example: with a scale of 1.5 and an inner size of 1200×800, the offset is 84, giving y 84, width
// 1200 and height 716. If the inner height were 50, below would be 0 and the height would become
// 1; a zero width likewise becomes 1.
WebinarPlacement webinar_placement(PhysicalSize inner, double scale) {
  // Halves round away from zero; the offset is kept within an unsigned 32-bit
  // number and saturated again as a signed position.
  const double rounded = std::round(kHeaderHeight * scale);
  const double max_u32 = std::numeric_limits<std::uint32_t>::max();
  // The rounded offset is clamped to 0 and the unsigned 32-bit maximum before the cast, so a
  // negative scale gives an offset of 0.
  const auto offset = static_cast<std::uint32_t>(std::clamp(rounded, 0.0, max_u32));
  const auto y = static_cast<std::int32_t>(
      std::min<std::uint32_t>(offset, std::numeric_limits<std::int32_t>::max()));
  const std::uint32_t below = inner.height > offset ? inner.height - offset : 0;
  return {y, std::max<std::uint32_t>(inner.width, 1), std::max<std::uint32_t>(below, 1)};
}

PanelPlacement panel_placement(double logical_width, double logical_height) {
  // Example: a logical size of 1000×700 gives height min(628, 480) = 480 and x 636. A size of
  // 300×100 gives height 28 and x max(-64, 0) = 0.
  const double height = std::min(
      std::max(logical_height - kHeaderHeight - kPanelBottomAllowance, 1.0), kPanelMaxHeight);
  return {std::max(logical_width - kPanelRightOffset, 0.0), kPanelTop, kPanelWidth, height};
}

namespace {

PanelPlacement panel_placement_for(PhysicalSize inner, double scale) {
  return panel_placement(inner.width / scale, inner.height / scale);
}

struct MainMetrics {
  PhysicalSize inner;
  double scale;
};

enum class ReadOrder { size_first, scale_first };

// The main window's physical inner size and scale factor; the first read that
// fails answers with the shell's text, so the order is the caller's.
Result<MainMetrics> main_metrics(Shell& shell, ReadOrder order) {
  // The optional records whether the size has already been read, so it is read exactly once
  // whichever order is chosen.
  std::optional<Result<PhysicalSize>> inner;
  if (order == ReadOrder::size_first) {
    inner = shell.window_inner_size(kMainLabel);
    if (!*inner) {
      return std::move(*inner).take_error();
    }
  }
  auto scale = shell.window_scale_factor(kMainLabel);
  if (!scale) {
    return std::move(scale).take_error();
  }
  if (!inner) {
    inner = shell.window_inner_size(kMainLabel);
    if (!*inner) {
      return std::move(*inner).take_error();
    }
  }
  return MainMetrics{inner->value(), *scale};
}

// Moves, then resizes a view; the first refusal ends it.
Status place_webview(Shell& shell, std::string_view label, Point position, Extent size) {
  // The position is set first; a refused move leaves the size untouched.
  if (auto moved = shell.set_webview_position(label, position); !moved) {
    return moved;
  }
  return shell.set_webview_size(label, size);
}

}  // namespace

Status open_webinar_view(App& app) {
  auto snapshot = current_desktop_config(app.access);
  if (!snapshot) {
    return std::move(snapshot).take_error();
  }
  // The session's signed-in flag is checked before any view is touched; the caller sets it.
  if (!app.session.is_signed_in()) {
    return message("Sign in to access the webinar");
  }
  Shell& shell = app.shell;
  const Url& target = snapshot->config.webinar_url;
  // An existing view is only navigated to the webinar URL again; it is not laid out here.
  if (shell.find_webview(kWebinarLabel)) {
    return shell.navigate_webview(kWebinarLabel, target.href());
  }
  if (!shell.find_window(kMainLabel)) {
    return message("The app window is closed");
  }
  WebviewSpec spec;
  spec.label = kWebinarLabel;
  // The view starts blank, and the webinar target is handed to install_access_header once the view
  // exists.
  spec.url = "about:blank";
  spec.on_navigation = [&access = app.access](const std::string& url) {
    return is_navigation_allowed(access, url);
  };
  spec.on_new_window = [](const std::string& url) { deny_new_window(url); };
  spec.on_page_load = [&app](const std::string& label, const std::string& url, LoadStage stage) {
    on_webinar_page_load(app, label, url, stage);
  };
  spec.file_drop = false;
  auto metrics = main_metrics(shell, ReadOrder::size_first);
  if (!metrics) {
    return std::move(metrics).take_error();
  }
  // The physical size is converted to logical pixels; the view sits below the header and keeps a
  // height of at least 1.
  const double width = metrics->inner.width / metrics->scale;
  const double height = metrics->inner.height / metrics->scale;
  if (auto added = shell.add_embedded_webview(
          kMainLabel, std::move(spec), {0, kHeaderHeight, Units::logical},
          {width, std::max(height - kHeaderHeight, 1.0), Units::logical});
      !added) {
    return message("Could not open the webinar: " + added.error());
  }
  if (auto installed = install_access_header(app, kWebinarLabel, target); !installed) {
    (void)shell.close_webview(kWebinarLabel);
    return installed;
  }
  return {};
}

Status layout_child_webviews(App& app) {
  Shell& shell = app.shell;
  // Each view is laid out only if it exists. A failure placing the webinar view returns before the
  // panel is placed.
  if (shell.find_webview(kWebinarLabel)) {
    auto metrics = main_metrics(shell, ReadOrder::size_first);
    if (!metrics) {
      return std::move(metrics).take_error();
    }
    const auto place = webinar_placement(metrics->inner, metrics->scale);
    if (auto placed = place_webview(shell, kWebinarLabel, {0, double(place.y), Units::physical},
                                    {double(place.width), double(place.height), Units::physical});
        !placed) {
      return placed;
    }
  }
  if (shell.find_webview(kProfileLabel)) {
    // The panel reads the scale before the size, the opposite order to the webinar view.
    auto metrics = main_metrics(shell, ReadOrder::scale_first);
    if (!metrics) {
      return std::move(metrics).take_error();
    }
    const auto place = panel_placement_for(metrics->inner, metrics->scale);
    if (auto placed = place_webview(shell, kProfileLabel, {place.x, place.y, Units::logical},
                                    {place.width, place.height, Units::logical});
        !placed) {
      return placed;
    }
  }
  return {};
}

Status open_profile_panel(App& app) {
  Shell& shell = app.shell;
  // An existing panel is shown, focused and sent "profile-opened", and a failure to send is
  // ignored. A newly created panel gets only focus.
  if (shell.find_webview(kProfileLabel)) {
    if (auto shown = shell.show_webview(kProfileLabel); !shown) {
      return shown;
    }
    if (auto focused = shell.focus_webview(kProfileLabel); !focused) {
      return focused;
    }
    (void)shell.emit_to_window(kProfileLabel, "profile-opened", nullptr);
    return {};
  }
  if (!shell.find_window(kMainLabel)) {
    return message("The app window is closed");
  }
  auto metrics = main_metrics(shell, ReadOrder::size_first);
  if (!metrics) {
    return std::move(metrics).take_error();
  }
  const auto place = panel_placement_for(metrics->inner, metrics->scale);
  WebviewSpec spec;
  spec.label = kProfileLabel;
  // The panel loads the application's own profile page.
  spec.url = local_page_url("profile.html");
  if (auto added = shell.add_embedded_webview(kMainLabel, std::move(spec),
                                              {place.x, place.y, Units::logical},
                                              {place.width, place.height, Units::logical});
      !added) {
    return added;
  }
  return shell.focus_webview(kProfileLabel);
}

// Closing is reported as success as soon as the caller passes the label check.
Status set_profile_open(std::string_view webview_label, App& app, bool open) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return allowed;
  }
  if (open) {
    return open_profile_panel(app);
  }
  close_profile_panel(app);
  return {};
}

void handle_window_event(App& app, const WindowEvent& event) {
  if (event.label == kMainLabel && (event.kind == WindowEventKind::resized ||
                                    event.kind == WindowEventKind::scale_factor_changed)) {
    (void)layout_child_webviews(app);
    return;
  }
  if (event.label == kAuthLabel && event.kind == WindowEventKind::destroyed) {
    announce_account_changed(app.shell);
  }
}

}  // namespace lumacast
