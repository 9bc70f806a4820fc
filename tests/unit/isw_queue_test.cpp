// The sending side of the inter-switch protocol: message bytes and gather
// pieces, addresses (interop mode 4 included), the transmission queue with
// its retransmission timeline, aborts, give-up, removal by domain and by
// VSAN record, and the cases where nothing is queued.
#include <gmock/gmock.h>

#include <algorithm>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "tests/support/support.h"
#include "platform/wire/wire.h"

namespace {

using bytes = std::vector<uint8_t>;
using fdmi_test::run_passes;

constexpr uint32_t k_vsan = 7;
const fdmi_wwn_t k_own_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x55};
const fdmi_wwn_t k_hba{0x10, 0x00, 0x00, 0x00, 0x00, 0xBB, 0xCC, 0x01};

class IswQueue : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(start(), 0);
    syslog_fac_LOG_FDMI.level = 7;
  }

  fdmi_vsan_info_t* vsan(uint8_t local, std::initializer_list<uint8_t> reachable, uint8_t interop = 0,
                         uint32_t number = k_vsan) {
    fdmi_vsan_info_t* v = fdmi_vsan_db_init(number, &k_own_wwn, local, interop, 0);
    EXPECT_NE(v, nullptr);
    for (uint8_t d : reachable) v->dm_info[d].reachable = 1;
    return v;
  }

  static std::array<uint8_t, 128> origin(uint32_t number = k_vsan) {
    frame_desc_t o;
    o.vsan = static_cast<uint16_t>(number);
    return wire::frame_desc_bytes(o);
  }
};

// Moves the clock to t and runs one pass that does not wait: a platform
// message makes the endpoint ready, so only the timers due by t expire.
void at(uint64_t t_us) {
  fake::set_now_us(t_us);
  fake::inject_msg(fdmi_test::msg(9999));
  ASSERT_FALSE(run_passes(1));
}

constexpr uint64_t k_s = 1'000'000;

uint32_t d_id(const fake::frame_out& f) { return frame_desc_decode(f.desc).d_id; }
uint32_t s_id(const fake::frame_out& f) { return frame_desc_decode(f.desc).s_id; }

inter_sw_iu_t* first_entry(fdmi_vsan_info_t* v) {
  return queue_owner<inter_sw_iu_t>(queue_first(&v->isw_tx_q));
}

size_t sent_to(uint32_t did) {
  return static_cast<size_t>(std::count_if(fake::sent_frames().begin(), fake::sent_frames().end(),
                                           [did](const fake::frame_out& f) { return d_id(f) == did; }));
}

// An FDRN, byte by byte: CT preamble, inter-switch header, client DHBA
// preamble, HBA identifier, handed over as separate pieces behind a request
// descriptor whose context names the queued entry.
TEST_F(IswQueue, DeregistrationNoticeBytesAndPieces) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x65});
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  ASSERT_EQ(fake::sent_frames().size(), 1u);
  const fake::frame_out& f = fake::sent_frames()[0];
  EXPECT_EQ(f.sock_index, 2);

  const bytes expected = {
      0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0xE1, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // CT
      0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x55,                          // isw
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DHBA
      0x10, 0x00, 0x00, 0x00, 0x00, 0xBB, 0xCC, 0x01};
  EXPECT_EQ(f.payload, expected);
  ASSERT_EQ(f.payload.size(), 68u);
  std::vector<size_t> sizes;
  for (const auto& p : f.pieces) sizes.push_back(p.size());
  EXPECT_THAT(sizes, ::testing::ElementsAre(128, 16, 28, 16, 8));

  const frame_desc_t sent = frame_desc_decode(f.desc);
  frame_desc_t want;
  want.flags = 1;
  want.length = 68;
  want.context = sent.context;
  want.at19 = 0xFF;
  want.at32 = 0xFFFFFFFF;
  want.vsan = k_vsan;
  want.s_id = 0xFFFC61;
  want.d_id = 0xFFFC65;
  want.ox_id = 0xFFFF;
  want.rx_id = 0xFFFF;
  want.type = 0x20;
  want.at63 = 5;
  want.r_ctl = FRAME_RCTL_UNSOL_CONTROL;
  want.f_ctl = 0x00210000;
  EXPECT_EQ(f.desc, wire::frame_desc_bytes(want));  // and nothing else set

  // The context resolves to the queued entry, which owes one answer.
  inter_sw_iu_t* e = fdmi_sw_iu_find(sent.context);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->command, FDMI_CMD_FDRN);
  EXPECT_EQ(e->marker, FDMI_SW_IU_MARKER);
  EXPECT_EQ(v->isw_tx_q.count, 1u);
  ASSERT_EQ(e->dests.count, 1u);
  sw_iu_dest_t* node = fdmi_sw_iu_dest_find(e, 0x65, nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->exchange, 0u);
  EXPECT_EQ(node->retries, 0);
}

