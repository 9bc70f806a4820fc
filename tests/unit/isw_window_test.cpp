// The transmission queue under load: at most FDMI_ISW_PEER_WINDOW first
// transmissions to one domain await their answers, the rest go in order as
// answers come back; and a domain that answers, in order, is not sent again
// what it has not come to yet, while one whose answers overtook a request
// gets that request again.
#include <gmock/gmock.h>

#include "feature/fdmi/server/fdmi_isw.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;
using fdmi_test::run_passes;

bytes accept() { return ct(FDMI_CMD_ACCEPT); }

uint16_t cmd_of(const fake::frame_out& f) { return bio::get_be16(f.payload, 8); }
uint32_t id_of(const fake::frame_out& f) { return frame_desc_decode(f.desc).context; }

// Inter-switch requests sent so far, to domain when it is not 0.
std::vector<fake::frame_out> requests_sent(uint8_t domain = 0) {
  std::vector<fake::frame_out> out;
  for (const auto& f : fake::sent_frames()) {
    const uint32_t did = frame_desc_decode(f.desc).d_id;
    if (f.payload.size() < 16 || (did & 0xFFFF00) != 0xFFFC00) continue;
    if (cmd_of(f) == FDMI_CMD_ACCEPT || cmd_of(f) == FDMI_CMD_REJECT) continue;
    if (domain == 0 || did == 0xFFFC00u + domain) out.push_back(f);
  }
  return out;
}

fdmi_wwn_t hba_n(uint32_t n) { return {0x10, 0x00, 0x00, 0x00, 0x00, 0x0A, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

constexpr uint64_t k_s = 1'000'000;
const fdmi_wwn_t k_peer5{0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x05};

class IswWindow : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    v = ready_vsan();
  }
  static void answer_with(const fake::frame_out& req, const bytes& frame) {
    fake::inject_frame(2, fdmi_test::make_desc(reply_to(req)), frame);
    ASSERT_FALSE(run_passes(1));
  }
  // Moves the clock to t and runs one pass that does not wait: only the
  // timers due by t expire.
  static void at(uint64_t t_us) {
    fdmi_isw_flush_pending();
    fake::set_now_us(t_us);
    fake::inject_msg(fdmi_test::msg(9999));
    ASSERT_FALSE(run_passes(1));
  }
  fdmi_vsan_info_t* v = nullptr;
};

// A storm's worth of announcements to two domains: each gets the first 32 at
// once; every answer lets the next waiting one go, in the order queued, and
// the domains do not hold each other up. A forwarded FDRF for a waiting HBA
// does not wait behind them.
TEST_F(IswWindow, FirstTransmissionsWaitForPlacesInTheDomainsWindow) {
  v->dm_info[5].reachable = 1;
  v->dm_info[9].reachable = 1;
  constexpr uint32_t n = FDMI_ISW_PEER_WINDOW + 8;
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba_n(i)), 0);
  auto to5 = requests_sent(5);
  ASSERT_EQ(to5.size(), FDMI_ISW_PEER_WINDOW);
  ASSERT_EQ(requests_sent(9).size(), FDMI_ISW_PEER_WINDOW);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 5), 8u);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 9), 8u);

  // No place for announcements, but the HBA's forwarded request goes at once.
  ASSERT_EQ(fdmi_forward_to_dmid(fdmi_test::make_desc(from_hba()), ct(FDMI_CMD_DHBA), {}, hba_n(999),
                                 FDMI_CMD_FDRF, 5),
            0);
  to5 = requests_sent(5);
  ASSERT_EQ(to5.size(), FDMI_ISW_PEER_WINDOW + 1);
  EXPECT_EQ(cmd_of(to5.back()), FDMI_CMD_FDRF);

  // Three answers from 5, 4 s on: the next three of 5's, in order; 9
  // unchanged.
  fake::set_now_us(4 * k_s);
  for (size_t k = 0; k < 3; ++k) answer_with(to5[k], accept());
  to5 = requests_sent(5);
  ASSERT_EQ(to5.size(), FDMI_ISW_PEER_WINDOW + 1 + 3);
  for (uint32_t k = 0; k < 3; ++k)
    EXPECT_EQ(bio::get_be64(to5[FDMI_ISW_PEER_WINDOW + 1 + k].payload, 60),
              bio::get_be64(hba_n(FDMI_ISW_PEER_WINDOW + k), 0));
  EXPECT_EQ(requests_sent(9).size(), FDMI_ISW_PEER_WINDOW);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 5), 5u);

  // At the expiry, 9 (silent) gets its 32 again and 5 (answering) none;
  // neither's waiting ones are sent or count a retry.
  at(5 * k_s + 1);
  EXPECT_EQ(requests_sent(9).size(), 2 * FDMI_ISW_PEER_WINDOW);
  EXPECT_EQ(requests_sent(5).size(), FDMI_ISW_PEER_WINDOW + 1 + 3);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 9), 8u);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 5), 5u);

  // Domain 9 lost: what waited for it goes with it, and 5 still gets the rest.
  fdmi_sw_iu_dest_del(k_vsan, 9);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 9), 0u);
  for (int round = 0; round < 3; ++round)
    for (const auto& f : requests_sent(5))
      if (cmd_of(f) == FDMI_CMD_FDRN && fdmi_sw_iu_find(id_of(f)) != nullptr) answer_with(f, accept());
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 5), 0u);
  EXPECT_EQ(requests_sent(5).size(), n + 1);
  EXPECT_EQ(v->isw_tx_q.count, 1u);  // the FDRF, unanswered
}

