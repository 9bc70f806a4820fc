// System manager on the runtime backend, with the test playing the platform:
// the presence decision of plat_init (no socket, a silent one, a refused
// hello, a proper answer), the answers served from the hello or locally, the
// one-way messages byte for byte, the heartbeat throttle under a stepped
// clock, and corvin_dispatch turning commands into the server's callbacks,
// seen through the completions those send back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/plat.h"
#include "platform/runtime/rt_sys.h"
#include "platform/zuno.h"
#include "tests/runtime/rt_peer.h"

namespace {

using rt_test::bytes;
using rt_test::cat;

bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// A datagram from the system manager (service 1) to fdmi (service 105).
bytes from_manager(uint8_t flags, uint32_t opcode, uint32_t token, const bytes& payload) {
  return cat({{0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, flags}, be32(opcode), be32(token),
              {0xFE, 0, 0, 0, 0, 0, 0, 1, 0xFE, 0, 0, 0, 0, 0, 0, 0x69}, be32(static_cast<uint32_t>(payload.size())),
              payload});
}

// A datagram from fdmi to the system manager.
bytes to_manager(uint32_t opcode, const bytes& payload) {
  return cat({{0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x00}, be32(opcode),
              {0, 0, 0, 0, 0xFE, 0, 0, 0, 0, 0, 0, 0x69, 0xFE, 0, 0, 0, 0, 0, 0, 1},
              be32(static_cast<uint32_t>(payload.size())), payload});
}

// 250 ms heartbeat, active, stateful, service type 0, handshake done,
// verified; bases "volatile:/s/", "volatile:/r/", none; prefix "fdmi_".
const bytes k_hello = cat({{0, 0, 0, 0xFA, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0},
                           {0, 12, 'v', 'o', 'l', 'a', 't', 'i', 'l', 'e', ':', '/', 's', '/'},
                           {0, 12, 'v', 'o', 'l', 'a', 't', 'i', 'l', 'e', ':', '/', 'r', '/'},
                           {0, 0},
                           {0, 5, 'f', 'd', 'm', 'i', '_'}});

class SystemManager : public testing::Test {
 protected:
  void SetUp() override { proc_corvin_present_default = 1; }
  void TearDown() override {
    if (manager.joinable()) manager.join();
  }

