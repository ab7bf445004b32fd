// Cookies through the views' shared cookie manager: reads and deletions.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/engine_impl.h"

namespace lumacast::gtk {
namespace {

// Copies name and value, plus domain and path when the cookie has them; a domain such as
// ".example.org" loses its single leading dot and becomes "example.org", while an empty domain
// stays empty.
Cookie to_cookie(SoupCookie* cookie) {
  Cookie out;
  out.name = soup_cookie_get_name(cookie);
  out.value = soup_cookie_get_value(cookie);
  if (const char* domain = soup_cookie_get_domain(cookie)) {
    std::string_view text(domain);
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
    }
    out.domain = std::string(text);
  }
  if (const char* path = soup_cookie_get_path(cookie)) {
    out.path = path;
  }
  return out;
}

// Compares case-insensitively over ASCII only; sizes are checked first, so the length-bounded
// compare never reads past the shorter view, and "Example.ORG" equals "example.org".
bool same_ascii_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

using CookieList = Result<std::vector<Cookie>>;

// Carries the reply channel through the GIO user-data pointer; the finishing callback takes it
// back into a unique_ptr and frees it after sending.
struct CookieRead {
  OneShotSender<CookieList> reply;
};

// Null when the view has no website data manager; callers then answer "no cookie store".
WebKitCookieManager* cookie_manager_of(WebKitWebView* view) {
  WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(view);
  return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

// Owns both inputs: on error it returns the message; otherwise it converts the cookies in list
// order and frees the list together with its cookies.
CookieList finish_cookie_list(GList* cookies, GError* error) {
  GErrorPtr owned(error);
  if (error) {
    return message(error->message);
  }
  std::vector<Cookie> out;
  for (GList* item = cookies; item; item = item->next) {
    out.push_back(to_cookie(static_cast<SoupCookie*>(item->data)));
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  return out;
}

// The read is freed when this returns, after exactly one send, whether the fetch succeeded or
// failed.
void on_cookies_for_uri(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* cookies =
      webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  read->reply.send(finish_cookie_list(cookies, error));
}

void on_all_cookies(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieRead> read(static_cast<CookieRead*>(data));
  GError* error = nullptr;
  GList* cookies =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  read->reply.send(finish_cookie_list(cookies, error));
}

// Deletes the picked cookies one after the other.
struct CookieDeletion {
  GObjectPtr<GCancellable> cancellable;
  GObjectPtr<WebKitWebView> view;
  WebKitCookieManager* manager = nullptr;
  std::string name;
  // Filter applied after the exact name match; set by each caller before the fetch starts.
  std::function<bool(const SoupCookie*)> picks;
  // Owned copies, freed by the destructor whether the chain finishes, fails or is cancelled.
  std::vector<SoupCookie*> picked;
  // Index of the next cookie to delete; equal to picked.size() once every one has been sent.
  std::size_t next = 0;
  UniqueFunction<void(NativeWebview, Status)> done;

  ~CookieDeletion() {
    for (SoupCookie* cookie : picked) {
      soup_cookie_free(cookie);
    }
  }
};

// Declared ahead because it and on_cookie_deleted call each other, one step per deleted cookie.
void delete_next(std::unique_ptr<CookieDeletion> deletion);

// Resumes the chain after each deletion: cancellation ends it silently, an error is reported
// through done and the remaining cookies are left in place.
void on_cookie_deleted(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieDeletion> deletion(static_cast<CookieDeletion*>(data));
  GError* error = nullptr;
  webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  GErrorPtr owned(error);
  if (ended_early(*deletion, error)) {
    return;
  }
  delete_next(std::move(deletion));
}

void delete_next(std::unique_ptr<CookieDeletion> deletion) {
  // Also the path taken when nothing matched: done then reports success with zero deletions.
  if (deletion->next == deletion->picked.size()) {
    auto done = std::move(deletion->done);
    done(to_native(deletion->view.get()), Status{});
    return;
  }
  // With three picked cookies this sends indices 0, 1 and 2; the fourth call sees next == 3 and
  // finishes.
  SoupCookie* cookie = deletion->picked[deletion->next++];
  WebKitCookieManager* manager = deletion->manager;
  // Manager and cancellable are read before release() so no argument depends on the unspecified
  // order in which the call's arguments are evaluated.
  GCancellable* cancellable = deletion->cancellable.get();
  webkit_cookie_manager_delete_cookie(manager, cookie, cancellable, on_cookie_deleted,
                                      deletion.release());
}

// One handler for both fetches; `all` selects the finish function matching the fetch that was
// started.
void on_cookies_to_delete(GObject* source, GAsyncResult* result, gpointer data, bool all) {
  std::unique_ptr<CookieDeletion> deletion(static_cast<CookieDeletion*>(data));
  GError* error = nullptr;
  auto* manager = WEBKIT_COOKIE_MANAGER(source);
  GList* cookies = all ? webkit_cookie_manager_get_all_cookies_finish(manager, result, &error)
                       : webkit_cookie_manager_get_cookies_finish(manager, result, &error);
  GErrorPtr owned(error);
  if (ended_early(*deletion, error)) {
    return;
  }
  for (GList* item = cookies; item; item = item->next) {
    auto* cookie = static_cast<SoupCookie*>(item->data);
    if (deletion->name == soup_cookie_get_name(cookie) && deletion->picks(cookie)) {
      // Copied because the fetched list and its cookies are freed just below.
      deletion->picked.push_back(soup_cookie_copy(cookie));
    }
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
  delete_next(std::move(deletion));
}

void on_uri_cookies_to_delete(GObject* source, GAsyncResult* result, gpointer data) {
  on_cookies_to_delete(source, result, data, false);
}

void on_all_cookies_to_delete(GObject* source, GAsyncResult* result, gpointer data) {
  on_cookies_to_delete(source, result, data, true);
}

}  // namespace

namespace {

// Runs `start` with the view on the main thread and waits for its answer.
Result<std::vector<Cookie>> read_cookies_blocking(
    Shell& shell, std::string_view label,
    std::function<void(WebKitCookieManager*, CookieRead*)> start) {
  // The read runs on the main thread and recv() blocks until it answers, so waiting from the main
  // thread would never return.
  if (g_main_context_is_owner(g_main_context_default())) {
    return message("cookies cannot be read on the main thread");
  }
  // The sender goes into the queued task; this thread waits on the receiver.
  auto [reply, answer] = oneshot<CookieList>();
  Status queued = shell.run_in_webview(
      label, [start = std::move(start), reply = std::move(reply)](NativeWebview view) mutable {
        WebKitWebView* web_view = to_webkit(view);
        WebKitCookieManager* manager = web_view ? cookie_manager_of(web_view) : nullptr;
        if (!manager) {
          // Answering even on failure wakes the waiting thread instead of leaving it blocked.
          reply.send(message("no cookie store"));
          return;
        }
        // Ownership of the CookieRead passes to the GIO call and comes back in its callback.
        start(manager, new CookieRead{std::move(reply)});
      });
  // When the task cannot be queued, its error is returned without waiting.
  if (!queued) {
    return std::move(queued).take_error();
  }
  auto result = answer.recv();
  // An empty answer means the sender was destroyed without sending.
  if (!result) {
    return message("the cookie read was dropped");
  }
  return std::move(*result);
}

}  // namespace

Result<std::vector<Cookie>> GtkWebviewEngine::cookies_for_url(std::string_view webview_label,
                                                              std::string_view url) {
  // The URI and cancellable are captured by value because the lambda runs later, on the main
  // thread, after this call's arguments may be gone.
  return read_cookies_blocking(impl_->shell_, webview_label,
                               [uri = std::string(url), cancellable = impl_->cancellable_](
                                   WebKitCookieManager* manager, CookieRead* read) {
                                 webkit_cookie_manager_get_cookies(manager, uri.c_str(),
                                                                   cancellable.get(),
                                                                   on_cookies_for_uri, read);
                               });
}

Result<std::vector<Cookie>> GtkWebviewEngine::all_cookies(std::string_view webview_label) {
  return read_cookies_blocking(
      impl_->shell_, webview_label,
      [cancellable = impl_->cancellable_](WebKitCookieManager* manager, CookieRead* read) {
        webkit_cookie_manager_get_all_cookies(manager, cancellable.get(), on_all_cookies, read);
      });
}

namespace {

// On failure it answers done itself and returns null; done is taken by reference so it is moved
// out only when a deletion is built.
std::unique_ptr<CookieDeletion> start_deletion(NativeWebview view, std::string_view name,
                                               const GObjectPtr<GCancellable>& cancellable,
                                               UniqueFunction<void(NativeWebview, Status)>& done) {
  WebKitWebView* web_view = to_webkit(view);
  WebKitCookieManager* manager = web_view ? cookie_manager_of(web_view) : nullptr;
  if (!manager) {
    done(view, message("no cookie store"));
    return nullptr;
  }
  auto deletion = std::make_unique<CookieDeletion>();
  deletion->cancellable = cancellable;
  deletion->view = GObjectPtr<WebKitWebView>::ref(web_view);
  deletion->manager = manager;
  deletion->name = std::string(name);
  deletion->done = std::move(done);
  return deletion;
}

}  // namespace

void GtkWebviewEngine::delete_cookies(NativeWebview view, std::string_view name,
                                      std::string_view uri,
                                      UniqueFunction<void(NativeWebview, Status)> done) {
  auto deletion = start_deletion(view, name, impl_->cancellable_, done);
  if (!deletion) {
    return;
  }
  // The store's answer for the URI is exactly the cookies it would send there.
  deletion->picks = [](const SoupCookie*) { return true; };
  // Read before release() for the same reason as in delete_next.
  WebKitCookieManager* manager = deletion->manager;
  webkit_cookie_manager_get_cookies(manager, std::string(uri).c_str(), impl_->cancellable_.get(),
                                    on_uri_cookies_to_delete, deletion.release());
}

void GtkWebviewEngine::delete_cookies_with_domain_and_path(
    NativeWebview view, std::string_view name, std::string_view domain, std::string_view path,
    UniqueFunction<void(NativeWebview, Status)> done) {
  auto deletion = start_deletion(view, name, impl_->cancellable_, done);
  if (!deletion) {
    return;
  }
  // The stored domain keeps its leading dot here, unlike in to_cookie, so ".example.org" matches
  // only a domain given with the dot; the path must match byte for byte.
  deletion->picks = [domain = std::string(domain), path = std::string(path)](const SoupCookie* c) {
    // The libsoup getters take a non-const pointer; the cookie is only read.
    auto* cookie = const_cast<SoupCookie*>(c);
    const char* cookie_domain = soup_cookie_get_domain(cookie);
    const char* cookie_path = soup_cookie_get_path(cookie);
    // A cookie without a domain or a path never matches.
    return cookie_domain && cookie_path && same_ascii_text(cookie_domain, domain) &&
           path == cookie_path;
  };
  WebKitCookieManager* manager = deletion->manager;
  // Every cookie is fetched because the domain and path filter does the selecting, not the store.
  webkit_cookie_manager_get_all_cookies(manager, impl_->cancellable_.get(),
                                        on_all_cookies_to_delete, deletion.release());
}

}  // namespace lumacast::gtk
