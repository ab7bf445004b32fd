/*
 * Declares the sign-in window opener, its page-load hook and the completion step; the hook and
 * completion share the webinar URL captured when the window was opened.
 */
#pragma once
// The sign-in window and the sign-in completion.

#include <string>

#include "app_handle.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "platform/url.h"

namespace lumacast {

inline constexpr std::string_view kSignInTitle = "Sign in to Lumacast";

Status open_sign_in_window(App& app);
void on_sign_in_page_load(App& app, const Url& captured_webinar_url, const std::string& page_url,
                          LoadStage stage);
void complete_sign_in(App& app, const Url& captured_webinar_url);

}  // namespace lumacast
