// The sender profiles (sim_profile.h): each is the order of its requests
// and what it does with a reject, as the drivers it stands for do.
#include "tools/fabricsim/sim_profile.h"

#include <algorithm>
#include <initializer_list>
#include <string>

namespace sim {

namespace {

// The highest types of the FDMI-1 sets, inclusive: in the HBA block 0x0B still belongs to level 1
// and 0x0C is the first extended type; for ports the cut lies between 6 and 7.
constexpr uint16_t k_hba_fdmi1_last = 11;
constexpr uint16_t k_port_fdmi1_last = 6;
constexpr int k_plain_tries = 3;  // retry-plain: a refused request and two more
constexpr uint16_t k_vendor_type = 0xF001;

const attr* configured(const std::vector<attr>& attrs, uint16_t type) {
  for (const attr& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

// Filters without sorting, so the block keeps the order of the configuration. Types above last are
// dropped here and come back at level 2 only if the profile's list names them.
std::vector<attr> fdmi1_only(const std::vector<attr>& attrs, uint16_t last) {
  std::vector<attr> out;
  for (const attr& a : attrs)
    if (a.type <= last) out.push_back(a);
  return out;
}

// The list gives both the types sent and their order in the block, so sorting one would change
// what the profile sends: retry-plain puts 0xE0 second.
std::vector<uint16_t> hba_extended(sender_profile p) {
  switch (p) {
    case sender_profile::fdmi1: return {};
    case sender_profile::fallback_any: return {0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0xE0};
    case sender_profile::fallback_restart: return {0x0C, 0x0E, 0x0F, 0x10, 0xE0};
    case sender_profile::dereg_on_0x10: return {0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0xE0};
    case sender_profile::retry_plain: return {0x0C, 0xE0, 0x0E, 0x0F, 0x10};
  }
  return {};
}

std::vector<uint16_t> port_extended(sender_profile p) {
  switch (p) {
    case sender_profile::fdmi1: return {};
    case sender_profile::fallback_any:
    case sender_profile::dereg_on_0x10: return {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x101, 0x102, 0x103};
    // The order of the driver's attribute mask, not of the type numbers.
    case sender_profile::fallback_restart: return {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x101, 0x0D, 0x102, 0x103};
    case sender_profile::retry_plain: return {0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x101, 0x102};
  }
  return {};
}

size_t physical_ports(const hba_cfg& h) {
  return static_cast<size_t>(std::count_if(h.ports.begin(), h.ports.end(), [](const port_cfg& p) { return !p.vport_of; }));
}

bytes hba_default(uint16_t type, const hba_cfg& h, const sender_context& ctx) {
  switch (type) {
    case 0x0C: return padded_string(h.name, string_attr_width(false, type));
    case 0x0E: return u32_value(static_cast<uint32_t>(physical_ports(h)));
    case 0x0F: return wwn_value(ctx.fabric_name);
    case 0x10: return padded_string("1.00", string_attr_width(false, type));
    case 0xE0: return padded_string("NEUTRAL", string_attr_width(false, type));
    default: return u32_value(0);  // 0x0D vendor information, 0x11 BIOS state: none, disabled
  }
}

bytes port_default(uint16_t type, const hba_cfg& h, const port_cfg& port, const sender_context& ctx) {
  switch (type) {
    case 0x07: return wwn_value(h.node_wwn);
    case 0x08: return wwn_value(port.wwn);
    case 0x09: return padded_string(h.name + " port " + std::to_string(ctx.port_index), string_attr_width(true, type));
    case 0x0A: return u32_value(1);  // N_Port
    case 0x0B: return u32_value(8);  // class 3
    case 0x0C: return wwn_value(ctx.fabric_name);
    // Takes the value of configured attribute 1 when there is one, so the two attributes agree
    // within a block; a port without it reports FC-4 type 8 (FCP) alone.
    case 0x0D: {
      if (const attr* a = configured(port.attrs, 1)) return a->value;
      const uint8_t fcp[] = {8};
      return fc4_types_value(fcp);
    }
    case 0x101: return u32_value(2);  // online
    case 0x103: return u32_value(ctx.fcid & 0xFFFFFFu);
    default: return u32_value(0);
  }
}

}  // namespace

std::string_view step_name(sender_step::kind_t k) {
  switch (k) {
    case sender_step::dhba: return "DHBA";
    case sender_step::dprt: return "DPRT";
    case sender_step::rhba: return "RHBA";
    case sender_step::rpa: return "RPA";
    case sender_step::rpa_vendor: return "RPA vendor";
    case sender_step::rprt: return "RPRT";
    case sender_step::done: return "done";
  }
  return "done";
}

sender_run sender_begin(sender_profile p, bool vport) {
  sender_run r;
  r.profile = p;
  r.vport = vport;
  const int level = p == sender_profile::fdmi1 ? 1 : 2;
  if (vport) {
    r.step = {sender_step::rprt, level};
  } else if (p == sender_profile::dereg_on_0x10 || p == sender_profile::retry_plain) {
    r.step = {sender_step::rhba, level};  // they register without clearing first
  } else {
    r.step = {sender_step::dhba, level};
  }
  return r;
}

// Judges the answer to r.step and sets what to send next; a step left unchanged means sending it
// again. Only a reject leads to a fallback. An answer of kind none is neither accepted nor
// refused, so an RHBA that times out at level 2 clears hba_ok and still goes on to the RPA at
// level 2.
void sender_next(sender_run& r, const sender_answer& a) {
  const bool ok = a.kind == sender_answer::accept;
  const bool refused = a.kind == sender_answer::reject;
  const int level = r.step.level;
  const auto go = [&](sender_step::kind_t k, int lvl) {
    r.step = {k, lvl};
    r.rejects = 0;
  };
  // retry-plain sends a refused request twice more before it gives up the level.
  const auto plain_again = [&] { return r.profile == sender_profile::retry_plain && ++r.rejects < k_plain_tries; };
  switch (r.step.kind) {
    case sender_step::dhba:
      // dereg-on-0x10 deregistered after "already registered": RHBA again at once.
      if (r.profile == sender_profile::dereg_on_0x10 && level == 2) return go(sender_step::rhba, 2);
      return go(sender_step::dprt, level);
    case sender_step::dprt: return go(sender_step::rhba, level);
    case sender_step::rhba:
      // Overwritten at each RHBA answer, so the last one counts: refused at level 2, then accepted
      // at level 1, ends with hba_ok true and hba_level 1.
      r.hba_ok = ok;
      r.hba_level = ok ? level : 0;
      if (refused && level == 2) {
        // For retry-plain the count goes 1, 2, 3: the first two rejects keep the step, the third
        // falls through to the RHBA at level 1. Other profiles fall through at once and leave the
        // count at zero.
        if (plain_again()) return;
        switch (r.profile) {
          case sender_profile::fallback_restart: return go(sender_step::dhba, 1);
          case sender_profile::dereg_on_0x10:
            // redone allows this detour once: DHBA, then RHBA again at level 2. A second reject
            // with 9 and 0x10 drops to level 1 instead of looping between the two requests.
            if (a.reason == 9 && a.explanation == 0x10 && !r.redone) {
              r.redone = true;
              return go(sender_step::dhba, 2);
            }
            return go(sender_step::dhba, 1);
          default: return go(sender_step::rhba, 1);
        }
      }
      // retry-plain has nothing left to try; the others go on as an FDMI-1 login does.
      if (refused && r.profile == sender_profile::retry_plain) return go(sender_step::done, level);
      return go(sender_step::rpa, level);
    case sender_step::rpa:
      r.rpa_ok = ok;
      if (refused && level == 2) {
        if (plain_again()) return;
        // Only the port block drops a level; the HBA registration stands, so hba_level can be 2
        // while the port is registered at level 1.
        return go(sender_step::rpa, 1);
      }
      if (ok && level == 2 && r.profile == sender_profile::fallback_restart) return go(sender_step::rpa_vendor, 2);
      return go(sender_step::done, level);
    // The answer to the vendor request leaves rpa_ok as the RPA before it set it, so a refusal
    // here does not undo the registration.
    case sender_step::rpa_vendor: return go(sender_step::done, level);
    // One RPRT stands for both registrations, so both flags take its answer. A refusal at level 2
    // goes to level 1 at once, for retry-plain too.
    case sender_step::rprt:
      r.hba_ok = ok;
      r.hba_level = ok ? level : 0;
      r.rpa_ok = ok;
      if (refused && level == 2) return go(sender_step::rprt, 1);
      return go(sender_step::done, level);
    case sender_step::done: return;
  }
}

bool sender_registered(const sender_run& r) { return r.vport ? r.hba_ok : r.hba_ok && r.rpa_ok; }

std::vector<attr> sender_hba_attrs(sender_profile p, int level, const hba_cfg& h, const sender_context& ctx) {
  std::vector<attr> out = fdmi1_only(h.attrs, k_hba_fdmi1_last);
  if (level < 2) return out;
  for (uint16_t t : hba_extended(p)) {
    // Tested before the configuration is looked up, so a configured value for 0x10 is not sent at
    // this level either.
    if (p == sender_profile::retry_plain && t == 0x10) {
      out.push_back({t, {}});  // sent empty: an entry of length 4
      continue;
    }
    const attr* c = configured(h.attrs, t);
    out.push_back({t, c != nullptr ? c->value : hba_default(t, h, ctx)});
  }
  return out;
}

std::vector<attr> sender_port_attrs(sender_profile p, int level, const hba_cfg& h, const port_cfg& port,
                                    const sender_context& ctx) {
  std::vector<attr> out = fdmi1_only(port.attrs, k_port_fdmi1_last);
  if (level < 2) return out;
  // Adds two bits to a configured 4-byte value of type 2 and keeps those already set: 0x20 becomes
  // 0x460. A value of another length stays as it is, and a block without type 2 does not gain one.
  if (p == sender_profile::dereg_on_0x10)
    for (attr& a : out)
      if (a.type == 2 && a.value.size() == 4) a.value = u32_value(bio::get_be32(a.value, 0) | 0x40 | 0x400);  // 32G, 64G
  for (uint16_t t : port_extended(p)) {
    // The count in the context wins over a configured 0x102, unlike the other extended attributes.
    if (t == 0x102) {
      out.push_back({t, u32_value(ctx.discovered)});
      continue;
    }
    const attr* c = configured(port.attrs, t);
    out.push_back({t, c != nullptr ? c->value : port_default(t, h, port, ctx)});
  }
  return out;
}

std::vector<attr> sender_vendor_attrs() { return {{k_vendor_type, u32_value(1)}}; }

std::vector<attr> sender_discovered_attrs(uint32_t count) { return {{0x102, u32_value(count)}}; }

}  // namespace sim
