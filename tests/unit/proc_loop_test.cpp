// The descriptor registry, the heartbeat, the loop pass and the ways the
// process ends (SIGTERM, a failed allocation).
#include <csignal>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/varn.h"
#include "tests/support/support.h"

namespace {

using fdmi_test::run_passes;

class ProcLoop : public fdmi_test::ServerTest {};

proc_global_db_t& db() { return *proc_get_global_db(); }
const int k_reg_err = static_cast<int>(FDMI_ERR_REGISTRY);

TEST_F(ProcLoop, RegistryHoldsThreeDistinctDescriptors) {
  EXPECT_EQ(fdmi_fd_id_register(5, FDMI_EVT_FRAME_SOCK, 0, 1), 0);
  EXPECT_EQ(fdmi_fd_id_register(9, FDMI_EVT_ENDPOINT, 0, 1), 0);
  EXPECT_EQ(fdmi_fd_id_register(5, FDMI_EVT_FRAME_SOCK, 0, 1), k_reg_err);  // twice
  EXPECT_EQ(fdmi_fd_id_register(7, FDMI_EVT_FRAME_SOCK, 0, 1), 0);
  EXPECT_EQ(fdmi_fd_id_register(3, FDMI_EVT_FRAME_SOCK, 0, 1), k_reg_err);  // fourth
  EXPECT_EQ(db().max_fd, 9);
  EXPECT_FALSE(FD_ISSET(3, &db().read_fds));

  EXPECT_EQ(fdmi_fd_id_deregister(10), k_reg_err);  // above max_fd
  EXPECT_EQ(fdmi_fd_id_deregister(6), k_reg_err);   // not held
  EXPECT_EQ(fdmi_fd_id_deregister(9), 0);
  EXPECT_EQ(db().max_fd, 7);  // the next highest, not max_fd - 1
  EXPECT_FALSE(FD_ISSET(9, &db().read_fds));
  EXPECT_EQ(fdmi_fd_id_register(3, FDMI_EVT_FRAME_SOCK, 0, 1), 0);  // the freed slot is reused
  EXPECT_EQ(fdmi_fd_id_deregister(7), 0);
  EXPECT_EQ(db().max_fd, 5);
  EXPECT_EQ(fdmi_fd_id_deregister(5), 0);
  EXPECT_EQ(fdmi_fd_id_deregister(3), 0);
  EXPECT_EQ(db().max_fd, 0);
  EXPECT_EQ(fdmi_fd_id_deregister(3), k_reg_err);
}

TEST_F(ProcLoop, InterestChoosesOneSet) {
  struct row {
    int fd;
    uint32_t interest;
    bool rd, wr, ex;
  };
  for (const row r : {row{4, 1, true, false, false}, row{5, 6, false, true, false}, row{6, 4, false, false, true}}) {
    ASSERT_EQ(fdmi_fd_id_register(r.fd, FDMI_EVT_FRAME_SOCK, 0, r.interest), 0);
    EXPECT_EQ(FD_ISSET(r.fd, &db().read_fds) != 0, r.rd) << r.fd;
    EXPECT_EQ(FD_ISSET(r.fd, &db().write_fds) != 0, r.wr) << r.fd;
    EXPECT_EQ(FD_ISSET(r.fd, &db().except_fds) != 0, r.ex) << r.fd;
    ASSERT_EQ(fdmi_fd_id_deregister(r.fd), 0);
    EXPECT_FALSE(FD_ISSET(r.fd, &db().read_fds) || FD_ISSET(r.fd, &db().write_fds) || FD_ISSET(r.fd, &db().except_fds));
  }
}

// FD_SET cannot hold these; registering them would write outside the set.
TEST_F(ProcLoop, RegistryRefusesDescriptorsOutsideTheSets) {
  EXPECT_EQ(fdmi_fd_id_register(-1, FDMI_EVT_FRAME_SOCK, 0, 1), k_reg_err);
  EXPECT_EQ(fdmi_fd_id_register(FD_SETSIZE, FDMI_EVT_FRAME_SOCK, 0, 1), k_reg_err);
  EXPECT_EQ(db().max_fd, 0);
}

TEST_F(ProcLoop, NoHeartbeatWhenTheIntervalIsNotPositive) {
  for (int ms : {0, -5}) {
    fake::reset();
    fake::corvin().heartbeat_ms = ms;
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(db().heartbeat_timer, 0u);
    EXPECT_EQ(heart_beat_interval_ms, 0u);
    fake::inject_msg(fdmi_test::msg(9999));
    ASSERT_FALSE(run_passes(3));
    EXPECT_EQ(fdmi_send_heartbeat(), 0);
    EXPECT_TRUE(fake::heartbeats().empty());
  }
}

TEST_F(ProcLoop, HeartbeatEveryPassAndAtMostOneIntervalApart) {
  fake::corvin().heartbeat_ms = 1500;
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(heart_beat_interval_ms, 1500u);
  EXPECT_EQ(heart_beat_timeout.sec, 1u);
  EXPECT_EQ(heart_beat_timeout.usec, 500000u);
  ASSERT_NE(db().heartbeat_timer, 0u);
  fake::heartbeats().clear();
  const int n = db().max_fd + 1;

  // A message pass: no timer is due, one heartbeat per index below n.
  fake::inject_msg(fdmi_test::msg(9999));
  ASSERT_FALSE(run_passes(1));
  EXPECT_EQ(fake::slept_us(), 0u);
  EXPECT_EQ(fake::heartbeats(), std::vector<int>(static_cast<size_t>(n), 0));

  // An idle pass waits exactly one interval, the timer's expiry beats once,
  // and each index beats again.
  fake::heartbeats().clear();
  ASSERT_FALSE(run_passes(1));
  EXPECT_EQ(fake::slept_us(), 1500000u);
  EXPECT_EQ(fake::heartbeats(), std::vector<int>(static_cast<size_t>(n) + 1, 0));

  // The last beat restarted the timer: the next wait is again one interval.
  ASSERT_FALSE(run_passes(1));
  EXPECT_EQ(fake::slept_us(), 3000000u);
}

TEST_F(ProcLoop, SendHeartbeatLeavesAnExpiredTimerToTheLoop) {
  fake::corvin().heartbeat_ms = 1500;
  ASSERT_EQ(start(), 0);
  fake::heartbeats().clear();
  EXPECT_EQ(fdmi_send_heartbeat(), 1);
  fake::advance_us(1499999);
  EXPECT_EQ(fdmi_send_heartbeat(), 1);  // restarted: a full interval from now
  fake::advance_us(1500001);
  EXPECT_EQ(fdmi_send_heartbeat(), 0);
  EXPECT_EQ(fake::heartbeats().size(), 2u);
}

TEST_F(ProcLoop, SigtermClosesSocketsAndStoresAndExitsFour) {
  ASSERT_EQ(start(), 0);
  const varn_hdl_t stores[] = {db().runtime_cfg_hdl, db().runtime_db_hdl, db().runtime_dbg_hdl};
  ASSERT_NE(db().runtime_db_hdl, 0u);

  // Delivered while a handler runs; takes effect when the loop waits next.
  fake::inject_msg(fdmi_test::msg(9999));
  ASSERT_FALSE(run_passes(1));
  fake::raise_signal(SIGTERM);
  EXPECT_TRUE(fake::sock_open(1));
  EXPECT_EQ(run_passes(1), 4);

  EXPECT_FALSE(fake::sock_open(1));
  EXPECT_FALSE(fake::sock_open(2));
  const uint8_t k[4] = {0, 0, 0, 9};
  const varn_data_t key{k, sizeof k};
  for (varn_hdl_t h : stores) {
    if (h == 0) continue;
    EXPECT_EQ(varn_store(h, VARN_STORE_ADD, &key, &key), VARN_ERR_BAD_HANDLE) << h;
  }
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

TEST_F(ProcLoop, MallocFailureExitsTwo) {
  EXPECT_EQ(fdmi_test::exit_status_of([] { proc_malloc_fail(); }), 2);
}

}  // namespace
