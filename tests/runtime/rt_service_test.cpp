// The runtime as the system manager under systemd, with the test playing
// systemd's notify socket and stepping the backend's clock: the answers it
// gives the server (watchdog-paced heartbeat, active, stateless unless the
// start marker of an unclean end is there, the stores where running alone
// keeps them), WATCHDOG=1 at most once per half WATCHDOG_USEC, a watchdog
// meant for another process left alone, and the server's store status
// turned into STATUS= lines. Each case is its own process: plat_service_init
// holds its folders' locks until the process ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/plat.h"
#include "platform/runtime/rt_sys.h"
#include "platform/service.h"
#include "platform/zuno.h"

namespace {

namespace fs = std::filesystem;

uint64_t g_now = 0;
uint64_t fake_now() { return g_now; }

class SystemdMode : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fdmi_sd_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    ::setenv("FDMI_RUN_DIR", (root + "/run").c_str(), 1);
    ::setenv("FDMI_VOLATILE_DIR", (root + "/vol").c_str(), 1);
    ::setenv("FDMI_NONVOLATILE_DIR", (root + "/nv").c_str(), 1);
    ::setenv("NOTIFY_SOCKET", (root + "/notify").c_str(), 1);
    ::unsetenv("WATCHDOG_PID");
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, (root + "/notify").c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    proc_corvin_present_default = 1;
    rt::set_clock(fake_now);
    g_now = 1000000;
  }
  void TearDown() override {
    rt::set_clock(nullptr);
    ::close(fd);
    for (const char* v : {"FDMI_RUN_DIR", "FDMI_VOLATILE_DIR", "FDMI_NONVOLATILE_DIR", "NOTIFY_SOCKET",
                          "WATCHDOG_USEC", "WATCHDOG_PID"})
      ::unsetenv(v);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // plat_service_init and plat_init as main() calls them.
  void start() {
    char name[] = "fdmi";
    char* argv[] = {name, nullptr};
    ASSERT_EQ(plat_service_init(1, argv), -1);
    ASSERT_EQ(plat_init(), 0);
  }

  std::optional<std::string> heard(int wait_ms = 200) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    char b[1024];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(b, static_cast<size_t>(n)));
  }
  // Everything heard until a quiet moment.
  std::vector<std::string> drain() {
    std::vector<std::string> all;
    while (auto m = heard(50)) all.push_back(*m);
    return all;
  }

  std::string root;
  int fd = -1;
};

TEST_F(SystemdMode, FirstStartIsStatelessWithTheWatchdogPacingTheHeartbeat) {
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  start();
  EXPECT_EQ(heard(), "STATUS=Starting with empty runtime stores");
  EXPECT_EQ(corvin_heartbeat_timeout_get(), 500);
  EXPECT_EQ(corvin_handshake(0, 160), 1);
  EXPECT_NE(corvin_is_stateless_restart(), 0);
  EXPECT_STREQ(corvin_running_cfg_uri_get(), "volatile:/kolva/tmp/");
  EXPECT_STREQ(corvin_startup_cfg_uri_get(), "nonvolatile:/kolva/tmp/");
  EXPECT_STREQ(corvin_uri_complete(corvin_running_cfg_uri_get(), corvin_file_prefix_get(), "runtime_db"),
               "volatile:/kolva/tmp/fdmi_runtime_db.varn");
  EXPECT_TRUE(fs::exists(root + "/run/fdmi.running"));
  // Completions have nobody to go to under systemd.
  EXPECT_EQ(corvin_cfg_action_done(7, 0), 0);
  EXPECT_TRUE(drain().empty());

  // WATCHDOG=1 at most once per half WATCHDOG_USEC, whatever the beats.
  EXPECT_EQ(corvin_heartbeat(0), 0);
  EXPECT_EQ(heard(), "WATCHDOG=1");
  g_now += 999999;
  EXPECT_EQ(corvin_heartbeat(0), 0);
  EXPECT_EQ(corvin_heartbeat(1), 0);
  EXPECT_TRUE(drain().empty());
  g_now += 1;
  EXPECT_EQ(corvin_heartbeat(1), 0);
  EXPECT_EQ(heard(), "WATCHDOG=1");

  // The first wait: serving, said once.
  const time_val_t none{0, 0};
  (void)plat_select(0, nullptr, nullptr, nullptr, &none);
  (void)plat_select(0, nullptr, nullptr, nullptr, &none);
  const auto said = drain();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_TRUE(said[0].starts_with("READY=1\nSTATUS=Serving as the active instance after a stateless start"))
      << said[0];
}

TEST_F(SystemdMode, MarkerOfAnUncleanEndMakesTheStartStateful) {
  fs::create_directories(root + "/run");
  std::ofstream(root + "/run/fdmi.running") << "4242\n";
  start();
  EXPECT_EQ(corvin_is_stateless_restart(), 0);
  EXPECT_EQ(corvin_heartbeat_timeout_get(), 0);  // no watchdog asked for
  const auto m = heard();
  ASSERT_TRUE(m);
  EXPECT_NE(m->find("the previous process did not end by SIGTERM"), std::string::npos) << *m;
  // Renewed for this process.
  std::ifstream in(root + "/run/fdmi.running");
  std::string pid;
  in >> pid;
  EXPECT_EQ(pid, std::to_string(::getpid()));
}

TEST_F(SystemdMode, WatchdogOfAnotherProcessIsNotFed) {
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", "1", 1);
  start();
  EXPECT_EQ(corvin_heartbeat_timeout_get(), 0);
  (void)drain();
  EXPECT_EQ(corvin_heartbeat(0), 0);
  EXPECT_TRUE(drain().empty());
}

TEST_F(SystemdMode, StoreStatusReportsBecomeStatusLines) {
  start();
  (void)drain();
  const zuno_addr_t platform{0xFE000000, 0};
  const uint8_t failing[] = {0, 0, 0, 3, 0x40, 0x48, 0x00, 0x0c, 0, 0, 0, 1};
  const uint8_t mended[] = {0, 0, 0, 3, 0x40, 0x48, 0x00, 0x0c, 0, 0, 0, 0};
  const int32_t h = rt::zuno_endpoint_fd();
  const zuno_piece_t p1{failing, sizeof failing};
  (void)zuno_send(h, &platform, 7806, {&p1, 1});
  EXPECT_EQ(heard(), "STATUS=Store writes are failing: 3 failed since start, the last with error 0x4048000c");
  const zuno_piece_t p2{mended, sizeof mended};
  (void)zuno_send(h, &platform, 7806, {&p2, 1});
  EXPECT_EQ(heard(), "STATUS=Serving; store writes succeed again after 3 failed since start");
  // A short report says nothing.
  const zuno_piece_t p3{mended, 8};
  (void)zuno_send(h, &platform, 7806, {&p3, 1});
  EXPECT_TRUE(drain().empty());
}

TEST_F(SystemdMode, UnusableNotifySocketEndsTheStart) {
  ::setenv("NOTIFY_SOCKET", "vsock:2:1234", 1);
  char name[] = "fdmi";
  char* argv[] = {name, nullptr};
  EXPECT_EQ(plat_service_init(1, argv), 1);
}

}  // namespace
