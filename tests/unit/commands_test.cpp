/*
 * Drives App's command dispatcher and window-event handling through a FakeShell, which records
 * each shell request in a log, collects emitted events and can be told to fail a named request.
 * The AppTest fixture routes the shell's command handler to dispatch_command and its window
 * listener to handle_window_event, so invoke and fire_window_event reach the same code the real
 * shell would. Tests cover which webview labels may call each command, argument checking, the
 * profile panel, child-view layout, and the access-file picker with its ordered side effects:
 * closing sign-in, saving, then restarting. Start-up restore and folder permissions are tested
 * too.
 */
#include "commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_views.h"
#include "support/app_builder.h"
#include "support/files.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using test::FakeShell;

using test::read_file;
using test::ScopedEnv;

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir_ is set before any test body runs, because the app_dir callback below hands it out; the
    // 1360x900 main window is the size the panel position expectations assume.
    dir_ = root_ / "cfg" / "tech.vornik.lumacast.desktop";
    shell_.add_window("main", {1360, 900});
    // Going through the real dispatcher keeps label checks and argument parsing under test, not
    // just the command bodies.
    shell_.set_command_handler([this](CommandCall& call) { return dispatch_command(app_, call); });
    shell_.set_window_event_listener(
        [this](const WindowEvent& e) { handle_window_event(app_, e); });
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto p = root_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  void pick(const std::string& path) {
    // The false flag marks a plain path, not a URL, matching the plain-path cases of
    // picked_file_path.
    shell_.set_file_dialog_answer(std::optional<PickedFile>(PickedFile{path, false}));
  }
  bool logged(const std::string& line) const {
    const auto log = shell_.log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Yields the log's length when the line is absent, so an ordering check with a missing line
  // still compares numbers; presence must be checked separately where it matters.
  std::ptrdiff_t log_index(const std::string& line) const {
    const auto log = shell_.log();
    return std::find(log.begin(), log.end(), line) - log.begin();
  }

  FakeShell shell_;
  Runtime runtime_{2, 4};
  AccessState access_;
  SessionState session_;
  test::TempDir temp_;
  // Relies on temp_ being declared above, since members are initialised in declaration order.
  const fs::path root_ = temp_.path();
  fs::path dir_;
  std::optional<fs::path> resolved_dir_ = std::nullopt;
  // The callback reads app_dir_available_ when called, not at construction, so tests can flip the
  // flag to simulate a missing settings folder; the flag is declared after app_ but is only read
  // once a command or setup runs.
  App app_ = test::make_app(
      shell_, runtime_, access_, session_, nullptr, nullptr, [this]() -> std::optional<fs::path> {
        return app_dir_available_ ? std::optional<fs::path>(dir_) : std::nullopt;
      });
  bool app_dir_available_ = true;
};

WebviewSpec labelled(const std::string& label) {
  WebviewSpec spec;
  spec.label = label;
  return spec;
}

// The error returned when a command is called from a webview other than main or profile.
constexpr const char* kAppOnly = "This command is only available to the app interface";

TEST_F(AppTest, DispatcherKnowsExactlyItsNames) {
  for (const char* name :
       {"Initialize", " initialize", "initialize ", "ACCESS_STATUS", "open-login", ""}) {
    auto answer = shell_.invoke(name, Json::object(), "main");
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error(), std::string("Command ") + name + " not found");
  }
}

TEST_F(AppTest, AccessStatusAnswersAtOnceForTheAppPagesOnly) {
  for (const char* label : {"main", "profile"}) {
    CommandCall call;
    call.name = "access_status";
    call.webview_label = label;
    call.window_label = "main";
    std::optional<Result<PageJson>> answer;
    // The responder stores the answer synchronously, so finding it set right after dispatch shows
    // access_status replies before dispatch_command returns.
    call.responder = Responder([&](Result<PageJson> r) { answer = std::move(r); });
    ASSERT_TRUE(dispatch_command(app_, call));
    ASSERT_TRUE(answer.has_value()) << "answered before the dispatcher returned";
    ASSERT_TRUE(answer->ok());
    // Members in their written order, as the page receives them.
    EXPECT_EQ(answer->value().dump(), R"({"loaded":false,"host":null,"filename":null})");
  }
  // "mainx" and "Main" show that labels are matched exactly, not by prefix or case.
  for (const char* label : {"webinar", "auth", "mainx", "Main"}) {
    auto answer = shell_.invoke("access_status", Json::object(), label);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kAppOnly);
  }
}

