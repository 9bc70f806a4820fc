// Message transport over real Unix datagram sockets in a temporary run
// folder, with the test playing the platform at platform.sock: sends and
// subscriptions byte for byte, receives, ownership, malformed datagrams, the
// blocking receive that keeps other messages in order, its time-out and its
// interruption, and plat_select waking for kept messages.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/plat.h"
#include "platform/runtime/rt_sys.h"
#include "platform/zuno.h"
#include "tests/runtime/rt_peer.h"

namespace {

using rt_test::bytes;
using rt_test::cat;

const uint32_t k_params[6] = {1, 0x00010000, 1024, 160, 0, 15};

// Header of a datagram towards fdmi (service 105) from the given service.
bytes to_fdmi(uint8_t flags, uint32_t opcode, uint32_t token, uint32_t src_service, const bytes& payload) {
  // Multi-byte fields travel most significant byte first, so opcode 1207 (0x04B7) becomes 00 00 04
  // B7 whatever the host's byte order.
  auto be32 = [](uint32_t v) {
    return bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                 static_cast<uint8_t>(v)};
  };
  // The header is 36 bytes: a four-byte mark, flags at byte 7, opcode at 8, token at 12, source
  // node and service at 16 and 20, destination at 24 and 28, payload length at 32, payload from
  // 36. Tests that damage or check single bytes rely on these offsets.
  return cat({{0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, flags}, be32(opcode), be32(token), {0xFE, 0, 0, 0},
              be32(src_service), {0xFE, 0, 0, 0, 0, 0, 0, 0x69}, be32(static_cast<uint32_t>(payload.size())),
              payload});
}

// Backend endpoint and platform peer live in one thread: a datagram sent by either side waits in
// the kernel's queue until the other reads it, so most tests need no second thread.
class Transport : public testing::Test {
 protected:
  // Runs after the members are built, so FDMI_RUN_DIR already names the fresh folder when the
  // endpoint is bound.
  void SetUp() override {
    h = zuno_bind(1, ZUNO_SERVICE_FDMI, k_params, "FDMI ZUNO-Q");
    ASSERT_GE(h, 0);
    // The peer's constructor does not report a failed bind; without this check every later receive
    // would merely come back empty.
    ASSERT_TRUE(platform.ok());
  }
  bool deliver(const bytes& b) { return platform.send_to(run.path("fdmi.ep"), b); }

  // Must stay ahead of platform, whose path comes from it. Destruction runs in reverse, so the
  // peer removes its socket before the folder goes.
  rt_test::temp_run run;
  rt_test::peer platform{run.path("platform.sock")};
  // Also a real descriptor: the tests put it in an fd_set and pass h + 1 to plat_select.
  int32_t h = -1;
};

