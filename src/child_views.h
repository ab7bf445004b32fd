#pragma once
// The child web views of the main window (the webinar view and the account
// panel), their layout, and the window-event listener.

#include <cstdint>
#include <optional>

#include "app_handle.h"
#include "platform/result.h"
#include "platform/shell.h"

namespace lumacast {

inline constexpr double kHeaderHeight = 56;
inline constexpr double kPanelRightOffset = 364;
inline constexpr double kPanelTop = 60;
inline constexpr double kPanelWidth = 352;
inline constexpr double kPanelBottomAllowance = 16;
inline constexpr double kPanelMaxHeight = 480;

// Where the webinar view goes, in physical pixels, for a main window of the
// given physical inner size and scale factor.
struct WebinarPlacement {
  std::int32_t y;
  std::uint32_t width;
  std::uint32_t height;
};
WebinarPlacement webinar_placement(PhysicalSize inner, double scale);

// Where the account panel goes, in logical pixels, for a main window of the
// given logical size.
struct PanelPlacement {
  double x;
  double y;
  double width;
  double height;
};
PanelPlacement panel_placement(double logical_width, double logical_height);

// Creates the webinar view below the main page's header, or navigates the
// existing one to the webinar service again.
Status open_webinar_view(App& app);
Status layout_child_webviews(App& app);
Status open_profile_panel(App& app);
Status set_profile_open(std::string_view webview_label, App& app, bool open);

void handle_window_event(App& app, const WindowEvent& event);

}  // namespace lumacast
