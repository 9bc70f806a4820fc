// Membership, links and logins of the simulated fabric, reachability by a
// walk over the up links that carry the VSAN, the routing decision for a
// frame by its D_ID, and the answers of the per-switch fabric services
// (formats in docs/fabric-services.md).
#include "tools/fabricsim/sim_fabric.h"

#include <algorithm>

namespace sim {

// Holds VSAN membership, links and port logins, and works out from them who owns a domain, which
// switches reach each other and where a frame goes. The constructor copies the configuration into
// this state and indexes the ports. view_of computes a VSAN's connected parts on first use and
// keeps them in views_; the ownership and reachability queries read that view, and route_request
// and the service answers build on them. Because the view depends on links and members, the
// methods that alter either call changed() afterwards.
uint8_t domain_of_controller(uint32_t d_id, uint8_t interop) {
  const uint32_t low = d_id & 0xFF;
  // In interop mode 4 the low byte is offset by 0x40, modulo 256: 0x21 gives domain 0x61 and 0xC1
  // wraps to 0x01.
  return static_cast<uint8_t>(interop == 4 ? (low + 0x40) & 0xFF : low);
}

// Only a pointer to the configuration is kept, so it must outlive the fabric; switch indexes refer
// to its switch list.
fabric::fabric(const config& c) : cfg_(&c) {
  for (const vsan_cfg& v : c.vsans) {
    vsan_state& s = vsans_[v.id];
    s.interop = v.interop;
    for (const member_cfg& m : v.members) s.members[m.sw] = {m.domain, m.wwn};
  }
  for (const link_cfg& l : c.links) links_.push_back({l.a, l.b, l.vsans, l.up});
  for (size_t h = 0; h < c.hbas.size(); ++h)
    for (const port_cfg& p : c.hbas[h].ports)
      ports_.push_back({h, p.wwn, c.hbas[h].node_wwn, p.sw, p.vsan, p.area, p.port, p.logged_in});
  for (size_t i = 0; i < ports_.size(); ++i) {
    const port_state& p = ports_[i];
    // try_emplace keeps the first port when a WWN or a place occurs twice. Both indexes hold
    // positions in ports_, so its order must not change.
    by_wwn_.try_emplace(p.wwn, i);
    // The place key packs area and port like the low 16 bits of an FCID: area 1, port 2 gives
    // 0x0102, which port_by_fcid looks up directly.
    by_place_.try_emplace({p.vsan, p.sw, static_cast<uint16_t>(p.area << 8 | p.port)}, i);
  }
}

std::optional<size_t> fabric::switch_by_name(std::string_view name) const {
  for (size_t i = 0; i < cfg_->switches.size(); ++i)
    if (cfg_->switches[i].name == name) return i;
  return std::nullopt;
}

const vsan_state* fabric::vsan(uint16_t id) const {
  auto it = vsans_.find(id);
  return it == vsans_.end() ? nullptr : &it->second;
}

std::optional<member_state> fabric::member(size_t sw, uint16_t v) const {
  const vsan_state* s = vsan(v);
  if (s == nullptr) return std::nullopt;
  auto it = s->members.find(sw);
  if (it == s->members.end()) return std::nullopt;
  return it->second;
}

std::vector<uint16_t> fabric::vsans_of(size_t sw) const {
  std::vector<uint16_t> out;
  for (const auto& [id, s] : vsans_)
    if (s.members.count(sw) != 0) out.push_back(id);
  return out;
}

std::optional<size_t> fabric::owner_of_domain(uint16_t v, uint8_t domain) const {
  if (vsan(v) == nullptr) return std::nullopt;
  // The table holds -1 for a domain that no member has.
  const int sw = view_of(v).owner[domain];
  if (sw < 0) return std::nullopt;
  return static_cast<size_t>(sw);
}

bool fabric::carries(const link_state& l, uint16_t v) const {
  if (!l.up) return false;
  // A link without a VSAN list carries any VSAN that both its ends belong to; an empty list
  // carries none.
  if (l.vsans && std::find(l.vsans->begin(), l.vsans->end(), v) == l.vsans->end()) return false;
  return member(l.a, v).has_value() && member(l.b, v).has_value();
}

// The entry is inserted before it is filled, so an unknown VSAN also gets a view, with no owners
// and no parts. The reference points into views_ and must not be kept across a change of links or
// members.
const fabric::view& fabric::view_of(uint16_t v) const {
  auto [it, fresh] = views_.try_emplace(v);
  view& w = it->second;
  if (!fresh) return w;
  const size_t n = cfg_->switches.size();
  w.owner.fill(-1);
  w.part.assign(n, -1);
  const vsan_state* s = vsan(v);
  if (s == nullptr) return w;
  // Union-find over the links that carry the VSAN.
  std::vector<size_t> root(n);
  for (size_t i = 0; i < n; ++i) root[i] = i;
  // Path halving: each step points a switch at its grandparent, which shortens chains as they are
  // searched.
  const auto find = [&](size_t x) {
    while (root[x] != x) x = root[x] = root[root[x]];
    return x;
  };
  for (const link_state& l : links_)
    if (l.a < n && l.b < n && carries(l, v)) {
      const size_t a = find(l.a), b = find(l.b);
      // The lower index becomes the root. With links 2-3 and 1-3, root[3] becomes 2, then root[2]
      // becomes 1, and all three switches find 1.
      if (a != b) root[std::max(a, b)] = std::min(a, b);
    }
  // Parts are numbered by their lowest switch, as the members come.
  std::vector<int> part_of_root(n, -1);
  for (const auto& [sw, m] : s->members) {
    if (sw >= n) continue;
    int& p = part_of_root[find(sw)];
    if (p < 0) {
      p = static_cast<int>(w.members.size());
      w.members.emplace_back();
      w.domains.emplace_back();
    }
    w.part[sw] = p;
    w.members[static_cast<size_t>(p)].push_back(sw);
    w.domains[static_cast<size_t>(p)].set(m.domain);
    // Owners are recorded across all parts, so a domain can have an owner that the sender cannot
    // reach; route_request checks reaches() separately.
    w.owner[m.domain] = static_cast<int>(sw);
  }
  return w;
}

std::vector<size_t> fabric::reachable_switches(size_t sw, uint16_t v) const {
  const view& w = view_of(v);
  if (sw >= w.part.size() || w.part[sw] < 0) return {};
  return w.members[static_cast<size_t>(w.part[sw])];
}

bool fabric::reaches(size_t from, size_t to, uint16_t v) const {
  const std::vector<int>& part = view_of(v).part;
  // A member reaches itself even without links, being a part of its own. The test for >= 0 keeps
  // two non-members, both -1, from matching.
  return from < part.size() && to < part.size() && part[from] >= 0 && part[from] == part[to];
}

domain_set fabric::reachable_domains(size_t sw, uint16_t v) const {
  const view& w = view_of(v);
  if (sw >= w.part.size() || w.part[sw] < 0) return {};
  domain_set d = w.domains[static_cast<size_t>(w.part[sw])];
  // The switch's own domain is left out. member() has a value here because only members are given
  // a part.
  d.reset(member(sw, v)->domain);
  return d;
}

// Sets every link between the two switches, whichever end is listed first. False means that no
// state changed, which includes the case of no such link.
bool fabric::set_link(size_t a, size_t b, bool up) {
  bool changed = false;
  for (link_state& l : links_) {
    if (!((l.a == a && l.b == b) || (l.a == b && l.b == a))) continue;
    changed = changed || l.up != up;
    l.up = up;
  }
  // The local variable hides the method of the same name, hence this->.
  this->changed();
  return changed;
}

std::optional<std::string> fabric::join_vsan(uint16_t v, uint8_t interop, size_t sw, std::optional<uint8_t> domain,
                                             std::optional<wwn_t> wwn) {
  // For a switch already in the VSAN only the interop mode is updated; a domain or WWN passed
  // along is ignored.
  if (member(sw, v)) {
    set_interop(v, interop);
    return std::nullopt;
  }
  // 0 stands for no domain found and is refused below together with anything above 239.
  const uint8_t d = domain ? *domain : default_domain(v, sw).value_or(0);
  if (d == 0 || d > 239) return "no free domain in VSAN " + std::to_string(v);
  const wwn_t w = wwn ? *wwn : member_wwn(cfg_->switches[sw].base_wwn, v);
  if (const vsan_state* s = vsan(v)) {
    for (const auto& [other, m] : s->members) {
      if (m.domain == d) return "domain " + std::to_string(d) + " is taken in VSAN " + std::to_string(v);
      if (m.wwn == w) return "switch WWN " + wwn_text(w) + " is taken in VSAN " + std::to_string(v);
    }
  }
  // operator[] may create the VSAN here, so it comes after all refusals; a failed join leaves no
  // empty VSAN behind.
  vsan_state& s = vsans_[v];
  s.interop = interop;
  s.members[sw] = {d, w};
  changed();
  return std::nullopt;
}

// The cached view does not depend on the interop mode, so changed() is not needed; route_request
// reads the mode from the VSAN's state.
void fabric::set_interop(uint16_t v, uint8_t interop) {
  auto it = vsans_.find(v);
  if (it != vsans_.end()) it->second.interop = interop;
}

void fabric::leave_vsan(uint16_t v, size_t sw) {
  auto it = vsans_.find(v);
  if (it == vsans_.end()) return;
  it->second.members.erase(sw);
  // The VSAN goes with its last member, so later lookups treat it as unknown.
  if (it->second.members.empty()) vsans_.erase(it);
  changed();
}

// Prefers the domain the switch has in the first VSAN it belongs to, else takes the lowest free
// one. If that domain is 2 and the target VSAN already uses 1 and 2, the result is 3.
std::optional<uint8_t> fabric::default_domain(uint16_t v, size_t sw) const {
  std::set<uint8_t> used;
  if (const vsan_state* s = vsan(v))
    for (const auto& [other, m] : s->members) used.insert(m.domain);
  const std::vector<uint16_t> mine = vsans_of(sw);
  if (!mine.empty()) {
    const uint8_t d = member(sw, mine.front())->domain;
    if (used.count(d) == 0) return d;
  }
  for (uint32_t d = 1; d <= 239; ++d)
    if (used.count(static_cast<uint8_t>(d)) == 0) return static_cast<uint8_t>(d);
  return std::nullopt;
}

std::optional<size_t> fabric::port_by_wwn(wwn_t wwn) const {
  auto it = by_wwn_.find(wwn);
  if (it == by_wwn_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> fabric::port_fcid(const port_state& p) const {
  const auto m = member(p.sw, p.vsan);
  if (!m) return std::nullopt;
  // The domain comes from the current membership, so it is not stored with the port: domain 0x0A,
  // area 1, port 2 gives 0x0A0102.
  return uint32_t{m->domain} << 16 | uint32_t{p.area} << 8 | p.port;
}

std::optional<uint32_t> fabric::mgmt_fcid(size_t sw, uint16_t v) const {
  const auto m = member(sw, v);
  if (!m) return std::nullopt;
  return uint32_t{m->domain} << 16 | uint32_t{MGMT_AREA} << 8;
}

std::optional<size_t> fabric::port_by_fcid(uint16_t v, uint32_t fcid) const {
  // Domains are unique in a VSAN: the domain byte names the switch.
  const auto sw = owner_of_domain(v, static_cast<uint8_t>(fcid >> 16));
  // The cast above drops bits beyond 24, so 0x010A0102 would pass for domain 0x0A without the
  // range check.
  if (!sw || fcid > 0xFFFFFF) return std::nullopt;
  auto it = by_place_.find({v, *sw, static_cast<uint16_t>(fcid & 0xFFFF)});
  // A port that is logged out counts as absent, so frames to its address find no route.
  if (it == by_place_.end() || !ports_[it->second].logged_in) return std::nullopt;
  return it->second;
}

// The checks run from special addresses to ordinary ones, and the first match decides. When
// nothing matches, why holds the reason.
route fabric::route_request(size_t from, uint16_t v, uint32_t d_id) const {
  route r;
  const vsan_state* s = vsan(v);
  if (s == nullptr || s->members.count(from) == 0) {
    r.why = "sender's switch is not in VSAN " + std::to_string(v);
    return r;
  }
  // The management server is reached at the sender's own switch, so no reachability check is
  // needed.
  if (d_id == DID_MGMT_SERVER) {
    r.kind = route::server;
    r.sw = from;
    return r;
  }
  if ((d_id & 0xFFFF00) == DID_DOMAIN_CTL) {
    const uint8_t domain = domain_of_controller(d_id, s->interop);
    const auto owner = owner_of_domain(v, domain);
    if (!owner) {
      r.why = "no switch has domain " + std::to_string(domain) + " in VSAN " + std::to_string(v);
      return r;
    }
    if (!reaches(from, *owner, v)) {
      r.why = "domain " + std::to_string(domain) + " unreachable";
      return r;
    }
    r.kind = route::server;
    r.sw = *owner;
    return r;
  }
  // Stops the remaining well-known addresses before their top byte, 0xFF, is read as a domain.
  if (d_id >= 0xFFF000) {
    r.why = "well-known address " + fcid_text(d_id) + " not served";
    return r;
  }
  // Domains are unique in a VSAN: a management port's FCID names its switch.
  if (const auto sw = owner_of_domain(v, static_cast<uint8_t>(d_id >> 16));
      sw && mgmt_fcid(*sw, v) == d_id && reaches(from, *sw, v)) {
    r.kind = route::mgmt;
    r.sw = *sw;
    return r;
  }
  if (const auto p = port_by_fcid(v, d_id); p && reaches(from, ports_[*p].sw, v)) {
    r.kind = route::port;
    r.port_ix = *p;
    return r;
  }
  r.why = "no port " + fcid_text(d_id) + " reachable in VSAN " + std::to_string(v);
  return r;
}

bytes fabric::answer_switch_wwn(size_t sw, std::span<const uint8_t> req) const {
  const auto v = switch_wwn_req_vsan(req);
  if (!v) return status_only(ST_BAD_REQUEST);
  const auto m = member(sw, *v);
  if (!m) return status_only(ST_NOT_MEMBER);
  return switch_wwn_resp(*v, m->wwn);
}

bytes fabric::answer_domain_ids(size_t sw, std::span<const uint8_t> req) const {
  const auto v = vsan_req(req);
  if (!v) return status_only(ST_BAD_REQUEST);
  // The request's VSAN field is wider than 16 bits; without the check, 0x10001 would be cast to
  // VSAN 1. A non-member gets an empty list here, not an error status.
  const auto m = *v <= 0xFFFF ? member(sw, static_cast<uint16_t>(*v)) : std::nullopt;
  if (!m) return domain_ids_resp(*v, {});
  const uint8_t d[1] = {m->domain};
  return domain_ids_resp(*v, d);
}

bytes fabric::answer_principal(size_t sw, std::span<const uint8_t> req) const {
  const auto v = vsan_req(req);
  if (!v) return status_only(ST_BAD_REQUEST);
  std::vector<assigned_domain> entries;
  if (*v <= 0xFFFF) {
    const auto vs = static_cast<uint16_t>(*v);
    for (size_t other : reachable_switches(sw, vs)) {
      const member_state m = *member(other, vs);
      entries.push_back({m.domain, m.wwn});
    }
  }
  // Reachable switches come in member order, so the entries are sorted to list domains in
  // ascending order.
  std::sort(entries.begin(), entries.end(),
            [](const assigned_domain& a, const assigned_domain& b) { return a.domain < b.domain; });
  return principal_resp(*v, entries);
}

bytes fabric::answer_ns_query(size_t sw, std::span<const uint8_t> req) const {
  const auto q = ns_query_decode(req);
  if (!q) return status_only(ST_BAD_REQUEST);
  std::vector<ns_entry> entries;
  if (q->vsan <= 0xFFFF) {
    const auto v = static_cast<uint16_t>(q->vsan);
    // An empty optional never equals the FCID, so a switch outside the VSAN falls through to the
    // port lookup.
    if (mgmt_fcid(sw, v) == q->fcid) {
      const wwn_t w = cfg_->switches[sw].mgmt_wwn;
      entries.push_back({q->vsan, q->fcid, w, w, 1});
    } else if (const auto p = port_by_fcid(v, q->fcid); p && ports_[*p].sw == sw) {
      entries.push_back({q->vsan, q->fcid, ports_[*p].wwn, ports_[*p].node_wwn, 1});
    }
  }
  // An unknown address, or a port attached to another switch, gives a reply without entries.
  return ns_reply(entries);
}

}  // namespace sim
