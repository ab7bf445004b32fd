#pragma once
// A one-page HTTP server on 127.0.0.1, on a port the system picks: every
// request is answered with the same page.

#include <cstdint>
#include <string>
#include <thread>

namespace lumacast::test {

class PageServer {
 public:
  // `extra_headers`: whole header lines, each ending in "\r\n".
  explicit PageServer(std::string body, std::string extra_headers = {});
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve();

  std::string body_;
  std::string extra_headers_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace lumacast::test
