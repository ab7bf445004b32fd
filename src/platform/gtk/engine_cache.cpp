// Clearing what the store keeps for one site, cookies aside.

#include <memory>
#include <string>

#include "platform/gtk/engine_impl.h"
#include "platform/url.h"

namespace lumacast::gtk {

namespace {

// Everything the store keeps per site, except the cookies.
constexpr auto kSiteDataTypes =
    static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_ALL & ~WEBKIT_WEBSITE_DATA_COOKIES);

void free_site_records(GList* records) {
  g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}
using SiteRecords = CHandle<GList, free_site_records>;

struct SiteClearing {
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<WebKitWebView> view;
  std::string host;
  UniqueFunction<void(NativeWebview, Status)> done;
};

// The store names a record after its site (the registrable domain of its
// origins): the host's record bears the host's name or a parent domain's, and
// a host above every site (a bare suffix) has its subdomains' records.
bool record_of_host(WebKitWebsiteData* record, std::string_view host) {
  const char* name = webkit_website_data_get_name(record);
  return name && (domain_matches(host, name) || domain_matches(name, host));
}

void on_site_data_removed(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SiteClearing> clearing(static_cast<SiteClearing*>(data));
  GError* error = nullptr;
  webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error);
  GErrorPtr owned(error);
  if (ended_early(*clearing, error)) {
    return;
  }
  clearing->done(to_native(clearing->view.get()), Status{});
}

void on_site_data_fetched(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SiteClearing> clearing(static_cast<SiteClearing*>(data));
  auto* store = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GError* error = nullptr;
  SiteRecords records(webkit_website_data_manager_fetch_finish(store, result, &error));
  GErrorPtr owned(error);
  if (ended_early(*clearing, error)) {
    return;
  }
  // The list only borrows the records `records` holds.
  CHandle<GList, g_list_free> picked;
  for (GList* item = records.get(); item; item = item->next) {
    auto* record = static_cast<WebKitWebsiteData*>(item->data);
    if (record_of_host(record, clearing->host)) {
      picked.reset(g_list_prepend(picked.release(), record));
    }
  }
  if (!picked) {
    clearing->done(to_native(clearing->view.get()), Status{});
    return;
  }
  GCancellable* cancellable = clearing->cancellable.get();
  webkit_website_data_manager_remove(store, kSiteDataTypes, picked.get(), cancellable,
                                     on_site_data_removed, clearing.release());
}

}  // namespace

void GtkWebviewEngine::clear_site_data(NativeWebview view, std::string_view host,
                                       UniqueFunction<void(NativeWebview, Status)> done) {
  WebKitWebView* web_view = to_webkit(view);
  WebKitWebsiteDataManager* store =
      web_view ? webkit_web_view_get_website_data_manager(web_view) : nullptr;
  if (!store) {
    done(view, message("no website data store"));
    return;
  }
  webkit_website_data_manager_fetch(
      store, kSiteDataTypes, impl_->cancellable_.get(), on_site_data_fetched,
      new SiteClearing{impl_->cancellable_, GObjectPtr<WebKitWebView>::ref(web_view),
                       std::string(host), std::move(done)});
}

}  // namespace lumacast::gtk
