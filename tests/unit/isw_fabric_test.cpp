// Three switches kept in step. One process holds one server, so each switch
// is played by a VSAN of its own (an independent database with its own
// domain and WWN), and a small router here carries every frame a switch
// sends to the switch it is addressed to, and every answer back to the one
// that asked. An HBA registers at one switch, then updates and deregisters
// through another; every switch must end up with the same copy.
#include <gmock/gmock.h>

#include <map>

#include "feature/fdmi/server/fdmi_isw.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;

struct switch_t {
  uint32_t vsan;
  uint8_t domain;
  fdmi_wwn_t wwn;
};
const switch_t k_a{10, 0x05, {0x20, 0x00, 0x00, 0x55, 0x66, 0x77, 0x88, 0x05}};
const switch_t k_b{11, 0x61, {0x20, 0x00, 0x00, 0x55, 0x66, 0x77, 0x88, 0x61}};
const switch_t k_c{12, 0x09, {0x20, 0x00, 0x00, 0x55, 0x66, 0x77, 0x88, 0x09}};
const switch_t* const k_switches[] = {&k_a, &k_b, &k_c};
constexpr uint32_t k_fcid_at_a = 0x050100;
constexpr uint32_t k_fcid_at_b = 0x610100;

bytes port_block() { return block({attr(FDMI_PORT_ATTR_MAX_FRAME_SIZE, {0, 0, 0x08, 0x00})}); }

class ThreeSwitches : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    for (const switch_t* s : k_switches) {
      fdmi_vsan_info_t* v = fdmi_vsan_db_init(s->vsan, &s->wwn, s->domain, 0, 0);
      ASSERT_NE(v, nullptr);
      for (const switch_t* peer : k_switches)
        if (peer != s) v->dm_info[peer->domain].reachable = 1;
    }
  }

  static const switch_t& by_domain(uint8_t d) {
    for (const switch_t* s : k_switches)
      if (s->domain == d) return *s;
    ADD_FAILURE() << "no switch has domain " << int{d};
    return k_a;
  }

  // An HBA request at switch s; the fabric then runs until it is quiet.
  void hba_sends(const switch_t& s, uint32_t fcid, const bytes& frame) {
    ns_knows(fcid, k_hba, s.vsan);
    fake::inject_frame(1, fdmi_test::make_desc(from_hba(fcid, s.vsan)), frame);
    pass();
    settle();
  }

  // Carries every frame sent since the last call, and what they cause.
  void settle() {
    for (int guard = 0; guard < 100 && seen < fake::sent_frames().size(); ++guard) {
      const fake::frame_out f = fake::sent_frames()[seen++];
      route(f);
    }
    EXPECT_EQ(seen, fake::sent_frames().size()) << "the fabric did not settle";
  }

  static void pass() { ASSERT_FALSE(fdmi_test::run_passes(1)); }

  void route(const fake::frame_out& f) {
    const uint16_t code = bio::get_be16(f.payload, 8);
    if (code == FDMI_CMD_ACCEPT || code == FDMI_CMD_REJECT) {
      const auto it = open.find(bio::get_be32(f.desc, 8));
      if (it == open.end()) {
        to_hba.push_back(take_apart(f));
        return;
      }
      // Back to the switch that asked, on its exchange, with its context.
      const fake::frame_out req = it->second;
      open.erase(it);
      fdmi_test::rx_desc d;
      d.vsan = bio::get_be16(req.desc, 44);
      d.s_id = bio::get_be32(req.desc, 52);
      d.d_id = bio::get_be32(req.desc, 48);
      d.exchange = static_cast<uint32_t>(128 + req.payload.size());
      d.context = bio::get_be32(req.desc, 12);
      d.r_ctl = 3;
      fake::inject_frame(2, fdmi_test::make_desc(d), f.payload);
      pass();
      return;
    }
    const uint32_t did = bio::get_be32(f.desc, 52);
    fdmi_test::rx_desc d;
    d.vsan = by_domain(static_cast<uint8_t>(did)).vsan;
    d.s_id = bio::get_be32(f.desc, 48);
    d.d_id = did;
    d.exchange = next_exchange++;
    open.emplace(d.exchange, f);
    ++carried[bio::get_be16(f.payload, 8)];
    fake::inject_frame(2, fdmi_test::make_desc(d), f.payload);
    pass();
  }

  static const hba_ent_t* at(const switch_t& s) { return fdmi_hba_find(s.vsan, k_hba); }
  static uint32_t queued(const switch_t& s) { return fdmi_vsan_info_get(s.vsan)->isw_tx_q.count; }

  size_t seen = 0;
  uint32_t next_exchange = 0x7000;
  std::map<uint32_t, fake::frame_out> open;  // exchanges the router opened, by handle
  std::map<uint16_t, int> carried;          // requests carried, by command
  std::vector<answer> to_hba;
};

