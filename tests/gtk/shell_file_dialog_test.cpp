// The native file dialog, answered by the test: picked, cancelled or refused,
// and idle while it waits.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gtk/shell_fixture.h"
#include "platform/gtk/gobject_ptr.h"

namespace lumacast::gtk {
namespace {

using namespace std::chrono_literals;
using test::spin_until;

constexpr char kPickerTitle[] = "Select a Lumacast configuration file";

// Asks for an access file from a worker, as the application does: the main
// thread never waits for a dialog.
std::future<Result<std::optional<PickedFile>>> ask_for_access_file(GtkShell& shell) {
  return std::async(std::launch::async, [&shell] {
    return shell.pick_file_dialog(
        FileDialogOptions{kPickerTitle, "JSON configuration", {"*.json"}, "main"});
  });
}

// GTK's file dialog once it is on screen; nullptr when none shows.
GtkWidget* shown_file_dialog() {
  GtkWidget* dialog = nullptr;
  spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
        dialog = GTK_WIDGET(item->data);
      }
    }
    g_list_free(toplevels);
    return dialog != nullptr;
  });
  return dialog;
}

// The dialog is GTK's own here (no portal under Xvfb), so the test can answer it.
TEST_F(GtkShellTest, FileDialogAnswersPickedCancelledOrRefused) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  std::string picked_path = (dir_ / "access.json").string();
  std::ofstream(picked_path) << "{}";
  EXPECT_FALSE(shell_->pick_file_dialog({})) << "the main thread never waits for a dialog";

  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "picked" : "cancelled");
    auto answer = ask_for_access_file(*shell_);
    GtkWidget* shown = shown_file_dialog();
    ASSERT_NE(shown, nullptr);
    GtkFileChooser* dialog = GTK_FILE_CHOOSER(shown);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), kPickerTitle);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)),
              GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(webkit_view("main")))));
    GtkFileFilter* filter = gtk_file_chooser_get_filter(dialog);
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "JSON configuration");
    // The extension in any letter case, and nothing else.
    for (const auto& [name, offered] :
         std::vector<std::pair<std::string, bool>>{{"org.json", true},
                                                   {"ORG.JSON", true},
                                                   {"Org.Json", true},
                                                   {"org.jSoN", true},
                                                   {"org.json.txt", false},
                                                   {"org.jsonx", false},
                                                   {"orgjson", false},
                                                   {"org.txt", false}}) {
      GtkFileFilterInfo info{};
      info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
      info.display_name = name.c_str();
      EXPECT_EQ(gtk_file_filter_filter(filter, &info) != FALSE, offered) << name;
    }
    if (accept) {
      ASSERT_TRUE(gtk_file_chooser_select_filename(dialog, picked_path.c_str()));
      ASSERT_TRUE(spin_until([&] {
        GCharPtr chosen(gtk_file_chooser_get_filename(dialog));
        return chosen && picked_path == chosen.get();
      }));
    }
    gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
    auto result = answer.get();
    ASSERT_TRUE(result);
    if (accept) {
      EXPECT_EQ(result.value(), (PickedFile{picked_path, false}));
    } else {
      EXPECT_EQ(result.value(), std::nullopt);
    }
  }
}

TEST_F(GtkShellTest, OpenFileDialogLetsTheMainLoopRest) {
  pages_["/page.html"] = "<!doctype html><p>page</p>";
  start();
  open_main("page.html");
  auto answer = ask_for_access_file(*shell_);
  GtkWidget* dialog = shown_file_dialog();
  ASSERT_NE(dialog, nullptr);
  // Settled: the folder is read and the sidebar is filled.
  spin_until([] { return false; }, 1500ms);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(dialog);
  ASSERT_NE(clock, nullptr);
  int frames = 0;
  const gulong counting =
      g_signal_connect_swapped(clock, "update", G_CALLBACK(+[](int* count) { ++*count; }), &frames);
  spin_until([] { return false; }, 1s);
  g_signal_handler_disconnect(clock, counting);
  // An animation nobody sees would tick it about 60 times a second.
  EXPECT_LT(frames, 5) << "the idle dialog keeps the frame clock running";
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return answer.wait_for(0s) == std::future_status::ready; }));
}

}  // namespace
}  // namespace lumacast::gtk
