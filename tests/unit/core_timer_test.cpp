// Timer service on the fake clock: deadlines met on both sides, repeat
// re-armed from the hand-out time, ordering of simultaneous expiries,
// stop/destroy while draining, stale handles, and the wait bound.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/timer.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    fake::set_now_us(1000);
    ASSERT_EQ(timer_group_create("test", &group), 0);
    ASSERT_NE(group, 0u);
  }

  // Everything the group hands out now, as (type, context).
  std::vector<std::pair<uint32_t, uint32_t>> drain() {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    uint32_t type = 0;
    uint32_t ctx = 0;
    while (timer_group_first_expired(group, &type, &ctx) != 0) {
      out.emplace_back(type, ctx);
      if (out.size() > 100) break;  // a runaway repeat must not hang the test
    }
    return out;
  }

  timer_group_t group = 0;
};

using hits = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(TimerTest, OneShotExpiresExactlyAtItsDeadline) {
  const timer_hdl_t t = timer_create(group, 1, 77, 0);
  ASSERT_NE(t, 0u);
  const time_val_t five{5, 0};
  ASSERT_EQ(timer_start(t, &five), 1);

  fake::advance_us(5000000 - 1);
  EXPECT_EQ(timer_has_expired(t), 0);
  time_val_t left{};
  ASSERT_EQ(timer_group_next_expiry(group, &left), 1);
  EXPECT_EQ(left.sec, 0u);
  EXPECT_EQ(left.usec, 1u);
  EXPECT_TRUE(drain().empty());

  fake::advance_us(1);
  EXPECT_EQ(timer_has_expired(t), 1);
  EXPECT_EQ(drain(), (hits{{1, 77}}));
  // Handed out and not repeating: stopped, nothing left to wait for.
  EXPECT_EQ(timer_has_expired(t), 0);
  EXPECT_EQ(timer_group_next_expiry(group, &left), 0);
  fake::advance_us(10000000);
  EXPECT_TRUE(drain().empty());
}

TEST_F(TimerTest, RepeatIsRearmedFromHandOutSoALateLoopGetsNoBurst) {
  const timer_hdl_t t = timer_create(group, 0, 0, 1);
  const time_val_t iv{1, 500000};
  ASSERT_EQ(timer_start(t, &iv), 1);

  fake::advance_us(4 * 1500000 + 123);  // four intervals late
  EXPECT_EQ(drain(), (hits{{0, 0}}));
  EXPECT_EQ(timer_has_expired(t), 0);
  time_val_t left{};
  ASSERT_EQ(timer_group_next_expiry(group, &left), 1);
  EXPECT_EQ(left.sec, 1u);
  EXPECT_EQ(left.usec, 500000u);

  fake::advance_us(1500000);
  EXPECT_EQ(drain(), (hits{{0, 0}}));
}

TEST_F(TimerTest, ExpiredTimersComeEarliestFirstTiesInCreationOrder) {
  const time_val_t two{2, 0};
  const time_val_t one{1, 0};
  const timer_hdl_t a = timer_create(group, 1, 1, 0);
  const timer_hdl_t b = timer_create(group, 1, 2, 0);
  const timer_hdl_t c = timer_create(group, 1, 3, 0);
  // Started in reverse so creation order, not start order, breaks the tie.
  ASSERT_EQ(timer_start(b, &two), 1);
  ASSERT_EQ(timer_start(a, &two), 1);
  ASSERT_EQ(timer_start(c, &one), 1);
  fake::advance_us(3000000);
  EXPECT_EQ(drain(), (hits{{1, 3}, {1, 1}, {1, 2}}));
}