TEST_F(ThreeSwitches, EverySwitchAppliesWhatTheManagingSwitchDid) {
  // Registered at B: A and C learn it from B's FRN, with B as principal.
  hba_sends(k_b, k_fcid_at_b, ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba, k_p2}));
  ASSERT_EQ(to_hba.size(), 1u);
  EXPECT_EQ(to_hba.back().code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(carried[FDMI_CMD_FRN], 2);
  ASSERT_NE(at(k_b), nullptr);
  EXPECT_EQ(at(k_b)->principal_dm_id, 0);
  for (const switch_t* s : {&k_a, &k_c}) {
    ASSERT_NE(at(*s), nullptr) << s->vsan;
    EXPECT_EQ(at(*s)->principal_dm_id, k_b.domain) << s->vsan;
    EXPECT_EQ(at(*s)->principal_sw_wwn, k_b.wwn) << s->vsan;
  }

  // An RPA that reaches A goes to B as FUF; B applies it and announces FUN,
  // and the HBA hears B's success through A.
  hba_sends(k_a, k_fcid_at_a, ct(FDMI_CMD_RPA) + w(k_p2) + port_block());
  EXPECT_EQ(carried[FDMI_CMD_FUF], 1);
  EXPECT_EQ(carried[FDMI_CMD_FUN], 2);
  ASSERT_EQ(to_hba.size(), 2u);
  EXPECT_EQ(to_hba.back().sock, 1);
  EXPECT_EQ(to_hba.back().code(), FDMI_CMD_REJECT);
  EXPECT_EQ(to_hba.back().expl(), FDMI_EXPL_UPDATE_ON_PRINCIPAL);
  for (const switch_t* s : k_switches) {
    const fdmi_port_attr_ent_t* p = fdmi_db_port_find(s->vsan, k_p2, nullptr);
    ASSERT_NE(p, nullptr) << s->vsan;
    EXPECT_EQ(p->port_attr_len, port_block().size()) << s->vsan;
  }

  // A DHBA that reaches A goes to B as FDRF; B deletes the HBA and announces
  // FDRN, so it disappears everywhere, A included.
  hba_sends(k_a, k_fcid_at_a, ct(FDMI_CMD_DHBA) + w(k_hba));
  EXPECT_EQ(carried[FDMI_CMD_FDRF], 1);
  EXPECT_EQ(carried[FDMI_CMD_FDRN], 2);
  ASSERT_EQ(to_hba.size(), 3u);
  EXPECT_EQ(to_hba.back().expl(), FDMI_EXPL_DEREG_ON_PRINCIPAL);
  for (const switch_t* s : k_switches) {
    EXPECT_EQ(at(*s), nullptr) << s->vsan;
    EXPECT_EQ(fdmi_db_port_find(s->vsan, k_p2, nullptr), nullptr) << s->vsan;
    EXPECT_EQ(queued(*s), 0u) << s->vsan;  // every request was answered
  }
  EXPECT_TRUE(fdmi_test::syslog_with("SW_REJ_RESPONSE").empty());
  EXPECT_TRUE(fdmi_test::traces_with(0, "Received unexpected command").empty());
}

}  // namespace
