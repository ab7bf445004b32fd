#pragma once
// The account profile: whether the user is signed in, and the profile photo
// as a data URL ready for an image element.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace lumacast {

struct App;

// The largest Base64 text put into a photo's data URL.
inline constexpr std::size_t kMaxAvatarBase64Bytes = 4194304;

struct AccountProfileResponse {
  bool authenticated = false;
  // "data:{media type};base64,{text}"; nothing when signed out or without a photo.
  std::optional<std::string> avatar;
  // Why a signed-in answer has no photo.
  std::optional<std::string> avatar_error;
};

// {"authenticated":…,"avatar":…,"avatar_error":…}, absent values as null.
std::string serialize_account_profile(const AccountProfileResponse& response);

// The photo response body as a data URL of an accepted image type, or nothing.
// The body may be JSON (a string, or an object with the photo under one of a
// few keys), a bare Base64 text or a data URL.
std::optional<std::string> avatar_data_url(std::string_view body);

// A copy without tab, line feed, form feed, carriage return and space.
std::string strip_ascii_whitespace(std::string_view text);

// The command: signed in or not, and the photo when signed in. A failure or a
// signed-out answer ends the generation the call started under, unless a newer
// one has begun.
Result<AccountProfileResponse> account_profile(std::string_view webview_label, App& app);

}  // namespace lumacast
