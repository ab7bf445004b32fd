#pragma once
// The sign-in window and the sign-in completion, and the two steps every
// flow that drops a session shares.

#include <string>

#include "app.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "platform/url.h"

namespace lumacast {

inline constexpr std::string_view kSignInTitle = "Sign in to Lumacast";

Status open_sign_in_window(App& app);
// Hides the webinar view and asks the main page to offer the sign-in.
void require_login(App& app);
// A new generation, then require_login.
void invalidate_session(App& app);
void on_sign_in_page_load(App& app, const Url& captured_webinar_url, const std::string& page_url,
                          LoadStage stage);
void complete_sign_in(App& app, const Url& captured_webinar_url);

}  // namespace lumacast
