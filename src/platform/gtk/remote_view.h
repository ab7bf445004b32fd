#pragma once
// What a remote web view (one under the access-header rule) may do beyond the
// rule itself. Requests the rule cannot reach are turned off: service and
// shared workers (their requests belong to no page, so the web-process
// extension never sees them) and beacons (the engine follows their redirects
// without the extension, also after the page is gone); the extension refuses
// synchronous XHR, takes `keepalive` off fetches and sends pings bare.
// Downloads: a remote view saves into the user's download folder under a new
// name of its own; every other view never downloads.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace lumacast::gtk {

// Main thread, before the view's first remote page.
void lock_down_remote_view(WebKitWebView* view);

// Main thread, once per context: downloads follow the rules above.
void handle_downloads(WebKitWebContext* context);

// The user's download folder: the desktop's setting, else ~/Downloads.
std::filesystem::path download_folder();

// The file name a download is saved under: the last part of what the page or
// server suggests, without control characters or leading dots, never empty.
std::string safe_download_name(std::string_view suggested);

// `name` in `folder`, or "stem (N).ext" with the first N that names no file.
std::filesystem::path unused_download_path(const std::filesystem::path& folder,
                                           const std::string& name);

}  // namespace lumacast::gtk
