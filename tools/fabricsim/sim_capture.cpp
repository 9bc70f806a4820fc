// The daemon's frame capture: capture-start and capture-stop, where the
// file may be (inside the fabric folder, or a file the client opened itself
// and passed over the control connection), the switch and VSAN filter, and
// one record per frame entering the fabric. Formats: sim_pcap.h and
// docs/fabricsim.md ("Capture").
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tools/fabricsim/sim_capture.h"

namespace sim {

namespace {

using json = nlohmann::json;

// The one shape of a refused command: ok is false and error says why.
json refusal(const std::string& what) { return json{{"ok", false}, {"error", what}}; }

}  // namespace

frame_capture::frame_capture(const fabric& fab, const std::string& dir, log_fn log)
    : fab_(fab), dir_(dir), log_(std::move(log)) {}

json frame_capture::start(const json& req, const std::function<unique_fd()>& take_passed) {
  if (w_.is_open()) return refusal("a capture is already running to " + w_.path());
  if (!req.contains("path") || !req["path"].is_string() || req["path"].get<std::string>().empty())
    return refusal("'path' must be a non-empty string");
  std::string path = req["path"].get<std::string>();

  filter want;
  if (req.contains("switches") && !req["switches"].is_null()) {
    if (!req["switches"].is_array()) return refusal("'switches' must be a list of switch names");
    for (const json& s : req["switches"]) {
      const auto sw = s.is_string() ? fab_.switch_by_name(s.get<std::string>()) : std::nullopt;
      if (!sw) return refusal("no switch named " + (s.is_string() ? s.get<std::string>() : s.dump()));
      want.switches.insert(*sw);
    }
  }
  if (req.contains("vsans") && !req["vsans"].is_null()) {
    if (!req["vsans"].is_array()) return refusal("'vsans' must be a list of VSAN numbers");
    for (const json& v : req["vsans"]) {
      if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 4094)
        return refusal("VSAN " + v.dump() + " is not a number 1 ... 4094");
      want.vsans.insert(static_cast<uint16_t>(v.get<int64_t>()));
    }
  }

  // The daemon opens files only inside its own folder; anywhere else the
  // client opens the file with its own rights and hands the descriptor over.
  unique_fd fd;
  std::string why;
  const bool passed = req.contains("fd") && req["fd"].is_boolean() && req["fd"].get<bool>();
  if (passed) {
    fd = take_passed();
    if (!fd) return refusal("no file descriptor came with the request");
    if (path[0] != '/') return refusal("with a passed file, 'path' is its absolute path");
  } else {
    std::string rel = path;
    if (path[0] == '/') {
      const std::string inside = dir_ + "/";
      if (path.compare(0, inside.size(), inside) != 0)
        return refusal(path + " is outside the fabric folder " + dir_ +
                       "; open it yourself and pass it with the request (fdmictl does)");
      rel = path.substr(inside.size());
    } else {
      path = dir_ + "/" + path;
    }
    fd = open_capture_beneath(dir_, rel, &why);
    if (!fd) return refusal("cannot capture to " + path + ": " + why);
  }
  if (!claim_capture_file(fd.get(), &why)) return refusal("cannot capture to " + path + ": " + why);

  std::vector<std::string> names;
  for (size_t i = 0; i < fab_.switch_count(); ++i) names.push_back(fab_.switch_name(i));
  if (!w_.open(std::move(fd), path, names))
    return refusal("cannot write " + path + ": " + std::strerror(errno));
  filter_ = want;
  json sws = json::array(), vsans = json::array();
  for (size_t sw : want.switches) sws.push_back(fab_.switch_name(sw));
  for (uint16_t v : want.vsans) vsans.push_back(v);
  std::string scope;
  if (!want.switches.empty()) scope += " at " + sws.dump();
  if (!want.vsans.empty()) scope += " in VSANs " + vsans.dump();
  log_("capture to " + path + scope);
  return json{{"ok", true},
              {"path", path},
              {"switches", want.switches.empty() ? json(nullptr) : sws},
              {"vsans", want.vsans.empty() ? json(nullptr) : vsans}};
}

json frame_capture::stop() {
  if (!w_.is_open()) return refusal("no capture is running");
  json r{{"ok", true}, {"path", w_.path()}, {"frames", w_.frames()}};
  w_.close();
  filter_ = {};
  log_("capture to " + r["path"].get<std::string>() + " stopped, " + std::to_string(w_.frames()) + " frames");
  return r;
}

void frame_capture::frame(size_t from_sw, std::span<const uint8_t> datagram, const fc_frame& f,
                          const std::function<std::optional<size_t>()>& delivery) {
  if (!w_.is_open()) return;
  const filter& k = filter_;
  if (!k.vsans.empty() && k.vsans.count(f.hdr.vsan) == 0) return;
  // Worked out before the frame is routed: routing a reply forgets its
  // exchange, and a delivery may send the next frame at once.
  const auto to = delivery();
  if (!k.switches.empty() && k.switches.count(from_sw) == 0 && !(to && k.switches.count(*to) != 0)) return;
  const std::string note = "VSAN " + std::to_string(f.hdr.vsan) + ", " +
                           (to ? fab_.switch_name(from_sw) + " to " + fab_.switch_name(*to)
                               : "at " + fab_.switch_name(from_sw) + ", not delivered");
  if (!w_.write(static_cast<uint32_t>(from_sw), wall_us(), datagram, note)) {
    log_(std::string("capture write failed (") + std::strerror(errno) + "); capture stopped");
    filter_ = {};
  }
}

}  // namespace sim