// Queries between switches carry no inter-switch header.
TEST_F(IswQueue, QueryToAnotherSwitchHasNoSwitchHeader) {
  vsan(0x61, {});
  ASSERT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, k_hba, FDMI_CMD_GHAT, 0x65), 0);
  ASSERT_EQ(fake::sent_frames().size(), 1u);
  const fake::frame_out& f = fake::sent_frames()[0];
  const bytes expected = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0xBB, 0xCC, 0x01};
  EXPECT_EQ(f.payload, expected);
  EXPECT_EQ(f.pieces.size(), 3u);
  EXPECT_EQ(frame_desc_decode(f.desc).length, 24u);
}

// A client request with an extended preamble travels with it; one whose
// options do not announce it travels without, whatever was handed over.
TEST_F(IswQueue, ClientPartsFollowTheClientOptions) {
  vsan(0x61, {0x65});
  std::array<uint8_t, 16> rpa{};
  fill_ct_hdr(FDMI_CMD_RPA, 0, FDMI_CT_OPT_EXT_PREAMBLE, 0, 0, rpa);
  bytes ext(88, 0x5A);
  const bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  ASSERT_EQ(fdmi_send_notif_to_all(origin(), rpa, ext, body, FDMI_CMD_FUN), 0);
  fill_ct_hdr(FDMI_CMD_RPA, 0, 0, 0, 0, rpa);
  ASSERT_EQ(fdmi_send_notif_to_all(origin(), rpa, ext, body, FDMI_CMD_FUN), 0);

  ASSERT_EQ(fake::sent_frames().size(), 2u);
  const auto& with = fake::sent_frames()[0];
  ASSERT_EQ(with.pieces.size(), 6u);
  EXPECT_EQ(with.pieces[4], ext);
  EXPECT_EQ(with.pieces[5], body);
  EXPECT_EQ(with.payload.size(), 16u + 28 + 16 + 88 + 12);
  const auto& without = fake::sent_frames()[1];
  ASSERT_EQ(without.pieces.size(), 5u);
  EXPECT_EQ(without.pieces[4], body);
}

TEST_F(IswQueue, InteropMode4LowersBothAddressBytes) {
  struct row {
    uint8_t local, dest, mode;
    uint32_t sid, did;
  };
  const row rows[] = {
      {0x61, 0x65, 4, 0xFFFC21, 0xFFFC25},
      {0x61, 0x65, 0, 0xFFFC61, 0xFFFC65},
      {0x61, 0x65, 2, 0xFFFC61, 0xFFFC65},
      {0x20, 0x05, 4, 0xFFFCE0, 0xFFFCC5},  // wraps modulo 256 within the low byte
  };
  uint32_t number = 10;
  for (const row& r : rows) {
    fake::sent_frames().clear();
    vsan(r.local, {}, r.mode, number);
    ASSERT_EQ(fdmi_forward_to_dmid(origin(number), {}, {}, k_hba, FDMI_CMD_GHAT, r.dest), 0);
    ASSERT_EQ(fake::sent_frames().size(), 1u);
    EXPECT_EQ(s_id(fake::sent_frames()[0]), r.sid) << number;
    EXPECT_EQ(d_id(fake::sent_frames()[0]), r.did) << number;
    ++number;
  }
  EXPECT_EQ(fdmi_check_vsan_interop_mode4(10), 1);
  EXPECT_EQ(fdmi_check_vsan_interop_mode4(11), 0);
  EXPECT_EQ(fdmi_check_vsan_interop_mode4(99), 0);  // no record
  EXPECT_FALSE(fdmi_test::traces_with(FDMI_TRC_ERRORS, "vsan 10: In INTEROP_MODE_4").empty());
  EXPECT_FALSE(fdmi_test::traces_with(FDMI_TRC_ERRORS, "vsan 11: Not In INTEROP_MODE_4").empty());
  EXPECT_FALSE(fdmi_test::traces_with(FDMI_TRC_TRACE, "Changed the interop4 d_id 0x65 (-0x40)").empty());
}

