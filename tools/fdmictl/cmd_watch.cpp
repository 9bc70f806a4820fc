// fdmictl watch: the fabric daemon's event feed (docs/fabricsim.md, "Event
// feed"), one line per event: registrations, updates and deregistrations
// as the daemon sees them answered, registration rejects, links, VSANs and
// servers. With --json each event is printed as the daemon sends it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/fdmictl/cmd_common.h"

namespace fdmictl {

namespace {

// Connects to the daemon's Unix socket, sends one request line and then reads newline-ended JSON
// until a limit, the end of the stream or an error. The first line received is the answer to the
// request; those after it are events, which pass the filters and are printed raw or through
// text_line. The options live in w, set by the parser before run_watch starts.
struct watch_args {
  std::string sw;
  std::string event;
  int count = 0;       // 0: no limit
  int timeout_ms = 0;  // 0: until the daemon ends
} w;

// Owns the connection's descriptor.
struct fd_owner {
  int fd = -1;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

// Puts time, switch and event first and appends the other members as key=value. Strings are
// written bare and other values as JSON: a link event of sw1 at time T with "up" true becomes "T
// sw1 link up=true".
std::string text_line(const json& e) {
  std::string line = e.value("time", std::string("-")) + " " +
                     (e.contains("switch") && e["switch"].is_string() ? e["switch"].get<std::string>() : "-") + " " +
                     e.value("event", std::string("?"));
  for (const auto& [k, v] : e.items()) {
    if (k == "time" || k == "switch" || k == "event") continue;
    line += " " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
  }
  return line;
}

int run_watch(const common& c) {
  const std::string path = control_path(c);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, so a path as long as sun_path is already refused; the
  // copy below takes size() + 1 bytes.
  if (path.size() >= sizeof addr.sun_path) return fail("control socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_owner s;
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return fail("no fabric daemon at " + path + ": " + std::strerror(errno));
  const std::string req = R"({"cmd":"watch"})" "\n";
  if (::write(s.fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
    return fail(std::string("write: ") + std::strerror(errno));

  // Fixed once before the loop, so arriving events do not extend the wait. The steady clock keeps
  // it independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(w.timeout_ms);
  std::string in;
  bool answered = false;
  int shown = 0;
  for (;;) {
    // For poll, -1 means wait without limit; it stays so when no timeout was given.
    int wait = -1;
    if (w.timeout_ms > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return EXIT_OK;
      wait = static_cast<int>(left.count());
    }
    pollfd p{s.fd, POLLIN, 0};
    const int n = ::poll(&p, 1, wait);
    if (n < 0 && errno == EINTR) continue;
    // When poll times out, going round again lets the deadline test above end the command
    // normally.
    if (n <= 0) continue;
    char buf[65536];
    const ssize_t got = ::read(s.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A close before the answer means the watch never began and is a failure; after it, the daemon
    // has simply ended.
    if (got <= 0) return answered ? EXIT_OK : fail("the fabric daemon closed the connection");
    in.append(buf, static_cast<size_t>(got));
    // A read can end inside a line or bring several. Complete lines are taken off the front, and
    // an unfinished rest waits in the buffer for the next read.
    for (size_t cut; (cut = in.find('\n')) != std::string::npos;) {
      const std::string line = in.substr(0, cut);
      in.erase(0, cut + 1);
      json e;
      try {
        e = json::parse(line);
      } catch (const json::exception&) {
        return fail("unreadable line from the fabric daemon: " + line);
      }
      if (!answered) {
        if (!e.value("ok", false)) return fail("watch: " + e.value("error", std::string("refused")));
        answered = true;
        continue;
      }
      // A gap is always shown: a filter must not hide that events are missing.
      const bool lost = e.value("event", "") == "lost";
      // The contains test comes first because operator[] on a non-const json would insert a null
      // "switch" that then gets printed. With a switch filter, events that name no switch are
      // dropped.
      if (!lost && !w.sw.empty() && !(e.contains("switch") && e["switch"] == w.sw)) continue;
      if (!lost && !w.event.empty() && e.value("event", "") != w.event) continue;
      // std::endl flushes each event, so a reader at the other end of a pipe sees it at once.
      std::cout << (c.json_out ? e.dump() : text_line(e)) << std::endl;
      // Counts printed events only, and a gap is not one: with a count of 2, the sequence
      // register, lost, link prints three lines and then stops.
      if (!lost && w.count > 0 && ++shown >= w.count) return EXIT_OK;
    }
  }
}

}  // namespace

void add_watch_commands(CLI::App& app, const common& c, runner& run) {
  auto* sub = app.add_subcommand("watch", "print the fabric's events as they happen");
  sub->add_option("--switch", w.sw, "only the events of this switch");
  // The kinds the daemon sends ("lost" is always shown); a misspelt kind
  // would otherwise wait forever for events that never come.
  sub->add_option("--event", w.event, "only events of this kind")
      ->check(CLI::IsMember({"register", "update", "deregister", "reject", "link", "vsan", "server"}));
  sub->add_option("--count", w.count, "stop after this many events")->check(CLI::NonNegativeNumber);
  sub->add_option("--timeout-ms", w.timeout_ms, "stop after this long")->check(CLI::NonNegativeNumber);
  sub->callback([&] { run = [&] { return run_watch(c); }; });
}

}  // namespace fdmictl
