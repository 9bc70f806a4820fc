// Run folder and Unix datagram socket plumbing shared by the transport, the
// system manager and the frame sockets. The formats carried over these
// sockets live in the platform codec (platform/wire/wire.cpp); the
// operations of the platform headers in the rt_zuno / rt_corvin / rt_frames /
// rt_plat files.
#include "platform/runtime/rt_sys.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/plat.h"

namespace rt {

namespace {

// A send into a full peer queue waits this long, then fails, so a stuck peer
// cannot hang the process.
constexpr timeval k_send_wait = {1, 0};
constexpr uint32_t k_debug_severity = 7;

}  // namespace

std::string run_dir() {
  if (const char* d = std::getenv("FDMI_RUN_DIR"); d != nullptr && *d != '\0') return d;
  const char* x = std::getenv("XDG_RUNTIME_DIR");
  return std::string(x != nullptr && *x != '\0' ? x : "/tmp") + "/fdmi/run";
}

std::string run_path(const char* leaf) { return run_dir() + "/" + leaf; }

int ensure_dir(const std::string& path) { return usock::make_dirs(path) ? 0 : -1; }

unique_fd bind_dgram(const std::string& path) {
  unique_fd fd = usock::bind_at(SOCK_DGRAM, path);
  if (!fd) return {};
  // Whatever the umask: only this user may send to the process.
  if (::chmod(path.c_str(), 0600) != 0) return {};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &k_send_wait, sizeof k_send_wait);
  return fd;
}

dgram_peer peer_at(const std::string& path) {
  dgram_peer p;
  p.ok = usock::addr(path, p.addr, p.len);
  return p;
}

ssize_t send_dgram(int fd, const std::string& path, std::span<const iovec> iov, bool may_wait) {
  return send_dgram(fd, peer_at(path), iov, may_wait);
}

ssize_t send_dgram(int fd, const dgram_peer& peer, std::span<const iovec> iov, bool may_wait) {
  if (!peer.ok) {
    errno = ENAMETOOLONG;
    return -1;
  }
  msghdr m{};
  m.msg_name = const_cast<sockaddr_un*>(&peer.addr);
  m.msg_namelen = peer.len;
  m.msg_iov = const_cast<iovec*>(iov.data());
  m.msg_iovlen = iov.size();
  ssize_t n;
  do {
    n = ::sendmsg(fd, &m, MSG_NOSIGNAL | (may_wait ? 0 : MSG_DONTWAIT));
  } while (n < 0 && errno == EINTR);
  return n;
}

void send_dgrams(int fd, const dgram_peer& peer, std::span<mmsghdr> msgs, std::span<int> results) {
  for (mmsghdr& m : msgs) {
    m.msg_hdr.msg_name = const_cast<sockaddr_un*>(&peer.addr);
    m.msg_hdr.msg_namelen = peer.len;
    m.msg_len = 0;
  }
  size_t at = 0;
  while (at < msgs.size()) {
    if (!peer.ok) {
      results[at++] = ENAMETOOLONG;
      continue;
    }
    const auto left = static_cast<unsigned>(std::min<size_t>(msgs.size() - at, UIO_MAXIOV));
    const int n = ::sendmmsg(fd, msgs.data() + at, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      results[at++] = errno;  // this one is refused; the next are tried
      continue;
    }
    for (int i = 0; i < n; ++i) results[at++] = 0;
  }
}

bool peer_absent(int err) { return err == ENOENT || err == ECONNREFUSED || err == ENOTDIR; }

void debug_line(const char* fmt, ...) {
  const int saved = errno;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  plat_log_write(1, k_debug_severity, text);
  errno = saved;
}

}  // namespace rt