// A silent domain: sent at 0, then at every 5 s expiry, each resend preceded
// by the abort of the previous exchange; 12 transmissions, then NO_RESPONSE
// at 60 s, the domain marked unreachable and the entry released.
TEST_F(IswQueue, SilentDomainTimeline) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x65});
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  ASSERT_EQ(sent_to(0xFFFC65), 1u);
  const uint32_t id = bio::get_be32(fake::sent_frames()[0].desc, 12);

  for (uint64_t n = 1; n <= 11; ++n) {
    at(n * 5 * k_s - 1);
    EXPECT_EQ(sent_to(0xFFFC65), n) << "before expiry " << n;
    at(n * 5 * k_s);
    EXPECT_EQ(sent_to(0xFFFC65), n + 1) << "at expiry " << n;
    EXPECT_EQ(fake::aborts().size(), n);
    EXPECT_EQ(fdmi_sw_iu_dest_find(fdmi_sw_iu_find(id), 0x65, nullptr)->retries, n);
  }
  for (const auto& a : fake::aborts()) {
    EXPECT_EQ(a.sock_index, 2);
    EXPECT_EQ(a.vsan, k_vsan);
    EXPECT_EQ(a.exchange, 128u + 68u);  // the fake's handle is the bytes sent
  }
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_TRACE, "Resending FDRN to domain 0x65").size(), 11u);

  at(60 * k_s - 1);
  EXPECT_TRUE(fdmi_test::syslog_with("NO_RESPONSE").empty());
  EXPECT_EQ(v->dm_info[0x65].reachable, 1u);
  at(60 * k_s);
  EXPECT_EQ(sent_to(0xFFFC65), 12u);
  EXPECT_EQ(fake::aborts().size(), 12u);  // the 12th exchange is aborted before giving up
  EXPECT_THAT(fdmi_test::syslog_with("NO_RESPONSE"),
              ::testing::ElementsAre("<<%FDMI-3-NO_RESPONSE>> No response from switch whose domain id is 101"));
  EXPECT_EQ(v->dm_info[0x65].reachable, 0u);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(fdmi_sw_iu_find(id), nullptr);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  at(60 * k_s + FDMI_ISW_FLUSH_DELAY_US);  // the one expiry of the records' lazy writes
  time_val_t next{};
  EXPECT_EQ(timer_group_next_expiry(proc_get_global_db()->timer_group, &next), 0);  // its timer is gone
}

// Two domains, one silent: the other keeps its node until it is given up
// too, and giving one up leaves the entry queued for the other.
TEST_F(IswQueue, GivingUpOneDomainKeepsTheOthers) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x02, 0x65});
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  const uint32_t id = bio::get_be32(fake::sent_frames()[0].desc, 12);
  inter_sw_iu_t* e = fdmi_sw_iu_find(id);
  // Domain 2 had one transmission fewer: it was added late.
  fdmi_sw_iu_dest_find(e, 0x02, nullptr)->retries = 9;
  at(5 * k_s);
  at(10 * k_s);
  at(15 * k_s);  // domain 2 given up here
  EXPECT_EQ(v->dm_info[0x02].reachable, 0u);
  EXPECT_EQ(v->dm_info[0x65].reachable, 1u);
  ASSERT_EQ(fdmi_sw_iu_find(id), e);
  EXPECT_EQ(e->dests.count, 1u);
  EXPECT_EQ(v->isw_tx_q.count, 1u);
  EXPECT_EQ(sent_to(0xFFFC02), 3u);
  EXPECT_EQ(sent_to(0xFFFC65), 4u);
}

