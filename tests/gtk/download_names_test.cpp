// Names and places of downloads from the remote views: never a path from the
// page, never a hidden file, never over an existing file or through a link.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gtk/remote_view.h"
#include "support/files.h"

namespace lumacast::gtk {
namespace {

TEST(DownloadNames, KeepOnlyAPlainNameOfTheSuggestion) {
  struct Case {
    std::string suggested;
    std::string saved;
  };
  const Case cases[] = {
      {"slides.pdf", "slides.pdf"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\win.ini", "win.ini"},
      {"dir/sub/", "download"},
      {"..", "download"},
      {"", "download"},
      {"  . hidden.txt", "hidden.txt"},
      {"trailing. . ", "trailing"},
      {std::string("a\nb\x01\x7f.txt"), "ab.txt"},
      {"bad\xff\xfe.txt", "bad\xef\xbf\xbd\xef\xbf\xbd.txt"},
      {"Übersicht.txt", "Übersicht.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_download_name(c.suggested), c.saved) << c.suggested;
  }
  // Long names keep their extension and stay whole characters.
  std::string long_name;
  for (int i = 0; i < 150; ++i) {
    long_name += "é";
  }
  const std::string saved = safe_download_name(long_name + ".mp4");
  EXPECT_LE(saved.size(), 200u);
  EXPECT_EQ(saved.substr(saved.size() - 4), ".mp4");
  EXPECT_EQ(saved.find('\xc3', saved.size() - 5), std::string::npos) << "a character was cut";
}

TEST(DownloadNames, NeverReuseATakenName) {
  const test::TempDir temp;
  const auto& folder = temp.path();
  EXPECT_EQ(unused_download_path(folder, "notes.txt"), folder / "notes.txt");
  std::ofstream(folder / "notes.txt") << "mine";
  std::ofstream(folder / "notes (1).txt") << "mine too";
  // A dangling link is taken: writing through it would land elsewhere.
  std::filesystem::create_symlink(folder / "missing", folder / "notes (2).txt");
  EXPECT_EQ(unused_download_path(folder, "notes.txt"), folder / "notes (3).txt");
  std::ofstream(folder / "README") << "x";
  EXPECT_EQ(unused_download_path(folder, "README"), folder / "README (1)");
  std::ofstream(folder / "archive.tar.gz") << "x";
  EXPECT_EQ(unused_download_path(folder, "archive.tar.gz"), folder / "archive.tar (1).gz");
}

}  // namespace
}  // namespace lumacast::gtk