TEST_F(AppTest, RestartAfterUpdate) {
  auto refused = shell_.invoke("restart_after_update", Json::object(), "webinar");
  EXPECT_EQ(refused.error(), kAppOnly);
  EXPECT_EQ(shell_.restart_requests(), 0);
  auto answer = shell_.invoke("restart_after_update", Json::object(), "profile");
  ASSERT_TRUE(answer.ok());
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(shell_.restart_requests(), 1);
}

TEST_F(AppTest, TaskCommandsCheckTheirCallerInsideTheTask) {
  // These commands run their label check inside the task, yet a refused caller still gets the same
  // error and the body never runs, as the missing picker line in the log shows.
  for (const char* name :
       {"initialize", "open_login", "logout_account", "account_profile", "select_access_file"}) {
    auto answer = shell_.invoke(name, Json::object(), "webinar");
    ASSERT_FALSE(answer.ok()) << name;
    EXPECT_EQ(answer.error(), kAppOnly) << name;
  }
  auto answer = shell_.invoke("set_profile_open", Json{{"open", true}}, "auth");
  EXPECT_EQ(answer.error(), kAppOnly);
  EXPECT_FALSE(
      logged("pick_file_dialog \"Select a Lumacast configuration file\" filter=\"JSON "
             "configuration\" *.json owner=main"));
}

TEST_F(AppTest, SetProfileOpenArgumentsAreCheckedBeforeTheBody) {
  // Missing, string, number and wrongly cased arguments all fail in argument parsing for both an
  // allowed and a refused label; the empty log shows the body never ran, and this error comes
  // before the label check.
  for (const Json& args :
       {Json::object(), Json{{"open", "true"}}, Json{{"open", 1}}, Json{{"Open", true}}}) {
    for (const char* label : {"main", "webinar"}) {
      shell_.take_log();
      auto answer = shell_.invoke("set_profile_open", args, label);
      ASSERT_FALSE(answer.ok());
      EXPECT_TRUE(answer.error().starts_with("invalid args `open` for command `set_profile_open`"))
          << answer.error();
      EXPECT_TRUE(shell_.log().empty()) << "the body ran for " << args.dump();
    }
  }
  // Extra members are ignored once open is a boolean.
  auto answer = shell_.invoke("set_profile_open", Json{{"open", false}, {"extra", 1}}, "main");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(answer->is_null());
}

TEST_F(AppTest, ProfilePanelOpensThenShows) {
  ASSERT_TRUE(shell_.invoke("set_profile_open", Json{{"open", true}}, "main").ok());
  auto view = shell_.webview("profile");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->url, local_page_url("profile.html"));
  EXPECT_TRUE(view->focused);
  // The panel's x is the logical inner width minus 364: 1360 − 364 = 996, at y 60.
  EXPECT_DOUBLE_EQ(view->position.x, 996);
  EXPECT_DOUBLE_EQ(view->position.y, 60);
  EXPECT_DOUBLE_EQ(view->size.width, 352);
  EXPECT_DOUBLE_EQ(view->size.height, 480);
  // A freshly created panel gets no profile-opened event; only showing an existing one emits it.
  EXPECT_TRUE(shell_.events().empty()) << "a new panel gets no event";

  // Closing from the profile page itself is allowed; the panel is hidden, not destroyed, so the
  // next open only shows it again.
  ASSERT_TRUE(shell_.invoke("set_profile_open", Json{{"open", false}}, "profile").ok());
  EXPECT_FALSE(shell_.webview("profile")->visible);
  ASSERT_TRUE(shell_.invoke("set_profile_open", Json{{"open", true}}, "main").ok());
  EXPECT_TRUE(shell_.webview("profile")->visible);
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target + " " + events[0].event, "main profile-closed");
  EXPECT_EQ(events[1].target + " " + events[1].event, "profile profile-opened");

  // With focusing failing, the open returns the shell's error unchanged and emits nothing further.
  shell_.fail("focus_webview", "focus failed");
  auto failed = shell_.invoke("set_profile_open", Json{{"open", true}}, "main");
  EXPECT_EQ(failed.error(), "focus failed");
  EXPECT_EQ(shell_.events().size(), 2u) << "no event after a failed focus";
}

