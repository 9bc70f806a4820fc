// Checks of the test backend itself, where a fault would silently mislead
// every other suite: select must jump the clock and never block, a blocking
// receive must leave ordinary traffic queued, drops must be exactly-once,
// and faults must fire once at the armed call.
#include <gtest/gtest.h>

#include <sys/select.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/byte_io.h"
#include "platform/fake/fake_platform.h"
#include "platform/frame_sock.h"
#include "platform/plat.h"
#include "platform/zuno.h"
#include "platform/wire/wire.h"

namespace {

const uint32_t k_params[6] = {1, 0x00010000, 1024, 160, 0, 15};
int handled_sig = 0;
void on_signal(int sig) { handled_sig = sig; }

class FakeBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::reset();
    handled_sig = 0;
    ep = zuno_bind(1, ZUNO_SERVICE_FDMI, k_params, "q");
    ASSERT_GE(ep, 0);
  }
  // select over the endpoint alone; returns the result and whether its bit stayed.
  std::pair<int, bool> select_ep(const time_val_t* t) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(ep, &rd);
    const int r = plat_select(ep + 1, &rd, nullptr, nullptr, t);
    return {r, FD_ISSET(ep, &rd) != 0};
  }
  int32_t ep = -1;
};

fake::msg_in msg(uint32_t opcode) {
  fake::msg_in m;
  m.opcode = opcode;
  return m;
}

TEST_F(FakeBackend, SelectJumpsTheClockAndNeverBlocks) {
  fake::set_now_us(1000);
  const time_val_t t{2, 500};
  EXPECT_EQ(select_ep(&t), std::make_pair(0, false));
  EXPECT_EQ(plat_now_us(), 1000u + 2000500u);
  EXPECT_EQ(fake::slept_us(), 2000500u);

  // Without a bound nothing ready still returns, and is counted.
  EXPECT_EQ(select_ep(nullptr), std::make_pair(0, false));
  EXPECT_EQ(fake::unbounded_waits(), 1u);
  EXPECT_EQ(plat_now_us(), 2001500u);

  // Something ready: its bit alone stays, and no time passes.
  fake::inject_msg(msg(1));
  EXPECT_EQ(select_ep(&t), std::make_pair(1, true));
  EXPECT_EQ(plat_now_us(), 2001500u);
}

TEST_F(FakeBackend, RaisedSignalInterruptsTheNextSelectOnce) {
  fake::raise_signal(SIGTERM);  // no handler yet: stays raised
  fake::inject_msg(msg(1));
  EXPECT_EQ(select_ep(nullptr).first, 1);

  ASSERT_EQ(plat_sigaction(SIGTERM, on_signal), 0);
  EXPECT_TRUE(fake::handler_installed(SIGTERM));
  errno = 0;
  EXPECT_EQ(select_ep(nullptr), std::make_pair(-1, false));
  EXPECT_EQ(errno, EINTR);
  EXPECT_EQ(handled_sig, SIGTERM);
  EXPECT_EQ(select_ep(nullptr).first, 1);  // delivered once only

  fake::fail_sigaction(true);
  EXPECT_EQ(plat_sigaction(SIGINT, on_signal), -1);
  EXPECT_FALSE(fake::handler_installed(SIGINT));
}

