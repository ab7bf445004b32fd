// Permission prompts of a remote page on a real web view: the prompt names
// the origin, and its answer holds.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "webview/org_scene.h"

namespace lumacast::gtk {
namespace {

using test::spin_until;

class Permissions : public WebviewTest {};

TEST_F(Permissions, ThePromptNamesTheOriginAndItsAnswerHolds) {
  serve_page(
      "webinar." + org().host, "/media",
      // Listing the devices first asks for their names, which must not count
      // as an answer for the devices themselves.
      "<!DOCTYPE html><title>media</title><script>"
      "window.ask = (constraints, n) => navigator.mediaDevices.enumerateDevices()"
      ".then(() => navigator.mediaDevices.getUserMedia(constraints))"
      ".then(s => { s.getTracks().forEach(t => t.stop()); document.title = 'granted ' + n; },"
      " e => { document.title = 'denied ' + e.name + ' ' + n; });</script>");
  // Signed in, so that the loaded view is shown: WebKit holds capture requests
  // of a hidden page back.
  ASSERT_TRUE(scene->session_.confirm_generation(scene->session_.next_generation()));
  add_webinar_view(remote_view_hooks(false));
  WebKitWebView* view = native("webinar");
  webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
  ASSERT_TRUE(install("webinar", webinar_origin() + "/media"));
  ASSERT_TRUE(wait_for_title(view, "media"));

  struct Case {
    const char* constraints;
    std::optional<gint> answer;  // the prompt's button; none: no prompt expected
    const char* asks;
    const char* outcome;
  };
  const Case cases[] = {
      {"{video: true}", GTK_RESPONSE_ACCEPT, "use your camera", "granted"},
      {"{video: true}", std::nullopt, nullptr, "granted"},
      {"{audio: true}", GTK_RESPONSE_REJECT, "use your microphone", "denied NotAllowedError"},
      {"{audio: true}", std::nullopt, nullptr, "denied NotAllowedError"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraints);
    const std::string tag = std::to_string(++n);
    const std::size_t prompts = scene->prompts_.size();
    ASSERT_TRUE(
        shell().run_page_script("webinar", std::string("ask(") + c.constraints + ", " + tag + ")"));
    if (c.answer) {
      ASSERT_TRUE(spin_until([&] { return scene->prompts_.size() > prompts; }));
      GtkDialog* prompt = scene->prompts_.back();
      gchar* text = nullptr;
      g_object_get(prompt, "text", &text, nullptr);
      EXPECT_EQ(std::string(text ? text : ""), webinar_origin() + " wants to " + c.asks);
      g_free(text);
      gtk_dialog_response(prompt, *c.answer);
    }
    wait_for_title(view, std::string(c.outcome) + " " + tag);
    EXPECT_EQ(scene->prompts_.size(), prompts + (c.answer ? 1 : 0));
  }
}

}  // namespace
}  // namespace lumacast::gtk
