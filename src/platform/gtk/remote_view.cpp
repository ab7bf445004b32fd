/*
 * Locks down remote web views and decides where their downloads go. lock_down_remote_view turns
 * off a fixed set of engine features in the view's settings, then tags the view with object data.
 * The download-started handler that handle_downloads connects looks for that tag: it cancels
 * downloads from untagged views and, for tagged ones, hooks decide-destination. A view therefore
 * has to be locked down before any of its downloads can go through. The destination callback
 * builds the target from download_folder, safe_download_name and unused_download_path, and cancels
 * the download when the folder cannot be made or the path has no file URI.
 */
#include "platform/gtk/remote_view.h"

#include <array>
#include <system_error>

#include "platform/gtk/gobject_ptr.h"

namespace lumacast::gtk {
namespace {

// Key of the marker stored on a locked-down view; only the data being non-null matters.
constexpr char kRemoteViewKey[] = "lumacast-remote-view";

// Engine features whose requests never reach the web-process extension
// (workers that belong to no page), or may outlive their page, when the engine
// follows their redirects without it (beacons).
constexpr std::array<std::string_view, 3> kFeaturesOff = {"ServiceWorkers", "SharedWorker",
                                                          "BeaconAPI"};

// A byte limit, not a character limit, and the extension counts toward it.
constexpr std::size_t kMaxNameBytes = 200;

// A download with no web view gives null here, counts as not remote, and is cancelled.
bool is_remote(WebKitWebView* view) {
  return view && g_object_get_data(G_OBJECT(view), kRemoteViewKey) != nullptr;
}

// Returning TRUE tells WebKit this handler settled the destination, including when it cancelled
// the download.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const std::filesystem::path folder = download_folder();
  // g_mkdir_with_parents also succeeds when the folder already exists; 0700 applies only to
  // folders it creates.
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    g_warning("no download folder at %s", folder.c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  const std::filesystem::path target =
      unused_download_path(folder, safe_download_name(suggested ? suggested : ""));
  // The destination must be a URI, and g_filename_to_uri needs an absolute path, which
  // download_folder gives.
  GCharPtr uri(g_filename_to_uri(target.c_str(), nullptr, nullptr));
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // A file that appears there meanwhile fails the download rather than being replaced.
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

// Connected on the context, so it runs for downloads from every view of that context.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  if (!is_remote(webkit_download_get_web_view(download))) {
    // The local pages, and the client itself, never download.
    webkit_download_cancel(download);
    return;
  }
  // No user data: the download object carries all the state the callback needs.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
}

}  // namespace

// Each engine feature's identifier is compared against the list; a listed name this engine does
// not have simply never matches.
void lock_down_remote_view(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (std::string_view off : kFeaturesOff) {
      if (id == off) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
  }
  webkit_feature_list_unref(features);
  // The value 1 only makes the data non-null for is_remote.
  g_object_set_data(G_OBJECT(view), kRemoteViewKey, GINT_TO_POINTER(1));
}

void handle_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

// g_get_user_special_dir may give null, and a relative value would resolve against the current
// directory, so both fall back to the home folder.
std::filesystem::path download_folder() {
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (configured && g_path_is_absolute(configured)) {
    return configured;
  }
  return std::filesystem::path(g_get_home_dir()) / "Downloads";
}

// Trace: "../a/.hidden.txt\n" keeps ".hidden.txt\n" after the last slash, loses the newline, then
// its leading dot, giving "hidden.txt".
std::string safe_download_name(std::string_view suggested) {
  // Both separators count, so a backslash path from a server also reduces to its last part.
  const std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  std::string name;
  for (char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    // Drops C0 controls and DEL; bytes of 0x80 and up are kept as UTF-8 and checked on the next
    // step.
    if (byte >= 0x20 && byte != 0x7f) {
      name += c;
    }
  }
  // Invalid sequences become U+FFFD, so the length cut below works on valid UTF-8.
  GCharPtr valid(g_utf8_make_valid(name.c_str(), static_cast<gssize>(name.size())));
  name = valid.get();
  // No hidden files, and never "." or "..".
  const std::size_t start = name.find_first_not_of(". ");
  name = start == std::string::npos ? std::string() : name.substr(start);
  while (!name.empty() && (name.back() == ' ' || name.back() == '.')) {
    name.pop_back();
  }
  // A 250-byte "….pdf" keeps ".pdf" and the first 196 bytes of stem, 200 in all; an extension
  // longer than 16 bytes is dropped and the plain cut is at 200.
  if (name.size() > kMaxNameBytes) {
    const std::size_t dot = name.rfind('.');
    const std::string extension =
        dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : std::string();
    std::string stem = name.substr(0, kMaxNameBytes - extension.size());
    // Cut on a character boundary.
    while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) {
      stem.pop_back();
    }
    if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) {
      stem.pop_back();
    }
    name = stem + extension;
  }
  // Names that end up empty, such as "..." or only control characters, become "download".
  return name.empty() ? "download" : name;
}

// Example: with "report.pdf" taken, it tries "report (1).pdf", then "report (2).pdf", and returns
// the first free one.
std::filesystem::path unused_download_path(const std::filesystem::path& folder,
                                           const std::string& name) {
  // With the error_code form, a path whose status cannot be read gets type none, which also counts
  // as taken.
  auto taken = [](const std::filesystem::path& path) {
    std::error_code error;
    // A dangling symbolic link is taken too: writing through it would land elsewhere.
    return std::filesystem::symlink_status(path, error).type() !=
           std::filesystem::file_type::not_found;
  };
  std::filesystem::path candidate = folder / name;
  const std::size_t dot = name.rfind('.');
  // dot > 0: a name starting with a dot is all stem, so its number goes at the end.
  const bool has_extension = dot != std::string::npos && dot > 0;
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string extension = has_extension ? name.substr(dot) : std::string();
  for (int n = 1; taken(candidate); ++n) {
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
  }
  return candidate;
}

}  // namespace lumacast::gtk
