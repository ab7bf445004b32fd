/*
 * Tests the updater against a local HTTPS update server that serves a signed release feed and
 * package, built once for the whole suite. Each test routes the server's feed and package paths,
 * builds an Updater from settings() that points at that server, and drives check, then download,
 * then install. That order is forced: download takes the update that check returned, and install
 * takes the downloaded package. Server routes and the request log are reset before every test.
 * Downloads land in a per-test folder, so tests can assert that a refused or released package
 * leaves nothing behind. Case tables run many scenarios in one test and reset the routes between
 * cases.
 */
#include "platform/updater.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/updater_feed.h"
#include "unit/installation.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test;
using nlohmann::json;
using ::testing::StartsWith;

// Generous limits for ordinary cases; the stalled-answer cases pass a few hundred milliseconds
// instead, so the timeout path is reached quickly.
constexpr auto kCheckTimeout = 15000ms;
constexpr auto kDownloadTimeout = 120000ms;
// Exact text expected when require_signed_version is set and the signature's trusted comment
// carries no version.
const char kMissingVersion[] =
    "The update signature does not specify the version it was signed for, which "
    "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
    "`requireSignedVersion`.";

// The local update server with a release 0.2.0 made by the release script.
class UpdaterTest : public ::testing::Test {
 protected:
  // The callback fills the package tree with a library and a relative symlink to it. It also
  // writes notes with leading spaces and a trailing newline, so a test can see they reach the
  // update unchanged, and it returns extra arguments for building the release. other_ is a second
  // key pair, used for signatures the updater must refuse.
  static void SetUpTestSuite() {
    notes_ = std::make_unique<TempDir>();
    feed_ = std::make_unique<ReleaseFeed>([](const fs::path& tree) {
      write_file(tree / "bin/webext/liblumacast.so.1", "library");
      fs::create_symlink("liblumacast.so.1", tree / "bin/webext/liblumacast.so");
      // notes_ is created before the feed because this callback runs inside the ReleaseFeed
      // constructor and writes into it.
      write_file(*notes_ / "notes.txt", "  Faster start.\n");
      return std::vector<std::string>{"--notes", (*notes_ / "notes.txt").string(), "--pub-date",
                                      "2026-12-01T00:00:00Z"};
    });
    other_ = std::make_unique<KeyPair>();
  }
  static void TearDownTestSuite() {
    feed_.reset();
    other_.reset();
    notes_.reset();
  }

  // Drops routes and logged requests left by earlier tests, so requests() shows only this test's
  // traffic and an unrouted path answers 404.
  void SetUp() override {
    feed_->server.set_routes();
    feed_->server.forget_requests();
  }

  static std::string release_name() { return release_stem() + ".tar.gz"; }
  static fs::path package_file() { return feed_->server.file(release_name()); }
  // Re-reads the feed file on each call, so a test can edit the returned json without affecting
  // later tests.
  static json release_feed() {
    return json::parse(read_file(feed_->server.file(release_stem() + ".json")));
  }
  // The path the updater should request when running 0.1.0 on linux, with the endpoint template's
  // placeholders filled in. If the substitution differed, the route would not match and the server
  // would answer 404.
  static std::string feed_path() {
    return "/updates/lumacast/update/linux/" + UpdaterPlatform::current_arch() + "/0.1.0";
  }

  // One HTTPS endpoint template, the suite's public key, a signed version required, the test CA so
  // the server's certificate is accepted, and the per-test download folder.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {
        feed_->server.url("/updates/lumacast/update/{{target}}/{{arch}}/{{current_version}}")};
    s.pubkey = feed_->keys.public_base64();
    s.require_signed_version = true;
    s.ca_file = feed_->server.ca_file();
    s.download_dir = downloads_.path();
    return s;
  }

  static void serve_feed(const json& feed) {
    feed_->server.route(feed_path(), {{"status", 200}, {"body", feed.dump()}});
  }
  // The answer object tells the server how to reply. The file defaults to the real package, but a
  // case may name another file (the tampered one) or add options such as chunked, stall or a
  // status.
  static void serve_package(json answer = json::object()) {
    if (!answer.contains("file")) {
      answer["file"] = release_name();
    }
    feed_->server.route("/packages/" + release_name(), answer);
  }

  static inline std::unique_ptr<ReleaseFeed> feed_;
  static inline std::unique_ptr<KeyPair> other_;
  static inline std::unique_ptr<TempDir> notes_;
  // A member rather than a static, so each test starts with its own empty download folder.
  TempDir downloads_;
};

