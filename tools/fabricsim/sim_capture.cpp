// The daemon's frame capture: capture-start and capture-stop, where the
// file may be (inside the fabric folder, or a file the client opened itself
// and passed over the control connection), the switch and VSAN filter, and
// one record per frame entering the fabric. Formats: sim_pcap.h and
// docs/fabricsim.md ("Capture").
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/fabricsim/sim_daemon.h"

namespace sim {

namespace {

// Descriptors a connection may hold unclaimed; more are closed at once.
constexpr size_t k_max_passed_fds = 4;

json refusal(const std::string& what) { return json{{"ok", false}, {"error", what}}; }

}  // namespace

ssize_t recv_with_fds(int fd, std::span<char> buf, std::deque<unique_fd>& fds) {
  iovec iov{buf.data(), buf.size()};
  union {
    cmsghdr align;
    char space[CMSG_SPACE(sizeof(int) * k_max_passed_fds)];
  } ctl{};
  msghdr m{};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = ctl.space;
  m.msg_controllen = sizeof ctl.space;
  const ssize_t n = ::recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  // Descriptors that did not fit the control buffer were never installed.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
      unique_fd owned(passed);
      if (fds.size() < k_max_passed_fds) fds.push_back(std::move(owned));
    }
  }
  return n;
}

json daemon::cmd_capture_start(uint64_t id, const json& req) {
  if (capture_.is_open()) return refusal("a capture is already running to " + capture_.path());
  if (!req.contains("path") || !req["path"].is_string() || req["path"].get<std::string>().empty())
    return refusal("'path' must be a non-empty string");
  std::string path = req["path"].get<std::string>();

  capture_filter filter;
  if (req.contains("switches") && !req["switches"].is_null()) {
    if (!req["switches"].is_array()) return refusal("'switches' must be a list of switch names");
    for (const json& s : req["switches"]) {
      const auto sw = s.is_string() ? fab_.switch_by_name(s.get<std::string>()) : std::nullopt;
      if (!sw) return refusal("no switch named " + (s.is_string() ? s.get<std::string>() : s.dump()));
      filter.switches.insert(*sw);
    }
  }
  if (req.contains("vsans") && !req["vsans"].is_null()) {
    if (!req["vsans"].is_array()) return refusal("'vsans' must be a list of VSAN numbers");
    for (const json& v : req["vsans"]) {
      if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 4094)
        return refusal("VSAN " + v.dump() + " is not a number 1 ... 4094");
      filter.vsans.insert(static_cast<uint16_t>(v.get<int64_t>()));
    }
  }

  // The daemon opens files only inside its own folder; anywhere else the
  // client opens the file with its own rights and hands the descriptor over.
  unique_fd fd;
  std::string why;
  const bool passed = req.contains("fd") && req["fd"].is_boolean() && req["fd"].get<bool>();
  if (passed) {
    auto c = clients_.find(id);
    if (c == clients_.end() || c->second.passed_fds.empty())
      return refusal("no file descriptor came with the request");
    fd = std::move(c->second.passed_fds.front());
    c->second.passed_fds.pop_front();
    if (path[0] != '/') return refusal("with a passed file, 'path' is its absolute path");
  } else {
    std::string rel = path;
    if (path[0] == '/') {
      const std::string inside = opt_.dir + "/";
      if (path.compare(0, inside.size(), inside) != 0)
        return refusal(path + " is outside the fabric folder " + opt_.dir +
                       "; open it yourself and pass it with the request (fdmictl does)");
      rel = path.substr(inside.size());
    } else {
      path = opt_.dir + "/" + path;
    }
    fd = open_capture_beneath(opt_.dir, rel, &why);
    if (!fd) return refusal("cannot capture to " + path + ": " + why);
  }
  if (!claim_capture_file(fd.get(), &why)) return refusal("cannot capture to " + path + ": " + why);

  std::vector<std::string> names;
  for (size_t i = 0; i < fab_.switch_count(); ++i) names.push_back(fab_.switch_name(i));
  if (!capture_.open(std::move(fd), path, names))
    return refusal("cannot write " + path + ": " + std::strerror(errno));
  capture_filter_ = filter;
  json sws = json::array(), vsans = json::array();
  for (size_t sw : filter.switches) sws.push_back(fab_.switch_name(sw));
  for (uint16_t v : filter.vsans) vsans.push_back(v);
  std::string scope;
  if (!filter.switches.empty()) scope += " at " + sws.dump();
  if (!filter.vsans.empty()) scope += " in VSANs " + vsans.dump();
  log("capture to " + path + scope);
  return json{{"ok", true},
              {"path", path},
              {"switches", filter.switches.empty() ? json(nullptr) : sws},
              {"vsans", filter.vsans.empty() ? json(nullptr) : vsans}};
}

json daemon::cmd_capture_stop() {
  if (!capture_.is_open()) return refusal("no capture is running");
  json r{{"ok", true}, {"path", capture_.path()}, {"frames", capture_.frames()}};
  capture_.close();
  capture_filter_ = {};
  log("capture to " + r["path"].get<std::string>() + " stopped, " + std::to_string(capture_.frames()) + " frames");
  return r;
}

std::optional<size_t> daemon::delivery_switch(size_t from_sw, const fc_frame& f) const {
  const fc_hdr& h = f.hdr;
  if (h.r_ctl == R_CTL_SOL_CTL) {
    const auto x = exch_.by_key.find({h.vsan, h.d_id, h.s_id, h.ox_id});
    if (x == exch_.by_key.end()) return std::nullopt;
    const size_t to = endpoint_switch(x->second.origin);
    return fab_.reaches(from_sw, to, h.vsan) ? std::optional(to) : std::nullopt;
  }
  const route r = fab_.route_request(from_sw, h.vsan, h.d_id);
  switch (r.kind) {
    case route::drop:
      return std::nullopt;
    case route::server:
      return socket_for(r.sw, h.d_id) != nullptr ? std::optional(r.sw) : std::nullopt;
    case route::mgmt:
      return r.sw;
    case route::port:
      return fab_.ports()[r.port_ix].sw;
  }
  return std::nullopt;
}

void daemon::capture_frame(size_t from_sw, std::span<const uint8_t> datagram, const fc_frame& f) {
  if (!capture_.is_open()) return;
  const capture_filter& k = capture_filter_;
  if (!k.vsans.empty() && k.vsans.count(f.hdr.vsan) == 0) return;
  // Worked out before the frame is routed: routing a reply forgets its
  // exchange, and a delivery may send the next frame at once.
  const auto to = delivery_switch(from_sw, f);
  if (!k.switches.empty() && k.switches.count(from_sw) == 0 && !(to && k.switches.count(*to) != 0)) return;
  const std::string note = "VSAN " + std::to_string(f.hdr.vsan) + ", " +
                           (to ? fab_.switch_name(from_sw) + " to " + fab_.switch_name(*to)
                               : "at " + fab_.switch_name(from_sw) + ", not delivered");
  if (!capture_.write(static_cast<uint32_t>(from_sw), wall_us(), datagram, note)) {
    log(std::string("capture write failed (") + std::strerror(errno) + "); capture stopped");
    capture_filter_ = {};
  }
}

}  // namespace sim
