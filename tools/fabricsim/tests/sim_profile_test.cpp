// The sender profiles: which requests a port sends, in which order, for a
// script of answers, and the attribute blocks of each level.
#include "tools/fabricsim/sim_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim {
namespace {

using A = sender_answer;
const A ok{A::accept, 0, 0};
const A busy{A::reject, 9, 0x10};   // HBA already registered
const A plain{A::reject, 9, 0x00};  // e.g. an unknown attribute type
const A lost{A::none, 0, 0};

// The steps a run takes for the answers, as "CMD/level", and how it ended.
std::string walk(sender_profile p, bool vport, const std::vector<A>& answers) {
  sender_run r = sender_begin(p, vport);
  std::string out;
  size_t i = 0;
  while (r.step.kind != sender_step::done && out.size() < 400) {
    out += std::string(step_name(r.step.kind)) + "/" + std::to_string(r.step.level) + " ";
    sender_next(r, i < answers.size() ? answers[i++] : ok);
  }
  return out + (sender_registered(r) ? "=> FDMI-" + std::to_string(r.hba_level) : "=> none");
}

TEST(SenderProfile, EachProfileWalksItsRequestsForItsAnswers) {
  struct row {
    sender_profile p;
    bool vport;
    std::vector<A> answers;  // then accepts
    const char* steps;
  };
  const row rows[] = {
      // Today's login: whatever the answers, DHBA, DPRT, RHBA, RPA.
      {sender_profile::fdmi1, false, {plain, plain}, "DHBA/1 DPRT/1 RHBA/1 RPA/1 => FDMI-1"},
      {sender_profile::fdmi1, false, {ok, ok, plain}, "DHBA/1 DPRT/1 RHBA/1 RPA/1 => none"},
      // Accepted extended: the switch takes FDMI-2.
      {sender_profile::fallback_any, false, {}, "DHBA/2 DPRT/2 RHBA/2 RPA/2 => FDMI-2"},
      // Any reject: the same request at once without the extended attributes.
      {sender_profile::fallback_any, false, {plain, plain, plain, ok}, "DHBA/2 DPRT/2 RHBA/2 RHBA/1 RPA/1 => FDMI-1"},
      {sender_profile::fallback_any, false, {plain, plain, ok, plain}, "DHBA/2 DPRT/2 RHBA/2 RPA/2 RPA/1 => FDMI-2"},
      // A refused RHBA: deregister and start over at FDMI-1.
      {sender_profile::fallback_restart, false, {plain, plain, plain},
       "DHBA/2 DPRT/2 RHBA/2 DHBA/1 DPRT/1 RHBA/1 RPA/1 => FDMI-1"},
      {sender_profile::fallback_restart, false, {ok, ok, ok, ok, plain},
       "DHBA/2 DPRT/2 RHBA/2 RPA/2 RPA vendor/2 => FDMI-2"},
      // A virtual port registers itself with RPRT; refused, once more as FDMI-1.
      {sender_profile::fallback_restart, true, {plain, plain}, "RPRT/2 RPRT/1 => none"},
      {sender_profile::fallback_restart, true, {plain}, "RPRT/2 RPRT/1 => FDMI-1"},
      {sender_profile::fdmi1, true, {}, "RPRT/1 => FDMI-1"},
      // "Already registered": DHBA, RHBA again once; then, or on any other
      // reject, the FDMI-1 login.
      {sender_profile::dereg_on_0x10, false, {busy}, "RHBA/2 DHBA/2 RHBA/2 RPA/2 => FDMI-2"},
      {sender_profile::dereg_on_0x10, false, {busy, ok, busy},
       "RHBA/2 DHBA/2 RHBA/2 DHBA/1 DPRT/1 RHBA/1 RPA/1 => FDMI-1"},
      {sender_profile::dereg_on_0x10, false, {plain}, "RHBA/2 DHBA/1 DPRT/1 RHBA/1 RPA/1 => FDMI-1"},
      // Never a DHBA: three tries, then plain; "already registered" at the
      // end leaves it unregistered.
      {sender_profile::retry_plain, false, {plain, plain, plain}, "RHBA/2 RHBA/2 RHBA/2 RHBA/1 RPA/1 => FDMI-1"},
      {sender_profile::retry_plain, false, {ok, plain, plain, plain}, "RHBA/2 RPA/2 RPA/2 RPA/2 RPA/1 => FDMI-2"},
      {sender_profile::retry_plain, false, {busy, busy, busy, busy}, "RHBA/2 RHBA/2 RHBA/2 RHBA/1 => none"},
      // A timeout (after its resends) moves on as today's login does.
      {sender_profile::fallback_any, false, {ok, ok, lost}, "DHBA/2 DPRT/2 RHBA/2 RPA/2 => none"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(profile_name(r.p)) + (r.vport ? " vport" : ""));
    EXPECT_EQ(walk(r.p, r.vport, r.answers), r.steps);
  }
}

hba_cfg test_hba() {
  hba_cfg h;
  h.name = "host-x";
  h.node_wwn = 0x2000000000990001ull;
  h.attrs = {{1, wwn_value(h.node_wwn)}, {4, padded_string("X100", 256)}, {0x0C, padded_string("configured", 256)}};
  port_cfg p;
  p.wwn = 0x1000000000990001ull;
  p.attrs = {{2, u32_value(8)}, {6, padded_string("host-x", 256)}, {0x101, u32_value(3)}};
  h.ports.push_back(p);
  port_cfg v;
  v.wwn = 0x1000000000990002ull;
  v.vport_of = p.wwn;
  h.ports.push_back(v);
  return h;
}

std::vector<uint16_t> types(const std::vector<attr>& attrs) {
  std::vector<uint16_t> out;
  for (const attr& a : attrs) out.push_back(a.type);
  return out;
}

const attr* find(const std::vector<attr>& attrs, uint16_t type) {
  for (const attr& a : attrs)
    if (a.type == type) return &a;
  return nullptr;
}

TEST(SenderProfile, BlocksCarryEachProfilesAttributesInItsOrder) {
  const hba_cfg h = test_hba();
  sender_context ctx;
  ctx.fabric_name = 0x2000000000000101ull;
  ctx.fcid = 0x010100;
  ctx.discovered = 7;

  // Level 1 is what an fdmi1 login sends: the configured FDMI-1 types only.
  EXPECT_EQ(types(sender_hba_attrs(sender_profile::fallback_any, 1, h, ctx)), (std::vector<uint16_t>{1, 4}));
  EXPECT_EQ(types(sender_port_attrs(sender_profile::fdmi1, 2, h, h.ports[0], ctx)), (std::vector<uint16_t>{2, 6}));

  const auto any = sender_hba_attrs(sender_profile::fallback_any, 2, h, ctx);
  EXPECT_EQ(types(any), (std::vector<uint16_t>{1, 4, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0xE0}));
  EXPECT_EQ(find(any, 0x0C)->value, padded_string("configured", 256));  // configured beats the default
  EXPECT_EQ(find(any, 0x0E)->value, u32_value(1));                      // the virtual port is no port of its own
  EXPECT_EQ(find(any, 0x0F)->value, wwn_value(ctx.fabric_name));
  EXPECT_EQ(find(any, 0xE0)->value.size(), 8u);

  const auto plain_hba = sender_hba_attrs(sender_profile::retry_plain, 2, h, ctx);
  EXPECT_EQ(types(plain_hba), (std::vector<uint16_t>{1, 4, 0x0C, 0xE0, 0x0E, 0x0F, 0x10}));
  EXPECT_TRUE(find(plain_hba, 0x10)->value.empty());  // an entry of length 4

  const auto restart = sender_port_attrs(sender_profile::fallback_restart, 2, h, h.ports[0], ctx);
  EXPECT_EQ(types(restart),
            (std::vector<uint16_t>{2, 6, 7, 8, 9, 0x0A, 0x0B, 0x0C, 0x101, 0x0D, 0x102, 0x103}));
  EXPECT_EQ(find(restart, 0x101)->value, u32_value(3));
  EXPECT_EQ(find(restart, 0x102)->value, u32_value(7));
  EXPECT_EQ(find(restart, 0x103)->value, u32_value(0x010100));
  EXPECT_EQ(find(restart, 8)->value, wwn_value(h.ports[0].wwn));

  const auto fast = sender_port_attrs(sender_profile::dereg_on_0x10, 2, h, h.ports[0], ctx);
  EXPECT_EQ(find(fast, 2)->value, u32_value(8 | 0x40 | 0x400));

  EXPECT_EQ(types(sender_discovered_attrs(9)), (std::vector<uint16_t>{0x102}));
  EXPECT_GE(sender_vendor_attrs().at(0).type, 0xF000);
}

}  // namespace
}  // namespace sim
