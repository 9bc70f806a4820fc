// Start-up: the order of the steps, each failure's system-log text and
// status 1, and the frame sockets with their filters and unwinding.
#include <sys/socket.h>

#include <functional>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/fake/fake_varn.h"
#include "platform/varn.h"
#include "tests/support/support.h"

namespace {

using fdmi_test::syslog_with;

// Runs start-up against the fake platform and checks what it leaves behind: the process record,
// the event subscriptions, the frame sockets and the FDMI_INIT_FAILED log lines. Plain tests call
// start() or fdmi_sock_init() directly, while the parameterised suite arms one fault per row and
// then starts. A fault has to be armed before the call under test. The fake and the process record
// are shared state, so tests that loop over several cases reset both at the top of each pass.
class ProcStart : public fdmi_test::ServerTest {};

std::string init_failed_line(const std::string& why) {
  return "<<%FDMI-2-FDMI_INIT_FAILED>> FDMI initialization failed : " + why;
}

// FD_ISSET is defined only for descriptors from 0 to FD_SETSIZE - 1, so -1 must not be passed
// here.
bool in_read_set(int fd) { return FD_ISSET(fd, &proc_get_global_db()->read_fds); }

TEST_F(ProcStart, StartsAloneAndWatchesEndpointAndBothSockets) {
  ASSERT_EQ(start(), 0);
  EXPECT_TRUE(fake::handler_installed(SIGTERM));
  // Comparing whole vectors checks the order too. These six entries are the 6 in the failure rows
  // that get past subscribing.
  EXPECT_EQ(fake::subscriptions(), (std::vector<uint32_t>{252, 253, 525, 1207, 7663, 145}));

  const proc_global_db_t* db = proc_get_global_db();
  EXPECT_EQ(db->endpoint_param, 160u);
  EXPECT_EQ(db->corvin_present, 0u);  // started without a system manager
  EXPECT_NE(db->timer_group, 0u);
  EXPECT_EQ(db->heartbeat_timer, 0u);
  EXPECT_EQ(db->endpoint_hdl, fake::endpoint_fd());
  EXPECT_EQ(db->frame_sock_ms, fake::frame_socket(1));
  EXPECT_EQ(db->frame_sock_dc, fake::frame_socket(2));
  for (int fd : {db->endpoint_hdl, db->frame_sock_ms, db->frame_sock_dc}) EXPECT_TRUE(in_read_set(fd)) << fd;
  EXPECT_EQ(db->max_fd, std::max({db->endpoint_hdl, db->frame_sock_ms, db->frame_sock_dc}));
  EXPECT_TRUE(syslog_with("FDMI_INIT_FAILED").empty());
}

TEST_F(ProcStart, FrameFiltersAndReceiveBuffer) {
  ASSERT_EQ(start(), 0);
  // Written out by hand from the filter layout; the rest of the 128 bytes are 0.
  const uint8_t head_ms[30] = {0x00, 0x19, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF,
                               0xFA, 0x00, 0xFF, 0xFF, 0xFF, 0x20, 0x07, 0x02, 0x01, 0x00, 0x00, 0x00, 0x04, 0xFA, 0x10};
  std::array<uint8_t, FRAME_FILTER_LEN> ms{};
  std::copy(std::begin(head_ms), std::end(head_ms), ms.begin());
  // The filters differ in three bytes: the D_ID in bytes 13 to 15 changes from 0xFFFFFA to
  // 0xFFFC00, and the mask in bytes 17 to 19 from 0xFFFFFF to 0xFFFF00, which leaves the domain
  // byte open, as in 0xFFFC05.
  std::array<uint8_t, FRAME_FILTER_LEN> dc = ms;
  dc[14] = 0xFC;  // D_ID 0xFFFC00
  dc[15] = 0x00;
  dc[19] = 0x00;  // mask 0xFFFF00

  EXPECT_EQ(fake::bound_filter(1), ms);
  EXPECT_EQ(fake::bound_filter(2), dc);
  EXPECT_EQ(fake::rcvbuf(1), 0);  // socket 1 keeps the system default
  EXPECT_EQ(fake::rcvbuf(2), 65536);
}

struct failure_case {
  const char* name;
  std::function<void()> inject;
  const char* text;
  size_t subscriptions;  // how far step 6 got
  int sockets_open;      // frame sockets left open
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// failure_case.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class ProcStartFailure : public ProcStart, public ::testing::WithParamInterface<failure_case> {};

TEST_P(ProcStartFailure, WritesTheTextAndReturnsOne) {
  const failure_case& c = GetParam();
  c.inject();
  EXPECT_EQ(start(), 1);
  // Equality with a one-element vector also fails if the same error is logged twice.
  EXPECT_EQ(syslog_with("FDMI_INIT_FAILED"), std::vector<std::string>{init_failed_line(c.text)});
  EXPECT_EQ(fake::subscriptions().size(), c.subscriptions);
  EXPECT_EQ(int{fake::sock_open(1)} + int{fake::sock_open(2)}, c.sockets_open);
}

// Rows follow the order of start-up, so the subscription count shows how far it got: options4
// breaks the fourth subscription and leaves 3.
const failure_case k_failures[] = {
    {"sigaction", [] { fake::fail_sigaction(true); }, "Failed to install SIGTERM handler.", 0, 0},
    {"bind", [] { fake::fail_bind(true); }, "fdmi_init failed.", 0, 0},
    {"options1", [] { fake::fail_options_set(1); }, "ZUNO registration failed.", 0, 0},
    {"options2", [] { fake::fail_options_set(2); }, "ZUNO registration failed.", 1, 0},
    {"options3", [] { fake::fail_options_set(3); }, "ZUNO registration failed.", 2, 0},
    {"options4", [] { fake::fail_options_set(4); }, "ZUNO registration failed.", 3, 0},
    {"options5", [] { fake::fail_options_set(5); }, "ZUNO registration failed.", 4, 0},
    {"options6", [] { fake::fail_options_set(6); }, "ZUNO registration failed.", 5, 0},
    {"create1", [] { fake::fail_sock_create(1); }, "socket initialization failure", 6, 0},
    {"bind1", [] { fake::fail_sock_bind(1); }, "socket initialization failure", 6, 0},
    {"create2", [] { fake::fail_sock_create(2); }, "socket initialization failure", 6, 0},
    {"bind2", [] { fake::fail_sock_bind(2); }, "socket initialization failure", 6, 0},
    {"read_cfg", [] { varn_fault_set("create", 1, VARN_ERR_IO); }, "configuration read failure", 6, 2},
};

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Steps, ProcStartFailure, ::testing::ValuesIn(k_failures),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ProcStart, SocketTwoFailureUnwindsSocketOne) {
  // The unary plus turns each lambda into a plain function pointer; without it the two closures
  // have different types and the list cannot be deduced.
  for (auto inject : {+[] { fake::fail_sock_create(2); }, +[] { fake::fail_sock_bind(2); }}) {
    fake::reset();
    *proc_get_global_db() = proc_global_db_t{};
    inject();
    EXPECT_EQ(fdmi_sock_init(), static_cast<int>(FDMI_ERR_SOCK));
    const proc_global_db_t* db = proc_get_global_db();
    // Shows that socket 1's registration was taken back, not just its descriptor closed.
    EXPECT_EQ(db->max_fd, 0);
    EXPECT_FALSE(db->fd_registry[0]);
    EXPECT_FALSE(fake::sock_open(1));
    EXPECT_FALSE(fake::sock_open(2));
  }
}

// A full registry makes a socket registration fail: the sockets created so
// far are closed and the registry holds only what it held before.
TEST_F(ProcStart, SocketRegistrationFailureUnwinds) {
  // Three taken: socket 1 cannot register. Two taken: socket 2 cannot.
  for (const int pre : {3, 2}) {
    fake::reset();
    *proc_get_global_db() = proc_global_db_t{};
    for (int i = 0; i < pre; ++i) ASSERT_EQ(fdmi_fd_id_register(1000 + i, FDMI_EVT_FRAME_SOCK, 0, 1), 0);
    EXPECT_EQ(fdmi_sock_init(), 1) << pre;
    EXPECT_FALSE(fake::sock_open(1));
    EXPECT_FALSE(fake::sock_open(2));
    const proc_global_db_t* db = proc_get_global_db();
    // Only the descriptors registered by the loop above remain: the highest is 1002 for three and
    // 1001 for two.
    EXPECT_EQ(db->max_fd, 999 + pre);
    EXPECT_FALSE(in_read_set(fake::frame_socket(1)));
  }
}

TEST_F(ProcStart, ClearsProcessRecordAndSuppressList) {
  proc_global_db_t* db = proc_get_global_db();
  suppress_update_info[0] = 0xFF;
  suppress_update_info[FDMI_SUPPRESS_INFO_LEN - 1] = 0x01;
  // A leftover registration that start() has to wipe; 900 lies above the fake's own descriptors,
  // so max_fd would betray it.
  ASSERT_EQ(fdmi_fd_id_register(900, FDMI_EVT_FRAME_SOCK, 0, 1), 0);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(suppress_update_info[0], 0);
  EXPECT_EQ(suppress_update_info[FDMI_SUPPRESS_INFO_LEN - 1], 0);
  EXPECT_FALSE(in_read_set(900));
  EXPECT_LT(db->max_fd, 900);
}

}  // namespace
