// The daemon's frame capture: capture-start and capture-stop, where the
// file may be (inside the fabric folder, or a file the client opened itself
// and passed over the control connection), the switch and VSAN filter, and
// one record per frame entering the fabric. Formats: sim_pcap.h and
// docs/fabricsim.md ("Capture").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_fabric.h"
#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_pcap.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

class frame_capture {
 public:
  using log_fn = std::function<void(const std::string&)>;
  // dir: the fabric folder, the only place the daemon opens a file itself.
  frame_capture(const fabric& fab, const std::string& dir, log_fn log);

  // capture-start's answer; take_passed gives the oldest descriptor passed
  // with the request's connection (an empty one when none came).
  nlohmann::json start(const nlohmann::json& req, const std::function<unique_fd()>& take_passed);
  // capture-stop's answer.
  nlohmann::json stop();
  // The daemon ends: the file is closed as it stands.
  void close() { w_.close(); }
  [[nodiscard]] bool running() const { return w_.is_open(); }
  [[nodiscard]] const std::string& path() const { return w_.path(); }

  // One record when a capture runs and the frame passes its filter.
  // delivery: the switch the frame will be delivered at, if any; asked only
  // for a frame the VSAN filter lets through, before the frame is routed.
  void frame(size_t from_sw, std::span<const uint8_t> datagram, const fc_frame& f,
             const std::function<std::optional<size_t>()>& delivery);

 private:
  struct filter {
    std::set<size_t> switches;  // empty: every switch
    std::set<uint16_t> vsans;   // empty: every VSAN
  };
  const fabric& fab_;
  const std::string& dir_;
  log_fn log_;
  pcap_writer w_;
  filter filter_;
};

}  // namespace sim
