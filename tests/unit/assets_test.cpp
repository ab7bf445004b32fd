/*
 * Checks the UI assets built into the program against the files under ui/ in the source tree, and
 * the bridge scripts against ui/bridge/. Each test walks embedded_assets() or embedded_scripts()
 * and compares each entry with the file read from disk. asset_find is exercised for exact path
 * lookup, and asset_read for decoding the stored brotli data back to the recorded size. The set of
 * served paths must equal kPageAssetPaths, and no path under /bridge may ever be served.
 */
#include "platform/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/manifest.h"

namespace lumacast {
namespace {

namespace fs = std::filesystem;

// The tests compare against the live ui/ folder, so editing a page without rebuilding the embedded
// copy makes them fail.
const fs::path kUiDir = fs::path(LUMACAST_SOURCE_ROOT) / "ui";

// Returns nullopt when the file cannot be opened, so callers report the path instead of comparing
// with empty text; binary mode keeps line endings byte for byte.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EmbeddedAssets, EachServesTheUiFileByteForByte) {
  ASSERT_FALSE(embedded_assets().empty());
  for (const auto& asset : embedded_assets()) {
    ASSERT_EQ(asset.path.front(), '/');
    // The leading slash is dropped before joining, because appending an absolute path to a
    // std::filesystem path replaces it and the read would start at the filesystem root instead of
    // ui/.
    auto file = read_file(kUiDir / asset.path.substr(1));
    ASSERT_TRUE(file) << asset.path;
    auto served = asset_read(asset);
    ASSERT_TRUE(served) << asset.path;
    EXPECT_EQ(asset.size, file->size()) << asset.path;
    // Not EXPECT_EQ: a page-sized diff would bury the path.
    EXPECT_TRUE(*served == *file) << asset.path << " differs from the file in ui/";
    // Compares addresses, so lookup must return the very table entry, not an equal copy.
    EXPECT_EQ(asset_find(asset.path), &asset);
  }
}

TEST(EmbeddedAssets, HoldExactlyThePages) {
  std::set<std::string> embedded;
  for (const auto& asset : embedded_assets()) {
    embedded.insert(std::string(asset.path));
  }
  // Checking each embedded path first names the stray one; the set equality after it also catches
  // a page that is listed but not embedded.
  std::set<std::string> pages(std::begin(kPageAssetPaths), std::end(kPageAssetPaths));
  for (const auto& path : embedded) {
    EXPECT_TRUE(pages.count(path)) << path << " is not one of the pages";
  }
  EXPECT_EQ(embedded, pages);
}

// The bridge scripts are injected, never fetched: they match ui/bridge/ byte for
// byte, end in a NUL for the engine, and no local-scheme path reaches them.
TEST(EmbeddedScripts, AreTheBridgeFilesAndNotPages) {
  std::set<std::string> names;
  for (const auto& script : embedded_scripts()) {
    names.insert(std::string(script.name));
    auto file = read_file(kUiDir / "bridge" / script.name);
    ASSERT_TRUE(file) << script.name;
    EXPECT_TRUE(script.text == *file) << script.name << " differs from the file in ui/bridge";
    // Reads the byte just past the view's end, which is only in bounds because the stored text
    // carries a terminating NUL.
    EXPECT_EQ(script.text.data()[script.text.size()], '\0') << script.name;
    const std::string name(script.name);
    for (const auto& path : {"/bridge/" + name, "/" + name}) {
      EXPECT_EQ(asset_find(path), nullptr) << path << " would be served";
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{"object.js", "relay.js"}));
  for (const auto& asset : embedded_assets()) {
    // rfind with position 0 can only match at the start, so this asserts that no served path
    // begins with /bridge.
    EXPECT_NE(asset.path.rfind("/bridge", 0), 0u) << asset.path;
  }
}

TEST(EmbeddedAssets, MediaTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},   {"/profile.html", "text/html"},
      {"/app.js", "text/javascript"}, {"/profile-updates.js", "text/javascript"},
      {"/style.css", "text/css"},     {"/favicon.svg", "image/svg+xml"},
  };
  for (const auto& [path, mime] : cases) {
    const Asset* asset = asset_find(path);
    if (asset == nullptr) {
      ADD_FAILURE() << path << " missing";
      continue;
    }
    EXPECT_EQ(asset->mime, mime) << path;
  }
}

TEST(AssetFind, ExactPathsOnly) {
  ASSERT_NE(asset_find("/index.html"), nullptr);
  for (const char* path : {"index.html", "/INDEX.html", "/index.html?x=1", "/index.html/", "/", "",
                           "//index.html", "/../ui/index.html", "/ui/index.html"}) {
    EXPECT_EQ(asset_find(path), nullptr) << path;
  }
}

// Each case changes one thing: the size off by one either way, the data cut to half, or 64 bytes
// of 0xff. The last call rebuilds the asset from the same copied bytes with the right size, so
// each refusal comes from that change alone.
TEST(AssetRead, RefusesDataThatDoesNotDecodeToTheRecordedSize) {
  const Asset* page = asset_find("/index.html");
  ASSERT_NE(page, nullptr);
  const std::vector<std::uint8_t> bytes(page->brotli.begin(), page->brotli.end());
  auto truncated = bytes;
  truncated.resize(bytes.size() / 2);
  const std::vector<std::uint8_t> garbage(64, 0xff);

  struct Case {
    const char* name;
    std::size_t size;
    const std::vector<std::uint8_t>& data;
  };
  const Case cases[] = {
      {"one byte short", page->size - 1, bytes},
      {"one byte long", page->size + 1, bytes},
      {"truncated", page->size, truncated},
      {"not brotli", page->size, garbage},
  };
  for (const auto& c : cases) {
    Asset broken{page->path, page->mime, c.size, c.data};
    EXPECT_FALSE(asset_read(broken)) << c.name;
  }
  EXPECT_TRUE(asset_read(Asset{page->path, page->mime, page->size, bytes}));
}

TEST(EmbeddedAssets, ApplicationIconIsStoredAsIs) {
  auto icon = read_file(fs::path(LUMACAST_SOURCE_ROOT) / "icons" / "128x128.png");
  // When the tree has no icon, the embedded icon must be empty too, and the test is then skipped
  // rather than passed.
  if (!icon) {
    EXPECT_TRUE(embedded_app_icon().empty());
    GTEST_SKIP() << "no application icon in this tree";
  }
  auto embedded = embedded_app_icon();
  EXPECT_EQ(std::string(embedded.begin(), embedded.end()), *icon);
}

}  // namespace
}  // namespace lumacast