TEST_F(UpdaterTest, CheckAnswersWhatTheFeedSays) {
  // A null value removes the key from the feed and any other value overwrites it, so one table
  // line can describe a missing or altered field. For example, {{"url", nullptr}} yields a feed
  // with no url.
  auto feed_with = [](json changes) {
    auto feed = release_feed();
    for (auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        feed.erase(key);
      } else {
        feed[key] = value;
      }
    }
    return json{{"status", 200}, {"body", feed.dump()}};
  };
  const std::string bad_feed = "The update server's answer is not a valid update feed.";
  struct Case {
    const char* name;
    json answer;          // null: no route, the server answers 404
    std::string version;  // of the update offered; empty for none
    std::string error;
    std::chrono::milliseconds timeout = kCheckTimeout;
  };
  // Only a version strictly newer than 0.1.0 is offered. Equal, lower, or a pre-release of 0.1.0
  // (which sorts below 0.1.0) give an ok result with no update, while 0.2.0-beta.1 is offered.
  // Error texts are compared whole.
  const std::vector<Case> cases = {
      {"no content", {{"status", 204}}, "", ""},
      {"same version", feed_with({{"version", "0.1.0"}}), "", ""},
      {"downgrade", feed_with({{"version", "0.0.9"}}), "", ""},
      {"pre-release of the running version", feed_with({{"version", "0.1.0-rc.1"}}), "", ""},
      {"newer pre-release", feed_with({{"version", "0.2.0-beta.1"}}), "0.2.0-beta.1", ""},
      {"newer", feed_with({}), "0.2.0", ""},
      {"notes may be null", feed_with({{"notes", nullptr}}), "0.2.0", ""},
      {"server error", {{"status", 500}}, "", "The update server answered with HTTP status 500."},
      {"no feed", nullptr, "", "The update server answered with HTTP status 404."},
      {"not json", {{"status", 200}, {"body", "<html></html>"}}, "", bad_feed},
      {"no package", feed_with({{"url", nullptr}}), "", bad_feed},
      {"no signature", feed_with({{"signature", nullptr}}), "", bad_feed},
      {"insecure package", feed_with({{"url", "http://127.0.0.1/packages/" + release_name()}}), "",
       "The update package URL must use a secure protocol like `https`."},
      {"invalid version", feed_with({{"version", "latest"}}), "",
       "The update server announced an invalid version: latest"},
      {"stalled answer",
       {{"status", 200}, {"body", release_feed().dump()}, {"stall", true}},
       "",
       "The update check timed out.",
       300ms},
  };
  // One Updater serves every case, so a check must not depend on earlier checks.
  const Updater updater(settings());
  for (const auto& c : cases) {
    // Without this reset, a case with a null answer would still see the previous case's route
    // instead of a 404.
    feed_->server.set_routes();
    if (!c.answer.is_null()) {
      feed_->server.route(feed_path(), c.answer);
    }
    const auto result = updater.check(c.timeout);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      continue;
    }
    // An ok result without an expected version means "no update", so the optional inside must be
    // empty.
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
    if (c.version.empty()) {
      EXPECT_FALSE(result->has_value()) << c.name << " offered " << (*result)->version;
      continue;
    }
    ASSERT_TRUE(result->has_value()) << c.name;
    EXPECT_EQ((*result)->version, c.version) << c.name;
    EXPECT_EQ((*result)->current_version, "0.1.0") << c.name;
  }
}