TEST_F(AppTest, ClosingAMissingPanelStillTellsTheMainPage) {
  // Even with no panel ever created, closing still sends profile-closed with a null payload to
  // main.
  ASSERT_TRUE(shell_.invoke("set_profile_open", Json{{"open", false}}, "main").ok());
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "main");
  EXPECT_EQ(events[0].event, "profile-closed");
  EXPECT_TRUE(events[0].payload.is_null());
}

// Webinar values are physical pixels, panel values logical ones. From the table: webinar y is 56
// times the scale (1.0625 × 56 = 59.5 becomes 60, 1e12 clamps to 2147483647), height is inner
// height minus y but at least 1. The panel sits at x = logical width − 364, floored at 0, y 60,
// width 352, height logical height − 72 clamped to 1..480.
TEST(Layout, PlacementTable) {
  struct Case {
    PhysicalSize inner;
    double scale;
    WebinarPlacement webinar;
    PanelPlacement panel;
  };
  const Case cases[] = {
      {{1360, 900}, 1.0, {56, 1360, 844}, {996, 60, 352, 480}},
      {{1000, 700}, 1.5, {84, 1000, 616}, {1000 / 1.5 - 364, 60, 352, 700 / 1.5 - 72}},
      {{1360, 900}, 1.0625, {60, 1360, 840}, {1360 / 1.0625 - 364, 60, 352, 480}},
      {{2720, 1800}, 2.0, {112, 2720, 1688}, {996, 60, 352, 480}},
      {{0, 56}, 1.0, {56, 1, 1}, {0, 60, 352, 1}},
      {{300, 73}, 1.0, {56, 300, 17}, {0, 60, 352, 1}},
      {{800, 74}, 1.0, {56, 800, 18}, {436, 60, 352, 2}},
      {{800, 552}, 1.0, {56, 800, 496}, {436, 60, 352, 480}},
      {{800, 551}, 1.0, {56, 800, 495}, {436, 60, 352, 479}},
      {{10, 10}, 1e12, {2147483647, 10, 1}, {0, 60, 352, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inner.width << "x" << c.inner.height << " @" << c.scale);
    const auto w = webinar_placement(c.inner, c.scale);
    EXPECT_EQ(w.y, c.webinar.y);
    EXPECT_EQ(w.width, c.webinar.width);
    EXPECT_EQ(w.height, c.webinar.height);
    // The inner size is divided by the scale here, so panel_placement receives logical units.
    const auto p = panel_placement(c.inner.width / c.scale, c.inner.height / c.scale);
    EXPECT_DOUBLE_EQ(p.x, c.panel.x);
    EXPECT_DOUBLE_EQ(p.y, c.panel.y);
    EXPECT_DOUBLE_EQ(p.width, c.panel.width);
    EXPECT_DOUBLE_EQ(p.height, c.panel.height);
  }
}

TEST_F(AppTest, ResizeRelaysTheChildViews) {
  shell_.take_log();
  shell_.fire_window_event("main", WindowEventKind::resized);
  // With neither a webinar nor a profile view, a resize only looks both up and sends no move or
  // resize.
  EXPECT_EQ(shell_.take_log(),
            (std::vector<std::string>{"find_webview webinar", "find_webview profile"}))
      << "nothing to lay out, nothing requested";

  ASSERT_TRUE(shell_.invoke("set_profile_open", Json{{"open", true}}, "main").ok());
  ASSERT_TRUE(shell_.add_embedded_webview("main", labelled("webinar"), {0, 56}, {1360, 844}));
  // At 2000x1000 and scale 2: webinar y = 56 × 2 = 112 and height 1000 − 112 = 888 in physical
  // pixels; panel x = 2000 / 2 − 364 = 636 and height 500 − 72 = 428 in logical ones.
  shell_.set_inner_size("main", {2000, 1000});
  shell_.set_scale_factor("main", 2.0);
  shell_.fire_window_event("main", WindowEventKind::scale_factor_changed);
  const auto webinar = shell_.webview("webinar").value();
  EXPECT_EQ(webinar.position.units, Units::physical);
  EXPECT_DOUBLE_EQ(webinar.position.y, 112);
  EXPECT_DOUBLE_EQ(webinar.size.width, 2000);
  EXPECT_DOUBLE_EQ(webinar.size.height, 888);
  const auto panel = shell_.webview("profile").value();
  EXPECT_EQ(panel.position.units, Units::logical);
  EXPECT_DOUBLE_EQ(panel.position.x, 1000 - 364);
  EXPECT_DOUBLE_EQ(panel.size.height, 500 - 72);

  // The first failing request ends the layout.
  shell_.take_log();
  shell_.fail("set_webview_position", "gone");
  EXPECT_EQ(layout_child_webviews(app_).error(), "gone");
  const auto log = shell_.log();
  // No size request follows the failed position request, so layout stopped at the first error.
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.starts_with("set_webview_size"); }),
            0);
}

