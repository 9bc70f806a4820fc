// Three switches kept in step. One process holds one server, so each switch
// is played by a VSAN of its own (an independent database with its own
// domain and WWN), and a small router here carries every frame a switch
// sends to the switch it is addressed to, and every answer back to the one
// that asked. An HBA registers at one switch, then updates and deregisters
// through another; every switch must end up with the same copy.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>

#include "feature/fdmi/server/fdmi_isw.h"
#include "platform/lumo.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;

struct switch_t {
  uint32_t vsan;
  uint8_t domain;
  fdmi_wwn_t wwn;
};
const switch_t k_a{10, 0x05, {0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x05}};
const switch_t k_b{11, 0x61, {0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x61}};
const switch_t k_c{12, 0x09, {0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x09}};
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
  void settle(int most = 100) {
    for (int guard = 0; guard < most && seen < fake::sent_frames().size(); ++guard) {
      const fake::frame_out f = fake::sent_frames()[seen++];
      route(f);
    }
    EXPECT_EQ(seen, fake::sent_frames().size()) << "the fabric did not settle";
  }

  static void pass() { ASSERT_FALSE(fdmi_test::run_passes(1)); }

  void route(const fake::frame_out& f) {
    const uint16_t code = bio::get_be16(f.payload, 8);
    if (code == FDMI_CMD_ACCEPT || code == FDMI_CMD_REJECT) {
      const auto it = open.find(frame_desc_decode(f.desc).exchange);
      if (it == open.end()) {
        to_hba.push_back(take_apart(f));
        return;
      }
      // Back to the switch that asked, on its exchange, with its context.
      const fake::frame_out req = it->second;
      open.erase(it);
      --outstanding[{frame_desc_decode(req.desc).s_id, kind(bio::get_be16(req.payload, 8))}];
      fake::inject_frame(2, fdmi_test::make_desc(reply_to(req)), f.payload);
      pass();
      return;
    }
    const uint32_t did = frame_desc_decode(f.desc).d_id;
    fdmi_test::rx_desc d;
    d.vsan = by_domain(static_cast<uint8_t>(did)).vsan;
    d.s_id = frame_desc_decode(f.desc).s_id;
    d.d_id = did;
    d.exchange = next_exchange++;
    open.emplace(d.exchange, f);
    ++carried[bio::get_be16(f.payload, 8)];
    int& now = outstanding[{d.s_id, kind(bio::get_be16(f.payload, 8))}];
    int& top = most_outstanding[{d.s_id, kind(bio::get_be16(f.payload, 8))}];
    top = std::max(top, ++now);
    fake::inject_frame(2, fdmi_test::make_desc(d), f.payload);
    pass();
  }

  static const hba_ent_t* at(const switch_t& s) { return fdmi_hba_find(s.vsan, k_hba); }
  static uint32_t queued(const switch_t& s) { return fdmi_vsan_info_get(s.vsan)->isw_tx_q.count; }

  size_t seen = 0;
  uint32_t next_exchange = 0x7000;
  std::map<uint32_t, fake::frame_out> open;  // exchanges the router opened, by handle
  std::map<uint16_t, int> carried;          // requests carried, by command
  // Announcements (FRN and FUN) count as one kind.
  static uint16_t kind(uint16_t command) { return command == FDMI_CMD_FUN ? FDMI_CMD_FRN : command; }
  // Requests carried and not yet answered, by sender's S_ID and kind; and
  // the most there ever were.
  std::map<std::pair<uint32_t, uint16_t>, int> outstanding;
  std::map<std::pair<uint32_t, uint16_t>, int> most_outstanding;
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

// A's FDRN arrives again, late (resent after a switchover or a restart),
// once the HBA has registered at B: B manages it now and C knows it as B's.
// Neither takes A's withdrawal for it; both accept, so A releases its entry.
TEST_F(ThreeSwitches, ALateFdrnLeavesAnHbaRegisteredElsewhereSinceWhereItIs) {
  hba_sends(k_a, k_fcid_at_a, ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba, k_p2}));
  const size_t before_dhba = fake::sent_frames().size();
  hba_sends(k_a, k_fcid_at_a, ct(FDMI_CMD_DHBA) + w(k_hba));
  std::vector<fake::frame_out> fdrns;
  for (size_t i = before_dhba; i < fake::sent_frames().size(); ++i) {
    const fake::frame_out& f = fake::sent_frames()[i];
    if (bio::get_be16(f.payload, 8) == FDMI_CMD_FDRN) fdrns.push_back(f);
  }
  ASSERT_EQ(fdrns.size(), 2u);
  for (const switch_t* s : k_switches) ASSERT_EQ(at(*s), nullptr) << s->vsan;

  hba_sends(k_b, k_fcid_at_b, ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba, k_p2}));
  ASSERT_NE(at(k_b), nullptr);
  ASSERT_EQ(at(k_b)->principal_dm_id, 0);

  const size_t before_late = fake::sent_frames().size();
  for (const fake::frame_out& f : fdrns) route(f);
  settle();
  int accepted = 0;
  for (size_t i = before_late; i < fake::sent_frames().size(); ++i)
    if (bio::get_be16(fake::sent_frames()[i].payload, 8) == FDMI_CMD_ACCEPT) ++accepted;
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(at(k_b)->principal_dm_id, 0);
  for (const switch_t* s : {&k_a, &k_c}) {
    ASSERT_NE(at(*s), nullptr) << s->vsan;
    EXPECT_EQ(at(*s)->principal_dm_id, k_b.domain) << s->vsan;
  }
  for (const switch_t* s : k_switches) EXPECT_NE(fdmi_db_port_find(s->vsan, k_p2, nullptr), nullptr) << s->vsan;
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ISW, "FDRN from 0xfffc05 for hba 10:00:00:00:00:00:0c:01 ignored").size(),
            2u);
}