// A FETCH waits for the first expiry (the peer's WWN is asked for meanwhile):
// 11 transmissions, from 5 to 55 s, given up at 60 s.
TEST_F(IswQueue, FetchLeavesAtTheFirstExpiry) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x65});
  ASSERT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, {}, FDMI_CMD_FETCH, 0x65), 0);
  EXPECT_TRUE(fake::sent_frames().empty());
  EXPECT_FALSE(fdmi_test::traces_with(FDMI_TRC_TRACE, "skip sending FETCH for first time").empty());
  at(5 * k_s - 1);
  EXPECT_TRUE(fake::sent_frames().empty());
  at(5 * k_s);
  ASSERT_EQ(fake::sent_frames().size(), 1u);
  EXPECT_TRUE(fake::aborts().empty());  // nothing was open
  EXPECT_EQ(fake::sent_frames()[0].payload.size(), 44u);
  EXPECT_EQ(bio::get_be16(fake::sent_frames()[0].payload, 8), FDMI_CMD_FETCH);
  for (uint64_t n = 2; n <= 12; ++n) at(n * 5 * k_s);
  EXPECT_EQ(sent_to(0xFFFC65), 11u);
  EXPECT_EQ(fdmi_test::syslog_with("NO_RESPONSE").size(), 1u);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
}

// A first send that fails leaves exchange 0: the first expiry resends
// without aborting anything.
TEST_F(IswQueue, FailedFirstSendIsResentWithoutAbort) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x65});
  fake::fail_sock_send(1);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  EXPECT_TRUE(fake::sent_frames().empty());
  EXPECT_EQ(v->isw_tx_q.count, 1u);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ERRORS, "Failed to send inter-switch msg to domain 0x65. err: ").size(), 1u);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ISW, "Failed to send inter-switch msg to domain 0x65. err: ").size(), 1u);
  at(5 * k_s);
  EXPECT_EQ(fake::sent_frames().size(), 1u);
  EXPECT_TRUE(fake::aborts().empty());
}

TEST_F(IswQueue, NothingQueuedWhenSuppressedUnreachableOrWithoutRecord) {
  const int k_reg_err = static_cast<int>(FDMI_ERR_REGISTRY);
  EXPECT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), k_reg_err);
  EXPECT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, k_hba, FDMI_CMD_GHAT, 0x65), k_reg_err);

  fdmi_vsan_info_t* v = vsan(0x61, {});
  v->dm_info[0x61].reachable = 1;  // the local domain is never sent to
  v->dm_info[0].reachable = 1;     // nor is domain 0
  EXPECT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  EXPECT_EQ(v->isw_tx_q.count, 0u);

  v->dm_info[0x65].reachable = 1;
  fdmi_db_suppress_set(k_vsan);
  EXPECT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  EXPECT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, k_hba, FDMI_CMD_GHAT, 0x65), 0);
  EXPECT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, {}, FDMI_CMD_FETCH, 0x65), 0);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_FALSE(
      fdmi_test::traces_with(FDMI_TRC_TRACE, "fdmi_send_notif_to_all: vsan in suppress list do not send notif to all")
          .empty());
  EXPECT_FALSE(fdmi_test::traces_with(FDMI_TRC_TRACE,
                                      "fdmi_forward_to_dmid: vsan in suppress list do not forward request to any domains")
                   .empty());

  EXPECT_TRUE(fake::sent_frames().empty());
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  at(60 * k_s + FDMI_ISW_FLUSH_DELAY_US);  // the one expiry of the records' lazy writes
  time_val_t next{};
  EXPECT_EQ(timer_group_next_expiry(proc_get_global_db()->timer_group, &next), 0);
}

// A request too large for one frame sequence is refused up front rather
// than failing every transmission and ending as a silent domain.
TEST_F(IswQueue, RequestLargerThanAFrameIsRefused) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x65});
  std::array<uint8_t, 16> rhba{};
  fill_ct_hdr(FDMI_CMD_RHBA, 0, 0, 0, 0, rhba);
  EXPECT_EQ(fdmi_send_notif_to_all(origin(), rhba, {}, bytes(65536 - 60 + 1), FDMI_CMD_FRN), 1);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(fdmi_send_notif_to_all(origin(), rhba, {}, bytes(65536 - 60), FDMI_CMD_FRN), 0);
  ASSERT_EQ(fake::sent_frames().size(), 1u);
  EXPECT_EQ(fake::sent_frames()[0].payload.size(), 65536u);
}

