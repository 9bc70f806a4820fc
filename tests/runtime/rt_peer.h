// Test side of the runtime backend's sockets: a fresh run folder per test,
// and a peer socket (playing the platform or the fabric) that sends
// hand-written datagrams and receives what the backend sent, every wait
// bounded. Used only by tests/runtime.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/rt_sys.h"

namespace rt_test {

using bytes = std::vector<uint8_t>;

// FDMI_RUN_DIR pointing into a new temporary folder; the backend's state is
// reset on both sides of the test.
class temp_run {
 public:
  temp_run() {
    char tmpl[] = "/tmp/fdmi_rt_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("FDMI_RUN_DIR", (root_ + "/run").c_str(), 1);
    reset_backend();
  }
  ~temp_run() {
    reset_backend();
    ::unsetenv("FDMI_RUN_DIR");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  temp_run(const temp_run&) = delete;
  temp_run& operator=(const temp_run&) = delete;

  [[nodiscard]] std::string path(const std::string& leaf) const { return root_ + "/run/" + leaf; }

 private:
  static void reset_backend() {
    rt::zuno_reset();
    rt::frames_reset();
    rt::corvin_reset();
    rt::set_clock(nullptr);
  }
  std::string root_;
};

// A datagram socket at <run>/<leaf>.
class peer {
 public:
  explicit peer(const std::string& path) : path_(path) {
    (void)rt::ensure_dir(std::filesystem::path(path).parent_path().string());
    fd_ = rt::bind_dgram(path);
  }
  ~peer() {
    if (fd_) ::unlink(path_.c_str());
  }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  [[nodiscard]] bool ok() const { return static_cast<bool>(fd_); }

  // The next datagram within wait_ms, with the sender's path when asked.
  std::optional<bytes> recv(int wait_ms = 1000, std::string* from = nullptr) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    sockaddr_un a{};
    socklen_t alen = sizeof a;
    const ssize_t n =
        ::recvfrom(fd_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &alen);
    if (n < 0) return std::nullopt;
    if (from != nullptr) *from = alen > offsetof(sockaddr_un, sun_path) ? std::string(a.sun_path) : std::string();
    return bytes(buf_.begin(), buf_.begin() + n);
  }

  // Sends one datagram to the socket at path; true when it was accepted.
  bool send_to(const std::string& path, const bytes& b) {
    const iovec iov{const_cast<uint8_t*>(b.data()), b.size()};
    return rt::send_dgram(fd_.get(), path, {&iov, 1}) == static_cast<ssize_t>(b.size());
  }

 private:
  std::string path_;
  rt::unique_fd fd_;
  bytes buf_ = bytes(200000);  // reused: bursts of thousands of datagrams
};

inline bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace rt_test