// Feed fields pass through verbatim: the notes keep their whitespace, and the signature equals the
// package's .minisig file.
TEST_F(UpdaterTest, UpdateCarriesTheFeedFields) {
  serve_feed(release_feed());
  const auto result = Updater(settings()).check(kCheckTimeout);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  const auto& update = **result;
  EXPECT_EQ(update.notes, "  Faster start.\n");
  EXPECT_EQ(update.pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(update.url, feed_->server.url("/packages/" + release_name()));
  EXPECT_EQ(update.signature, read_file(package_file().string() + ".minisig"));
}

TEST_F(UpdaterTest, RefusesInsecureEndpointsAndUntrustedServers) {
  serve_feed(release_feed());
  const std::string insecure =
      "The configured updater endpoint must use a secure protocol like `https`.";
  const auto https = settings().endpoints[0];
  // The plain server would answer with the feed: only the refusal stops it.
  const auto http =
      feed_->server.plain_url("/updates/lumacast/update/{{target}}/{{arch}}/{{current_version}}");
  // A plain endpoint is refused whether it is alone or listed after a working HTTPS one. The check
  // refuses before sending any request, which the empty request log below confirms.
  for (const auto& endpoints : std::vector<std::vector<std::string>>{{http}, {https, http}}) {
    auto s = settings();
    s.endpoints = endpoints;
    const auto result = Updater(s).check(kCheckTimeout);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), insecure);
  }
  EXPECT_TRUE(feed_->server.requests().empty()) << "a refused endpoint must not be asked";

  auto untrusting = settings();
  untrusting.ca_file.clear();  // the system store does not know the test CA
  const auto untrusted = Updater(untrusting).check(kCheckTimeout);
  ASSERT_FALSE(untrusted.ok());
  // A certificate the updater cannot verify is reported under the generic check-failure prefix.
  EXPECT_THAT(untrusted.error(), StartsWith("Could not check for updates: "));

  // A secure endpoint must not hand the client on to a plain one.
  feed_->server.route(
      "/moved",
      {{"status", 302}, {"headers", {{"Location", feed_->server.plain_url(feed_path())}}}});
  auto moved = settings();
  moved.endpoints = {feed_->server.url("/moved")};
  const auto redirected = Updater(moved).check(kCheckTimeout);
  ASSERT_FALSE(redirected.ok());
  EXPECT_THAT(redirected.error(), StartsWith("Could not check for updates: "));
  // Only the /moved request reaches the server; the plain location it names is never fetched.
  EXPECT_EQ(feed_->server.requests().size(), 1u);
}

// An empty public key stops the check before any request is made.
TEST_F(UpdaterTest, WithoutAKeyNothingIsCheckedAndTheCheckFails) {
  serve_feed(release_feed());
  auto keyless = settings();
  keyless.pubkey.clear();
  const auto result = Updater(keyless).check(kCheckTimeout);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Updates are not configured in this build.");
  EXPECT_TRUE(feed_->server.requests().empty());
}

// The first endpoint has no route and answers 404, so the updater has to fall through to the
// second endpoint to get 0.2.0.
TEST_F(UpdaterTest, NextEndpointStandsInForOneThatFails) {
  serve_feed(release_feed());
  auto s = settings();
  s.endpoints.insert(s.endpoints.begin(), feed_->server.url("/gone/{{target}}"));
  const auto result = Updater(s).check(kCheckTimeout);
  ASSERT_TRUE(result.ok()) << result.error();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "0.2.0");
}