// Domain 5 answers in the order it receives. At the expiry of the second
// request it has answered the first, a moment ago: the second is only slow,
// and its exchange stays open with no resend. The third, whose answer never
// comes while 5 answers a fourth sent after it, was lost: it goes again.
TEST_F(IswWindow, ADomainThatAnswersInOrderIsNotSentAgainWhatItHasNotComeTo) {
  v->dm_info[5].reachable = 1;
  fake::set_now_us(0);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba_n(1)), 0);
  fake::set_now_us(1 * k_s);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba_n(2)), 0);
  const auto sent = requests_sent(5);
  ASSERT_EQ(sent.size(), 2u);
  fake::set_now_us(4 * k_s);
  answer_with(sent[0], accept());

  at(6 * k_s);  // the second's first expiry
  EXPECT_EQ(requests_sent(5).size(), 2u) << "sent again though domain 5 had not come to it";
  inter_sw_iu_t* second = fdmi_sw_iu_find(id_of(sent[1]));
  ASSERT_NE(second, nullptr);
  sw_iu_dest_t* node = fdmi_sw_iu_dest_find(second, 5, nullptr);
  ASSERT_NE(node, nullptr);
  EXPECT_NE(node->exchange, 0u);
  EXPECT_EQ(node->retries, 0);
  answer_with(sent[1], accept());  // its answer still matches
  EXPECT_EQ(fdmi_sw_iu_find(id_of(sent[1])), nullptr);

  // Third and fourth: 5 answers the fourth only.
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba_n(3)), 0);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba_n(4)), 0);
  auto now = requests_sent(5);
  ASSERT_EQ(now.size(), 4u);
  fake::set_now_us(8 * k_s);
  answer_with(now[3], accept());
  at(11 * k_s + 1);  // the third's first expiry
  now = requests_sent(5);
  ASSERT_EQ(now.size(), 5u);
  EXPECT_EQ(id_of(now[4]), id_of(now[2]));
  EXPECT_EQ(fdmi_sw_iu_dest_find(fdmi_sw_iu_find(id_of(now[2])), 5, nullptr)->retries, 1);

  // A domain silent for a whole timeout gets its resends as before.
  at(16 * k_s + 2);
  EXPECT_EQ(requests_sent(5).size(), 6u);
}

// Domain 5 answers none of ours but keeps sending its own requests (busy
// with a storm of its own): alive, it is left its exchange for
// FDMI_ISW_SLOW_WAITS expiries; then the request goes again all the same, in
// case it was lost on the way.
TEST_F(IswWindow, ADomainAliveByItsRequestsGetsAFewExpiriesThenTheResend) {
  v->dm_info[5].reachable = 1;
  fake::set_now_us(0);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba_n(1)), 0);
  ASSERT_EQ(requests_sent(5).size(), 1u);
  const bytes fdrn = ct(FDMI_CMD_FDRN) + bytes{0x01, 0, 0, 0} + w(k_peer5) + bytes(16, 0) + ct(FDMI_CMD_DHBA) +
                     w(hba_n(77));
  uint64_t t = 0;
  for (uint8_t k = 1; k <= FDMI_ISW_SLOW_WAITS; ++k) {
    t += 5 * k_s;
    fake::set_now_us(t - k_s);
    (void)ask(from_switch(5), fdrn, 2);
    at(t + 1);
    EXPECT_EQ(requests_sent(5).size(), 1u) << "resent at expiry " << int{k};
  }
  t += 5 * k_s;
  fake::set_now_us(t - k_s);
  (void)ask(from_switch(5), fdrn, 2);
  at(t + 1);
  EXPECT_EQ(requests_sent(5).size(), 2u);
}

// A dead domain with more owed than its window holds: the window's requests
// get their 12 transmissions and are given up at 60 s; what waited behind
// them goes with them, never sent, and the domain is unreachable.
TEST_F(IswWindow, GivingUpADomainTakesWhatWaitedForItsWindow) {
  v->dm_info[5].reachable = 1;
  v->dm_info[9].reachable = 1;
  fake::set_now_us(0);
  for (uint32_t i = 0; i < FDMI_ISW_PEER_WINDOW + 5; ++i) ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, hba_n(i)), 0);
  // 9 answers everything; 5 nothing.
  for (int round = 0; round < 3; ++round)
    for (const auto& f : requests_sent(9))
      if (fdmi_sw_iu_find(id_of(f)) != nullptr) answer_with(f, accept());
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 9), 0u);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 5), 5u);
  for (uint64_t t = 5; t <= 55; t += 5) at(t * k_s);
  EXPECT_EQ(requests_sent(5).size(), 12 * FDMI_ISW_PEER_WINDOW);
  at(60 * k_s);
  EXPECT_EQ(v->dm_info[5].reachable, 0u);
  EXPECT_EQ(fdmi_sw_iu_parked(k_vsan, 5), 0u);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  EXPECT_EQ(requests_sent(5).size(), 12 * FDMI_ISW_PEER_WINDOW);
}

}  // namespace