TEST_F(AppTest, SignInWindowGoneTellsBothPages) {
  // Only destruction of the window labelled auth counts: its resize, and destruction of main or of
  // any other window, emit nothing.
  shell_.fire_window_event("auth", WindowEventKind::destroyed);
  shell_.fire_window_event("auth", WindowEventKind::resized);
  shell_.fire_window_event("main", WindowEventKind::destroyed);
  shell_.fire_window_event("other", WindowEventKind::destroyed);
  const auto events = shell_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target + " " + events[0].event, "main account-changed");
  EXPECT_EQ(events[1].target + " " + events[1].event, "profile account-changed");
  EXPECT_TRUE(events[0].payload.is_null());

  // With every emit failing, both sends are still attempted, which leaves exactly two failed
  // entries in the log.
  shell_.fail("emit_to_window", "no such target");
  shell_.fire_window_event("auth", WindowEventKind::destroyed);
  const auto log = shell_.log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.ends_with("(failed)"); }),
            2)
      << "the second send is made whatever the first gave";
}

TEST(PickedFilePath, LocalFileUrls) {
  // Plain paths (flag false) pass through unchanged, even relative ones. File URLs (flag true) are
  // decoded only with an empty or localhost host; encoded slashes, NUL, %FF and the bare root are
  // refused, and so are other schemes and non-URLs, all with one message.
  const std::pair<PickedFile, const char*> cases[] = {
      {{"/home/u/org.json", false}, "/home/u/org.json"},
      {{"relative name.json", false}, "relative name.json"},
      {{"file:///home/u/org.json", true}, "/home/u/org.json"},
      {{"file://localhost/home/u/my%20org.json", true}, "/home/u/my org.json"},
      {{"file:///home/u/%C3%A9.json", true}, "/home/u/\xC3\xA9.json"},
      {{"file:///home/u/", true}, "/home/u/"},
      {{"file://server/share/org.json", true}, nullptr},
      {{"https://example.org/org.json", true}, nullptr},
      {{"file:///home/u/%FF.json", true}, nullptr},
      {{"file:///home/u/a%2F..%2F..%2Fetc", true}, nullptr},
      {{"file:///home/u/a%00.json", true}, nullptr},
      {{"file:///", true}, nullptr},
      {{"not a url", true}, nullptr},
  };
  for (const auto& [picked, expected] : cases) {
    auto path = picked_file_path(picked);
    if (expected) {
      ASSERT_TRUE(path.ok()) << picked.value;
      EXPECT_EQ(*path, expected);
    } else {
      ASSERT_FALSE(path.ok()) << picked.value;
      EXPECT_EQ(path.error(), "Select a local JSON file");
    }
  }
}

