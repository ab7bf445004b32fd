#pragma once
// The scripts the shell injects into pages, from ui/bridge/. The bridge object
// lives in the page's own world of local pages; the relay lives in a private
// script world of every top frame, the only place that can reach the shell's
// message handler. The two talk through DOM events carrying JSON text.

#include <string_view>

namespace lumacast::gtk {

// Name of the private script world and of the message handler in it.
inline constexpr char kBridgeWorld[] = "lumacast";
inline constexpr char kBridgeHandler[] = "lumacast";

// Publishes window.lumacast in local pages (ui/bridge/object.js).
std::string_view bridge_object_script();
// Forwards calls from the page to the shell and answers back (ui/bridge/relay.js).
std::string_view bridge_relay_script();

}  // namespace lumacast::gtk
