// Frame reception through the fake frame sockets: the checks in their order
// with their BAD_FRAME texts and rejects, the validation statuses (inter-
// switch client units included), the cut to the expected length, the origin
// check by command, the identity gate with parking and release, VSANs out of
// range, forwarding to the managing switch and the suppressed VSAN.
#include <gmock/gmock.h>

#include <string>

#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_wait_q.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "platform/timer.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;
using fdmi_test::rx_desc;

class ReqReception : public ReqTest {};

size_t bad_frames(const std::string& text) {
  return fdmi_test::syslog_with("BAD_FRAME>> Malformed frame received: " + text).size();
}

// The layers before validation, one frame each, in the order they are met.
TEST_F(ReqReception, FrameChecksInOrder) {
  ready_vsan();
  struct row {
    const char* name;
    uint8_t type;
    bytes frame;
    bool answered;
    uint16_t code;
    uint8_t reason;
    const char* bad_frame;  // null: no BAD_FRAME line
  };
  const bytes blk136(136, 0xEE);
  const bytes grhl = ct(FDMI_CMD_GRHL);
  const bytes first12(grhl.begin(), grhl.begin() + 12);
  const row rows[] = {
      {"not CT", 0x08, ct(FDMI_CMD_GRHL), false, 0, 0, "Non CT_FRAME receivd"},
      {"revision 0", 0x20, ct(FDMI_CMD_GRHL, 0), true, FDMI_CMD_REJECT, 2, "Frame received with invalid version"},
      {"revision 4", 0x20, ct(FDMI_CMD_GRHL, 4), true, FDMI_CMD_REJECT, 2, "Frame received with invalid version"},
      {"revision 2", 0x20, ct(FDMI_CMD_GRHL, 2), true, FDMI_CMD_ACCEPT, 0, nullptr},
      {"12 bytes", 0x20, first12, true, FDMI_CMD_REJECT, 4,
       "Frame with size less than the CT header received"},
      {"empty", 0x20, {}, true, FDMI_CMD_REJECT, 4, "Frame with size less than the CT header received"},
      {"block 0x04, 100 bytes", 0x20, ct(FDMI_CMD_GRHL, 1, 0x04) + bytes(100, 0xEE), true, FDMI_CMD_REJECT, 4, nullptr},
      {"block 0x04, 135 bytes", 0x20, ct(FDMI_CMD_GRHL, 1, 0x04) + bytes(135, 0xEE), true, FDMI_CMD_REJECT, 4, nullptr},
      {"block 0x04, 136 bytes", 0x20, ct(FDMI_CMD_GRHL, 1, 0x04) + blk136, true, FDMI_CMD_ACCEPT, 0, nullptr},
      // Announced but cut short: refused, never read past the frame.
      {"preamble, 50 bytes", 0x20, ct(FDMI_CMD_GRHL, 1, 0x20) + bytes(50, 0xEE), true, FDMI_CMD_REJECT, 4, nullptr},
      {"preamble and block", 0x20, ct(FDMI_CMD_GRHL, 1, 0x24) + preamble() + blk136, true, FDMI_CMD_ACCEPT, 0,
       nullptr},
      {"session 0x7FF9", 0x20, ct(0x7FF9), true, FDMI_CMD_REJECT, 0x0E, "Session Not supported in FDMI"},
      {"session 0x7FFA", 0x20, ct(0x7FFA), true, FDMI_CMD_REJECT, 0x0E, "Session Not supported in FDMI"},
      {"GMI", 0x20, ct(0x7FF8), true, FDMI_CMD_REJECT, 11, "GMI cmd not supported in FDMI"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t frames_before = fake::sent_frames().size();
    const size_t lines_before = r.bad_frame ? bad_frames(r.bad_frame) : 0;
    rx_desc d = from_hba();
    d.type = r.type;
    // A cut frame must not be read beyond its bytes: hand over exactly them.
    send(d, r.frame);
    const auto& sent = fake::sent_frames();
    ASSERT_EQ(sent.size(), frames_before + (r.answered ? 1 : 0));
    if (r.answered) {
      const answer a = take_apart(sent.back());
      EXPECT_EQ(a.code(), r.code);
      EXPECT_EQ(a.reason(), r.reason);
      EXPECT_EQ(a.expl(), 0);
      // Rejects of these checks carry no preamble, whatever the request had.
      if (r.code == FDMI_CMD_REJECT) {
        EXPECT_EQ(a.ct[6], 0);
      }
    }
    if (r.bad_frame) {
      EXPECT_EQ(bad_frames(r.bad_frame), lines_before + 1);
    }
  }
  EXPECT_TRUE(notifs().empty());
}

// Length and attribute rules of the payload: reject and notification.
TEST_F(ReqReception, ValidationStatuses) {
  ready_vsan();
  const bytes manufacturer6 = attr(2, {'A', 'B'});  // entry length 6: 2 value bytes
  struct row {
    const char* name;
    uint16_t cmd;
    bytes payload;
    uint8_t reason, expl;
    bool notified;
    uint32_t kind, n_reason, n_value;
  };
  const row rows[] = {
      {"RHAT count 0", FDMI_CMD_RHAT, w(k_hba) + be32(0), 9, 0x14, true, 2, 2, 6},
      {"RHAT Manufacturer of 2 bytes", FDMI_CMD_RHAT, w(k_hba) + block({node_name(), manufacturer6}), 4, 0x13, true, 2,
       3, 5},
      // Checked by the length walk only: the Node Name twice would be 0x12.
      {"RHAT bad length before duplicate", FDMI_CMD_RHAT, w(k_hba) + block({manufacturer6, node_name(), node_name()}),
       4, 0x13, true, 2, 3, 5},
      {"RHAT Node Name twice", FDMI_CMD_RHAT, w(k_hba) + block({node_name(), node_name()}), 9, 0x12, true, 2, 2, 4},
      {"RHAT unknown type 12", FDMI_CMD_RHAT, w(k_hba) + block({node_name(), attr(12, {1, 2, 3, 4})}), 9, 0, true, 2,
       2, 1},
      {"RHAT 11 bytes", FDMI_CMD_RHAT, bytes(11, 1), 4, 0, true, 2, 3, 14},
      {"RPA block past the payload", FDMI_CMD_RPA, w(k_p2) + be32(1) + be16(2) + be16(8) + bytes{0, 0}, 9, 0x23, true,
       4, 2, 12},
      {"RPA Host Name of 0 bytes", FDMI_CMD_RPA, w(k_p2) + block({attr(6, {})}), 4, 0x23, true, 4, 3, 12},
      {"RPRT 19 bytes", FDMI_CMD_RPRT, bytes(19, 1), 4, 0, true, 3, 3, 14},
      {"RHBA 11 bytes", FDMI_CMD_RHBA, bytes(11, 1), 4, 0, true, 1, 3, 14},
      {"RHBA list past the payload", FDMI_CMD_RHBA, w(k_hba) + be32(3) + w(k_hba) + hba_block(), 4, 0, true, 1, 3, 14},
      // 16 + 8n wraps to 16 in 32 bits; it must not pass.
      {"RHBA count 0x20000000", FDMI_CMD_RHBA, w(k_hba) + be32(0x20000000) + w(k_hba) + hba_block(), 4, 0, true, 1, 3,
       14},
      {"RHBA block longer than sent", FDMI_CMD_RHBA, rhba(k_hba, {k_hba}, be32(2) + node_name()), 9, 0x13, true, 1, 2,
       5},
      {"GHAT 7 bytes", FDMI_CMD_GHAT, bytes(7, 1), 4, 0, false, 0, 0, 0},
      {"DPRT 7 bytes", FDMI_CMD_DPRT, bytes(7, 1), 4, 0, false, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t n_before = notifs().size();
    const answer a = ask(from_hba(), ct(r.cmd) + r.payload);
    EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
    EXPECT_EQ(a.reason(), r.reason);
    EXPECT_EQ(a.expl(), r.expl);
    const auto n = notifs();
    ASSERT_EQ(n.size(), n_before + (r.notified ? 1 : 0));
    if (r.notified) {
      const bytes& p = n.back();
      EXPECT_EQ(bio::get_be32(p, 0), k_vsan);
      EXPECT_EQ(bio::get_be32(p, 4), r.kind);
      EXPECT_EQ(bio::get_be32(p, 20), r.n_reason);
      EXPECT_EQ(bio::get_be32(p, 24), r.n_value);
    }
  }
  // None of them reached the name server or the database.
  EXPECT_TRUE(fake::ns_queries().empty());
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan)->hba_count, 0u);
}

