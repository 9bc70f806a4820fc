// The simulated HBAs: each port's login registration under its HBA's
// sender profile (sim_profile.h; an FDMI-1 login by default: DHBA, DPRT,
// RHBA, RPA, retried after a timeout), its logout, the ports parked while
// their VSAN is away from their switch, the periodic partial RPA of the
// profile that sends one, and the results a status shows.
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
#include "tools/fabricsim/sim_profile.h"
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
  // A virtual port waits for its physical port's registration to end.
  void start_registration(size_t p, std::function<void()> on_done);
  // The port follows this profile from its next login on.
  void set_profile(size_t p, sender_profile prof);
  [[nodiscard]] sender_profile profile(size_t p) const;
  // Sends the partial RPAs that are due; called from the daemon's loop.
  void tick(int64_t now_ms);
  void logout(size_t p, bool notify_server);
  // Logged out because its VSAN left its switch: logged in again when it
  // comes back (login_parked).
  void park(size_t p) { ports_[p].parked = true; }
  void unpark(size_t p) { ports_[p].parked = false; }
  void login_parked(uint16_t vsan, size_t sw);
  [[nodiscard]] bool registered(size_t p) const { return ports_[p].registered; }
  // The steps of the running registration, or of the last one.
  [[nodiscard]] nlohmann::json registration_json(size_t p) const;
  // profile, finished (the sequence ended), accepted (its registration
  // took), level (2, 1 or null: not registered), vport_of and,
  // for the profile that sends them, partial_rpa {sent, accepted, rejected,
  // count}: the port's fields in the daemon's list.
  [[nodiscard]] nlohmann::json outcome_json(size_t p) const;

 private:
  struct step_result {
    std::string cmd;
    std::string result;  // accept, reject, timeout, not sent
    uint8_t reason = 0;
    uint8_t explanation = 0;
    int level = 1;
    int attempts = 1;  // transmissions: more than one when an earlier one timed out
  };
  struct reg_run {
    sender_run run;
    int attempt = 0;
    uint64_t generation = 0;
    std::vector<step_result> results;
    std::function<void()> on_done;
  };
  struct partial_rpa {
    uint32_t count = 0;  // the Number of Discovered Ports last sent (or configured)
    uint64_t sent = 0, accepted = 0, rejected = 0;
    int64_t next_ms = -1;  // -1: set at the next tick
    bool open = false;     // one is waiting for its answer
  };
  struct port_rt {
    std::optional<reg_run> reg;
    std::vector<step_result> last;  // of the last finished sequence
    bool registered = false;  // the sequence ended
    bool accepted = false;    // and its registration took
    int level = 0;
    bool waiting = false;     // a virtual port waiting for its physical port
    std::function<void()> waiting_done;
    bool parked = false;
    uint64_t generation = 0;
    sender_profile profile = sender_profile::fdmi1;
    partial_rpa partial;
  };
  void run_step(size_t p);
  void finish(size_t p);
  [[nodiscard]] const port_cfg* port_config(size_t p) const;
  [[nodiscard]] sender_context context(size_t p) const;
  void send_partial(size_t p);

  const config& cfg_;
  fabric& fab_;
  hooks hooks_;
  std::vector<port_rt> ports_;
  bool any_partial_ = false;  // a port follows the profile that sends partial RPAs
};

}  // namespace sim
