// The daemon's outgoing queues over real Unix datagram sockets bound by the
// test: a slow reader gets everything in order, one destination's backlog
// never holds back another's datagrams, a reader that is gone or stuck
// loses its queue with the count logged (unless it is kept, for another to
// take), a rebound path is reached again,
// and the byte ceiling refuses and then recovers, counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/byte_io.h"
#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_outbox.h"

namespace {

namespace fs = std::filesystem;
using sim::bytes;

constexpr int64_t k_stall = 30000;
constexpr size_t k_no_ceiling = size_t{1} << 30;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/outbox-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  sim::outbox make(size_t ceiling = k_no_ceiling) {
    return sim::outbox(
        k_stall, ceiling, [this](const std::string& l) { logged.push_back(l); }, [](const std::string&) {});
  }
  std::string path(const char* leaf) const { return dir_ + "/" + leaf; }

  // A datagram of `size` bytes whose first four carry n.
  static bytes numbered(uint32_t n, size_t size = 1000) {
    bytes d(size, 0xAB);
    bio::put_be32(d, 0, n);
    return d;
  }
  // Up to `most` datagrams waiting at fd: their numbers.
  static std::vector<uint32_t> read_some(int fd, size_t most) {
    std::vector<uint32_t> got;
    std::vector<uint8_t> buf(70000);
    while (got.size() < most) {
      const auto r = sim::recv_from(fd, buf);
      if (!r) break;
      got.push_back(bio::get_be32(buf, 0));
    }
    return got;
  }
  size_t logged_with(const std::string& part) const {
    size_t n = 0;
    for (const std::string& l : logged) n += l.find(part) != std::string::npos ? 1u : 0u;
    return n;
  }

  std::string dir_;
  std::vector<std::string> logged;
};