TEST_F(AppTest, CancelledPickerChangesNothing) {
  // Called from profile, the picker still opens with owner=main; a cancel answers the current
  // status with loaded false, creates no app folder and requests no restart.
  auto answer = shell_.invoke("select_access_file", Json::object(), "profile");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_FALSE((*answer)["loaded"].get<bool>());
  EXPECT_TRUE(
      logged("pick_file_dialog \"Select a Lumacast configuration file\" filter=\"JSON "
             "configuration\" *.json owner=main"));
  EXPECT_EQ(shell_.restart_requests(), 0);
  EXPECT_FALSE(fs::exists(dir_));
  // choose_access_file on its own reports a cancel as false rather than an error.
  EXPECT_EQ(choose_access_file(app_).value(), false);
}

TEST_F(AppTest, AcceptedFileClosesSignInSavesAndRestarts) {
  shell_.add_window("auth", {540, 760});
  ASSERT_TRUE(shell_.add_embedded_webview("main", labelled("webinar"), {0, 56}, {1360, 844}));
  // The mixed-case host is lowercased in the answer and in the active configuration.
  pick(write_file("org.json", R"({"host":"Org.Example","hash":"h"})"));
  shell_.take_log();
  auto answer = shell_.invoke("select_access_file", Json::object(), "main");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, Json::parse(R"({"loaded":true,"host":"org.example","filename":"org.json"})"));
  // The sign-in window must be closed before the webinar view.
  EXPECT_LT(log_index("close_window auth"), log_index("close_webview webinar"));
  EXPECT_FALSE(shell_.window("auth").has_value());
  EXPECT_FALSE(shell_.webview("webinar").has_value());
  // The restart marker holds true and the saved access file loads back before the restart is
  // requested.
  EXPECT_EQ(read_file(dir_ / "restart-access-file.json"), "true");
  EXPECT_TRUE(load_saved_access(dir_).has_value());
  EXPECT_EQ(shell_.restart_requests(), 1);
  EXPECT_EQ(current_desktop_config(access_)->config.host, "org.example");
  // The destroyed sign-in window told both pages.
  const auto events = shell_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].event, "account-changed");
}

TEST_F(AppTest, ChosenFileWithoutWebinarViewStillRestarts) {
  pick(write_file("org.json", R"({"host":"org.example","hash":"h"})"));
  ASSERT_TRUE(shell_.invoke("select_access_file", Json::object(), "profile").ok());
  // Without a webinar view no close_webview is requested, and the restart still happens.
  EXPECT_FALSE(logged("close_webview webinar"));
  EXPECT_EQ(shell_.restart_requests(), 1);
  // choose_access_file alone applies the file and asks for nothing more.
  pick(write_file("other.json", R"({"host":"other.example","hash":"h"})"));
  EXPECT_EQ(choose_access_file(app_).value(), true);
  EXPECT_EQ(shell_.restart_requests(), 1);
  EXPECT_EQ(current_access_status(access_)->filename, "other.json");
}

// Picking a file, accepted or not, leaves the engine's data alone: what the
// webinar stored goes at sign-out, not on a pick.
TEST_F(AppTest, PickingAFileLeavesTheEnginesDataAlone) {
  test::FakeWebviewEngine engine;
  app_.webviews = &engine;
  EXPECT_EQ(choose_access_file(app_).value(), false);
  pick(write_file("bad.json", R"({"host":"org.example"})"));
  EXPECT_FALSE(choose_access_file(app_).ok());
  pick(write_file("org.json", R"({"host":"org.example","hash":"h"})"));
  shell_.take_log();
  EXPECT_EQ(choose_access_file(app_).value(), true);
  // A cancel, an invalid file and a valid file all leave the engine's log empty, and no script
  // runs in main.
  EXPECT_THAT(engine.take_log(), ::testing::IsEmpty());
  EXPECT_FALSE(logged("run_in_webview main"));
  // The engine is a local that dies before the fixture, so app_ must not keep pointing at it.
  app_.webviews = nullptr;
}

