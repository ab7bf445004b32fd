#pragma once
// Test bodies run in a forked child, so that the child may change its namespaces (and
// mount over a test's directories) without touching the test's own.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

#include "support/files.h"

namespace lumacast::test {

// Runs `body` in a forked child and answers the text it returned ("exception: ..." when
// it threw). The child has none of the test's threads: it makes what it needs.
inline std::string in_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return "SKIP: pipe";
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string answer;
    try {
      answer = body();
    } catch (const std::exception& e) {
      answer = std::string("exception: ") + e.what();
    }
    (void)!::write(fds[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string answer = read_to_end(fds[0]);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return answer;
}

// Runs `body` in a child with a mount namespace of its own (and, for anyone but root, a
// user namespace in which it is root), so that it may mount over a test directory.
// Answers the body's text, or "SKIP: ..." when no such namespace can be had.
inline std::string in_private_mounts(const std::function<std::string()>& body) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  return in_child([&]() -> std::string {
    const auto write_to = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
      const bool ok =
          fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) {
        ::close(fd);
      }
      return ok;
    };
    bool ready = false;
    if (uid == 0) {
      ready = ::unshare(CLONE_NEWNS) == 0;
    } else {
      ready = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 &&
              write_to("/proc/self/setgroups", "deny") &&
              write_to("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
              write_to("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    if (!ready || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("SKIP: no private mount namespace: ") + std::strerror(errno);
    }
    return body();
  });
}

}  // namespace lumacast::test