// The whole road: check, download with progress, install, and the new version runs.
TEST_F(UpdaterTest, OffersDownloadsAndInstallsARelease) {
  // Each round runs once with Content-Length and once chunked without it; the Started event's
  // content_length must follow that difference.
  const auto size = fs::file_size(package_file());
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without Content-Length" : "with Content-Length");
    feed_->server.set_routes();
    serve_feed(release_feed());
    serve_package({{"chunked", chunked}});
    TempDir parent;
    const auto app = make_installation(parent.path());
    const Updater updater(settings());

    const auto update = updater.check(kCheckTimeout);
    ASSERT_TRUE(update.ok()) << update.error();
    ASSERT_TRUE(update->has_value());

    std::vector<DownloadEvent> events;
    {
      auto package = updater.download(
          **update, [&](const DownloadEvent& e) { events.push_back(e); }, kDownloadTimeout);
      ASSERT_TRUE(package.ok()) << package.error();
      EXPECT_EQ(read_file(package->file()), read_file(package_file()));

      const auto installed = updater.install(*package, app);
      ASSERT_TRUE(installed.ok()) << installed.error();
    }
    EXPECT_TRUE(fs::is_empty(downloads_.path())) << "a released package stays on disk";

    // At least Started, one Progress and Finished. Every event in between must be Progress, and
    // their chunk lengths must add up to the package size.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
    EXPECT_EQ(events.front().content_length,
              chunked ? std::nullopt : std::optional<std::uint64_t>(size));
    EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      ASSERT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
      received += events[i].chunk_length;
    }
    EXPECT_EQ(received, size);

    // The installed app now runs 0.2.0. The file only the old installation had is gone, the
    // library symlink stays relative, and the parent folder holds nothing but "app", so no staging
    // or backup folder is left beside it.
    EXPECT_EQ(run_installed(app), "0.2.0\n");
    EXPECT_FALSE(fs::exists(app / "share" / "old-only.txt"));
    EXPECT_EQ(fs::read_symlink(app / "bin/webext/liblumacast.so"), "liblumacast.so.1");
    EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"app"});

    // No request may carry a header of this name in any letter case; names are lowercased before
    // comparing, since HTTP header names are case-insensitive.
    for (const auto& request : feed_->server.requests()) {
      for (const auto& [name, value] : request["headers"].items()) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_NE(lower, "velbit-hash") << request["path"];
      }
    }
  }
  // The first logged request is the feed check, at the path with the template filled in.
  EXPECT_EQ(feed_->server.requests().front()["path"], feed_path());
}

TEST_F(UpdaterTest, RefusesPackagesThatDoNotVerifyAndKeepsNothing) {
  // Flipping one bit in the middle byte keeps the size but changes the content, so only signature
  // verification can catch it.
  const auto package = package_file();
  const auto tampered = feed_->server.file("tampered.tar.gz");
  auto bytes = read_file(package);
  bytes[bytes.size() / 2] ^= 0x20;
  write_file(tampered, bytes);
  // The trusted comment the signatures carry; cases append a version: part, or leave it out.
  const std::string comment = "timestamp:1 file:" + release_name();

  struct Case {
    const char* name;
    std::string signature;  // empty: the release's own
    json package_answer;
    bool require_signed_version;
    std::chrono::milliseconds timeout;
    std::string error;  // empty: accepted; a prefix of the text otherwise
  };
  // Errors are prefixes, because some texts continue with key or version details. A signed version
  // that differs from the announced one is refused even when a signed version is not required.
  // Only a missing version is tolerated then, as the legacy case without a version shows. The
  // third sign() argument selects the legacy signature form.
  const std::vector<Case> cases = {
      {"tampered package",
       "",
       {{"file", "tampered.tar.gz"}},
       true,
       kDownloadTimeout,
       "The update package does not match its signature."},
      {"signed by another key",
       other_->sign(package, comment + " version:0.2.0"),
       {},
       true,
       kDownloadTimeout,
       "The update was signed with key "},
      {"signed without a version",
       feed_->keys.sign(package, comment),
       {},
       true,
       kDownloadTimeout,
       kMissingVersion},
      {"signed for another version",
       feed_->keys.sign(package, comment + " version:0.3.0"),
       {},
       true,
       kDownloadTimeout,
       "The update was signed for version 0.3.0 but the update endpoint announced version "
       "0.2.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"other version, not required",
       feed_->keys.sign(package, comment + " version:0.3.0"),
       {},
       false,
       kDownloadTimeout,
       "The update was signed for version 0.3.0"},
      {"legacy signature, tampered package",
       feed_->keys.sign(package, comment + " version:0.2.0", true),
       {{"file", "tampered.tar.gz"}},
       true,
       kDownloadTimeout,
       "The update package does not match its signature."},
      {"legacy signature without a version, not required",
       feed_->keys.sign(package, comment, true),
       {},
       false,
       kDownloadTimeout,
       ""},
      {"stalled download", "", {{"stall", true}}, true, 500ms, "The update download timed out."},
      {"missing package",
       "",
       {{"status", 404}, {"body", "gone"}},
       true,
       kDownloadTimeout,
       "The update server answered with HTTP status 404."},
  };
  for (const auto& c : cases) {
    feed_->server.set_routes();
    auto feed = release_feed();
    if (!c.signature.empty()) {
      feed["signature"] = c.signature;
    }
    serve_feed(feed);
    serve_package(c.package_answer);
    auto s = settings();
    s.require_signed_version = c.require_signed_version;
    const Updater updater(s);
    const auto update = updater.check(kCheckTimeout);
    // The check must succeed in every case; these faults surface only at download.
    ASSERT_TRUE(update.ok() && update->has_value()) << c.name;

    const auto result = updater.download(**update, nullptr, c.timeout);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_THAT(result.error(), StartsWith(c.error)) << c.name;
    // Whatever the failure, no package or folder may be kept.
    EXPECT_TRUE(fs::is_empty(downloads_.path())) << c.name << ": the package was kept";
  }
}

