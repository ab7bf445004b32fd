#pragma once
// The labels of the client's windows and web views, the names under which the
// shell knows them and the pages are told apart.

#include <string_view>

namespace lumacast {

inline constexpr std::string_view kMainLabel = "main";        // the main window and its page
inline constexpr std::string_view kProfileLabel = "profile";  // the account panel
inline constexpr std::string_view kWebinarLabel = "webinar";  // the webinar view in `main`
inline constexpr std::string_view kAuthLabel = "auth";        // the sign-in window

}  // namespace lumacast
