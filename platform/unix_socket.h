// Local socket plumbing shared by the runtime backend, the simulated
// platform and its control client, the ends of the same Unix sockets: an
// owned descriptor, a socket address from a path, a folder made with its
// parents, a socket bound at a path, and a descriptor passed beside the
// bytes of a message. Header-only; what travels over the sockets is
// elsewhere.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace usock {

// Owns one descriptor; closes it when dropped, keeping errno.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~unique_fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The address of path; false with ENAMETOOLONG when it is empty or does not
// fit (a cut path would name another socket).
inline bool addr(const std::string& path, sockaddr_un& a, socklen_t& len) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// mkdir -p with mode 0700; an existing folder is fine. False with errno.
inline bool make_dirs(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// A close-on-exec Unix socket of type (flags such as SOCK_NONBLOCK may be
// or-ed in) bound at path, a stale file there removed first; empty with
// errno on failure.
inline unique_fd bind_at(int type, const std::string& path) {
  sockaddr_un a{};
  socklen_t len = 0;
  if (!addr(path, a, len)) return {};
  unique_fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return {};
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) return {};
  return fd;
}

// One buffer's message with room for Fds descriptors beside its bytes.
// Not to be copied or moved: the header points into it.
template <size_t Fds>
struct fd_message {
  iovec iov;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int) * Fds)]{};
  msghdr m{};
  fd_message(void* data, size_t len) : iov{data, len} {
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = space;
    m.msg_controllen = sizeof space;
  }
  fd_message(const fd_message&) = delete;
  fd_message& operator=(const fd_message&) = delete;
};

// Sends len bytes with the descriptor fd passed beside them (SCM_RIGHTS);
// sendmsg's result. The receiver gets its own copy of the descriptor.
inline ssize_t send_with_fd(int sock, const void* data, size_t len, int fd) {
  fd_message<1> msg(const_cast<void*>(data), len);
  cmsghdr* c = CMSG_FIRSTHDR(&msg.m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(sock, &msg.m, MSG_NOSIGNAL);
}

// Hands each descriptor passed in a received message (SCM_RIGHTS), in
// order and owned, to take(unique_fd): one that take does not keep is
// closed. Descriptors that did not fit the control buffer were never
// installed, so nothing else of them is left to close.
template <typename Take>
void take_passed_fds(msghdr& m, Take take) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      take(unique_fd(passed));
    }
  }
}

// Reads what the socket has into buf (recvmsg's result), handing each
// descriptor passed with it to take as above; room is made for MaxFds,
// and more than that are never installed.
template <size_t MaxFds, typename Take>
ssize_t recv_with_fds(int sock, std::span<char> buf, Take take) {
  fd_message<MaxFds> msg(buf.data(), buf.size());
  const ssize_t n = ::recvmsg(sock, &msg.m, MSG_CMSG_CLOEXEC);
  if (n >= 0) take_passed_fds(msg.m, take);
  return n;
}

}  // namespace usock
