#pragma once
// The GTK shell with real web views, as the client starts it over the test's
// pages. Every wait runs the main loop until the awaited event has happened (a
// load, a page's report, an allocation), with a generous limit that only a
// broken shell reaches.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gtk/gtk_shell.h"
#include "platform/manifest.h"
#include "platform/permissions.h"
#include "support/real_view.h"

namespace lumacast::gtk {

// The shell as the client starts it, over the test's pages; the pages' calls
// "echo" (answered from a worker) and the reports.
class GtkShellTest : public test::RealViewTest {
 protected:
  void start(std::vector<WindowConfig> windows = {}, bool composite_local_pages = true) {
    GtkShellOptions options = shell_options();
    options.windows = std::move(windows);
    options.composite_local_pages = composite_local_pages;
    options.content_security_policy = content_security_policy();
    options.check_permission = [](std::string_view key, const CallerInfo& caller) {
      return check_command_permission(key, caller);
    };
    start_shell(std::move(options));
    shell_->set_command_handler([this](CommandCall& call) {
      if (call.name == "echo") {
        // Answered from a worker, as task commands are.
        runtime_.spawn_task([call]() mutable {
          call.responder.resolve({{"n", call.args.value("n", 0) + 1}});
        });
        return true;
      }
      return record_report(call);
    });
  }

  // Where the view sits in its window, in logical pixels.
  GtkAllocation allocation(const std::string& label) {
    GtkWidget* view = GTK_WIDGET(webkit_view(label));
    GtkAllocation box{};
    gtk_widget_get_allocation(view, &box);
    gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), 0, 0, &box.x, &box.y);
    return box;
  }

  // The cookies the store of `label`'s view holds for `url`, as name=value.
  std::vector<std::string> cookies_of(const std::string& label, const std::string& url) {
    WebKitWebView* view = webkit_view(label);
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)));
    struct Read {
      bool done = false;
      std::vector<std::string> cookies;
    } read;
    webkit_cookie_manager_get_cookies(
        manager, url.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Read*>(data);
          GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source),
                                                                 result, nullptr);
          for (GList* item = list; item; item = item->next) {
            auto* cookie = static_cast<SoupCookie*>(item->data);
            out->cookies.push_back(std::string(soup_cookie_get_name(cookie)) + "=" +
                                   soup_cookie_get_value(cookie));
          }
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          out->done = true;
        },
        &read);
    EXPECT_TRUE(test::spin_until([&] { return read.done; }));
    return read.cookies;
  }

  int scale() { return static_cast<int>(shell_->window_scale_factor("main").value()); }
};

}  // namespace lumacast::gtk
