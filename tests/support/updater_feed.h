#pragma once
// Test helpers for the updater: child programs (minisign, the archive maker, the
// local HTTPS server), key pairs made at test time, and releases made by the
// release script.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/updater.h"
#include "support/files.h"

extern char** environ;

namespace lumacast::test {

namespace fs = std::filesystem;

inline fs::path updater_test_dir() {
  return fs::path(LUMACAST_TEST_DATA_DIR) / ".." / "updater";
}

inline fs::path repository_dir() {
  return fs::path(LUMACAST_TEST_DATA_DIR) / ".." / "..";
}

// Runs a program with an argument vector (no shell), standard input from
// /dev/null; returns its exit status and leaves its output in `output`.
inline int run_program(const std::vector<std::string>& args, std::string* output = nullptr) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> argv;
  for (const auto& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  const std::string text = read_to_end(pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (output != nullptr) {
    *output = text;
  }
  if (spawned != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void run_or_throw(const std::vector<std::string>& args) {
  std::string output;
  if (run_program(args, &output) != 0) {
    throw std::runtime_error(args[0] + " failed: " + output);
  }
}

// A minisign key pair without a password, in its own directory.
class KeyPair {
 public:
  KeyPair() {
    run_or_throw(
        {"minisign", "-G", "-W", "-p", public_file().string(), "-s", secret_file().string()});
  }
  fs::path public_file() const { return dir_ / "key.pub"; }
  fs::path secret_file() const { return dir_ / "key.sec"; }
  std::string public_text() const { return read_file(public_file()); }
  // The key file as base64 text, the form the build settings carry.
  std::string public_base64() const {
    std::string out;
    if (run_program({"base64", "-w0", public_file().string()}, &out) != 0) {
      throw std::runtime_error("base64 failed");
    }
    return out;
  }

  // The text of a signature of `file`; legacy signs the bytes instead of their hash.
  std::string sign(const fs::path& file, const std::string& trusted_comment,
                   bool legacy = false) const {
    const auto signature = dir_ / "last.minisig";
    std::vector<std::string> args{"minisign", "-S",           "-s", secret_file().string(),
                                  "-m",       file.string(),  "-x", signature.string(),
                                  "-t",       trusted_comment};
    if (legacy) {
      args.push_back("-l");
    }
    run_or_throw(args);
    return read_file(signature);
  }

 private:
  TempDir dir_;
};

// The Debian interpreter that scripts/setup.sh installs: it starts much faster than a
// version manager's shim that may come first on PATH.
inline std::string python() {
  return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// tests/updater/make_archive.py: tar archives from JSON lists of entries, keyed by
// the output path (.tar.gz or .tar.xz).
inline void make_archives(const nlohmann::json& archives) {
  run_or_throw({python(), (updater_test_dir() / "make_archive.py").string(), archives.dump()});
}

// tests/updater/server.py on 127.0.0.1, serving the routes set with `route` over
// HTTPS and plain HTTP.
class FeedServer {
 public:
  FeedServer() {
    int to_server[2];
    int from_server[2];
    if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], 1);
    const std::string script = (updater_test_dir() / "server.py").string();
    const std::string work = dir_.path().string();
    const std::string interpreter = python();
    std::vector<char*> argv{const_cast<char*>(interpreter.c_str()),
                            const_cast<char*>(script.c_str()), const_cast<char*>(work.c_str()),
                            nullptr};
    const int spawned =
        posix_spawnp(&pid_, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_server[0]);
    ::close(from_server[1]);
    stdin_ = to_server[1];
    // The first line is the port, written once the server listens.
    std::string line;
    char c = 0;
    while (::read(from_server[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    ::close(from_server[0]);
    if (spawned != 0 || line.empty()) {
      throw std::runtime_error("the test server did not start");
    }
    std::istringstream ports(line);
    ports >> port_ >> plain_port_;
    set_routes();
  }
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;
  ~FeedServer() {
    ::close(stdin_);  // the server exits when its input closes
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The same routes over plain HTTP, which the updater must never use.
  std::string plain_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(plain_port_) + path;
  }
  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  fs::path file(const std::string& name) const { return dir_ / name; }

  void forget_requests() {
    std::error_code ec;
    fs::remove(dir_ / "requests.log", ec);
  }

  void set_routes(const nlohmann::json& routes = nlohmann::json::object()) {
    routes_ = routes;
    write_routes();
  }
  void route(const std::string& path, const nlohmann::json& answer) {
    routes_[path] = answer;
    write_routes();
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream log(read_file(dir_ / "requests.log"));
    for (std::string line; std::getline(log, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  void write_routes() {
    const auto temp = dir_ / "routes.json.new";
    write_file(temp, routes_.dump());
    fs::rename(temp, dir_ / "routes.json");
  }

  TempDir dir_;
  pid_t pid_ = 0;
  int stdin_ = -1;
  int port_ = 0;
  int plain_port_ = 0;
  nlohmann::json routes_;
};

}  // namespace lumacast::test

namespace lumacast::test {

// "lumacast-0.2.0-linux-<arch>", the name the release script gives release 0.2.0.
inline std::string release_stem() {
  return "lumacast-0.2.0-linux-" + UpdaterPlatform::current_arch();
}

// A stand-in client that prints `version`, and carries it and its update key (base64 of the
// public-key file; empty: built without one) as the real client does for the release script
// and the updater.
inline std::string client_script(const std::string& version, const std::string& update_key = "") {
  return "#!/bin/sh\n# lumacast-version:" + version + "\n# lumacast-update-key:" + update_key +
         "\necho " + version + "\n";
}

// The stand-in client at `path`.
inline void write_client(const fs::path& path, const std::string& version,
                         const std::string& update_key = "") {
  write_file(path, client_script(version, update_key));
  fs::permissions(path, fs::perms(0755));
}

// A release tree of `version` at `tree`, the stand-in client carrying `keys`, and an
// extension beside it.
inline void write_release_tree(const fs::path& tree, const std::string& version,
                               const KeyPair& keys) {
  write_client(tree / kInstalledProgram, version, keys.public_base64());
  write_file(tree / kInstalledExtension, "extension " + version);
}

// Release 0.2.0 of `tree`, made by scripts/make-update-package.sh with `options`
// before its arguments, signed with `keys`; its package and feed land in the
// server's directory.
inline void make_release(const FeedServer& server, const KeyPair& keys, const fs::path& tree,
                         std::vector<std::string> options) {
  std::vector<std::string> args{"bash",
                                (repository_dir() / "scripts/make-update-package.sh").string()};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(),
              {tree.string(), "0.2.0", keys.secret_file().string(), server.file("").string()});
  run_or_throw(args);
}

// Offers the release made by `make_release` to 0.1.0: its feed at
// `feed_base`/linux/<arch>/0.1.0 and its package under /packages/.
inline void offer_release(FeedServer& server, const std::string& feed_base) {
  server.route(feed_base + "/linux/" + UpdaterPlatform::current_arch() + "/0.1.0",
               {{"status", 200}, {"file", release_stem() + ".json"}});
  server.route("/packages/" + release_stem() + ".tar.gz",
               {{"status", 200}, {"file", release_stem() + ".tar.gz"}});
}

// A feed server and a key pair with release 0.2.0, made by the release script from a
// tree that holds a stand-in client printing 0.2.0 and whatever `fill` adds; `fill`
// answers further options for the script. The package is under /packages/.
class ReleaseFeed {
 public:
  using Fill = std::function<std::vector<std::string>(const fs::path& tree)>;
  explicit ReleaseFeed(const Fill& fill = {}) {
    TempDir tree;
    write_release_tree(tree.path(), "0.2.0", keys);
    std::vector<std::string> options{"--url-base", server.url("/packages/")};
    if (fill) {
      const auto more = fill(tree.path());
      options.insert(options.end(), more.begin(), more.end());
    }
    make_release(server, keys, tree.path(), options);
  }

  FeedServer server;
  KeyPair keys;
};

}  // namespace lumacast::test
