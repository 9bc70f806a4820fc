// The fabric description fabricsim starts from: switches, VSANs with each
// member's domain and switch WWN, inter-switch links, HBAs with their ports
// and attributes, and the system manager's timing. Read from TOML (format in
// docs/fabricsim.md) and checked whole; the running state lives elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/fabricsim/sim_wire.h"

namespace sim {

struct timing_cfg {
  int heartbeat_ms = 1000;
  // Longer than the longest synchronous wait of a server (its name-server
  // query waits up to 5 s), so a busy server is not taken for a dead one.
  int heartbeat_timeout_ms = 15000;
  int restart_delay_ms = 200;
  // A control connection that sends no whole request for this long, while
  // nothing of its own is served or fed, is closed.
  int control_idle_ms = 30000;
};

struct switch_cfg {
  std::string name;
  wwn_t base_wwn = 0;
  wwn_t mgmt_wwn = 0;
  int supervisors = 1;  // 2: an active and a standby fdmi, each on its own card
};

// A switch's WWN in a VSAN when none is given: its base WWN with bytes 5
// and 6 set to the VSAN number, which leaves the company id of the base
// (bytes 2 to 4) as it is.
constexpr wwn_t member_wwn(wwn_t base, uint16_t vsan) { return (base & ~(wwn_t{0xFFFF} << 8)) | (wwn_t{vsan} << 8); }

struct member_cfg {
  size_t sw = 0;  // index into config::switches
  uint8_t domain = 0;
  wwn_t wwn = 0;
  bool fdmi2 = false;  // the switch's FDMI-2 option in this VSAN: the member's own key, else the VSAN's
};

struct vsan_cfg {
  uint16_t id = 0;
  uint8_t interop = 0;
  bool fdmi2 = false;
  std::vector<member_cfg> members;
};

struct link_cfg {
  size_t a = 0;
  size_t b = 0;
  std::optional<std::vector<uint16_t>> vsans;  // none = every VSAN
  bool up = true;
};

struct port_cfg {
  wwn_t wwn = 0;
  // An NPIV virtual port: the WWN of the physical port of the same HBA it
  // logged in through (same switch, VSAN and area; its own port byte). It
  // registers with RPRT into that port's HBA once the port is registered.
  std::optional<wwn_t> vport_of;
  size_t sw = 0;
  uint16_t vsan = 0;
  uint8_t area = 0;
  uint8_t port = 0;
  bool logged_in = true;
  std::vector<attr> attrs;  // port attributes in type order
};

// How an HBA's ports register when they log in: today's FDMI-1 login, or
// one of the ways FDMI-2 senders try the extended attributes first and what
// each does when the switch refuses them (docs/fabricsim.md, "Sender
// profiles").
enum class sender_profile {
  fdmi1,             // DHBA, DPRT, RHBA, RPA with the FDMI-1 attributes
  fallback_any,      // extended first; on any reject the same request at once with FDMI-1 attributes
  fallback_restart,  // extended first in bit order; on a reject deregister and start again with FDMI-1;
                     // a vendor-type RPA; a partial RPA of the discovered-ports count every rescan
  dereg_on_0x10,     // extended first; "already registered": DHBA and RHBA again; other rejects: FDMI-1
  retry_plain,       // never deregisters; a refused request tried twice more, then without the extended attributes
};
[[nodiscard]] std::string_view profile_name(sender_profile p);
[[nodiscard]] std::optional<sender_profile> profile_by_name(std::string_view name);
// Every profile's name, in declaration order ("fdmi1, fallback-any, ...").
[[nodiscard]] std::string profile_names();

struct hba_cfg {
  std::string name;
  wwn_t node_wwn = 0;
  std::vector<attr> attrs;  // HBA attributes in type order, Node Name first
  std::vector<port_cfg> ports;
  sender_profile profile = sender_profile::fdmi1;
  int rescan_ms = 5000;  // fallback-restart: between two partial RPAs of the discovered-ports count
};

struct config {
  timing_cfg timing;
  std::vector<switch_cfg> switches;
  std::vector<vsan_cfg> vsans;
  std::vector<link_cfg> links;
  std::vector<hba_cfg> hbas;
};

// "FILE:LINE:COLUMN: problem" (without the position when there is none).
class config_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Area byte of every switch's management port; no HBA port may take it.
constexpr uint8_t MGMT_AREA = 0xFE;

// Parses and checks; throws config_error. `file` names the source in errors.
[[nodiscard]] config parse_config(std::string_view text, std::string_view file);
[[nodiscard]] config load_config(const std::string& path);

// Fixed widths of the string attributes (zero padded; at least one zero,
// but for the 8 bytes of the Vendor Identifier, which need none).
[[nodiscard]] size_t string_attr_width(bool is_port, uint16_t type);

}  // namespace sim
