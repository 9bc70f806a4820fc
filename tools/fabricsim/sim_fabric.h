// The fabric's running state and what follows from it: VSAN membership with
// domains and switch WWNs, links up or down, ports logged in; reachability
// over the link graph, the routing decision for a frame, and the answers of
// each switch's WWN manager, domain manager and name server. No sockets or
// processes here: the daemon asks, this answers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tools/fabricsim/sim_config.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

struct member_state {
  uint8_t domain = 0;
  wwn_t wwn = 0;
};

struct vsan_state {
  uint8_t interop = 0;
  std::map<size_t, member_state> members;  // by switch index
};

struct port_state {
  size_t hba = 0;
  wwn_t wwn = 0;
  wwn_t node_wwn = 0;
  size_t sw = 0;
  uint16_t vsan = 0;
  uint8_t area = 0;
  uint8_t port = 0;
  bool logged_in = false;
};

// Where a request frame goes.
struct route {
  enum kind_t { drop, server, port, mgmt } kind = drop;
  size_t sw = 0;       // server, mgmt: the switch
  size_t port_ix = 0;  // port: index into fabric::ports
  std::string why;     // drop: the reason, for the log
};

class fabric {
 public:
  // The configuration is read where it stands, not copied (its HBAs'
  // attributes are most of a storm's memory): it must outlive the fabric.
  explicit fabric(const config& c);
  explicit fabric(config&&) = delete;

  const config& cfg() const { return *cfg_; }
  size_t switch_count() const { return cfg_->switches.size(); }
  const std::string& switch_name(size_t sw) const { return cfg_->switches[sw].name; }
  std::optional<size_t> switch_by_name(std::string_view name) const;

  const std::map<uint16_t, vsan_state>& vsans() const { return vsans_; }
  const vsan_state* vsan(uint16_t id) const;
  std::optional<member_state> member(size_t sw, uint16_t vsan) const;
  std::vector<uint16_t> vsans_of(size_t sw) const;  // increasing
  std::optional<size_t> owner_of_domain(uint16_t vsan, uint8_t domain) const;

  // Switches reachable from sw in the VSAN over up links, sw itself included
  // (empty when sw is not a member).
  std::vector<size_t> reachable_switches(size_t sw, uint16_t vsan) const;  // increasing
  bool reaches(size_t from, size_t to, uint16_t vsan) const;
  // Domains reachable from sw in the VSAN, its own excluded.
  domain_set reachable_domains(size_t sw, uint16_t vsan) const;

  // ---- changes
  struct link_state {
    size_t a = 0, b = 0;
    std::optional<std::vector<uint16_t>> vsans;
    bool up = true;
  };
  const std::vector<link_state>& links() const { return links_; }
  // Every link between a and b; true when one of them changed.
  bool set_link(size_t a, size_t b, bool up);
  // Adds the switch to the VSAN (creating it), or changes the VSAN's interop
  // mode. Refuses a domain or WWN already used in the VSAN (returns the
  // reason). A switch already in the VSAN keeps its domain.
  std::optional<std::string> join_vsan(uint16_t vsan, uint8_t interop, size_t sw, std::optional<uint8_t> domain,
                                       std::optional<wwn_t> wwn);
  void set_interop(uint16_t vsan, uint8_t interop);
  // Removes the switch from the VSAN; the VSAN goes when its last member does.
  void leave_vsan(uint16_t vsan, size_t sw);
  // The default domain of a switch joining a VSAN: its domain in the lowest
  // VSAN it is in, when that is free in this one; otherwise the lowest free.
  std::optional<uint8_t> default_domain(uint16_t vsan, size_t sw) const;

  // ---- ports
  std::vector<port_state>& ports() { return ports_; }
  const std::vector<port_state>& ports() const { return ports_; }
  std::optional<size_t> port_by_wwn(wwn_t wwn) const;
  // Only while the port's switch is in its VSAN.
  std::optional<uint32_t> port_fcid(const port_state& p) const;
  std::optional<uint32_t> mgmt_fcid(size_t sw, uint16_t vsan) const;
  std::optional<size_t> port_by_fcid(uint16_t vsan, uint32_t fcid) const;  // logged in

  // ---- decisions
  // A request (or abort) entering the fabric at switch `from` in the VSAN.
  route route_request(size_t from, uint16_t vsan, uint32_t d_id) const;

  // The answers of switch sw's services to a request payload.
  bytes answer_switch_wwn(size_t sw, std::span<const uint8_t> req) const;
  bytes answer_domain_ids(size_t sw, std::span<const uint8_t> req) const;
  bytes answer_principal(size_t sw, std::span<const uint8_t> req) const;
  bytes answer_ns_query(size_t sw, std::span<const uint8_t> req) const;

 private:
  bool carries(const link_state& l, uint16_t vsan) const;
  // A VSAN's link graph cut into its connected parts, with what each part
  // holds. Worked out in one pass over the links when first asked after a
  // change (every frame asks whether its two ends reach each other, and a
  // fabric of 239 switches asks for every switch's reachable domains), and
  // kept until the next change of links or membership.
  struct view {
    std::vector<int> part;                       // per switch: its part, -1 when not a member
    std::vector<std::vector<size_t>> members;    // per part: its switches, increasing
    std::vector<domain_set> domains;             // per part: its switches' domains
    std::array<int, 256> owner{};                // per domain: its switch, -1 when none
  };
  const view& view_of(uint16_t vsan) const;
  void changed() { views_.clear(); }

  const config* cfg_;  // a pointer, so that a fabric can be assigned (a change tried on a copy)
  std::map<uint16_t, vsan_state> vsans_;
  std::vector<link_state> links_;
  std::vector<port_state> ports_;
  // Fixed by the configuration: a port by its WWN, and by its VSAN, switch
  // and area/port bytes (its FCID less the domain, which may change).
  std::map<wwn_t, size_t> by_wwn_;
  std::map<std::tuple<uint16_t, size_t, uint16_t>, size_t> by_place_;
  mutable std::map<uint16_t, view> views_;
};

// Domain owning a domain-controller address in a VSAN of the given interop
// mode: in mode 4 the addresses are the domains lowered by 0x40.
[[nodiscard]] uint8_t domain_of_controller(uint32_t d_id, uint8_t interop);

}  // namespace sim