// Bytes after what the payload's own lengths cover are not stored.
TEST_F(ReqReception, PayloadIsCutToItsExpectedLength) {
  ready_vsan();
  const bytes blk = block({node_name(), attr(2, {'A', 'C', 'M', 'E'})});
  answer a = hba_asks(ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba}, blk) + bytes{0xDE, 0xAD, 0xBE, 0xEF});
  ASSERT_EQ(a.code(), FDMI_CMD_ACCEPT);
  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), blk);
}

// The client unit of an inter-switch request is held to the layout its
// handler reads; a unit that fails is refused as too short.
TEST_F(ReqReception, InterSwitchClientUnits) {
  ready_vsan();
  const bytes isw = bytes{0x01, 0, 0, 0} + w(k_sw_wwn) + bytes(16, 0);
  struct row {
    const char* name;
    uint16_t cmd;
    bytes message;  // after the CT header
    bool refused;
  };
  const row rows[] = {
      {"44 bytes", FDMI_CMD_FRN, isw + ct(FDMI_CMD_RHBA), true},
      {"FRN short RHBA", FDMI_CMD_FRN, isw + ct(FDMI_CMD_RHBA) + w(k_hba) + be32(1), true},
      // Read as an RHBA whatever its client code says.
      {"FRN coded GRHL", FDMI_CMD_FRN, isw + ct(FDMI_CMD_GRHL) + w(k_hba), true},
      {"FRN bad attribute", FDMI_CMD_FRN, isw + ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba}, be32(0)), true},
      {"FRN preamble announced, absent", FDMI_CMD_FRN, isw + ct(FDMI_CMD_RHBA, 1, 0x20) + rhba(k_hba, {k_hba}), true},
      {"FDRN 4-byte identifier", FDMI_CMD_FDRN, isw + ct(FDMI_CMD_DHBA) + bytes{1, 2, 3, 4}, true},
      {"FDRF coded RHAT, 4 bytes", FDMI_CMD_FDRF, isw + ct(FDMI_CMD_RHAT) + bytes{1, 2, 3, 4}, true},
      {"FUF short RPA", FDMI_CMD_FUF, isw + ct(FDMI_CMD_RPA) + w(k_p2), true},
      {"FRN good", FDMI_CMD_FRN, isw + ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba}), false},
      {"FRN good with preamble", FDMI_CMD_FRN, isw + ct(FDMI_CMD_RHBA, 1, 0x20) + preamble() + rhba(k_hba, {k_hba}),
       false},
      {"FDRN good", FDMI_CMD_FDRN, isw + ct(FDMI_CMD_DHBA) + w(k_hba), false},
      {"FUN with a GRHL client", FDMI_CMD_FUN, isw + ct(FDMI_CMD_GRHL) + bytes{1}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t before = answers().size();
    send(from_switch(0x05), ct(r.cmd) + r.message, 2);
    const auto all = answers();
    const bool my_reject = all.size() > before && all.back().code() == FDMI_CMD_REJECT && all.back().reason() == 4;
    EXPECT_EQ(my_reject, r.refused);
    if (r.refused) {
      EXPECT_EQ(all.size(), before + 1);
    }
  }
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ISW, "cmd FRN, client_cmd RHBA len is too short").size(), 1u);
}