  // Answers the next hello with flags and payload, after sending `first`.
  void answer_hello(uint8_t flags, const bytes& payload, const bytes& first = {}) {
    manager = std::thread([this, flags, payload, first] {
      const auto hello = platform.recv(3000);
      if (!hello || hello->size() < 16) return;
      hello_seen = *hello;
      const uint32_t token = bio_token(*hello);
      if (!first.empty()) (void)platform.send_to(run.path("fdmi.ep"), first);
      (void)platform.send_to(run.path("fdmi.ep"), from_manager(flags, 0xFFFF0101, token, payload));
    });
  }
  static uint32_t bio_token(const bytes& b) {
    return (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
  }

  rt_test::temp_run run;
  rt_test::peer platform{run.path("platform.sock")};
  std::thread manager;
  bytes hello_seen;
};

TEST(SystemManagerAlone, NoPlatformSocketMeansLocalAnswers) {
  rt_test::temp_run run;
  proc_corvin_present_default = 1;
  ASSERT_EQ(plat_init(), 0);
  EXPECT_FALSE(rt::corvin_present());
  EXPECT_EQ(proc_corvin_present_default, 0u);
  EXPECT_EQ(corvin_heartbeat_timeout_get(), 0);
  EXPECT_EQ(corvin_handshake(rt::zuno_endpoint_fd(), 160), 1);
  EXPECT_EQ(corvin_is_stateless_restart(), 1);
  EXPECT_EQ(corvin_srv_type_get(), 0);
  EXPECT_EQ(corvin_conditional_srv_was_handshake_done(), 1);
  EXPECT_EQ(corvin_condition_verified(0, 0), 0);
  EXPECT_EQ(corvin_startup_cfg_uri_get(), nullptr);
  EXPECT_EQ(corvin_running_cfg_uri_get(), nullptr);
  EXPECT_EQ(corvin_debug_cfg_uri_get(), nullptr);
  EXPECT_STREQ(corvin_file_prefix_get(), "");
  EXPECT_EQ(corvin_heartbeat(0), 0);
  EXPECT_EQ(corvin_gsync_get(0), 0);
  EXPECT_EQ(corvin_cfg_action_done(1, 0), 0);
}

TEST(SystemManagerAlone, UriIsBasePrefixNameAndExtension) {
  EXPECT_STREQ(corvin_uri_complete("volatile:/kolva/run/", "fdmi_", "runtime_cfg"),
               "volatile:/kolva/run/fdmi_runtime_cfg.varn");
  EXPECT_STREQ(corvin_uri_complete("b/", nullptr, "n"), "b/n.varn");
  EXPECT_EQ(corvin_uri_complete(nullptr, "fdmi_", "runtime_cfg"), nullptr);
  const std::string long_base(1020, 'x');
  EXPECT_EQ(corvin_uri_complete(long_base.c_str(), "", "n"), nullptr);  // never cut short
  EXPECT_NE(corvin_uri_complete(std::string(1017, 'x').c_str(), "", "n"), nullptr);
}

TEST_F(SystemManager, SilentPlatformMeansAloneAfterTheBound) {
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(plat_init(), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_FALSE(rt::corvin_present());
  EXPECT_EQ(proc_corvin_present_default, 0u);

  const bytes want = cat({{0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x04, 0xFF, 0xFF, 0x01, 0x01, 0, 0, 0, 1},
                          {0xFE, 0, 0, 0, 0, 0, 0, 0x69, 0xFE, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8},
                          {0, 0, 0, 0x69},
                          be32(static_cast<uint32_t>(::getpid()))});
  EXPECT_EQ(platform.recv(100), want);
}

TEST_F(SystemManager, RefusedOrMalformedHelloMeansAlone) {
  answer_hello(0x03, k_hello);  // a transport-level reject
  ASSERT_EQ(plat_init(), 0);
  EXPECT_FALSE(rt::corvin_present());
  manager.join();

  rt::corvin_reset();
  proc_corvin_present_default = 1;
  answer_hello(0x01, bytes(k_hello.begin(), k_hello.end() - 1));
  EXPECT_FALSE(rt::corvin_present());
  EXPECT_EQ(proc_corvin_present_default, 0u);
}

TEST_F(SystemManager, HelloAnswerServesEveryQuery) {
  answer_hello(0x01, k_hello, from_manager(0, 252, 0, {7}));
  ASSERT_EQ(plat_init(), 0);
  manager.join();
  ASSERT_TRUE(rt::corvin_present());
  EXPECT_EQ(proc_corvin_present_default, 1u);
  EXPECT_EQ(corvin_heartbeat_timeout_get(), 250);
  EXPECT_EQ(corvin_handshake(rt::zuno_endpoint_fd(), 160), 1);
  EXPECT_EQ(corvin_is_stateless_restart(), 0);
  EXPECT_STREQ(corvin_startup_cfg_uri_get(), "volatile:/s/");
  EXPECT_STREQ(corvin_running_cfg_uri_get(), "volatile:/r/");
  EXPECT_EQ(corvin_debug_cfg_uri_get(), nullptr);
  EXPECT_STREQ(corvin_file_prefix_get(), "fdmi_");

  // What arrived before the answer waits for the loop, in order.
  const int32_t h = zuno_bind(1, ZUNO_SERVICE_FDMI, nullptr, "FDMI ZUNO-Q");
  EXPECT_EQ(h, rt::zuno_endpoint_fd());
  zuno_msg_t* m = nullptr;
  ASSERT_EQ(zuno_recv(h, &m, nullptr), 0);
  EXPECT_EQ(zuno_opc_get(m), 252u);
  EXPECT_EQ(zuno_drop(h, m), 0);

  ASSERT_EQ(corvin_heartbeat(1), 0);
  EXPECT_EQ(platform.recv(), to_manager(0xFFFF0102, {0, 0, 0, 1}));
  ASSERT_EQ(corvin_gsync_get(0), 0);
  EXPECT_EQ(platform.recv(), to_manager(0xFFFF0103, {0, 0, 0, 0}));
  ASSERT_EQ(corvin_gsync_snapshot_done(0x11223344, -1, 0), 0);
  EXPECT_EQ(platform.recv(), to_manager(0xFFFF0113, {0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  ASSERT_EQ(corvin_switchover_done(5, 0), 0);
  EXPECT_EQ(platform.recv(), to_manager(0xFFFF0115, {0, 0, 0, 5, 0, 0, 0, 0}));
}

TEST_F(SystemManager, DispatchRunsTheCallbackOfEachCommand) {
  answer_hello(0x01, k_hello);
  ASSERT_EQ(plat_init(), 0);
  ASSERT_TRUE(rt::corvin_present());
  manager.join();
  const int32_t h = rt::zuno_endpoint_fd();
  const std::string ep = run.path("fdmi.ep");

  auto dispatch = [&](const bytes& datagram) {
    EXPECT_TRUE(platform.send_to(ep, datagram));
    zuno_msg_t* m = nullptr;
    EXPECT_EQ(zuno_recv(h, &m, nullptr), 0);
    const int r = corvin_dispatch(m);
    EXPECT_EQ(zuno_drop(h, m), 0);
    return r;
  };

  // Shrink with no store open: the server reports -1 under the command's context.
  EXPECT_EQ(dispatch(from_manager(0, 0xFFFF0202, 0, {0, 0, 0, 0x21, 0, 0, 0x10, 0})), 0);
  EXPECT_EQ(platform.recv(), to_manager(0xFFFF0112, {0, 0, 0, 0x21, 0xFF, 0xFF, 0xFF, 0xFF}));
  // Switchover with the sequence-mismatch flag still completes with 0.
  EXPECT_EQ(dispatch(from_manager(0, 0xFFFF0206, 0, cat({be32(0x22), be32(0), be32(0), be32(0), be32(1)}))), 0);
  EXPECT_EQ(platform.recv(), to_manager(0xFFFF0115, {0, 0, 0, 0x22, 0, 0, 0, 0}));

  // A short command is consumed without a callback; other opcodes are not ours.
  EXPECT_EQ(dispatch(from_manager(0, 0xFFFF0206, 0, {0, 0, 0, 0x23, 0, 0})), 0);
  EXPECT_EQ(dispatch(from_manager(0, 252, 0, {})), -1);
  EXPECT_FALSE(platform.recv(100));
  EXPECT_EQ(corvin_dispatch(nullptr), -1);
}

uint64_t g_now_us = 0;
uint64_t fake_now() { return g_now_us; }

const bytes k_alive = to_manager(0xFFFF0102, {0, 0, 0, 0});
const bytes k_blocking = to_manager(0xFFFF0102, {0, 0, 0, 1});

// The server beats many times a pass. With a 250 ms interval the manager
// hears "alive" at most once per 62.5 ms, and "about to block" at once
// unless that is what it last heard.
TEST_F(SystemManager, HeartbeatsAreThrottledToOneAQuarterInterval) {
  answer_hello(0x01, k_hello);
  ASSERT_EQ(plat_init(), 0);
  manager.join();
  ASSERT_TRUE(rt::corvin_present());
  g_now_us = 1'000'000'000;
  rt::set_clock(fake_now);

  struct step {
    const char* what;
    uint64_t advance_us;
    int blocking;
    int calls;
    const bytes* heard;  // null: nothing
  };
  const step steps[] = {
      {"first beat", 0, 0, 1000, &k_alive},
      {"just before the quarter", 62'499, 0, 1000, nullptr},
      {"at the quarter", 1, 0, 1000, &k_alive},
      {"about to block is news", 0, 1, 1, &k_blocking},
      {"blocking again is not", 10, 1, 1000, nullptr},
      {"back from the block, within the quarter", 0, 0, 1, nullptr},
      {"a quarter after the last sent", 62'490, 0, 1, &k_alive},
      {"about to block right after alive", 0, 1, 1, &k_blocking},
  };
  for (const step& st : steps) {
    SCOPED_TRACE(st.what);
    g_now_us += st.advance_us;
    for (int i = 0; i < st.calls; ++i) ASSERT_EQ(corvin_heartbeat(st.blocking), 0);
    if (st.heard != nullptr) {
      EXPECT_EQ(platform.recv(100), *st.heard);
    }
    EXPECT_FALSE(platform.recv(20));
  }

  // A beat that could not be sent does not count: the next call tries again.
  g_now_us += 62'500;
  ASSERT_EQ(::unlink(run.path("platform.sock").c_str()), 0);
  EXPECT_EQ(corvin_heartbeat(0), -1);
  rt_test::peer again(run.path("platform.sock"));
  EXPECT_EQ(corvin_heartbeat(0), 0);
  EXPECT_EQ(again.recv(100), k_alive);
}

// A beat held back goes out from the wait half an interval after the last
// one sent, however long the loop meant to sleep; with none held the wait
// is the caller's.
TEST_F(SystemManager, HeldBackBeatGoesOutFromTheWait) {
  answer_hello(0x01, k_hello);
  ASSERT_EQ(plat_init(), 0);
  manager.join();
  ASSERT_TRUE(rt::corvin_present());
  g_now_us = 1'000'000'000;
  rt::set_clock(fake_now);
  const time_val_t short_wait{0, 20000};
  const time_val_t long_wait{5, 0};

  ASSERT_EQ(corvin_heartbeat(0), 0);
  EXPECT_EQ(platform.recv(100), k_alive);
  EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &short_wait), 0);
  EXPECT_FALSE(platform.recv(20));

  ASSERT_EQ(corvin_heartbeat(0), 0);  // held back
  g_now_us += 125'000 - 1000;         // due in 1 ms
  uint64_t t0 = plat_now_us();
  EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &long_wait), 0);
  EXPECT_LT(plat_now_us() - t0, 1'000'000u);
  EXPECT_FALSE(platform.recv(20));  // the clock has not reached it yet

  g_now_us += 1000;
  t0 = plat_now_us();
  EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &long_wait), 0);
  EXPECT_LT(plat_now_us() - t0, 1'000'000u);
  EXPECT_EQ(platform.recv(100), k_alive);
  EXPECT_EQ(plat_select(0, nullptr, nullptr, nullptr, &short_wait), 0);
  EXPECT_FALSE(platform.recv(20));
}

}  // namespace