// Losing a domain drops its node from every entry: aborted when an exchange
// is open, not when none is; an entry left without nodes is released.
TEST_F(IswQueue, UnreachableDomainLeavesEveryEntry) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x02, 0x65});
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);                      // 2 and 0x65, open
  ASSERT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, {}, FDMI_CMD_FETCH, 0x65), 0);  // 0x65, none open
  ASSERT_EQ(v->isw_tx_q.count, 2u);

  fdmi_sw_iu_dest_del(k_vsan, 0x65);
  ASSERT_EQ(fake::aborts().size(), 1u);
  EXPECT_EQ(fake::aborts()[0].exchange, 196u);
  EXPECT_EQ(v->isw_tx_q.count, 1u);  // the FETCH had no other destination
  inter_sw_iu_t* e = first_entry(v);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->command, FDMI_CMD_FDRN);
  EXPECT_EQ(e->dests.count, 1u);
  EXPECT_NE(fdmi_sw_iu_dest_find(e, 0x02, nullptr), nullptr);
  EXPECT_FALSE(fdmi_test::traces_with(FDMI_TRC_TRACE, "vsan 7: Deleting sw iu entry to domain 0x65").empty());

  fdmi_sw_iu_dest_del(k_vsan, 0x02);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  fdmi_sw_iu_dest_del(99, 0x02);  // no record: nothing
}

// Expiries and answers name entries by id: one that is gone resolves to
// nothing, and a released marker is never trusted.
TEST_F(IswQueue, ExpiryOfAGoneEntryIsIgnored) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x65});
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  const uint32_t id = bio::get_be32(fake::sent_frames()[0].desc, 12);
  fdmi_resend_switch_request(id + 1000);
  fdmi_resend_switch_request(0);
  EXPECT_EQ(fake::sent_frames().size(), 1u);

  inter_sw_iu_t* e = fdmi_sw_iu_find(id);
  e->marker = 0;
  fdmi_resend_switch_request(id);
  EXPECT_EQ(fake::sent_frames().size(), 1u);
  e->marker = FDMI_SW_IU_MARKER;

  fdmi_sw_iu_dest_del(k_vsan, 0x65);
  EXPECT_EQ(fdmi_sw_iu_find(id), nullptr);
  fdmi_resend_switch_request(id);
  EXPECT_EQ(fake::sent_frames().size(), 1u);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
}

// A record going away takes its queue with it: open exchanges aborted,
// timers destroyed, nothing left to expire.
TEST_F(IswQueue, ReleasingAllOfARecord) {
  fdmi_vsan_info_t* v = vsan(0x61, {0x02, 0x65});
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  ASSERT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, {}, FDMI_CMD_FETCH, 0x03), 0);
  fdmi_sw_iu_release_all(v);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  EXPECT_EQ(fake::aborts().size(), 2u);
  fdmi_isw_flush_pending();  // the FDRN's record deleted, and its lazy-write timer with it
  EXPECT_EQ(fdmi_isw_pending_unflushed(), 0u);
  time_val_t next{};
  EXPECT_EQ(timer_group_next_expiry(proc_get_global_db()->timer_group, &next), 0);
}

// Should a record be deleted without releasing its queue, the entries do not
// linger: the next expiry finds them orphaned and frees them.
TEST_F(IswQueue, OrphanedEntryIsFreedAtItsExpiry) {
  vsan(0x61, {0x65});
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  fdmi_vsan_db_del(k_vsan);
  vsan(0x61, {0x65});  // a new record for the same VSAN
  at(5 * k_s);
  EXPECT_EQ(fake::sent_frames().size(), 1u);
  EXPECT_EQ(fake::aborts().size(), 1u);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
}

// ---- many entries queued for a dead domain ------------------------------------

// Thirty FDRNs queued at t = 0 for a live domain 2 and a dead domain 0x65.
// Entries 0, 10, 20 and the last are sent to domain 2 alone (0x65 was not
// reachable while they were made), so answering them releases entries from
// the head, the middle and the tail of the queue. The 26 for the dead domain
// fit its window (FDMI_ISW_PEER_WINDOW), so each is sent at once.
class IswDeadPeer : public IswQueue {
 protected:
  static constexpr uint8_t k_live = 0x02;
  static constexpr uint8_t k_dead = 0x65;
  static constexpr int k_entries = 30;
  static_assert(k_entries - 4 <= static_cast<int>(FDMI_ISW_PEER_WINDOW));