TEST_F(FakeBackend, BlockingReceiveKeepsPendingMessagesInOrder) {
  fake::inject_msg(msg(252));
  fake::inject_msg(msg(253));
  fake::msg_in answer = msg(99);
  answer.payload = {1, 2, 3};
  fake::script_response(0x44, answer);
  fake::script_eintr(2);

  const zuno_selector_t sel{{1, 0, 4, 0x44}};
  zuno_msg_t* m = nullptr;
  for (int i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(zuno_recv(ep, &m, &sel), -1);
    EXPECT_EQ(errno, EINTR);
  }
  ASSERT_EQ(zuno_recv(ep, &m, &sel), 0);
  EXPECT_EQ(zuno_is_response(m), 1);
  EXPECT_EQ(zuno_rr_token_get(m), 0x44u);
  EXPECT_EQ(zuno_opc_get(m), 99u);
  ASSERT_EQ(zuno_payload_size(m), 3u);
  EXPECT_EQ(zuno_payload_get(m)[2], 3);
  EXPECT_EQ(zuno_drop(ep, m), 0);

  // Answered once: a second wait for the token times out.
  errno = 0;
  EXPECT_EQ(zuno_recv(ep, &m, &sel), -1);
  EXPECT_EQ(errno, ETIMEDOUT);

  EXPECT_EQ(fake::pending_msgs(), 2u);
  for (uint32_t want : {252u, 253u}) {
    ASSERT_EQ(zuno_recv(ep, &m, nullptr), 0);
    EXPECT_EQ(zuno_opc_get(m), want);
    EXPECT_EQ(zuno_is_response(m), 0);
    EXPECT_EQ(zuno_drop(ep, m), 0);
  }
  errno = 0;
  EXPECT_EQ(zuno_recv(ep, &m, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(FakeBackend, DropsAreExactlyOnce) {
  fake::inject_msg(msg(1));
  zuno_msg_t* m = nullptr;
  ASSERT_EQ(zuno_recv(ep, &m, nullptr), 0);
  EXPECT_EQ(fake::outstanding_msgs(), 1u);

  // A failed drop keeps the message; the retry releases it; a third is refused.
  fake::fail_drop(1);
  errno = 0;
  EXPECT_EQ(zuno_drop(ep, m), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(fake::outstanding_msgs(), 1u);
  EXPECT_EQ(zuno_drop(ep, m), 0);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
  errno = 0;
  EXPECT_EQ(zuno_drop(ep, m), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fake::bad_drops(), 1u);

  // A sent request is the caller's to drop, and carries its token.
  fake::set_next_token(7);
  const uint8_t body[2] = {0xAB, 0xCD};
  const zuno_piece_t pc[1] = {{body, sizeof body}};
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  zuno_msg_t* r = zuno_request(ep, &dst, 500, pc);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(zuno_rr_token_get(r), 7u);
  EXPECT_EQ(fake::outstanding_msgs(), 1u);
  EXPECT_EQ(zuno_drop(ep, r), 0);
  ASSERT_EQ(fake::sent_msgs().size(), 1u);
  EXPECT_TRUE(fake::sent_msgs()[0].is_request);
  EXPECT_EQ(fake::sent_msgs()[0].token, 7u);
  EXPECT_EQ(fake::sent_msgs()[0].payload, (std::vector<uint8_t>{0xAB, 0xCD}));
  EXPECT_EQ(zuno_rr_token_get(zuno_request(ep, &dst, 500, pc)), 8u);
  fake::reset();  // releases the second request
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

TEST_F(FakeBackend, FaultsFireOnceAtTheArmedCall) {
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  fake::fail_send(2);
  std::vector<int> results;
  for (int i = 0; i < 4; ++i) results.push_back(zuno_send(ep, &dst, 7802, {}));
  EXPECT_EQ(results, (std::vector<int>{0, -1, 0, 0}));
  EXPECT_EQ(fake::sent_msgs().size(), 3u);

  fake::fail_send(1);
  fake::fail_send(0);  // disarmed
  EXPECT_EQ(zuno_send(ep, &dst, 7802, {}), 0);
}

TEST_F(FakeBackend, FrameSocketsCutLargeFramesAndCheckTheDescriptorPiece) {
  const int s1 = frame_sock_create(0);
  ASSERT_GE(s1, 0);
  EXPECT_EQ(fake::frame_socket(1), s1);
  EXPECT_NE(s1, ep);

  frame_desc_t fields;
  fields.type = 0x20;
  const std::array<uint8_t, FRAME_DESC_LEN> d = wire::frame_desc_bytes(fields);
  fake::inject_frame(1, d, std::vector<uint8_t>(10, 0x5A));
  std::array<uint8_t, FRAME_DESC_LEN> got{};
  std::array<uint8_t, 4> small{};
  EXPECT_EQ(frame_sock_recv(s1, got, small, FRAME_RECV_DONTWAIT), 4);
  EXPECT_EQ(frame_desc_decode(got).length, 4u);  // what was copied, not the 10 sent
  EXPECT_EQ(frame_desc_decode(got).type, 0x20);
  EXPECT_EQ(small[3], 0x5A);
  errno = 0;
  EXPECT_EQ(frame_sock_recv(s1, got, small, FRAME_RECV_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);

  const std::array<uint8_t, FRAME_DESC_LEN> desc{};
  const uint8_t ct[3] = {1, 2, 3};
  const frame_piece_t good[2] = {{desc.data(), desc.size()}, {ct, sizeof ct}};
  const frame_piece_t short_desc[2] = {{desc.data(), 127}, {ct, sizeof ct}};
  EXPECT_EQ(frame_sock_send(s1, short_desc, 0), -1);
  EXPECT_EQ(frame_sock_send(s1, good, 0), 131);
  ASSERT_EQ(fake::sent_frames().size(), 1u);
  EXPECT_EQ(fake::sent_frames()[0].sock_index, 1);
  EXPECT_EQ(fake::sent_frames()[0].payload, (std::vector<uint8_t>{1, 2, 3}));

  EXPECT_EQ(frame_sock_close(s1), 0);
  EXPECT_FALSE(fake::sock_open(1));
  frame_sock_close(s1);
  fake::inject_frame(1, d, {1});
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(s1, &rd);
  const time_val_t t{0, 1};
  EXPECT_EQ(plat_select(s1 + 1, &rd, nullptr, nullptr, &t), 0);  // a closed socket is never ready
}

}  // namespace
