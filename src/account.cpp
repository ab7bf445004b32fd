/*
 * Answers the account-profile command by checking the webinar session and then fetching the
 * profile photo from the SSO service and turning the response body into a data URL.
 * avatar_data_url first unwraps the body through avatar_candidate and trims Unicode white space.
 * It then either takes apart a data URL or identifies the image type from the signature at the
 * start of bare Base64, and it checks the payload's size and alphabet. fetch_account_profile puts
 * any photo problem into avatar_error instead of failing, so a signed-in answer still arrives
 * without a photo. account_profile adds the caller check and ends the session generation when the
 * fetch fails or finds the user signed out.
 */
#include "account.h"

#include "app_handle.h"
#include "app_window.h"
#include "auth.h"
#include "cookies.h"
#include "http.h"

#include <algorithm>
#include <array>

#include "page_signals.h"
#include "platform/json.h"

namespace lumacast {
namespace {

// Unicode White_Space, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kUnicodeWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim_unicode_whitespace(std::string_view text) {
  // One pass tries each entry once at each end, so passes repeat until one removes nothing. For
  // example, with " \nx" the "\n" entry misses, the later " " entry removes the space, and only a
  // second pass removes the "\n". Empty text comes back empty.
  for (bool trimmed = true; trimmed;) {
    trimmed = false;
    for (std::string_view space : kUnicodeWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

// The photo text the body carries: a JSON string, the first string under one
// of the known keys of a JSON object, or else the body itself.
std::string_view avatar_candidate(std::string_view body, std::string& storage) {
  // A body that is not JSON, such as bare Base64 or a data URL, is used exactly as received.
  const auto document = json_parse(body);
  if (!document) {
    return body;
  }
  const Json& value = document->value;
  if (value.is_string()) {
    // The decoded text is kept in the caller's storage so that the returned view stays valid as
    // long as that storage lives.
    storage = value.get<std::string>();
    return storage;
  }
  if (value.is_object()) {
    // Keys are tried in this order and the first one holding a string wins. A key whose value is
    // not a string is skipped, not treated as a failure.
    for (const char* key : {"image_base64", "image", "base64", "avatar", "photo"}) {
      const auto member = value.find(key);
      if (member != value.end() && member->is_string()) {
        storage = member->get<std::string>();
        return storage;
      }
    }
  }
  // Other JSON values, such as numbers, arrays or objects without a matching key, fall back to the
  // raw body, which must then pass the data-URL or signature checks itself.
  return body;
}

bool is_accepted_image_type(std::string_view type) {
  // The match is exact and case-sensitive, so "image/PNG", or a type followed by parameters, is
  // refused.
  return type == "image/png" || type == "image/gif" || type == "image/jpeg" || type == "image/webp";
}

// The media type a bare Base64 text starts with the signature of.
std::optional<std::string_view> sniff_image_type(std::string_view base64) {
  // Only the start of the text is looked at here; avatar_data_url checks the rest of the payload
  // afterwards.
  if (base64.starts_with("/9j/")) {
    return "image/jpeg";
  }
  if (base64.starts_with("iVBOR")) {
    return "image/png";
  }
  if (base64.starts_with("R0lGOD")) {
    return "image/gif";
  }
  if (base64.starts_with("UklGR")) {
    return "image/webp";
  }
  return std::nullopt;
}

bool is_base64_text(std::string_view text) {
  // Only the alphabet is checked, with '=' allowed anywhere; empty text passes here, so the caller
  // rejects empty text first.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
}

}  // namespace

std::string serialize_account_profile(const AccountProfileResponse& response) {
  // The JSON is dumped compactly, and with the replace handler any invalid UTF-8 in the strings,
  // for example in a transport error's text, is substituted rather than raising an exception.
  Json json = Json::object();
  json["authenticated"] = response.authenticated;
  json["avatar"] = response.avatar ? Json(*response.avatar) : Json(nullptr);
  json["avatar_error"] = response.avatar_error ? Json(*response.avatar_error) : Json(nullptr);
  // Members come out sorted by key, which is the order of the answer.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> avatar_data_url(std::string_view body) {
  std::string storage;
  // storage must outlive text, because text may view the string that avatar_candidate decoded into
  // it.
  const std::string_view text = trim_unicode_whitespace(avatar_candidate(body, storage));

  std::string_view media_type;
  std::string_view payload;
  constexpr std::string_view kDataScheme = "data:";
  constexpr std::string_view kBase64Marker = ";base64,";
  // The media type is everything between "data:" and the first ";base64,". So
  // "data:image/png;x=y;base64,…" yields "image/png;x=y", which is refused.
  if (text.starts_with(kDataScheme)) {
    const std::string_view rest = text.substr(kDataScheme.size());
    const auto marker = rest.find(kBase64Marker);
    if (marker == std::string_view::npos) {
      return std::nullopt;
    }
    media_type = rest.substr(0, marker);
    if (!is_accepted_image_type(media_type)) {
      return std::nullopt;
    }
    payload = rest.substr(marker + kBase64Marker.size());
  } else {
    // Bare Base64 takes its type from its leading signature, and the whole trimmed text becomes
    // the payload.
    const auto sniffed = sniff_image_type(text);
    if (!sniffed) {
      return std::nullopt;
    }
    media_type = *sniffed;
    payload = text;
  }

  // Line breaks inside wrapped Base64 are removed before the checks, so the 4194304-byte limit
  // applies to the stripped text; 4194305 remaining characters are refused.
  const std::string cleaned = strip_ascii_whitespace(payload);
  if (cleaned.empty() || cleaned.size() > kMaxAvatarBase64Bytes || !is_base64_text(cleaned)) {
    return std::nullopt;
  }
  std::string url;
  // The URL is rebuilt from its parts, so the output has the form "data:<type>;base64,<text>"
  // whichever input form it came from.
  url.reserve(kDataScheme.size() + media_type.size() + kBase64Marker.size() + cleaned.size());
  url.append(kDataScheme).append(media_type).append(kBase64Marker).append(cleaned);
  return url;
}

std::string strip_ascii_whitespace(std::string_view text) {
  // Vertical tab is not removed here, even though the trim table includes it.
  std::string result;
  result.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(result),
               [](char c) { return c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' '; });
  return result;
}

namespace {

// Returns an error only when the session check, the configuration or the cookie read fails. When
// signed out it returns the default profile, which has authenticated false and neither an avatar
// nor an error.
Result<AccountProfileResponse> fetch_account_profile(App& app) {
  auto signed_in = check_webinar_session(
      app.access, app.http, [&app](const Url& url) { return read_session_cookies(app, url); });
  if (!signed_in) {
    return std::move(signed_in).take_error();
  }
  if (!*signed_in) {
    return AccountProfileResponse{};
  }
  auto snapshot = current_desktop_config(app.access);
  if (!snapshot) {
    return std::move(snapshot).take_error();
  }
  // The photo endpoint is resolved against the configured SSO URL.
  auto photo_url = url_parse("api/image/base64/", snapshot->config.sso_url);
  if (!photo_url) {
    return message("Invalid profile photo URL");
  }
  // Cookies are read for the photo URL itself, so the header carries whatever the store holds for
  // that address.
  auto cookies = read_session_cookies(app, *photo_url);
  if (!cookies) {
    return std::move(cookies).take_error();
  }
  AccountProfileResponse profile;
  profile.authenticated = true;
  // A plain GET with no CSRF token, sent with the configuration hash of the snapshot read above.
  auto response = app.http(AccountRequest{.csrf_token = std::nullopt,
                                          .cookie_header = cookie_header(*cookies),
                                          .hash = snapshot->hash,
                                          .method = HttpMethod::kGet,
                                          .url = *photo_url});
  // From here on every outcome returns successfully with authenticated set; transport failures,
  // non-200 statuses and unusable bodies differ only in the avatar_error text.
  if (!response) {
    profile.avatar_error = response.error();
  } else if (response->status != 200) {
    profile.avatar_error = "Could not load the profile photo from SSO";
  } else if (auto avatar = avatar_data_url(response->body)) {
    profile.avatar = std::move(*avatar);
  } else {
    profile.avatar_error =
        "The service responded, but the profile photo is missing or its format is unsupported";
  }
  return profile;
}

}  // namespace

Result<AccountProfileResponse> account_profile(std::string_view webview_label, App& app) {
  if (auto allowed = ensure_app_window(webview_label); !allowed) {
    return std::move(allowed).take_error();
  }
  // The generation is read before the fetch, so expire_generation can refuse to end it when a
  // newer generation has started during the network calls.
  const auto generation = app.session.current_generation();
  auto profile = fetch_account_profile(app);
  // A failed fetch and a signed-out answer are treated alike; require_login runs only when this
  // call's generation was the one that was ended.
  if ((!profile || !profile->authenticated) && app.session.expire_generation(generation)) {
    require_login(app);
  }
  return profile;
}

}  // namespace lumacast