TEST_F(Transport, SendGathersPiecesBehindTheHeader) {
  struct stat st{};
  EXPECT_EQ(::stat(run.path("fdmi.ep").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  const uint8_t a[] = {'a', 'b'};
  const uint8_t c[] = {'c'};
  // A null piece is accepted when its length is 0 and adds nothing; a null piece with a length is
  // refused, as the next test shows.
  const zuno_piece_t pieces[] = {{a, 2}, {nullptr, 0}, {c, 1}};
  ASSERT_EQ(zuno_send(h, &dst, 7802, pieces), 0);
  // The last header word is the sum of the pieces, 2 + 0 + 1 = 3, and opcode 7802 appears as
  // 0x1E7A. The token stays 0 because a plain send expects no answer.
  const bytes want = {0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x1E, 0x7A, 0x00,
                      0x00, 0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0xFE, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 'a',  'b',  'c'};
  EXPECT_EQ(platform.recv(), want);
}

TEST_F(Transport, SendAllSendsEachMessageInOrderAndReportsEachFailure) {
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  const uint8_t a[] = {'a'};
  const uint8_t b[] = {'b', 'c'};
  const zuno_piece_t first[] = {{a, 1}};
  const zuno_piece_t bad[] = {{nullptr, 4}};  // refused before anything is sent
  const zuno_piece_t last[] = {{b, 2}};
  const zuno_out_t msgs[] = {{dst, 7802, first}, {dst, 7802, bad}, {dst, 7803, last}};
  // Preset to a value no send reports, so an entry left unwritten would show.
  int results[3] = {7, 7, 7};
  EXPECT_EQ(zuno_send_all(h, msgs, results), 1);
  // The message after the refused one succeeds, yet errno must still hold the failure's reason
  // when the call returns.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], -1);
  EXPECT_EQ(results[2], 0);
  // Byte for byte what zuno_send makes of each, in the same order.
  ASSERT_EQ(zuno_send(h, &dst, 7802, first), 0);
  ASSERT_EQ(zuno_send(h, &dst, 7803, last), 0);
  // Declarators are initialised left to right, so the first two datagrams come from zuno_send_all
  // and the last two from the separate sends.
  const auto one = platform.recv(), two = platform.recv(), one_again = platform.recv(), two_again = platform.recv();
  ASSERT_TRUE(one && two && one_again && two_again);
  EXPECT_EQ(*one, *one_again);
  EXPECT_EQ(*two, *two_again);
  EXPECT_EQ(one->back(), 'a');
  EXPECT_EQ(two->back(), 'c');
  // A fifth datagram would mean the refused message had been sent after all.
  EXPECT_FALSE(platform.recv(50));

  // Without a platform every message fails, each on its own.
  ::unlink(run.path("platform.sock").c_str());
  // Unlinking removes only the name; the peer's descriptor stays open, but a send by path no
  // longer finds it. The result is now the number of failures, 2.
  const zuno_out_t two_msgs[] = {{dst, 7802, first}, {dst, 7803, last}};
  int gone[2] = {0, 0};
  EXPECT_EQ(zuno_send_all(h, two_msgs, gone), 2);
  EXPECT_TRUE(rt::peer_absent(errno));
  EXPECT_EQ(gone[0], -1);
  EXPECT_EQ(gone[1], -1);
}

TEST_F(Transport, SubscribesAndToleratesAnAbsentPlatformOnlyThere) {
  ASSERT_EQ(zuno_options_set(h, 252, 17), 0);
  // A subscription is itself a datagram, with opcode 0xFFFF0001 and an 8-byte payload holding the
  // two arguments: 252 (0xFC), then 17 (0x11).
  const bytes want = {0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0xFE, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x00,
                      0x00, 0x11};
  EXPECT_EQ(platform.recv(), want);

  ::unlink(run.path("platform.sock").c_str());
  EXPECT_EQ(zuno_options_set(h, 253, 17), 0);  // running alone
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  // Unlike the subscription above, a send or a request without a platform must report failure, so
  // the caller knows nothing was delivered.
  EXPECT_EQ(zuno_send(h, &dst, 7805, {}), -1);
  EXPECT_EQ(zuno_request(h, &dst, 7805, {}), nullptr);
  EXPECT_EQ(zuno_options_set(h + 100, 252, 17), -1);  // not our endpoint
}

TEST_F(Transport, ReceivedMessageIsOwnedUntilDroppedOnce) {
  zuno_msg_t* m = nullptr;
  // Without a selector the receive does not wait: an empty queue gives EAGAIN at once.
  EXPECT_EQ(zuno_recv(h, &m, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_TRUE(deliver(to_fdmi(0x02, 1207, 0x55, 1000, {9, 8, 7})));
  ASSERT_EQ(zuno_recv(h, &m, nullptr), 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(zuno_opc_get(m), 1207u);
  EXPECT_EQ(zuno_is_reject(m), 1);
  EXPECT_EQ(zuno_is_response(m), 0);
  EXPECT_EQ(zuno_rr_token_get(m), 0x55u);
  EXPECT_EQ(zuno_src_get(m).service, 1000u);
  ASSERT_EQ(zuno_payload_size(m), 3u);
  EXPECT_EQ(bytes(zuno_payload_get(m), zuno_payload_get(m) + 3), (bytes{9, 8, 7}));

  EXPECT_EQ(zuno_drop(h, m), 0);
  EXPECT_EQ(zuno_drop(h, m), -1);
  EXPECT_EQ(errno, EINVAL);
  int unknown = 0;
  // This address never came from a receive, so the drop has to refuse it rather than treat the int
  // as a message.
  EXPECT_EQ(zuno_drop(h, reinterpret_cast<zuno_msg_t*>(&unknown)), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(Transport, MalformedDatagramsAreDiscardedAndCounted) {
  const bytes good = to_fdmi(0, 252, 0, 1000, {1, 2});
  bytes bad_magic = good;
  // Byte 3 is the last byte of the mark.
  bad_magic[3] = 'X';
  bytes bad_length = good;
  // Byte 35 is the low byte of the payload length: the header now claims 9 bytes where 2 follow.
  bad_length[35] = 9;
  ASSERT_TRUE(deliver(bad_magic));
  // Twenty bytes end inside the 36-byte header, before the source service.
  ASSERT_TRUE(deliver(bytes(good.begin(), good.begin() + 20)));
  ASSERT_TRUE(deliver(bad_length));
  ASSERT_TRUE(deliver(good));
  zuno_msg_t* m = nullptr;
  // One call passes over all three bad datagrams and returns the good one, so a caller never sees
  // a failure for a malformed arrival.
  ASSERT_EQ(zuno_recv(h, &m, nullptr), 0);
  EXPECT_EQ(zuno_opc_get(m), 252u);
  EXPECT_EQ(rt::zuno_discarded(), 3u);
  EXPECT_EQ(zuno_drop(h, m), 0);
}

TEST_F(Transport, BlockingReceiveKeepsOtherMessagesInOrder) {
  ASSERT_TRUE(deliver(to_fdmi(0, 252, 0, 1000, {})));
  ASSERT_TRUE(deliver(to_fdmi(0x01, 4000, 99, 1000, {})));  // someone else's answer
  ASSERT_TRUE(deliver(to_fdmi(0, 253, 0, 1000, {})));
  ASSERT_TRUE(deliver(to_fdmi(0x01, 4000, 42, 1000, {0x2A})));

  // The last word is the token to wait for. Tokens 99 and 42 arrive with the same opcode, so it
  // alone tells the two answers apart.
  const zuno_selector_t sel{{1, 0, 4, 42}};
  zuno_msg_t* m = nullptr;
  ASSERT_EQ(zuno_recv(h, &m, &sel), 0);
  EXPECT_EQ(zuno_rr_token_get(m), 42u);
  EXPECT_EQ(zuno_drop(h, m), 0);

  // The kept messages are no longer on the socket; the wait must not sleep.
  fd_set rd;
  FD_ZERO(&rd);
  FD_SET(h, &rd);
  const time_val_t long_wait{5, 0};
  const auto t0 = std::chrono::steady_clock::now();
  // The selective receive has emptied the socket, so polling the descriptor alone would sleep the
  // full five seconds. plat_select has to report the kept messages as readable itself.
  ASSERT_EQ(plat_select(h + 1, &rd, nullptr, nullptr, &long_wait), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(FD_ISSET(h, &rd));

  // Arrival order with the answer for 42 taken out; kept messages must not be regrouped by kind.
  const uint32_t order[][2] = {{252, 0}, {4000, 99}, {253, 0}};
  for (const auto& o : order) {
    ASSERT_EQ(zuno_recv(h, &m, nullptr), 0);
    EXPECT_EQ(zuno_opc_get(m), o[0]);
    EXPECT_EQ(zuno_rr_token_get(m), o[1]);
    EXPECT_EQ(zuno_drop(h, m), 0);
  }
  EXPECT_EQ(zuno_recv(h, &m, nullptr), -1);
  FD_ZERO(&rd);
  FD_SET(h, &rd);
  const time_val_t none{0, 0};
  // Once the last kept message is taken the descriptor must stop looking ready, or an event loop
  // would spin.
  EXPECT_EQ(plat_select(h + 1, &rd, nullptr, nullptr, &none), 0);
}

TEST_F(Transport, BlockingReceiveTimesOutAndLaterFindsAKeptAnswer) {
  // Shortens the wait for an answer that never comes.
  rt::zuno_set_wait_ms(100);
  ASSERT_TRUE(deliver(to_fdmi(0x01, 4000, 6, 1000, {})));
  const zuno_selector_t for5{{1, 0, 4, 5}};
  zuno_msg_t* m = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  // The datagram for token 6 is read during this wait and set aside; it neither satisfies the
  // selector nor ends the wait early.
  EXPECT_EQ(zuno_recv(h, &m, &for5), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_EQ(m, nullptr);

  const zuno_selector_t for6{{1, 0, 4, 6}};
  // That datagram has already left the socket, so this receive succeeds only by searching the kept
  // messages.
  ASSERT_EQ(zuno_recv(h, &m, &for6), 0);
  EXPECT_EQ(zuno_rr_token_get(m), 6u);
  EXPECT_EQ(zuno_drop(h, m), 0);

  // A transport-level reject with the token is the answer too.
  ASSERT_TRUE(deliver(to_fdmi(0x02, 4000, 8, 1000, {})));
  const zuno_selector_t for8{{1, 0, 4, 8}};
  ASSERT_EQ(zuno_recv(h, &m, &for8), 0);
  EXPECT_EQ(zuno_is_reject(m), 1);
  EXPECT_EQ(zuno_drop(h, m), 0);

  const zuno_selector_t bad{{2, 0, 4, 8}};
  EXPECT_EQ(zuno_recv(h, &m, &bad), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(zuno_recv(h + 100, &m, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1); }

TEST_F(Transport, InstalledSignalInterruptsTheBlockingReceive) {
  ASSERT_EQ(plat_sigaction(SIGUSR1, count_signal), 0);
  // Taken here because the signal must reach the receiving thread; inside the lambda pthread_self
  // would name the kicker.
  const pthread_t self = pthread_self();
  std::thread kicker([self] {
    // The delay makes it likely that the receive is already waiting. If the signal comes sooner it
    // stays blocked and pending, and still interrupts the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(self, SIGUSR1);
  });
  const zuno_selector_t sel{{1, 0, 4, 77}};
  zuno_msg_t* m = nullptr;
  const int r = zuno_recv(h, &m, &sel);
  // Saved before join, which may change errno.
  const int err = errno;
  kicker.join();
  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, EINTR);
  EXPECT_EQ(g_signals.load(), 1);
}

TEST_F(Transport, RequestsCountTokensAndRepliesGoBackToTheSender) {
  const zuno_addr_t ns{ZUNO_NODE_LOCAL, 7};
  const uint8_t x[] = {'x'};
  const zuno_piece_t piece{x, 1};
  // A request returns without waiting for the answer. The message it gives back carries the
  // request's own token and payload, and must be dropped like a received one.
  zuno_msg_t* r1 = zuno_request(h, &ns, 0x100, {&piece, 1});
  zuno_msg_t* r2 = zuno_request(h, &ns, 0x100, {&piece, 1});
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(zuno_rr_token_get(r1), 1u);
  EXPECT_EQ(zuno_rr_token_get(r2), 2u);
  EXPECT_EQ(zuno_payload_size(r1), 1u);
  const bytes first = {0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                       0x00, 0x01, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0xFE, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 'x'};
  EXPECT_EQ(platform.recv(), first);
  // Takes the second request off the queue, so that the reply is the next datagram read below.
  ASSERT_TRUE(platform.recv());
  EXPECT_EQ(zuno_drop(h, r1), 0);
  EXPECT_EQ(zuno_drop(h, r2), 0);

  ASSERT_TRUE(deliver(to_fdmi(0x04, 7801, 0xAABBCCDD, 1000, {1})));
  zuno_msg_t* req = nullptr;
  ASSERT_EQ(zuno_recv(h, &req, nullptr), 0);
  const uint8_t ok[] = {0, 0};
  const zuno_piece_t answer{ok, 2};
  ASSERT_EQ(zuno_reply(h, req, {&answer, 1}), 0);
  // The reply sets flag 0x01, repeats opcode 7801 (0x1E79) and the token, and goes to the
  // request's source, service 1000 (0x03E8). All of it comes from req, which must therefore still
  // be held.
  const bytes reply = {0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x1E, 0x79, 0xAA, 0xBB,
                       0xCC, 0xDD, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0xFE, 0x00, 0x00, 0x00,
                       0x00, 0x00, 0x03, 0xE8, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00};
  EXPECT_EQ(platform.recv(), reply);
  EXPECT_EQ(zuno_drop(h, req), 0);
  EXPECT_EQ(zuno_reply(h, req, {&answer, 1}), -1);  // no longer ours to answer
}

TEST_F(Transport, GsyncCompletionsListTheServices) {
  const uint32_t services[] = {105};
  ASSERT_EQ(zuno_gsync_done(h, 1, services), 0);
  // The 8-byte payload is the word 1 followed by service 105 (0x69), under opcode 0xFFFF0002.
  const bytes want = {0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x02, 0x00, 0x00,
                      0x00, 0x00, 0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69, 0xFE, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                      0x00, 0x69};
  EXPECT_EQ(platform.recv(), want);
  ASSERT_EQ(zuno_varn_snapshot_done(h, 1, services), 0);
  const auto snap = platform.recv();
  ASSERT_TRUE(snap);
  // Byte 11 is the low byte of the opcode, which is what separates this completion from the one
  // before, where it is 0x02.
  EXPECT_EQ((*snap)[11], 0x03);
}

}  // namespace
