// Descriptors, sockets, clocks and child processes for fabricsim (see
// sim_os.h). Every descriptor is opened close-on-exec, so an fdmi child
// inherits only its standard streams.
#include "tools/fabricsim/sim_os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace sim {

namespace {

// The socket file comes out as 0777 & ~0177 = 0600. errno is put back after the umask call so that
// a caller can report why the bind failed.
unique_fd bound(int type, const std::string& path) {
  // bind() makes the socket file 0777 less the umask: set the umask for the
  // moment of the bind (the daemon has one thread).
  const mode_t saved = ::umask(0177);
  unique_fd fd = usock::bind_at(type | SOCK_NONBLOCK, path);
  const int err = errno;
  ::umask(saved);
  errno = err;
  return fd;
}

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

// Returns the first reason to refuse the folder, or nothing when the checks pass. Mode 0755 passes
// and 0775 does not; the owner must be the effective user, even when that is root.
std::optional<std::string> unsafe_folder(const std::string& path) {
  struct stat st{};
  // Through a symlink: what counts is the folder the sockets end up in.
  if (::stat(path.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
  if (st.st_uid != ::geteuid()) return "belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("may be written by other users");
  return std::nullopt;
}

// The lock lasts as long as the open file: the caller must keep the result, and a forked child
// that shares it holds the lock after the parent ends. An empty result means that the open failed
// or that the lock could not be had.
unique_fd lock_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return {};
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return {};
  return fd;
}

// 0 stands for no usable pid: no file, an empty one, or one that does not begin with a digit.
// Reading stops at the first other character, so 4211 and a newline give 4211.
pid_t read_pid_file(const std::string& path) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return 0;
  char buf[32] = {};
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  long v = 0;
  for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9' && v < 1000000000; ++i) v = v * 10 + (buf[i] - '0');
  return static_cast<pid_t>(v);
}

// A process counts as its own descendant. The walk stops at pid 1, so an ancestor of 1 gives false
// for other processes, as does a process that ends before its stat is read.
bool descends_from(pid_t pid, pid_t ancestor) {
  if (pid <= 0 || ancestor <= 0) return false;
  // Up the parent chain through /proc; a few steps at most in practice.
  for (int step = 0; step < 64 && pid > 1; ++step) {
    if (pid == ancestor) return true;
    unique_fd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[512] = {};
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return false;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    const char* close = std::strrchr(buf, ')');
    if (close == nullptr) return false;
    char state = 0;
    int ppid = 0;
    // For 42 (a) b) S 7 the last parenthesis is the one after b, so this reads state S and parent
    // 7. Starting after the first one would fail at b).
    if (std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) return false;
    pid = ppid;
  }
  return false;
}

size_t max_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

unique_fd bind_dgram(const std::string& path) { return bound(SOCK_DGRAM, path); }

// Needed on the receiving socket for recv_from to fill in the pid: the kernel then adds the
// sender's credentials to what arrives.
bool pass_credentials(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

unique_fd open_dgram() { return unique_fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

unique_fd listen_stream(const std::string& path) {
  unique_fd fd = bound(SOCK_STREAM, path);
  if (fd && ::listen(fd.get(), 16) != 0) return {};
  return fd;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

// full means that the receiver has no room now and the same datagram may be tried later. absent
// means that no socket is bound at the path, which includes a socket file left behind by a process
// that ended.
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

// Ends a pass. If it took longer than credit_ms_, the excess is kept as a stall that ends now:
// with a credit of 50, awake at 1000 and asleep at 1300 stores end 1300 and length 250. A second
// call in a row does nothing.
void serving_clock::sleeps(int64_t now_ms) {
  const bool was = in_pass_;
  in_pass_ = false;
  if (!was || now_ms - wake_ms_ <= credit_ms_) return;
  stalls_.push_back({now_ms, now_ms - wake_ms_ - credit_ms_});
  const auto kept = std::find_if(stalls_.begin(), stalls_.end(), [&](const stall& s) { return now_ms - s.end_ms <= memory_ms_; });
  stalls_.erase(stalls_.begin(), kept);
}

// The time from t_ms to now, less the part of the remembered stalls that falls between. With a
// stall of 250 ending at 1300, t_ms 1200 and now 1500, the 100 from 1200 to 1300 come off 300,
// which leaves 200.
int64_t serving_clock::since(int64_t t_ms, int64_t now_ms) const {
  int64_t served = now_ms - t_ms;
  const auto discount = [&](int64_t end_ms, int64_t ms) {
    const int64_t from = std::max(t_ms, end_ms - ms);
    if (std::min(end_ms, now_ms) > from) served -= std::min(end_ms, now_ms) - from;
  };
  for (auto it = stalls_.rbegin(); it != stalls_.rend() && it->end_ms > t_ms; ++it) discount(it->end_ms, it->ms);
  // The pass still running has no entry in stalls_ yet, so its excess so far is taken off here.
  if (in_pass_ && now_ms - wake_ms_ > credit_ms_) discount(now_ms, now_ms - wake_ms_ - credit_ms_);
  return std::max<int64_t>(served, 0);
}

dgram_batch::dgram_batch(size_t count, size_t size)
    : size_(size), buf_(count * size), msgs_(count), iov_(count), addr_(count) {}

size_t dgram_batch::recv(int fd) {
  // The headers are filled in anew for every call because the kernel overwrites parts of them,
  // msg_namelen among them.
  for (size_t i = 0; i < msgs_.size(); ++i) {
    iov_[i] = {buf_.data() + i * size_, size_};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_name = &addr_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof addr_[i];
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    // MSG_TRUNC makes msg_len the datagram's full length, which may be more than its slot; data()
    // cuts it back. A result of 0 stands for nothing waiting and for an error alike.
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
}

std::span<const uint8_t> dgram_batch::data(size_t i) const {
  return {buf_.data() + i * size_, std::min<size_t>(msgs_[i].msg_len, size_)};
}

// The view leads into addr_ and lasts until the next recv. It is empty for a sender without a
// path: one not bound, or one bound to an abstract name, which begins with NUL.
std::string_view dgram_batch::from(size_t i) const {
  const socklen_t alen = msgs_[i].msg_hdr.msg_namelen;
  const size_t head = offsetof(sockaddr_un, sun_path);
  const sockaddr_un& a = addr_[i];
  if (alen <= head || a.sun_path[0] == '\0') return {};
  return {a.sun_path, strnlen(a.sun_path, static_cast<size_t>(alen) - head)};
}

std::optional<received> recv_from(int fd, std::span<uint8_t> buf) {
  for (;;) {
    sockaddr_un a{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_name = &a;
    mh.msg_namelen = sizeof a;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &mh, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    received r;
    r.len = static_cast<size_t>(n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        r.pid = cred.pid;
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        // Descriptors nobody asked for are not kept.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int passed = -1;
          std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          if (passed >= 0) ::close(passed);
        }
      }
    const socklen_t alen = mh.msg_namelen;
    const size_t head = offsetof(sockaddr_un, sun_path);
    if (alen > head && a.sun_path[0] != '\0')
      r.from.assign(a.sun_path, strnlen(a.sun_path, static_cast<size_t>(alen) - head));
    return r;
  }
}

// Returns the child's pid, or -1 when the log, /dev/null or the fork fails. A failed execve shows
// only later, as exit status 127.
pid_t spawn(const child_plan& s) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    bool replaced = false;
    // A key PATH replaces PATH=/bin but leaves PATHS=x, as the character after the key must be an
    // equals sign.
    for (const auto& [k, v] : s.env) replaced = replaced || (kv.starts_with(k) && kv.size() > k.size() && kv[k.size()] == '=');
    if (!replaced) env_text.emplace_back(kv);
  }
  for (const auto& [k, v] : s.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete, since growing it could move the
  // strings.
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
  // A signal mask and ignored signals pass through execve, so the child would otherwise start with
  // the daemon's.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // The daemon may die between fork and prctl: then nobody would stop us.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  // dup2 leaves close-on-exec off on the copies, so 0, 1 and 2 stay open through execve while the
  // originals close.
  if (::dup2(null.get(), 0) < 0 || ::dup2(log.get(), 1) < 0 || ::dup2(log.get(), 2) < 0) ::_exit(127);
  ::execve(prog.c_str(), argv, envp.data());
  ::_exit(127);
}

}  // namespace sim
