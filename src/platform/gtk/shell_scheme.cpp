// The local pages, served from the embedded assets under our own scheme.

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "platform/gtk/gtk_shell_impl.h"

namespace lumacast::gtk {
namespace {

// serve answers only URIs whose host is exactly this name; any other host, or none, gets the plain
// 404.
constexpr char kLocalHost[] = "localhost";

// Adds a UTF-8 charset to text-like types: "text/html" becomes "text/html; charset=utf-8", while
// "image/png" comes back unchanged. rfind with position 0 is a starts-with test, so
// "application/javascript" needs the exact match below.
std::string content_type_of(const std::string& mime) {
  bool text = mime.rfind("text/", 0) == 0 || mime == "application/javascript" ||
              mime == "application/json" || mime == "image/svg+xml";
  return text ? mime + "; charset=utf-8" : mime;
}

// The answer for a local address with no page: plain text that names nothing
// of the request, so no markup from the address can come back as a page.
void finish_not_found(WebKitURISchemeRequest* request) {
  // sizeof minus one leaves out the terminating NUL, so the body is exactly the visible text. The
  // stream gets no destroy function, so the text must outlive it; static storage does.
  static constexpr char kText[] = "No local page at this address\n";
  GObjectPtr<GInputStream> stream = GObjectPtr<GInputStream>::adopt(
      g_memory_input_stream_new_from_data(kText, sizeof kText - 1, nullptr));
  GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), sizeof kText - 1));
  webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain; charset=utf-8");
  // The headers give the 404 body the same type, forbid sniffing it as another type, and set a
  // policy that blocks every load and sandboxes whatever is shown.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'none'; sandbox");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void GtkShell::Impl::on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  // data holds a weak pointer to the shell, so a request that comes in after the shell is gone is
  // finished with a cancelled error and touches no freed state.
  auto shell = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!shell) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "The shell has stopped"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  shell->serve(request);
}

// Every path ends in finish_with_response or finish_error.
void GtkShell::Impl::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A missing or unparsable URI leaves the handle null and is answered like an unknown host.
  CHandle<GUri, g_uri_unref> parsed(uri ? g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr) : nullptr);
  if (!parsed || g_strcmp0(g_uri_get_host(parsed.get()), kLocalHost) != 0) {
    return finish_not_found(request);
  }
  std::string path = g_uri_get_path(parsed.get());
  // An empty path or the bare root maps to the index page, so a request for localhost with path
  // "/" asks the reader for "/index.html".
  if (path.empty() || path == "/") {
    path = "/index.html";
  }
  std::optional<LocalFile> file;
  // With no reader set, every address is answered as not found.
  if (options_.read_local_file) {
    file = options_.read_local_file(path);
  }
  if (!file) {
    return finish_not_found(request);
  }
  const auto size = static_cast<gint64>(file->bytes.size());
  // g_bytes_new copies the file's bytes and the stream keeps its own reference. The temporary
  // handle can therefore drop its reference at once, and the stream does not depend on file
  // staying alive.
  GObjectPtr<GInputStream> stream =
      GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(
          CHandle<GBytes, g_bytes_unref>(g_bytes_new(file->bytes.data(), file->bytes.size()))
              .get()));
  GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), content_type_of(file->mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type_of(file->mime).c_str());
  // An empty policy string adds no Content-Security-Policy header at all.
  if (!options_.content_security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                options_.content_security_policy.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace lumacast::gtk
