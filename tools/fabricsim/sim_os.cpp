// Descriptors, sockets, clocks and child processes for fabricsim (see
// sim_os.h). Every descriptor is opened close-on-exec, so an fdmi child
// inherits only its standard streams.
#include "tools/fabricsim/sim_os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

extern char** environ;

namespace sim {

namespace {

unique_fd bound(int type, const std::string& path) { return usock::bind_at(type | SOCK_NONBLOCK, path); }

}  // namespace


int64_t mono_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t wall_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec / 1000);
}

bool make_dirs(const std::string& path) { return usock::make_dirs(path); }

size_t max_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

unique_fd bind_dgram(const std::string& path) { return bound(SOCK_DGRAM, path); }

unique_fd open_dgram() { return unique_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

unique_fd listen_stream(const std::string& path) {
  unique_fd fd = bound(SOCK_STREAM, path);
  if (fd && ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

send_result send_to(int fd, const std::string& path, std::span<const uint8_t> d) {
  sockaddr_un a{};
  socklen_t len = 0;
  if (!usock::addr(path, a, len)) return send_result::failed;
  for (;;) {
    const ssize_t n = ::sendto(fd, d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&a), len);
    if (n >= 0) return send_result::sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return send_result::full;
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return send_result::absent;
    return send_result::failed;
  }
}

std::optional<received> recv_from(int fd, std::span<uint8_t> buf) {
  for (;;) {
    sockaddr_un a{};
    socklen_t alen = sizeof a;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&a), &alen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    received r;
    r.len = static_cast<size_t>(n);
    const size_t head = offsetof(sockaddr_un, sun_path);
    if (alen > head && a.sun_path[0] != '\0')
      r.from.assign(a.sun_path, strnlen(a.sun_path, static_cast<size_t>(alen) - head));
    return r;
  }
}

pid_t spawn(const child_plan& s) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    bool replaced = false;
    for (const auto& [k, v] : s.env) replaced = replaced || (kv.starts_with(k) && kv.size() > k.size() && kv[k.size()] == '=');
    if (!replaced) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : s.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = s.program;
  char* argv[] = {prog.data(), nullptr};

  unique_fd log(::open(s.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!log) return -1;
  unique_fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return -1;
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid != 0) return pid;  // the parent, or -1
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // The daemon may die between fork and prctl: then nobody would stop us.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (::dup2(null.get(), 0) < 0 || ::dup2(log.get(), 1) < 0 || ::dup2(log.get(), 2) < 0) ::_exit(127);
  ::execve(prog.c_str(), argv, envp.data());
  ::_exit(127);
}

}  // namespace sim