TEST_F(OutboxTest, SlowReaderReceivesEveryDatagramInOrder) {
  sim::unique_fd r = sim::bind_dgram(path("slow"));
  ASSERT_TRUE(r);
  sim::outbox out = make();
  // Far more than the receiver's kernel queue holds, and more than any fixed
  // queue of a thousand would have kept.
  constexpr uint32_t k_count = 3000;
  for (uint32_t i = 0; i < k_count; ++i) out.send(path("slow"), numbered(i), 0);
  EXPECT_GT(out.waiting(path("slow")), k_count / 2);

  std::vector<uint32_t> got;
  for (int rounds = 0; got.size() < k_count && rounds < 100000; ++rounds) {
    const auto some = read_some(r.get(), 7);
    got.insert(got.end(), some.begin(), some.end());
    out.flush(1);
  }
  ASSERT_EQ(got.size(), k_count);
  for (uint32_t i = 0; i < k_count; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(out.idle());
  EXPECT_TRUE(logged.empty()) << logged.front();
}

// Corked sends wait for the outermost uncork, then go out per destination
// as they would have one by one: in order, the rest of a full reader's
// waiting, a datagram to nobody dropped on its own (a debug line, not a
// discarded queue), and the next destination untouched by either.
TEST_F(OutboxTest, CorkedSendsGoOutAtTheLastUncorkAsIfSentOneByOne) {
  sim::unique_fd slow = sim::bind_dgram(path("slow"));
  sim::unique_fd quick = sim::bind_dgram(path("quick"));
  ASSERT_TRUE(slow && quick);
  std::vector<std::string> dropped;
  sim::outbox out(
      k_stall, k_no_ceiling, [this](const std::string& l) { logged.push_back(l); },
      [&](const std::string& l) { dropped.push_back(l); });
  constexpr uint32_t k_count = 3000;
  out.cork();
  out.cork();
  for (uint32_t i = 0; i < k_count; ++i) {
    out.send(path("slow"), numbered(i), 0);
    if (i % 1000 == 0) out.send(path("nobody"), numbered(i), 0);
    if (i < 10) out.send(path("quick"), numbered(i, 100), 0);
  }
  out.uncork(0);
  EXPECT_TRUE(read_some(slow.get(), 1).empty());  // still corked once
  out.uncork(0);
  EXPECT_EQ(dropped.size(), 3u);
  EXPECT_EQ(out.waiting(path("nobody")), 0u);
  EXPECT_EQ(read_some(quick.get(), 100), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_GT(out.waiting(path("slow")), 0u);  // more than its kernel queue holds

  std::vector<uint32_t> got;
  for (int rounds = 0; got.size() < k_count && rounds < 100000; ++rounds) {
    const auto some = read_some(slow.get(), 7);
    got.insert(got.end(), some.begin(), some.end());
    out.flush(1);
  }
  ASSERT_EQ(got.size(), k_count);
  for (uint32_t i = 0; i < k_count; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(out.idle());
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST_F(OutboxTest, AnswerToOneDestinationDoesNotWaitBehindAnotherOnesBacklog) {
  // A server's frame socket that stops reading, holding large frames, and
  // its message endpoint: the answer must arrive at once.
  sim::unique_fd frames = sim::bind_dgram(path("fs"));
  sim::unique_fd endpoint = sim::bind_dgram(path("ep"));
  ASSERT_TRUE(frames && endpoint);
  sim::outbox out = make();
  for (uint32_t i = 0; i < 200; ++i) out.send(path("fs"), numbered(i, 60000), 0);
  ASSERT_GT(out.waiting(path("fs")), 100u);

  out.send(path("ep"), numbered(7), 0);
  EXPECT_EQ(out.waiting(path("ep")), 0u);
  EXPECT_EQ(read_some(endpoint.get(), 10), std::vector<uint32_t>{7});
}

TEST_F(OutboxTest, DestinationGoneLosesItsQueueWithTheCountLogged) {
  sim::outbox out = make();
  {
    sim::unique_fd r = sim::bind_dgram(path("gone"));
    for (uint32_t i = 0; i < 50; ++i) out.send(path("gone"), numbered(i), 0);
  }
  const size_t waiting = out.waiting(path("gone"));
  ASSERT_GT(waiting, 0u);
  ::unlink(path("gone").c_str());
  out.flush(1);
  EXPECT_TRUE(out.idle());
  EXPECT_EQ(logged_with("gone; " + std::to_string(waiting) + " datagrams waiting for it discarded"), 1u)
      << testing::PrintToString(logged);

  // discard() is what the daemon calls when it sees a server end.
  sim::unique_fd again = sim::bind_dgram(path("ended"));
  for (uint32_t i = 0; i < 30; ++i) out.send(path("ended"), numbered(i), 0);
  const size_t held = out.waiting(path("ended"));
  EXPECT_EQ(out.discard(path("ended"), "its server ended"), held);
  EXPECT_EQ(logged_with("its server ended; " + std::to_string(held) + " datagrams discarded"), 1u);
  EXPECT_EQ(out.discard(path("ended"), "again"), 0u);
  EXPECT_EQ(logged_with("again"), 0u);
}

// A kept destination whose reader went away (the active card of a
// two-card switch) keeps its queue for whoever takes it; take() hands it
// over whole and in order, and the path is reached afresh afterwards.
TEST_F(OutboxTest, KeptDestinationGoneKeepsItsQueueUntilTaken) {
  sim::outbox out = make();
  out.keep(path("card1"));
  {
    sim::unique_fd r = sim::bind_dgram(path("card1"));
    for (uint32_t i = 0; i < 200; ++i) out.send(path("card1"), numbered(i), 0);
    // The reader takes a few, then dies with the rest waiting.
    const std::vector<uint32_t> first = read_some(r.get(), 5);
    ASSERT_EQ(first.size(), 5u);
    out.flush(1);
  }
  ::unlink(path("card1").c_str());
  const size_t waiting = out.waiting(path("card1"));
  ASSERT_GT(waiting, 0u);
  out.flush(2);
  std::vector<pollfd> fds;
  out.want_writable(fds);
  EXPECT_TRUE(fds.empty()) << "a gone reader would wake the loop at once";
  EXPECT_EQ(out.waiting(path("card1")), waiting);
  EXPECT_EQ(logged_with("discarded"), 0u) << testing::PrintToString(logged);

  const std::deque<bytes> q = out.take(path("card1"));
  ASSERT_EQ(q.size(), waiting);
  for (size_t i = 1; i < q.size(); ++i) EXPECT_EQ(bio::get_be32(q[i], 0), bio::get_be32(q[i - 1], 0) + 1) << i;
  EXPECT_EQ(bio::get_be32(q.back(), 0), 199u);
  EXPECT_TRUE(out.idle());
  EXPECT_TRUE(out.take(path("card1")).empty());
  EXPECT_TRUE(out.take(path("never")).empty());

  // The next server at the same path gets what is sent now.
  sim::unique_fd again = sim::bind_dgram(path("card1"));
  out.send(path("card1"), numbered(500), 3);
  EXPECT_EQ(read_some(again.get(), 10), std::vector<uint32_t>{500});
}

TEST_F(OutboxTest, ReaderStuckForTheStallTimeLosesItsQueueNotBefore) {
  sim::unique_fd r = sim::bind_dgram(path("stuck"));
  sim::outbox out = make();
  for (uint32_t i = 0; i < 40; ++i) out.send(path("stuck"), numbered(i), 1000);
  const size_t held = out.waiting(path("stuck"));
  ASSERT_GT(held, 0u);
  out.flush(1000 + k_stall);
  EXPECT_EQ(out.waiting(path("stuck")), held);
  EXPECT_TRUE(logged.empty());
  out.flush(1000 + k_stall + 1);
  EXPECT_TRUE(out.idle());
  EXPECT_EQ(logged_with("no progress for " + std::to_string(k_stall + 1) + " ms; " + std::to_string(held) +
                        " datagrams discarded"),
            1u)
      << testing::PrintToString(logged);

  // Progress restarts the clock: a reader that takes one datagram now and then keeps its queue.
  for (uint32_t i = 0; i < 40; ++i) out.send(path("stuck"), numbered(i), 100000);
  for (int64_t t = 100000; t < 100000 + 3 * k_stall; t += k_stall / 2) {
    (void)read_some(r.get(), 1);
    out.flush(t);
  }
  EXPECT_FALSE(out.idle());
  EXPECT_EQ(logged.size(), 1u);
}

TEST_F(OutboxTest, PathBoundAgainIsReachedByTheSameDestination) {
  sim::outbox out = make();
  {
    sim::unique_fd first = sim::bind_dgram(path("srv"));
    out.send(path("srv"), numbered(1), 0);
    EXPECT_EQ(read_some(first.get(), 5), std::vector<uint32_t>{1});
  }
  // A restarted server binds the same path: the old connection is dead.
  sim::unique_fd second = sim::bind_dgram(path("srv"));
  out.send(path("srv"), numbered(2), 0);
  EXPECT_EQ(read_some(second.get(), 5), std::vector<uint32_t>{2});
  EXPECT_TRUE(out.idle());

  // Nobody at all: a single datagram is dropped the way a fabric drops it, quietly.
  second = sim::unique_fd();
  ::unlink(path("srv").c_str());
  out.send(path("srv"), numbered(3), 0);
  EXPECT_TRUE(out.idle());
  EXPECT_TRUE(logged.empty());
}

TEST_F(OutboxTest, CeilingRefusesNewDatagramsUntilTheQueueDrainsAndCountsThem) {
  sim::unique_fd r = sim::bind_dgram(path("big"));
  sim::outbox out = make(20000);  // twenty datagrams of 1000 bytes
  for (uint32_t i = 0; i < 100; ++i) out.send(path("big"), numbered(i), 0);
  const size_t held = out.waiting(path("big"));
  EXPECT_EQ(held, 20u);
  EXPECT_EQ(logged_with("new ones are refused until it drains"), 1u) << testing::PrintToString(logged);

  std::vector<uint32_t> got;
  for (int rounds = 0; !out.idle() && rounds < 1000; ++rounds) {
    const auto some = read_some(r.get(), 3);
    got.insert(got.end(), some.begin(), some.end());
    out.flush(1);
  }
  const auto rest = read_some(r.get(), 100);
  got.insert(got.end(), rest.begin(), rest.end());
  // What was taken arrives in order, with no gap before the refusals began.
  const size_t accepted = got.size();
  for (uint32_t i = 0; i < accepted; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(logged_with("drains again; " + std::to_string(100 - accepted) + " datagrams were refused"), 1u)
      << testing::PrintToString(logged);
}

}  // namespace
