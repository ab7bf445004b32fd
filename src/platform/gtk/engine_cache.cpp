// Clearing the engine's cached data and web storage.

#include <memory>

#include "platform/gtk/engine_impl.h"

namespace lumacast::gtk {

namespace {

struct CacheClearing {
  GObjectPtr<WebKitWebView> view;
  UniqueFunction<void(NativeWebview, Status)> done;
};

void on_cached_data_cleared(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CacheClearing> clearing(static_cast<CacheClearing*>(data));
  GError* error = nullptr;
  webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  GErrorPtr owned(error);
  if (ended_early(*clearing, error)) {
    return;
  }
  clearing->done(to_native(clearing->view.get()), Status{});
}

}  // namespace

void GtkWebviewEngine::clear_cached_data(NativeWebview view,
                                         UniqueFunction<void(NativeWebview, Status)> done) {
  WebKitWebView* web_view = to_webkit(view);
  WebKitWebsiteDataManager* store =
      web_view ? webkit_web_view_get_website_data_manager(web_view) : nullptr;
  if (!store) {
    done(view, message("no website data store"));
    return;
  }
  const auto types = static_cast<WebKitWebsiteDataTypes>(
      WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
      WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_LOCAL_STORAGE |
      WEBKIT_WEBSITE_DATA_SESSION_STORAGE);
  // A time span of 0 clears everything, however old.
  webkit_website_data_manager_clear(
      store, types, 0, impl_->cancellable_.get(), on_cached_data_cleared,
      new CacheClearing{GObjectPtr<WebKitWebView>::ref(web_view), std::move(done)});
}

}  // namespace lumacast::gtk
