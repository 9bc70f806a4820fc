// The simulated HBAs: each port's login registration (DHBA, DPRT, RHBA,
// RPA, retried where the step allows), its logout, the ports parked while
// their VSAN is away from their switch, and the results a status shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fabricsim/sim_config.h"
#include "tools/fabricsim/sim_fabric.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

class hba_ports {
 public:
  using ct_done = std::function<void(const std::optional<bytes>& ct)>;
  struct hooks {
    // Sends a CT request from the port in its VSAN; false when it cannot go.
    std::function<bool(size_t port, const bytes& ct, int timeout_ms, ct_done done)> send;
    // The port logged out with this FCID: its switch's server is told, if it runs.
    std::function<void(const port_state& ps, uint32_t fcid)> logged_out;
    std::function<void(const std::string&)> log;
  };
  hba_ports(const config& cfg, fabric& fab, hooks h);

  // Runs the port's registration; on_done once it ends (or the port logs out).
  void start_registration(size_t p, std::function<void()> on_done);
  void logout(size_t p, bool notify_server);
  // Logged out because its VSAN left its switch: logged in again when it
  // comes back (login_parked).
  void park(size_t p) { ports_[p].parked = true; }
  void unpark(size_t p) { ports_[p].parked = false; }
  void login_parked(uint16_t vsan, size_t sw);
  [[nodiscard]] bool registered(size_t p) const { return ports_[p].registered; }
  // The steps of the running registration, or of the last one.
  [[nodiscard]] nlohmann::json registration_json(size_t p) const;

 private:
  struct step_result {
    std::string cmd;
    std::string result;  // accept, reject, timeout, not sent
    uint8_t reason = 0;
    uint8_t explanation = 0;
    int attempts = 1;  // transmissions: more than one when an earlier one timed out
  };
  struct reg_run {
    size_t step = 0;
    int attempt = 0;
    uint64_t generation = 0;
    std::vector<step_result> results;
    std::function<void()> on_done;
  };
  struct port_rt {
    std::optional<reg_run> reg;
    std::vector<step_result> last;  // of the last finished sequence
    bool registered = false;
    bool parked = false;
    uint64_t generation = 0;
  };
  void run_step(size_t p);

  const config& cfg_;
  fabric& fab_;
  hooks hooks_;
  std::vector<port_rt> ports_;
};

}  // namespace sim
