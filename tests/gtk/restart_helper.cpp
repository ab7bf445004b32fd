// Started by the restart tests: the first run asks the shell for a restart;
// the run it starts writes its arguments into a FIFO.
//
// With LUMACAST_TEST_ANSWERS set, the first run shows a local page that calls
// "replace"; the command asks for the restart and answers a moment later, from
// another thread, like the command that accepts a new access file. The page
// hands what it received back with "received", which appends it to that file.
// Otherwise the restart is asked for as soon as the loop runs.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/gtk/gtk_shell.h"

namespace {

constexpr char kPage[] = R"HTML(<!doctype html><script>
  window.lumacast.core.invoke('replace').then(
    (answer) => window.lumacast.core.invoke('received', { text: JSON.stringify(answer) }),
    (error) => window.lumacast.core.invoke('received', { text: 'rejected: ' + error }));
</script>)HTML";

constexpr char kAnswer[] = R"({"loaded":true,"host":"org.example","filename":"org.json"})";

}  // namespace

int main(int argc, char** argv) {
  const char* fifo = std::getenv("LUMACAST_TEST_FIFO");
  const char* marker = std::getenv("LUMACAST_TEST_MARKER");
  const char* data = std::getenv("LUMACAST_TEST_DATA");
  const char* answers = std::getenv("LUMACAST_TEST_ANSWERS");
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
  if (!answers) {
    lumacast::gtk::GtkShell shell(options);
    shell.set_setup_hook([&shell] { shell.ask_restart(); });
    return shell.run();
  }
  lumacast::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  options.windows = {main};
  options.read_local_file = [](std::string_view path) -> std::optional<lumacast::gtk::LocalFile> {
    if (path != "/index.html") {
      return std::nullopt;
    }
    return lumacast::gtk::LocalFile{kPage, "text/html"};
  };
  lumacast::gtk::GtkShell shell(options);
  const std::string received = answers;
  shell.set_command_handler([&shell, received](lumacast::CommandCall& call) {
    if (call.name == "replace") {
      std::thread([&shell, responder = std::move(call.responder)]() mutable {
        shell.ask_restart();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        responder.resolve(lumacast::PageJson::parse(kAnswer));
      }).detach();
      return true;
    }
    if (call.name == "received") {
      std::ofstream(received, std::ios::app) << call.args.value("text", "") << '\n';
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  });
  return shell.run();
}
