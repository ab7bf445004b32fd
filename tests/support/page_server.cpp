/*
 * Binds a TCP socket to the loopback address with port 0 so the kernel picks a free port, reads
 * that port back with getsockname, and serves on a background thread. The destructor's shutdown
 * makes the blocked accept4 fail, which ends serve so the thread can be joined.
 */
#include "support/page_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumacast::test {

PageServer::PageServer(std::string body, std::string extra_headers)
    : body_(std::move(body)), extra_headers_(std::move(extra_headers)) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  listen(fd_, 8);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

void PageServer::serve() {
  for (;;) {
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      return;
    }
    char buffer[4096];
    (void)!read(client, buffer, sizeof buffer);
    std::string response =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Connection: close\r\n" +
        extra_headers_ + "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_;
    (void)!write(client, response.data(), response.size());
    close(client);
  }
}

}  // namespace lumacast::test