  void SetUp() override {
    IswQueue::SetUp();
    v = vsan(0x61, {k_live, k_dead});
    for (int i = 0; i < k_entries; ++i) {
      const bool live_only = i % 10 == 0 || i == k_entries - 1;
      v->dm_info[k_dead].reachable = live_only ? 0 : 1;
      fdmi_wwn_t hba{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
      hba[7] = static_cast<uint8_t>(i + 1);
      ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba), 0);
      const uint32_t id = bio::get_be32(fake::sent_frames().back().desc, 12);
      ids.push_back(id);
      if (!live_only) waiting.push_back(id);
    }
    v->dm_info[k_dead].reachable = 1;
  }

  // The entries of the queue, first to last.
  std::vector<uint32_t> queue_ids() const {
    std::vector<uint32_t> out;
    for (queue_elem_t* q = queue_first(&v->isw_tx_q); q != nullptr; q = q->next)
      out.push_back(queue_owner<inter_sw_iu_t>(q)->id);
    return out;
  }

  // Contexts of the frames sent to domain since the captures were cleared.
  static std::vector<uint32_t> sent_ids(uint8_t domain) {
    std::vector<uint32_t> out;
    for (const fake::frame_out& f : fake::sent_frames())
      if (d_id(f) == (FDMI_DC_ADDR | domain)) out.push_back(frame_desc_decode(f.desc).context);
    return out;
  }

  // Domain accepts entry id on its open exchange, as a frame on socket 2.
  static void accepts(uint8_t domain, uint32_t id) {
    sw_iu_dest_t* node = fdmi_sw_iu_dest_find(fdmi_sw_iu_find(id), domain, nullptr);
    ASSERT_NE(node, nullptr) << id;
    fdmi_test::rx_desc d;
    d.vsan = k_vsan;
    d.s_id = FDMI_DC_ADDR | domain;
    d.d_id = FDMI_DC_ADDR | 0x61;
    d.exchange = node->exchange;
    d.context = id;
    d.r_ctl = 3;
    fake::inject_frame(2, fdmi_test::make_desc(d), {0x01, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x80, 0x02, 0, 0, 0, 0, 0, 0});
    ASSERT_FALSE(run_passes(1));
  }

  // Domain 2 answers everything, last entry first; what is left waits for
  // the dead domain alone, in the order it was queued.
  void live_domain_answers_all() {
    fake::set_now_us(1 * k_s);
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) accepts(k_live, *it);
    ASSERT_EQ(queue_ids(), waiting);
    ASSERT_EQ(v->isw_tx_q.count, waiting.size());
    ASSERT_EQ(fdmi_sw_iu_count(), waiting.size());
    for (uint32_t id : waiting) ASSERT_EQ(fdmi_sw_iu_find(id)->dests.count, 1u);
    fake::sent_frames().clear();
    fake::aborts().clear();
  }

  fdmi_vsan_info_t* v = nullptr;
  std::vector<uint32_t> ids;      // every entry, in the order queued
  std::vector<uint32_t> waiting;  // those that also went to the dead domain
};

// Every expiry resends each waiting entry once, in queue order, after the
// abort of its previous exchange, and nothing to the domain that answered;
// at 60 s each is given up with its own NO_RESPONSE and released.
TEST_F(IswDeadPeer, RetransmittedInOrderThenGivenUp) {
  ASSERT_EQ(queue_ids(), ids);
  live_domain_answers_all();
  EXPECT_TRUE(fdmi_test::traces_with(FDMI_TRC_ERRORS, "Unexpected response").empty());
  EXPECT_TRUE(fdmi_test::traces_with(FDMI_TRC_ERRORS, "no associated request").empty());

  for (uint64_t n = 1; n <= 11; ++n) {
    at(n * 5 * k_s);
    EXPECT_EQ(sent_ids(k_dead), waiting) << "expiry " << n;
    EXPECT_TRUE(sent_ids(k_live).empty()) << "expiry " << n;
    EXPECT_EQ(fake::aborts().size(), waiting.size()) << "expiry " << n;
    EXPECT_EQ(queue_ids(), waiting) << "expiry " << n;
    fake::sent_frames().clear();
    fake::aborts().clear();
  }
  for (uint32_t id : waiting) EXPECT_EQ(fdmi_sw_iu_dest_find(fdmi_sw_iu_find(id), k_dead, nullptr)->retries, 11);
  EXPECT_TRUE(fdmi_test::syslog_with("NO_RESPONSE").empty());

  at(60 * k_s);
  EXPECT_TRUE(fake::sent_frames().empty());
  EXPECT_EQ(fake::aborts().size(), waiting.size());
  const auto given_up = fdmi_test::syslog_with("NO_RESPONSE");
  EXPECT_EQ(given_up.size(), waiting.size());
  for (const std::string& line : given_up)
    EXPECT_EQ(line, "<<%FDMI-3-NO_RESPONSE>> No response from switch whose domain id is 101");
  EXPECT_EQ(v->dm_info[k_dead].reachable, 0u);
  EXPECT_EQ(v->dm_info[k_live].reachable, 1u);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(queue_first(&v->isw_tx_q), nullptr);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  at(60 * k_s + FDMI_ISW_FLUSH_DELAY_US);  // the one expiry of the records' lazy writes
  time_val_t next{};
  EXPECT_EQ(timer_group_next_expiry(proc_get_global_db()->timer_group, &next), 0);

  // The queue still works once emptied from both ends.
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  EXPECT_EQ(v->isw_tx_q.count, 1u);
  accepts(k_live, bio::get_be32(fake::sent_frames().back().desc, 12));
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
}