TEST_F(AppTest, PickerFailuresAndWhatStaysDone) {
  // The cases show how far the steps got before failing: only the missing app folder fails after
  // the sign-in window is closed, and no case saves, activates or restarts.
  shell_.add_window("auth", {540, 760});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    bool auth_closed;
    bool saved;
  };
  const std::string good = write_file("good.json", R"({"host":"org.example","hash":"h"})");
  const Case cases[] = {
      {"too large", [&] { pick(write_file("big.json", std::string(65537, ' '))); },
       "The configuration file is too large", false, false},
      {"no hash", [&] { pick(write_file("nohash.json", R"({"host":"org.example"})")); },
       "The configuration file must be JSON containing host and hash", false, false},
      {"remote url",
       [&] {
         shell_.set_file_dialog_answer(
             std::optional<PickedFile>(PickedFile{"https://x.example/a.json", true}));
       },
       "Select a local JSON file", false, false},
      {"dialog broken", [&] { shell_.set_file_dialog_answer(message("no display")); },
       "Could not open the file picker", false, false},
      {"auth close fails",
       [&] {
         pick(good);
         shell_.fail("close_window", "busy");
       },
       "Could not close the previous environment sign-in window", false, false},
      {"no app dir",
       [&] {
         pick(good);
         app_dir_available_ = false;
       },
       "Could not locate the app settings", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures, the folder flag and the sign-in window are reset per case, so one case cannot leak
    // into the next.
    shell_.clear_failures();
    app_dir_available_ = true;
    if (!shell_.window("auth"))
      shell_.add_window("auth", {540, 760});
    c.arrange();
    auto answer = shell_.invoke("select_access_file", Json::object(), "main");
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(!shell_.window("auth").has_value(), c.auth_closed);
    EXPECT_EQ(fs::exists(dir_ / "access-file.json"), c.saved);
    EXPECT_FALSE(current_access_status(access_)->loaded);
    EXPECT_EQ(shell_.restart_requests(), 0);
  }
}

TEST_F(AppTest, WebinarCloseFailureLeavesTheNewFileActiveWithoutRestart) {
  ASSERT_TRUE(shell_.add_embedded_webview("main", labelled("webinar"), {0, 56}, {1360, 844}));
  pick(write_file("org.json", R"({"host":"org.example","hash":"h"})"));
  // The new file is already active when closing the webinar fails, so loaded is true while no
  // restart marker is written and no restart is requested.
  shell_.fail("close_webview", "stuck");
  auto answer = shell_.invoke("select_access_file", Json::object(), "main");
  EXPECT_EQ(answer.error(), "Could not close the previous webinar");
  EXPECT_TRUE(current_access_status(access_)->loaded);
  EXPECT_FALSE(fs::exists(dir_ / "restart-access-file.json"));
  EXPECT_EQ(shell_.restart_requests(), 0);
}

TEST_F(AppTest, PoisonedAccessStateIsNotUpdated) {
  // Throwing while the guard is held is what this test uses to poison access_; choose_access_file
  // then saves the file but refuses to make it active.
  try {
    auto guard = access_.lock();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  pick(write_file("org.json", R"({"host":"org.example","hash":"h"})"));
  EXPECT_EQ(choose_access_file(app_).error(), "Could not update the access configuration");
  EXPECT_TRUE(fs::exists(dir_ / "access-file.json")) << "saved on disk, not active";
}

// A FIFO holds start-up, or the command, until something writes to it: it is
// refused at once, like any file that cannot be read, and nothing is saved.
TEST_F(AppTest, FifoAsTheAccessFileIsRefusedAtOnce) {
  const auto fifo = root_ / "access.fifo";
  // Opening a FIFO for reading blocks until a writer appears, so ends_without_a_writer checks that
  // each call returns by itself.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    ScopedEnv env("LUMACAST_ACCESS_FILE", fifo.c_str());
    EXPECT_TRUE(test::ends_without_a_writer(fifo, [&] { setup_app(app_); }))
        << "start-up waited on the FIFO";
  }
  EXPECT_FALSE(current_access_status(access_)->loaded);

  pick(fifo.string());
  // Seeded with an error, so an answer that is never set cannot pass.
  Result<Json> answer = message("not answered");
  EXPECT_TRUE(test::ends_without_a_writer(fifo, [&] {
    answer = shell_.invoke("initialize", Json::object(), "main");
  })) << "the picked FIFO held the command";
  EXPECT_EQ(answer.error(), "Could not read the configuration file");
  EXPECT_FALSE(current_access_status(access_)->loaded);
  EXPECT_FALSE(fs::exists(dir_ / "access-file.json"));
}

