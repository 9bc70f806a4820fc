// The service manager's side of the system manager: when fdmi runs as a
// systemd service (NOTIFY_SOCKET) and no platform answers its hello, the
// runtime plays the system manager from what systemd gives and tells systemd
// what a platform would have been told: READY=1, WATCHDOG=1 from the
// heartbeat, STOPPING=1, STATUS= lines. The start marker in the run folder
// makes a restart after an unclean end stateful. Also here: whether standard
// error is the journal.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/runtime/rt_service.h"
#include "platform/runtime/rt_sys.h"

namespace {

struct notify_state {
  bool wanted = false;  // NOTIFY_SOCKET usable, set up by plat_service_init
  bool active = false;  // the runtime is the system manager
  int fd = -1;          // kept for the life of the process, close-on-exec
  sockaddr_un addr{};
  socklen_t addr_len = 0;
  uint64_t watchdog_us = 0;  // 0: no watchdog
  bool stateful = false;
  bool beat_sent = false;
  uint64_t last_beat_us = 0;
  bool serving_said = false;
  std::string marker;  // <run folder>/fdmi.running
};

notify_state& ns() {
  static notify_state s;
  return s;
}

volatile sig_atomic_t g_stopping = 0;

using rt::say;

// Both the path and the abstract ("@name") forms that systemd uses.
bool notify_addr(const std::string& v, sockaddr_un& a, socklen_t& len) {
  a = sockaddr_un{};
  a.sun_family = AF_UNIX;
  if (v.size() < 2 || v.size() >= sizeof a.sun_path || (v[0] != '/' && v[0] != '@')) return false;
  std::memcpy(a.sun_path, v.data(), v.size());
  if (v[0] == '@') a.sun_path[0] = '\0';
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + v.size() + (v[0] == '/' ? 1 : 0));
  return true;
}

bool parse_u64(const char* text, uint64_t& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

// One datagram; async-signal-safe (sendto alone).
void send_text(const char* text, size_t len) {
  const notify_state& s = ns();
  if (s.fd < 0) return;
  const int saved = errno;
  (void)::sendto(s.fd, text, len, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&s.addr),
                 s.addr_len);
  errno = saved;
}

void send_text(std::string_view text) { send_text(text.data(), text.size()); }

}  // namespace

namespace rt {

bool sd_wanted() { return ns().wanted; }
bool sd_active() { return ns().active; }
bool sd_stateful_start() { return ns().stateful; }

bool sd_setup() {
  notify_state& s = ns();
  const char* v = std::getenv("NOTIFY_SOCKET");
  if (v == nullptr || *v == '\0') return true;
  if (!notify_addr(v, s.addr, s.addr_len)) {
    say(std::string("NOTIFY_SOCKET (") + v + ") names no Unix socket this process can reach; fdmi needs a path or "
        "an @abstract name there.");
    return false;
  }
  s.fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) {
    say(std::string("no socket for the service manager's notifications: ") + std::strerror(errno) + ".");
    return false;
  }
  uint64_t us = 0;
  uint64_t pid = 0;
  const char* wpid = std::getenv("WATCHDOG_PID");
  // A watchdog meant for another process (a parent that passed its own
  // environment on) is not ours to feed.
  if (parse_u64(std::getenv("WATCHDOG_USEC"), us) && us > 0 &&
      (wpid == nullptr || (parse_u64(wpid, pid) && pid == static_cast<uint64_t>(::getpid())))) {
    s.watchdog_us = us;
  }
  s.wanted = true;
  return true;
}

void sd_begin() {
  notify_state& s = ns();
  if (!s.wanted || s.active) return;
  s.active = true;
  s.marker = run_path("fdmi.running");
  struct stat st{};
  s.stateful = ::lstat(s.marker.c_str(), &st) == 0;
  // Renewed for this process: removed again only by an end through SIGTERM.
  const int fd = ::open(s.marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const std::string pid = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, pid.data(), pid.size());
    ::close(fd);
  } else {
    debug_line("The start marker %s cannot be written (%s): the next start after a crash will be stateless.",
               s.marker.c_str(), std::strerror(errno));
  }
  sd_status(s.stateful ? "Starting: the previous process did not end by SIGTERM, so the runtime stores are read back"
                       : "Starting with empty runtime stores");
}

int32_t sd_heartbeat_ms() {
  const uint64_t us = ns().watchdog_us;
  if (us == 0) return 0;
  const uint64_t ms = us / 4000u;
  return static_cast<int32_t>(ms == 0 ? 1 : (ms > INT32_MAX ? INT32_MAX : ms));
}

void sd_beat(uint64_t now_us) {
  notify_state& s = ns();
  if (!s.active || s.watchdog_us == 0) return;
  if (s.beat_sent && now_us - s.last_beat_us < s.watchdog_us / 2) return;
  s.beat_sent = true;
  s.last_beat_us = now_us;
  send_text("WATCHDOG=1");
}

void sd_serving() {
  notify_state& s = ns();
  if (!s.active || s.serving_said) return;
  s.serving_said = true;
  send_text(std::string("READY=1\nSTATUS=Serving as the active instance after a ") +
            (s.stateful ? "stateful" : "stateless") + " start; sockets in " + run_dir());
}

void sd_stopping() {
  if (!ns().active) return;
  g_stopping = 1;
  static constexpr char k_text[] = "STOPPING=1\nSTATUS=Stopping on SIGTERM";
  send_text(k_text, sizeof k_text - 1);
}

void sd_clean_end() {
  const notify_state& s = ns();
  if (s.active && g_stopping != 0) (void)::unlink(s.marker.c_str());
}

void sd_status(std::string_view text) {
  if (!ns().active) return;
  send_text("STATUS=" + std::string(text));
}

bool stderr_is_journal() {
  static const bool journal = [] {
    const char* v = std::getenv("JOURNAL_STREAM");
    if (v == nullptr) return false;
    const std::string_view t(v);
    const size_t colon = t.find(':');
    if (colon == std::string_view::npos) return false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    if (!parse_u64(std::string(t.substr(0, colon)).c_str(), dev) ||
        !parse_u64(std::string(t.substr(colon + 1)).c_str(), ino))
      return false;
    struct stat st{};
    return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<uint64_t>(st.st_dev) == dev &&
           static_cast<uint64_t>(st.st_ino) == ino;
  }();
  return journal;
}

}  // namespace rt
