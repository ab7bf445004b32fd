// Started by the restart test: the first run asks the shell for a restart as
// soon as its loop runs; the run it starts writes its arguments into a FIFO.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  const char* fifo = std::getenv("LUMACAST_TEST_FIFO");
  const char* marker = std::getenv("LUMACAST_TEST_MARKER");
  const char* data = std::getenv("LUMACAST_TEST_DATA");
  if (!fifo || !marker || !data) {
    return 2;
  }
  if (std::filesystem::exists(marker)) {
    std::ofstream out(fifo);
    out << "restarted";
    for (int i = 1; i < argc; ++i) {
      out << '\x1f' << argv[i];
    }
    out << '\n';
    return 0;
  }
  std::ofstream(marker) << "first run\n";
  lumacast::gtk::GtkShellOptions options;
  options.identifier = "tech.vornik.lumacast.desktop";
  options.data_dir = std::string(data) + "/data";
  options.cache_dir = std::string(data) + "/cache";
  lumacast::gtk::GtkShell shell(options);
  shell.set_setup_hook([&shell] { shell.ask_restart(); });
  return shell.run();
}
