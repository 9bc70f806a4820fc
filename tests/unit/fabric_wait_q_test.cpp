// The wait queue: its limit, arrival order across VSANs on release, age-out
// on the loop's timer with the fake clock, and what a parked frame keeps.
#include <gmock/gmock.h>

#include <string>

#include "tests/unit/fabric_test_util.h"

namespace {

using namespace fabric_test;
using fdmi_test::traces_with;

constexpr uint64_t k_s = 1'000'000;

class WaitQueue : public FabricTest {};

std::vector<std::string> reachable_traces() {
  std::vector<std::string> out;
  for (const auto& t : fake::traces())
    if (t.text.find("reachable") != std::string::npos) out.push_back(t.text);
  return out;
}

TEST_F(WaitQueue, HoldsAtMost257Entries) {
  for (int i = 0; i < 258; ++i) fake::inject_msg(fake::route_update_notif(5, {0x03}, {}));
  ASSERT_FALSE(fdmi_test::run_passes(258));
  EXPECT_EQ(fdmi_wait_q_count(), 257u);
  EXPECT_EQ(fake::outstanding_msgs(), 257u);  // the refused one was released
  EXPECT_EQ(fake::bad_drops(), 0u);

  // The refused frame of a full queue stays unanswered and is not kept.
  fdmi_test::rx_desc sixteen;
  sixteen.length = 16;
  std::array<uint8_t, 128> desc = fdmi_test::make_desc(sixteen);
  EXPECT_EQ(fdmi_wait_q_ent_add(5, desc, bytes(16, 0), 0), nullptr);
  EXPECT_EQ(fdmi_wait_q_count(), 257u);
}

TEST_F(WaitQueue, ReleaseKeepsArrivalOrderAndLeavesOtherVsans) {
  deliver(fake::route_update_notif(5, {0x03}, {}));
  deliver(fake::route_update_notif(6, {0x08}, {}));
  deliver(fake::route_update_notif(5, {0x04}, {}));
  ASSERT_EQ(fdmi_wait_q_count(), 3u);

  make_ready(5, 0x01);
  EXPECT_THAT(reachable_traces(), ::testing::ElementsAre("vsan 5: domain 0x3 reachable", "vsan 5: domain 0x4 reachable"));
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
  make_ready(6, 0x01);
  EXPECT_EQ(reachable_traces().back(), "vsan 6: domain 0x8 reachable");
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

// Nothing is let through while the VSAN lacks its domain or its WWN, even
// when asked to.
TEST_F(WaitQueue, ReleaseWaitsForReadiness) {
  deliver(fake::route_update_notif(5, {0x03}, {}));
  fdmi_wait_q_release(5);
  deliver(fake::local_dm_valid_notif(5, {0x01}));
  fdmi_wait_q_release(5);
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
  EXPECT_TRUE(reachable_traces().empty());
}

// Entries go after 64 s, oldest first, on a timer due at the oldest one's
// limit: the loop wakes exactly then and not before, and not at all once the
// queue is empty.
TEST_F(WaitQueue, AgesOutOnTheLoopTimer) {
  fake::set_now_us(0);
  deliver(fake::route_update_notif(5, {0x03}, {}));
  fake::set_now_us(10 * k_s);
  deliver(fake::route_update_notif(6, {0x03}, {}));
  ASSERT_EQ(fdmi_wait_q_count(), 2u);

  fake::set_now_us(64 * k_s - 1);
  deliver(fdmi_test::msg(9999));  // a pass that does not wait
  EXPECT_EQ(fdmi_wait_q_count(), 2u);

  ASSERT_FALSE(fdmi_test::run_passes(1));  // idle: sleeps until the first is due
  EXPECT_EQ(fake::now_us(), 64 * k_s);
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
  EXPECT_EQ(fake::outstanding_msgs(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: waiting message aged out").size(), 1u);

  ASSERT_FALSE(fdmi_test::run_passes(1));
  EXPECT_EQ(fake::now_us(), 74 * k_s);
  EXPECT_EQ(fdmi_wait_q_count(), 0u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);

  const size_t unbounded = fake::unbounded_waits();
  ASSERT_FALSE(fdmi_test::run_passes(1));
  EXPECT_EQ(fake::unbounded_waits(), unbounded + 1);
  EXPECT_EQ(fake::now_us(), 74 * k_s);
}

// A full queue of stale entries does not refuse fresh traffic.
TEST_F(WaitQueue, StaleEntriesMakeRoomBeforeTheLimitIsApplied) {
  fake::set_now_us(0);
  for (int i = 0; i < 257; ++i) fake::inject_msg(fake::route_update_notif(5, {0x03}, {}));
  ASSERT_FALSE(fdmi_test::run_passes(257));
  ASSERT_EQ(fdmi_wait_q_count(), 257u);
  fake::set_now_us(64 * k_s);
  fdmi_test::rx_desc sixteen;
  sixteen.length = 16;
  std::array<uint8_t, 128> desc = fdmi_test::make_desc(sixteen);
  EXPECT_NE(fdmi_wait_q_ent_add(5, desc, bytes(16, 0), 0), nullptr);
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
}

// A parked frame keeps its expected length and never more bytes than its
// descriptor says arrived, nor than were handed in.
TEST_F(WaitQueue, ParkedFrameCopyIsBounded) {
  struct row {
    uint32_t desc_len;
    size_t given;
    uint32_t kept;
  };
  for (const row r : {row{20, 30, 20}, row{100, 30, 30}, row{0, 30, 0}}) {
    fdmi_test::rx_desc fields;
    fields.length = r.desc_len;
    std::array<uint8_t, 128> desc = fdmi_test::make_desc(fields);
    bytes frame(r.given);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    const fdmi_wait_q_ent_t* e = fdmi_wait_q_ent_add(5, desc, frame, 12);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame_len, r.kept) << r.desc_len;
    EXPECT_EQ(e->expected_len, 12u);
    EXPECT_EQ(e->desc, desc);
    for (uint32_t i = 0; i < e->frame_len; ++i) EXPECT_EQ(e->frame[i], i);
  }
  EXPECT_EQ(fdmi_wait_q_ent_add(4096, fdmi_test::make_desc({}), bytes(16, 0), 0), nullptr);
  EXPECT_EQ(fdmi_wait_q_ent_add(5, nullptr), nullptr);
}

}  // namespace
