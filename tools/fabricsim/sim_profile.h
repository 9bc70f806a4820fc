// What a simulated HBA port sends at login under its sender profile: the
// next request after each answer, and the attribute blocks of each level
// (FDMI-1, or with the extended attributes). Pure: the caller sends and
// hands the answers back (sim_hba.h).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tools/fabricsim/sim_config.h"

namespace sim {

struct sender_step {
  enum kind_t { dhba, dprt, rhba, rpa, rpa_vendor, rprt, done } kind = done;
  int level = 1;  // 2: the extended attributes, 1: FDMI-1's
};
[[nodiscard]] std::string_view step_name(sender_step::kind_t k);

// A login registration under way.
struct sender_run {
  sender_profile profile = sender_profile::fdmi1;
  bool vport = false;
  sender_step step;
  int rejects = 0;      // of the step now repeated (retry-plain)
  bool redone = false;  // dereg-on-0x10 deregistered and registered again once
  // The last HBA registration (RHBA, or a virtual port's RPRT) and port
  // registration (RPA): accepted, and at which level.
  bool hba_ok = false;
  int hba_level = 0;
  bool rpa_ok = false;
};

struct sender_answer {
  enum kind_t { accept, reject, none } kind = none;  // none: timed out (after its retries) or not sent
  uint8_t reason = 0;
  uint8_t explanation = 0;
};

[[nodiscard]] sender_run sender_begin(sender_profile p, bool vport);
// Moves the run to its next step (done at the end).
void sender_next(sender_run& r, const sender_answer& a);
// The registration took: a virtual port's RPRT, else the last RHBA and RPA.
[[nodiscard]] bool sender_registered(const sender_run& r);

// Values only the moment of sending knows.
struct sender_context {
  wwn_t fabric_name = 0;
  uint32_t fcid = 0;
  uint32_t discovered = 0;  // Number of Discovered Ports
  size_t port_index = 0;    // among the HBA's ports, for the default symbolic name
};

// The HBA block of an RHBA, and the port block of an RPA or RPRT, at the
// step's level: level 1 is the configured FDMI-1 attributes in type order
// (what an fdmi1 login sends); level 2 adds the profile's extended ones in
// its own order, configured values first, made-up neutral ones otherwise.
[[nodiscard]] std::vector<attr> sender_hba_attrs(sender_profile p, int level, const hba_cfg& h,
                                                 const sender_context& ctx);
[[nodiscard]] std::vector<attr> sender_port_attrs(sender_profile p, int level, const hba_cfg& h,
                                                  const port_cfg& port, const sender_context& ctx);
// fallback-restart's second RPA: one vendor-specific attribute alone.
[[nodiscard]] std::vector<attr> sender_vendor_attrs();
// The periodic partial RPA: Number of Discovered Ports alone.
[[nodiscard]] std::vector<attr> sender_discovered_attrs(uint32_t count);

}  // namespace sim
