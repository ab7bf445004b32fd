// The local scheme with a real view: the answer for a missing local page.

#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gtk/shell_fixture.h"
#include "platform/permissions.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

// A local address with no page answers plain text and runs nothing, however
// much markup the address carries.
TEST_F(GtkShellTest, MissingLocalPageAnswersPlainTextWithoutMarkup) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  WebKitWebView* view = webkit_view("main");
  const std::string addresses[] = {
      std::string(kLocalOrigin) + "/<script>document.title='ran'</script>",
      std::string(kLocalOrigin) + "/%3Cimg%20src%3Dx%20onerror%3D%22document.title%3D'ran'%22%3E",
  };
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const int loads = finished_["main"];
    ASSERT_TRUE(shell_->navigate_webview("main", address));
    ASSERT_TRUE(spin_until([&] { return finished_["main"] > loads; }));
    // Time for a script of the page to run.
    spin_until([] { return false; }, 1s);
    EXPECT_STRNE(webkit_web_view_get_title(view), "ran") << "markup from the address ran";
    WebKitURIResponse* response =
        webkit_web_resource_get_response(webkit_web_view_get_main_resource(view));
    ASSERT_NE(response, nullptr) << "no answer of the local scheme";
    EXPECT_EQ(webkit_uri_response_get_status_code(response), 404u);
    EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/plain");
  }
}

}  // namespace
}  // namespace lumacast::gtk