// The cap holds whether the server announces the size or not, and for both signature
// forms; a package of exactly the cap's size is taken.
TEST_F(UpdaterTest, PackagesOverTheCapAreRefused) {
  const auto size = fs::file_size(package_file());
  const std::string comment = "timestamp:1 file:" + release_name() + " version:0.2.0";
  // The message names the configured cap, which in the failing cases is one byte below the package
  // size.
  const std::string over = "Could not download the update: the package is larger than " +
                           std::to_string(size - 1) + " bytes.";
  struct Case {
    const char* name;
    bool chunked;
    bool legacy;
    std::uint64_t cap;
    std::string error;  // empty: accepted
  };
  // A cap one byte below the size is refused and a cap equal to the size is accepted, so the limit
  // is inclusive. Both hold with and without an announced length and for the legacy signature.
  const std::vector<Case> cases = {
      {"announced, over", false, false, size - 1, over},
      {"not announced, over", true, false, size - 1, over},
      {"legacy signature, over", true, true, size - 1, over},
      {"announced, at the cap", false, false, size, ""},
      {"not announced, at the cap", true, false, size, ""},
      {"legacy signature, at the cap", true, true, size, ""},
  };
  for (const auto& c : cases) {
    feed_->server.set_routes();
    auto feed = release_feed();
    if (c.legacy) {
      feed["signature"] = feed_->keys.sign(package_file(), comment, true);
    }
    serve_feed(feed);
    serve_package({{"chunked", c.chunked}});
    auto s = settings();
    s.max_package_bytes = c.cap;
    const Updater updater(s);
    const auto update = updater.check(kCheckTimeout);
    ASSERT_TRUE(update.ok() && update->has_value()) << c.name;
    std::uint64_t progress = 0;
    const auto result = updater.download(
        **update,
        [&](const DownloadEvent& e) {
          if (e.kind == DownloadEvent::Kind::Progress) {
            progress += e.chunk_length;
          }
        },
        kDownloadTimeout);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
      EXPECT_EQ(read_file(result->file()), read_file(package_file())) << c.name;
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    // Even when refused, the Progress events reported must add up to no more than the cap.
    EXPECT_LE(progress, c.cap) << c.name << ": more than the cap was taken";
    EXPECT_TRUE(fs::is_empty(downloads_.path())) << c.name << ": the package was kept";
  }
  // The default cap is 512 MiB: 512 << 20 = 536870912 bytes.
  EXPECT_EQ(kMaxPackageBytes, 512u << 20);
  EXPECT_EQ(UpdaterSettings{}.max_package_bytes, kMaxPackageBytes);
}