// The sender of a registration must be one of the ports it speaks for.
TEST_F(ReqReception, OriginCheckByCommand) {
  ready_vsan();
  const auto reg = fdmi_test::make_desc(from_hba());
  const bytes pl = port_list({k_hba, k_p2});
  ASSERT_NE(fdmi_hba_ent_add(reg, k_hba, nullptr, 0, pl, hba_block()), nullptr);
  const fdmi_wwn_t stranger{0x50, 0, 0, 0, 0, 0, 0, 0x77};
  const fdmi_wwn_t other_hba{0x10, 0, 0, 0, 0, 0, 0x0C, 0x10};
  const fdmi_wwn_t nobody{0x50, 0, 0, 0, 0, 0, 0, 0x99};

  struct row {
    const char* name;
    uint16_t cmd;
    bytes payload;
    std::optional<fdmi_wwn_t> sender;  // none: the name server does not answer
    bool passes;
    uint8_t expl;
    bool notified;
  };
  const row rows[] = {
      {"RHBA from the third port", FDMI_CMD_RHBA, rhba(other_hba, {other_hba, k_p3, stranger}), stranger, true, 0,
       false},
      {"RHBA from a port not listed", FDMI_CMD_RHBA, rhba(k_p3, {k_p3}), stranger, false, 0x15, true},
      {"RHBA, name server silent", FDMI_CMD_RHBA, rhba(k_p3, {k_p3}), std::nullopt, false, 0, true},
      {"RHAT from a listed port", FDMI_CMD_RHAT, w(k_hba) + hba_block(), k_p2, true, 0, false},
      {"RHAT from elsewhere", FDMI_CMD_RHAT, w(k_hba) + hba_block(), stranger, false, 0x15, true},
      {"RHAT of an unknown HBA", FDMI_CMD_RHAT, w(k_p3) + hba_block(), k_p3, false, 0, true},
      {"DHAT from elsewhere", FDMI_CMD_DHAT, w(k_hba), stranger, false, 0x15, false},
      {"RPA from an unregistered port", FDMI_CMD_RPA, w(k_p2) + block({}), nobody, false, 0x15, true},
      {"RPA from a registered port", FDMI_CMD_RPA, w(k_p2) + block({}), k_hba, true, 0, false},
      {"DPA, name server silent", FDMI_CMD_DPA, w(k_p2), std::nullopt, false, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const size_t n_before = notifs().size();
    if (r.sender) ns_knows(k_hba_fcid, *r.sender);
    const answer a = ask(from_hba(), ct(r.cmd) + r.payload);
    if (r.passes) {
      EXPECT_EQ(a.code(), FDMI_CMD_ACCEPT);
    } else {
      EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
      EXPECT_EQ(a.reason(), 9);
      EXPECT_EQ(a.expl(), r.expl);
    }
    EXPECT_EQ(notifs().size(), n_before + (r.notified ? 1 : 0));
  }
  // Queries are not checked: no name-server query for them.
  const size_t queries = fake::ns_queries().size();
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GRHL)).code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(fake::ns_queries().size(), queries);
}