// Losing the dead domain midway drops it from every waiting entry at once:
// each open exchange aborted, each entry released, nothing sent after.
TEST_F(IswDeadPeer, LosingTheDomainReleasesEveryWaitingEntry) {
  live_domain_answers_all();
  at(5 * k_s);
  at(10 * k_s);
  fake::sent_frames().clear();
  fake::aborts().clear();

  // One more to both domains, so one entry survives the loss.
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  const uint32_t last = bio::get_be32(fake::sent_frames().back().desc, 12);
  fake::sent_frames().clear();

  fdmi_sw_iu_dest_del(k_vsan, k_dead);
  EXPECT_EQ(fake::aborts().size(), waiting.size() + 1);
  EXPECT_EQ(queue_ids(), std::vector<uint32_t>{last});
  EXPECT_EQ(fdmi_sw_iu_count(), 1u);
  EXPECT_TRUE(fdmi_test::syslog_with("NO_RESPONSE").empty());

  for (uint64_t t = 15; t <= 60; t += 5) at(t * k_s);
  EXPECT_TRUE(sent_ids(k_dead).empty());
  EXPECT_EQ(sent_ids(k_live).size(), 10u);  // the survivor, queued at 10 s: resent at 15 ... 60 s
}

// A record deleted with entries still queued leaves them orphaned; a new
// record of the same VSAN (perhaps at the same address) must not take them
// for its own: they are freed at their expiry, and its own queue is intact.
TEST_F(IswQueue, OrphansLeaveTheNextRecordsQueueAlone) {
  // Each about an HBA of its own: a newer FDRN of one HBA would take over
  // an older one's destination.
  auto hba = [](uint8_t i) {
    fdmi_wwn_t id = k_hba;
    id[7] = static_cast<uint8_t>(id[7] + i);
    return id;
  };
  vsan(0x61, {0x65});
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba(i)), 0);
  fdmi_vsan_db_del(k_vsan);
  fdmi_vsan_info_t* v = vsan(0x61, {0x65});
  fake::set_now_us(1 * k_s);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba(3)), 0);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba(4)), 0);
  const uint32_t second = bio::get_be32(fake::sent_frames().back().desc, 12);
  fake::sent_frames().clear();

  at(5 * k_s);  // the orphans' expiry
  EXPECT_TRUE(fake::sent_frames().empty());
  EXPECT_EQ(fake::aborts().size(), 3u);
  EXPECT_EQ(fdmi_sw_iu_count(), 2u);
  EXPECT_EQ(v->isw_tx_q.count, 2u);

  at(6 * k_s);  // the new record's entries are resent
  EXPECT_EQ(sent_to(0xFFFC65), 2u);
  fdmi_sw_iu_release(v, fdmi_sw_iu_find(second));  // a node left: nothing
  EXPECT_EQ(v->isw_tx_q.count, 2u);
  fdmi_sw_iu_dest_del(k_vsan, 0x65);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(queue_first(&v->isw_tx_q), nullptr);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
}

}  // namespace