// The signature names version 0.3.0 and no file, so download must fail before any Started event
// and before the package is requested.
TEST_F(UpdaterTest, SignatureProblemsAreFoundBeforeTheDownload) {
  auto feed = release_feed();
  feed["signature"] = feed_->keys.sign(package_file(), "timestamp:1 version:0.3.0");
  serve_feed(feed);
  serve_package();
  const Updater updater(settings());
  const auto update = updater.check(kCheckTimeout);
  ASSERT_TRUE(update.ok() && update->has_value());
  bool started = false;
  const auto result = updater.download(
      **update, [&](const DownloadEvent&) { started = true; }, kDownloadTimeout);
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(started);
  for (const auto& request : feed_->server.requests()) {
    EXPECT_NE(request["path"], "/packages/" + release_name());
  }
}

// A client killed while it downloads (or installs) leaves its package's folder behind; the
// next check removes this user's such folders that no running client holds, and nothing
// else.
TEST_F(UpdaterTest, FoldersOfKilledDownloadsGoAtTheNextCheck) {
  serve_feed(release_feed());
  serve_package({{"stall", true}});
  // The child checks, then downloads a package the server stalls on, so it is still downloading
  // when the parent kills it. _exit avoids running the parent's test teardown in the child.
  const pid_t client = ::fork();
  if (client == 0) {
    const Updater updater(settings());
    const auto update = updater.check(kCheckTimeout);
    if (update.ok() && update->has_value()) {
      (void)updater.download(**update, nullptr, kDownloadTimeout);
    }
    ::_exit(0);
  }
  ASSERT_GT(client, 0);
  // True once exactly one folder exists with a non-empty package file, meaning the child is
  // receiving data. The error_code overload returns a failure value instead of throwing if the
  // file is not there yet.
  const auto receiving = [&] {
    const auto names = names_in(downloads_.path());
    std::error_code ec;
    return names.size() == 1 && fs::file_size(downloads_ / names.front() / "package", ec) > 0;
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!receiving() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(client, SIGKILL);
  ::waitpid(client, nullptr, 0);
  ASSERT_TRUE(receiving()) << "the download did not start";

  // Decoys that must survive the cleanup: a held folder, a plain file, and names that do not match
  // the package-folder pattern.
  std::vector<std::string> kept = {
      "lumacast-update-live00",   // a running client holds it
      "lumacast-update-file00",   // not a folder
      "lumacast-update-a1B2c3d",  // not a package folder's name
      "lumacast-updates-a1B2c",
  };
  for (const auto& name : kept) {
    write_file(name == "lumacast-update-file00" ? downloads_ / name : downloads_ / name / "package",
               "kept");
  }
  // An exclusive flock on the folder marks it as held by a running client, so the check must skip
  // it. The lock stays held until after the check.
  const int live = ::open((downloads_ / "lumacast-update-live00").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Only as root: a folder with mode 0700 owned by another uid, which must be left alone.
  if (::geteuid() == 0) {
    // Another user's, which this one may not even look into.
    write_file(downloads_ / "lumacast-update-other0/package", "theirs");
    fs::permissions(downloads_ / "lumacast-update-other0", fs::perms(0700));
    ASSERT_EQ(::chown((downloads_ / "lumacast-update-other0").c_str(), 65534, 65534), 0);
    kept.push_back("lumacast-update-other0");
  }

  const auto update = Updater(settings()).check(kCheckTimeout);
  ::close(live);
  ASSERT_TRUE(update.ok()) << update.error();
  // The killed client's folder is the only one expected to be gone.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(names_in(downloads_.path()), kept);
}

}  // namespace
}  // namespace lumacast