// A request for a VSAN that does not know itself yet waits for both
// identity answers and is then served once, with the cut it was given.
TEST_F(ReqReception, ParkedUntilTheVsanKnowsItselfThenServedOnce) {
  const bytes blk = block({node_name(), attr(3, {'S', 'N', '0', '1'})});
  ns_knows(k_hba_fcid, k_hba);
  send(from_hba(), ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba}, blk) + bytes(12, 0xEE));
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
  ASSERT_EQ(fake::pelta_wwn_requests().size(), 1u);
  ASSERT_EQ(fake::domain_ids_requests().size(), 1u);

  fake::inject_msg(fake::domain_ids_resp(fake::domain_ids_requests()[0].token, k_vsan, {k_local_dm}));
  ASSERT_FALSE(fdmi_test::run_passes(1));
  EXPECT_TRUE(answers().empty());
  fake::inject_msg(fake::pelta_wwn_resp(fake::pelta_wwn_requests()[0].token, k_vsan, k_sw_wwn));
  ASSERT_FALSE(fdmi_test::run_passes(1));

  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), blk);
}

// A VSAN beyond the table is answered at once: no identity request, nothing
// parked.
TEST_F(ReqReception, VsanOutOfRangeIsRejectedWithoutWaiting) {
  for (const uint32_t vsan : {4096u, 0xFFFFu}) {
    const answer a = ask(from_hba(k_hba_fcid, vsan), ct(FDMI_CMD_GRHL));
    EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
    EXPECT_EQ(a.reason(), 9);
    EXPECT_EQ(a.expl(), 0);
  }
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  EXPECT_TRUE(fake::pelta_wwn_requests().empty());
  EXPECT_TRUE(fake::domain_ids_requests().empty());
}

// An unknown command is refused once the frame is otherwise sound.
TEST_F(ReqReception, UnknownCommand) {
  ready_vsan();
  const size_t lines = bad_frames("Invalid CT command code");
  const answer a = ask(from_hba(), ct(0x0400, 1, 0x20) + preamble());
  EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
  EXPECT_EQ(a.reason(), 9);
  EXPECT_EQ(a.expl(), 0x14);
  EXPECT_EQ(a.preamble, preamble());  // dispatch rejects carry it
  EXPECT_EQ(bad_frames("Invalid CT command code"), lines + 1);
}