// B manages more HBAs than one FETCH answer holds. After A fetches, A holds
// every one of them with its attributes: those of the answer by the answer
// and its queries, the others by FRN (with FUN for port attributes) to A
// alone, a window at a time.
TEST_F(ThreeSwitches, AFetchOfMoreHbasThanOneFrameHoldsLeavesTheRequesterHoldingThemAll) {
  constexpr uint32_t k_fit = (65536 - 16 - 4) / 20;  // one-port records in one answer
  constexpr uint32_t k_left_out = 70;
  constexpr uint32_t k_hbas = k_fit + k_left_out;
  const auto id_of = [](uint32_t i) {
    return fdmi_wwn_t{0x10, 0x00, 0x00, 0x00, 0x00, 0x01, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  };
  const auto b_desc = fdmi_test::make_desc(from_hba(k_fcid_at_b, k_b.vsan));
  proc_get_global_db()->restore_in_progress = 1;  // quick: nothing stored
  for (uint32_t i = 0; i < k_hbas; ++i) {
    hba_ent_t* e = fdmi_hba_ent_add(b_desc, id_of(i), nullptr, 0, port_list({id_of(i)}), hba_block());
    ASSERT_NE(e, nullptr) << i;
    // Port attributes on a few that the answer holds and a few it leaves out.
    if (i % 1000 == 7 || i + 3 >= k_hbas) {
      ASSERT_NE(fdmi_port_attr_add(e, id_of(i), port_block()), nullptr) << i;
    }
  }
  proc_get_global_db()->restore_in_progress = 0;

  // A's queries (a window at a time) run on past the catch-up's end: the
  // trace history keeps all of it.
  ASSERT_EQ(lumo_hist_init(64u << 20), 0);
  fdmi_vsan_info_get(k_a.vsan)->dm_info[k_b.domain].switch_wwn = k_b.wwn;
  ASSERT_EQ(fdmi_send_fetch(k_a.vsan, k_b.domain), 0);
  // It leaves at its timer's first expiry.
  for (int i = 0; i < 20 && fake::sent_frames().size() == seen; ++i) pass();
  settle(100000);
  ASSERT_EQ(carried[FDMI_CMD_FETCH], 1);

  fdmi_vsan_info_t* a = fdmi_vsan_info_get(k_a.vsan);
  EXPECT_EQ(a->hba_count, k_hbas);
  for (uint32_t i = 0; i < k_hbas; ++i) {
    SCOPED_TRACE(i);
    const hba_ent_t* e = fdmi_hba_find(k_a.vsan, id_of(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->principal_dm_id, k_b.domain);
    EXPECT_EQ(e->principal_sw_wwn, k_b.wwn);
    EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), hba_block());
    const fdmi_port_attr_ent_t* p = fdmi_db_port_find(k_a.vsan, id_of(i), nullptr);
    ASSERT_NE(p, nullptr);
    const bool has_attr = i % 1000 == 7 || i + 3 >= k_hbas;
    EXPECT_EQ(p->port_attr_len, has_attr ? port_block().size() : 0u);
  }
  // Only those the answer left out were announced, and only to A.
  EXPECT_EQ(carried[FDMI_CMD_FRN], static_cast<int>(k_left_out));
  EXPECT_EQ(carried[FDMI_CMD_FUN], 3);
  EXPECT_EQ(fdmi_vsan_info_get(k_c.vsan)->hba_count, 0u);
  const uint32_t b_dc = 0xFFFC00u + k_b.domain;
  const std::pair<uint32_t, uint16_t> b_announcements{b_dc, FDMI_CMD_FRN};
  EXPECT_EQ(most_outstanding[b_announcements], 32);  // the window, full but never more
  for (const switch_t* s : k_switches) EXPECT_EQ(queued(*s), 0u) << s->vsan;
  EXPECT_TRUE(fdmi_test::syslog_with("SW_REJ_RESPONSE").empty());
  EXPECT_EQ(fdmi_test::traces_with(0, "FETCH catch-up to domain 0x5 ends: 70 hbas announced by FRN").size(), 1u);
}

}  // namespace
