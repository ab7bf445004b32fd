/*
 * Checks the in-memory shell that the other tests run on. Each operation is appended to a log as
 * one text line in call order. An operation named in fail returns the given error, is logged with
 * "(failed)" and leaves state unchanged. Closing a window drops its web views and reports the
 * destruction to the window event listener. In hold mode, closures passed to run_in_webview wait
 * until they are run or dropped, and invoke routes calls through the command handler, which
 * answers each call once.
 */
#include "support/fake_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumacast::test {
namespace {

using ::testing::ElementsAre;

TEST(FakeShell, RecordsOperationsInOrderAndFailsOnRequest) {
  FakeShell shell;
  shell.add_window("main", {1360, 900});
  WebviewSpec spec;
  spec.label = "webinar";
  // Positions and sizes given without units are logged as logical, and an embedded view with no
  // URL starts at about:blank.
  ASSERT_TRUE(shell.add_embedded_webview("main", spec, Point{0, 56}, Extent{1360, 844}));
  shell.fail("hide_webview", "hide refused");
  Status hidden = shell.hide_webview("webinar");
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "hide refused");
  EXPECT_TRUE(shell.webview("webinar")->visible) << "a failed operation changes nothing";
  ASSERT_TRUE(shell.emit_to_window("main", "login-required", nullptr));
  ASSERT_TRUE(shell.set_webview_position("webinar", Point{0, 112, Units::physical}));
  EXPECT_THAT(
      shell.take_log(),
      ElementsAre("add_embedded_webview main webinar url=about:blank at 0,56 logical size "
                  "1360x844 logical",
                  "hide_webview webinar (failed)", "emit_to_window main login-required null",
                  "set_webview_position webinar 0,112 physical"));
  EXPECT_FALSE(shell.navigate_webview("nobody", "about:blank")) << "unknown labels fail";
}

TEST(FakeShell, ClosingAWindowForgetsItsViewsAndReportsTheDestruction) {
  FakeShell shell;
  shell.add_window("main", {800, 600});
  std::vector<std::string> seen;
  shell.set_window_event_listener([&](const WindowEvent& event) {
    if (event.kind == WindowEventKind::destroyed) {
      seen.push_back(event.label);
    }
  });
  WindowSpec auth;
  auth.webview.label = "auth";
  ASSERT_TRUE(shell.build_browser_window(auth));
  EXPECT_TRUE(shell.find_app_window("auth"));
  ASSERT_TRUE(shell.close_window("auth"));
  EXPECT_FALSE(shell.find_webview("auth"));
  EXPECT_THAT(seen, ElementsAre("auth"));
}

TEST(FakeShell, HeldClosureDroppedClosesItsChannel) {
  FakeShell shell;
  shell.add_window("main", {800, 600});
  shell.set_closure_mode(FakeShell::ClosureMode::hold);
  auto [tx, rx] = oneshot<bool>();
  // In hold mode the closure is queued, not run. Dropping it destroys the captured sender, so recv
  // returns std::nullopt instead of a value.
  ASSERT_TRUE(shell.run_in_webview("main", [tx = std::move(tx)](NativeWebview handle) mutable {
    tx.send(handle == FakeShell::fake_handle());
  }));
  EXPECT_EQ(shell.drop_held_closures(), 1u);
  EXPECT_EQ(rx.recv(), std::nullopt);

  auto [tx2, rx2] = oneshot<bool>();
  ASSERT_TRUE(shell.run_in_webview("main", [tx = std::move(tx2)](NativeWebview handle) mutable {
    tx.send(handle == FakeShell::fake_handle());
  }));
  // Held closures are run with the fake handle, so this one sends true.
  EXPECT_EQ(shell.run_held_closures(), 1u);
  EXPECT_EQ(rx2.recv(), true);
}

TEST(FakeShell, EveryCallIsAnsweredOnce) {
  FakeShell shell;
  shell.add_window("main", {800, 600});
  // The handler returns whether it took the call. "echo" answers twice, but only the first resolve
  // counts. "dropped" is taken but never answered. Any other name is reported as not found,
  // including "Echo", since names are case-sensitive.
  shell.set_command_handler([](CommandCall& call) {
    if (call.name == "echo") {
      call.responder.resolve(call.args);
      call.responder.reject("too late");
      return true;
    }
    return call.name == "dropped";  // handled, but the responder is let go unanswered
  });
  struct Case {
    const char* name;
    bool ok;
    nlohmann::json value;
    std::string error;
  };
  const Case cases[] = {
      {"echo", true, {{"n", 1}}, ""},
      {"dropped", false, nullptr, "The command was dropped without an answer"},
      {"Echo", false, nullptr, "Command Echo not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = shell.invoke(c.name, {{"n", 1}}, "main");
    ASSERT_EQ(answer.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(answer.value(), c.value);
    } else {
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace lumacast::test