// At start the user's own folders are closed to others; a folder that is not
// the user's is left as it is and named once on standard error.
TEST_F(AppTest, StartNamesForeignFoldersAndClosesOnlyOwnOnes) {
  const auto config = root_ / "config" / "tech.vornik.lumacast.desktop";
  const auto data = root_ / "data" / "tech.vornik.lumacast.desktop";
  const auto cache = root_ / "cache" / "tech.vornik.lumacast.desktop";
  // Config is owned by another user and cache is a link to another user's folder; data, created
  // below, is the user's own and readable by group and others.
  if (!test::make_foreign_folder(config, test::ForeignFolder::other_owner) ||
      !test::make_foreign_folder(cache, test::ForeignFolder::link_to_other_owner)) {
    GTEST_SKIP() << "giving a folder to another user needs root";
  }
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(config, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ScopedEnv config_home("XDG_CONFIG_HOME", (root_ / "config").c_str());
  ScopedEnv data_home("XDG_DATA_HOME", (root_ / "data").c_str());
  ScopedEnv cache_home("XDG_CACHE_HOME", (root_ / "cache").c_str());

  testing::internal::CaptureStderr();
  make_app_dirs_private();
  const std::string said = testing::internal::GetCapturedStderr();

  auto cache_target = cache;
  cache_target += ".target";
  // Each foreign folder is named once, and for the link the target's path is named as well.
  EXPECT_EQ(said, "Lumacast: not using the folder " + config.string() +
                      ": it belongs to another user\n"
                      "Lumacast: not using the folder " +
                      cache.string() + ": it is a link to " + cache_target.string() +
                      ", which belongs to another user\n");
  // Only the user's own folder is narrowed to owner access.
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(config).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read)
      << "another user's folder was changed";
}

TEST_F(AppTest, SetupRestoresFromTheApplicationDirectory) {
  const auto import = write_file("import.json", R"({"host":"import.example","hash":"h"})");
  {
    // An empty variable names no readable file, so nothing loads.
    ScopedEnv env("LUMACAST_ACCESS_FILE", "");
    setup_app(app_);
    EXPECT_FALSE(current_access_status(access_)->loaded) << "an empty value names no readable file";
  }
  {
    ScopedEnv env("LUMACAST_ACCESS_FILE", import.c_str());
    // Without an app folder the named file is not loaded either.
    app_dir_available_ = false;
    setup_app(app_);
    EXPECT_FALSE(current_access_status(access_)->loaded) << "no directory, nothing restored";
    app_dir_available_ = true;
    setup_app(app_);
    EXPECT_EQ(current_access_status(access_)->host, "import.example");
    // The import is copied into access-file.json with version 1, its file name and its
    // configuration.
    EXPECT_EQ(
        read_file(dir_ / "access-file.json"),
        R"({"version":1,"filename":"import.json","configuration":{"hash":"h","host":"import.example"}})");
  }
  {
    // With the variable unset, a fresh state sharing the same app_dir callback restores from the
    // saved copy.
    ScopedEnv env("LUMACAST_ACCESS_FILE", nullptr);
    AccessState fresh;
    App second = test::make_app(shell_, runtime_, fresh, session_, nullptr, nullptr, app_.app_dir);
    setup_app(second);
    EXPECT_EQ(current_access_status(fresh)->filename, "import.json");
  }
  // Setup emits no event and makes no shell request.
  EXPECT_TRUE(shell_.events().empty());
  EXPECT_TRUE(shell_.log().empty()) << "the hook opens no window";
}

}  // namespace
}  // namespace lumacast
