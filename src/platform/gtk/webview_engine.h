#pragma once
// The web-view engine on WebKitGTK: the access-header rule through the
// web-process extension, cookies through the shared WebKitCookieManager,
// navigation events from the views' signals, and permission prompts.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/shell.h"
#include "platform/webview.h"

namespace lumacast::gtk {

// The extension's directory: "webext" next to the executable, in the build
// tree and in the installed tree alike; empty when the executable's path cannot
// be read. Without the extension a view's access-header rule fails to install.
std::string default_web_extensions_dir();

class GtkWebviewEngine final : public WebviewEngine {
 public:
  // On the main thread. `shell` carries the blocking cookie reads to the main
  // thread.
  explicit GtkWebviewEngine(Shell& shell);
  ~GtkWebviewEngine() override;
  GtkWebviewEngine(const GtkWebviewEngine&) = delete;
  GtkWebviewEngine& operator=(const GtkWebviewEngine&) = delete;

  // Called with every permission prompt once it is shown.
  void set_prompt_observer(std::function<void(GtkDialog* prompt)> observer);

  void add_access_header_rule(NativeWebview view,
                              UniqueFunction<void(NativeWebview, Status)> done) override;
  void set_access_grant(const std::optional<AccessGrant>& grant) override;
  Status ask_user_for_permissions(NativeWebview view) override;
  Status navigate(NativeWebview view, std::string_view uri) override;
  Status add_navigation_handlers(
      NativeWebview view, std::function<void(const NavigationStarting&)> starting,
      std::function<void(const NavigationCompleted&)> completed) override;
  Result<std::vector<Cookie>> cookies_for_url(std::string_view webview_label,
                                              std::string_view url) override;
  Result<std::vector<Cookie>> all_cookies(std::string_view webview_label) override;
  void delete_cookies(NativeWebview view, std::string_view name, std::string_view uri,
                      UniqueFunction<void(NativeWebview, Status)> done) override;
  void delete_cookies_with_domain_and_path(
      NativeWebview view, std::string_view name, std::string_view domain, std::string_view path,
      UniqueFunction<void(NativeWebview, Status)> done) override;
  void clear_site_data(NativeWebview view, std::string_view host,
                       UniqueFunction<void(NativeWebview, Status)> done) override;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumacast::gtk