class ReqForward : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    fdmi_vsan_info_t* v = ready_vsan();
    v->dm_info[5].reachable = 1;
    // An HBA that the switch of domain 5 manages, learned from it.
    auto d = fdmi_test::make_desc(from_switch(5));
    const fdmi_wwn_t peer{0x20, 0, 0, 0, 0, 0x00, 0x0E, 0x05};
    const bytes pl = port_list({k_hba, k_p2});
    hba_ent_t* e = fdmi_hba_ent_add(d, k_hba, &peer, 5, pl, hba_block());
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->principal_dm_id, 5);
  }

  // The inter-switch requests sent to domain 5 so far.
  static std::vector<fake::frame_out> to_domain5() {
    std::vector<fake::frame_out> out;
    for (const auto& f : fake::sent_frames())
      if (f.sock_index == 2 && frame_desc_decode(f.desc).d_id == 0xFFFC05) out.push_back(f);
    return out;
  }
};

// DHBA goes as FDRF, the six updates as FUF; nothing changes here and the
// HBA is answered later by the managing switch.
TEST_F(ReqForward, UpdatesGoToTheManagingSwitch) {
  struct row {
    uint16_t cmd;
    bytes payload;
    uint16_t as;
  };
  const row rows[] = {
      {FDMI_CMD_RHAT, w(k_hba) + hba_block(), FDMI_CMD_FUF},
      {FDMI_CMD_RPRT, w(k_hba) + w(k_p3) + block({}), FDMI_CMD_FUF},
      {FDMI_CMD_RPA, w(k_p2) + block({}), FDMI_CMD_FUF},
      {FDMI_CMD_DHAT, w(k_hba), FDMI_CMD_FUF},
      {FDMI_CMD_DPRT, w(k_p2), FDMI_CMD_FUF},
      {FDMI_CMD_DPA, w(k_p2), FDMI_CMD_FUF},
      {FDMI_CMD_DHBA, w(k_hba), FDMI_CMD_FDRF},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.cmd);
    const size_t before = to_domain5().size();
    ns_knows(k_hba_fcid, k_hba);
    send(from_hba(), ct(r.cmd) + r.payload);
    const auto out = to_domain5();
    ASSERT_EQ(out.size(), before + 1);
    const bytes& m = out.back().payload;
    EXPECT_EQ(bio::get_be16(m, 8), r.as);
    // The client part is the HBA's request: its CT header and payload.
    EXPECT_EQ(bytes(m.begin() + 44, m.end()), ct(r.cmd) + r.payload);
  }
  EXPECT_TRUE(answers().empty());
  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 2u);
  EXPECT_NE(e->hba_attr, nullptr);
}

// Nothing leaves a suppressed VSAN, so the HBA is answered here.
// A forward whose retransmission timer cannot start is answered once, by
// the reject, and leaves nothing queued that could answer it again.
TEST_F(ReqForward, ForwardWhoseTimerCannotStartIsAnsweredOnce) {
  ns_knows(k_hba_fcid, k_hba);
  timer_fault_start(1);
  const answer a = ask(from_hba(), ct(FDMI_CMD_RHAT) + w(k_hba) + hba_block());
  EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
  EXPECT_EQ(a.reason(), 9);
  EXPECT_EQ(a.expl(), 0);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  // Past every retransmission deadline: still the one answer.
  for (int i = 0; i < 14; ++i) {
    fake::advance_us(5'000'000);
    (void)fdmi_test::run_passes(1);
  }
  EXPECT_EQ(answers().size(), 1u);
}

TEST_F(ReqForward, SuppressedVsanAnswersInsteadOfForwarding) {
  fdmi_db_suppress_set(k_vsan);
  ns_knows(k_hba_fcid, k_hba);
  const answer a = ask(from_hba(), ct(FDMI_CMD_RHAT, 1, 0x20) + preamble() + w(k_hba) + hba_block());
  EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
  EXPECT_EQ(a.reason(), 9);
  EXPECT_EQ(a.expl(), 0);
  EXPECT_EQ(a.preamble, preamble());
  EXPECT_TRUE(to_domain5().empty());
}

}  // namespace