TEST_F(TimerTest, StopAndDestroyBetweenHandOutsAreHonoured) {
  const time_val_t one{1, 0};
  const timer_hdl_t a = timer_create(group, 1, 1, 0);
  const timer_hdl_t b = timer_create(group, 1, 2, 1);
  const timer_hdl_t c = timer_create(group, 1, 3, 0);
  const timer_hdl_t d = timer_create(group, 1, 4, 0);
  for (timer_hdl_t t : {a, b, c, d}) ASSERT_EQ(timer_start(t, &one), 1);
  fake::advance_us(1000000);

  uint32_t type = 0;
  uint32_t ctx = 0;
  ASSERT_EQ(timer_group_first_expired(group, &type, &ctx), 1);
  EXPECT_EQ(ctx, 1u);
  // What a handler may do to other timers before the loop asks again.
  timer_destroy(b);
  EXPECT_EQ(timer_stop(c), 0);
  EXPECT_EQ(drain(), (hits{{1, 4}}));

  // b is gone for good; its stale handle fails harmlessly everywhere.
  EXPECT_EQ(timer_start(b, &one), 0);
  EXPECT_EQ(timer_has_expired(b), 0);
  EXPECT_NE(timer_stop(b), 0);
  timer_destroy(b);
  fake::advance_us(5000000);
  EXPECT_TRUE(drain().empty());

  // A stopped timer starts again from now.
  ASSERT_EQ(timer_start(c, &one), 1);
  fake::advance_us(999999);
  EXPECT_TRUE(drain().empty());
  fake::advance_us(1);
  EXPECT_EQ(drain(), (hits{{1, 3}}));
}

TEST_F(TimerTest, RestartWhileRunningMovesTheDeadline) {
  // The heartbeat pattern: stop, send, start again with the same interval.
  const timer_hdl_t t = timer_create(group, 0, 0, 1);
  const time_val_t two{2, 0};
  ASSERT_EQ(timer_start(t, &two), 1);
  fake::advance_us(1500000);
  ASSERT_EQ(timer_start(t, &two), 1);
  fake::advance_us(1000000);  // past the first deadline, not the new one
  EXPECT_EQ(timer_has_expired(t), 0);
  EXPECT_TRUE(drain().empty());
  fake::advance_us(1000000);
  EXPECT_EQ(drain(), (hits{{0, 0}}));
}

TEST_F(TimerTest, WaitBoundFollowsTheEarliestRunningTimer) {
  time_val_t left{9, 9};
  EXPECT_EQ(timer_group_next_expiry(group, &left), 0);  // no timer at all

  const timer_hdl_t slow = timer_create(group, 1, 1, 0);
  const timer_hdl_t fast = timer_create(group, 1, 2, 0);
  const time_val_t ten{10, 0};
  const time_val_t short_iv{0, 250000};
  ASSERT_EQ(timer_start(slow, &ten), 1);
  ASSERT_EQ(timer_start(fast, &short_iv), 1);
  ASSERT_EQ(timer_group_next_expiry(group, &left), 1);
  EXPECT_EQ(left.sec, 0u);
  EXPECT_EQ(left.usec, 250000u);

  fake::advance_us(2000000);  // fast is overdue: no waiting at all
  ASSERT_EQ(timer_group_next_expiry(group, &left), 1);
  EXPECT_EQ(left.sec, 0u);
  EXPECT_EQ(left.usec, 0u);

  EXPECT_EQ(timer_stop(fast), 0);
  ASSERT_EQ(timer_group_next_expiry(group, &left), 1);
  EXPECT_EQ(left.sec, 8u);
  EXPECT_EQ(left.usec, 0u);

  timer_destroy(slow);
  EXPECT_EQ(timer_group_next_expiry(group, &left), 0);
}

TEST_F(TimerTest, ZeroIntervalRepeatIsHandedOutOncePerInstant) {
  const timer_hdl_t t = timer_create(group, 2, 0, 1);
  const time_val_t zero{0, 0};
  ASSERT_EQ(timer_start(t, &zero), 1);
  EXPECT_EQ(drain().size(), 1u);
  fake::advance_us(1);
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(TimerTest, UnknownGroupOrHandleIsRefused) {
  EXPECT_EQ(timer_create(group + 100, 0, 0, 0), 0u);
  EXPECT_EQ(timer_group_first_expired(group + 100, nullptr, nullptr), 0);
  const time_val_t one{1, 0};
  EXPECT_EQ(timer_start(0, &one), 0);
  EXPECT_EQ(timer_has_expired(0), 0);
  const timer_hdl_t t = timer_create(group, 0, 0, 0);
  EXPECT_EQ(timer_start(t, nullptr), 0);
  // Two groups never see each other's timers.
  timer_group_t other = 0;
  ASSERT_EQ(timer_group_create("other", &other), 0);
  EXPECT_NE(other, group);
  ASSERT_EQ(timer_start(t, &one), 1);
  fake::advance_us(1000000);
  EXPECT_EQ(timer_group_first_expired(other, nullptr, nullptr), 0);
  EXPECT_EQ(drain().size(), 1u);
}

}  // namespace
