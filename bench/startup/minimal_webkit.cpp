// The baseline for the start-up benchmark: the least a WebKitGTK program does to show one
// local page. One window, one web view, one page served from memory under a custom scheme;
// "page loaded" goes to the debug log when the load finishes. With BASELINE_NO_COMPOSITING
// set, the view paints without the engine's compositor, as the client's local pages do where
// the web processes paint on the CPU. With BASELINE_PAGE_DIR set, it serves that folder's
// files instead (the client's own ui/), and with BASELINE_SANDBOX set its web process runs
// in the engine's sandbox, as the client's do.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <utility>

namespace {

// Shaped like the client's main page at the top (a 56-pixel header with a name in it), so that
// the benchmark's first-paint probe sees the same kind of strip in both.
constexpr char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Baseline</title></head>"
    "<body style=\"margin:0;font-family:system-ui,sans-serif\">"
    "<header style=\"height:56px;display:flex;align-items:center;padding:0 20px;"
    "border-bottom:1px solid #e6e9ed;font-size:17px;font-weight:600\">Baseline</header>"
    "<p>One local page.</p></body></html>";

const char* mime_of(const char* path) {
  static constexpr std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".svg", "image/svg+xml"},
  };
  const char* dot = std::strrchr(path, '.');
  for (const auto& [extension, type] : kTypes) {
    if (dot != nullptr && std::strcmp(dot, extension) == 0) {
      return type;
    }
  }
  return "application/octet-stream";
}

void serve_file(WebKitURISchemeRequest* request, const char* folder) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* file = g_build_filename(folder, path, nullptr);
  gchar* data = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!g_file_get_contents(file, &data, &size, &error)) {
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  } else {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_of(path));
    g_object_unref(stream);
  }
  g_free(file);
}

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  if (const char* folder = g_getenv("BASELINE_PAGE_DIR")) {
    serve_file(request, folder);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, std::strlen(kPage), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)),
                                   "text/html");
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) {
    g_debug("page loaded");
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (g_getenv("BASELINE_SANDBOX")) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
  }
  webkit_web_context_register_uri_scheme(context, "baseline", serve_page, nullptr, nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (g_getenv("BASELINE_NO_COMPOSITING")) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "baseline://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
