// Frame sockets over real Unix datagram sockets, with the test playing the
// fabric at fabric.sock: the bind announcement, admission by filter, the
// descriptor of a received frame, replies on received exchanges, requests
// whose replies come back with their context, aborts either way, failed
// sends, and open exchanges by the thousand: none forgotten while it waits,
// a bound that refuses new ones, ageing, and running out of OX_IDs.
// Expected frames are written by hand from docs/frames.md.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "platform/byte_io.h"
#include "platform/frame_sock.h"
#include "platform/runtime/rt_sys.h"
#include "platform/wire/wire.h"
#include "tests/runtime/rt_peer.h"

namespace {

using rt_test::bytes;
using rt_test::cat;
using desc_t = std::array<uint8_t, FRAME_DESC_LEN>;

std::array<uint8_t, FRAME_FILTER_LEN> filter(uint32_t d_id, uint32_t mask) {
  std::array<uint8_t, FRAME_FILTER_LEN> f{};
  bio::put_be16(f, 0, 25);
  bio::put_be16(f, 2, 0xFFFF);
  bio::put_be32(f, 4, 0xFFFFFFFF);
  bio::put_be32(f, 8, 0xFFFFFFFF);
  bio::put_be32(f, 12, d_id);
  bio::put_be32(f, 16, mask);
  f[20] = 0x20, f[21] = 7, f[22] = 2, f[23] = 1;
  bio::put_be16(f, 26, 4);
  f[28] = 0xFA, f[29] = 0x10;
  return f;
}

// The two headers laid out field by field, independently of the backend.
bytes frame(uint8_t r_ctl, uint32_t d_id, uint32_t s_id, uint16_t ox, uint16_t rx, const bytes& payload,
            uint16_t vsan = 5, uint8_t type = 0x20) {
  const auto vf = static_cast<uint16_t>(vsan << 1);
  return cat({{0x50, 0x00, static_cast<uint8_t>(vf >> 8), static_cast<uint8_t>(vf), 0, 0, 0, 0},
              {r_ctl, static_cast<uint8_t>(d_id >> 16), static_cast<uint8_t>(d_id >> 8), static_cast<uint8_t>(d_id)},
              {0, static_cast<uint8_t>(s_id >> 16), static_cast<uint8_t>(s_id >> 8), static_cast<uint8_t>(s_id)},
              {type, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
              {static_cast<uint8_t>(ox >> 8), static_cast<uint8_t>(ox), static_cast<uint8_t>(rx >> 8),
               static_cast<uint8_t>(rx), 0, 0, 0, 0},
              payload});
}

const bytes k_ct = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x01, 0x00};  // GRHL-like CT start

class Frames : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fabric->ok());
    ms = frame_sock_create(0);
    dc = frame_sock_create(0);
    ASSERT_GE(ms, 0);
    ASSERT_GE(dc, 0);
    ASSERT_EQ(frame_sock_bind(ms, filter(0xFFFFFA, 0xFFFFFF)), 0);
    ASSERT_EQ(frame_sock_bind(dc, filter(0xFFFC00, 0xFFFF00)), 0);
    ASSERT_TRUE(binds[0] = fabric->recv(1000, &bind_from[0]));
    ASSERT_TRUE(binds[1] = fabric->recv(1000, &bind_from[1]));
  }

  bool inject(int n, const bytes& b) { return fabric->send_to(run.path("fdmi.fs" + std::to_string(n)), b); }
  int recv(int sock) { return frame_sock_recv(sock, rx_desc, rx_payload, FRAME_RECV_DONTWAIT); }

  // What the server writes over a received descriptor before answering.
  desc_t reply_desc() const {
    desc_t d = rx_desc;
    frame_desc_t f = frame_desc_decode(rx_desc);
    std::swap(f.s_id, f.d_id);
    f.r_ctl = FRAME_RCTL_SOL_CONTROL;
    f.f_ctl = FRAME_FCTL_LAST_SEQ;
    frame_desc_encode(f, d);
    return d;
  }
  // A fresh inter-switch request descriptor.
  static desc_t request_desc(uint32_t context, uint32_t s_id, uint32_t d_id) {
    frame_desc_t f;
    f.flags = 1;
    f.context = context;
    f.vsan = 5;
    f.s_id = s_id;
    f.d_id = d_id;
    f.ox_id = 0xFFFF;
    f.rx_id = 0xFFFF;
    f.type = 0x20;
    f.at63 = 5;
    f.r_ctl = FRAME_RCTL_UNSOL_CONTROL;
    f.f_ctl = FRAME_FCTL_FIRST_SEQ | FRAME_FCTL_SEQ_INIT;
    return wire::frame_desc_bytes(f);
  }
  // An answer on exchange xchg to the HBA at hba.
  static desc_t reply_to(uint32_t xchg, uint32_t hba) {
    frame_desc_t f;
    f.flags = 1;
    f.exchange = xchg;
    f.vsan = 5;
    f.s_id = 0xFFFFFA;
    f.d_id = hba;
    f.type = 0x20;
    f.r_ctl = FRAME_RCTL_SOL_CONTROL;
    f.f_ctl = FRAME_FCTL_LAST_SEQ;
    return wire::frame_desc_bytes(f);
  }
  int send(int sock, const desc_t& d, const bytes& a, const bytes& b = {}) {
    const frame_piece_t pieces[] = {{d.data(), d.size()}, {a.data(), a.size()}, {b.data(), b.size()}};
    return frame_sock_send(sock, pieces, 0);
  }

  rt_test::temp_run run;
  std::unique_ptr<rt_test::peer> fabric = std::make_unique<rt_test::peer>(run.path("fabric.sock"));
  int ms = -1;
  int dc = -1;
  std::optional<bytes> binds[2];
  std::string bind_from[2];
  desc_t rx_desc{};
  std::array<uint8_t, FRAME_MAX_PAYLOAD> rx_payload{};
};

TEST_F(Frames, SocketsAreNumberedAndAnnounceTheirAddresses) {
  struct stat st{};
  EXPECT_EQ(::stat(run.path("fdmi.fs1").c_str(), &st), 0);
  EXPECT_EQ(::stat(run.path("fdmi.fs2").c_str(), &st), 0);
  EXPECT_EQ(bind_from[0], run.path("fdmi.fs1"));
  EXPECT_EQ(bind_from[1], run.path("fdmi.fs2"));
  EXPECT_EQ(binds[0], (bytes{0x46, 0x43, 0x42, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFA, 0x00, 0xFF,
                             0xFF, 0xFF, 0x20, 0xFA, 0x10, 0x02}));
  EXPECT_EQ(binds[1], (bytes{0x46, 0x43, 0x42, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFC, 0x00, 0x00, 0xFF,
                             0xFF, 0x00, 0x20, 0xFA, 0x10, 0x02}));

  EXPECT_EQ(frame_sock_close(ms), 0);
  EXPECT_NE(::stat(run.path("fdmi.fs1").c_str(), &st), 0);
  EXPECT_EQ(frame_sock_close(ms), -1);
}

TEST_F(Frames, ReceivedRequestFillsTheDescriptor) {
  const bytes wire = {0x50, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFF, 0xFA, 0x00, 0x01,
                      0x02, 0x03, 0x20, 0x29, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x12, 0x34, 0xFF, 0xFF,
                      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x01, 0x00};
  ASSERT_TRUE(inject(1, wire));
  ASSERT_EQ(recv(ms), 8);
  EXPECT_EQ(bytes(rx_payload.begin(), rx_payload.begin() + 8), k_ct);
  const frame_desc_t d = frame_desc_decode(rx_desc);
  EXPECT_EQ(d.length, 8u);
  EXPECT_NE(d.exchange, 0u);
  EXPECT_EQ(d.context, 0u);
  EXPECT_EQ(d.vsan, 5u);
  EXPECT_EQ(d.s_id, 0x010203u);
  EXPECT_EQ(d.d_id, 0xFFFFFAu);
  EXPECT_EQ(d.ox_id, 0x1234u);
  EXPECT_EQ(d.rx_id, 0xFFFFu);
  EXPECT_EQ(d.type, 0x20);
  EXPECT_EQ(d.r_ctl, 0x02);
  EXPECT_EQ(d.f_ctl, 0x290000u);
  EXPECT_EQ(recv(ms), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST_F(Frames, OnlyWhatTheFilterAdmitsIsDelivered) {
  struct row {
    const char* what;
    int sock;
    bytes wire;
    bool delivered;
  };
  bytes bad_vft = frame(2, 0xFFFFFA, 0x010203, 1, 0xFFFF, k_ct);
  bad_vft[0] = 0x51;
  const row rows[] = {
      {"management server", 1, frame(2, 0xFFFFFA, 0x010203, 1, 0xFFFF, k_ct), true},
      {"domain controller", 2, frame(2, 0xFFFC05, 0xFFFC07, 1, 0xFFFF, k_ct), true},
      {"controller address on socket 1", 1, frame(2, 0xFFFC05, 0xFFFC07, 1, 0xFFFF, k_ct), false},
      {"other address", 1, frame(2, 0xFFFFFB, 0x010203, 1, 0xFFFF, k_ct), false},
      {"other FC-4 type", 1, frame(2, 0xFFFFFA, 0x010203, 1, 0xFFFF, k_ct, 5, 0x08), false},
      {"other GS_TYPE", 1, frame(2, 0xFFFFFA, 0x010203, 1, 0xFFFF, {0x01, 0, 0, 0, 0xFC, 0x10}), false},
      {"CT header cut short", 1, frame(2, 0xFFFFFA, 0x010203, 1, 0xFFFF, {0x01, 0, 0, 0, 0xFA}), false},
      {"reply on no exchange", 2, frame(3, 0xFFFC05, 0xFFFC07, 1, 0x0009, k_ct), false},
      {"not a VFT header", 1, bad_vft, false},
      {"shorter than the headers", 1, bytes(bad_vft.begin() + 1, bad_vft.begin() + 32), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(inject(r.sock, r.wire));
    EXPECT_EQ(recv(r.sock == 1 ? ms : dc) >= 0, r.delivered);
  }
  EXPECT_EQ(rt::frames_dropped(), 8u);
}

TEST_F(Frames, ReplyTravelsOnTheRequestsExchange) {
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010203, 0x1234, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const uint32_t xchg = frame_desc_decode(rx_desc).exchange;
  const desc_t d = reply_desc();
  const bytes ct = {0x01, 0, 0, 0, 0xFA, 0x10, 0x80, 0x02, 0, 0, 0, 0, 0, 0, 0, 0};
  const bytes body = {0, 0, 0, 0};
  ASSERT_EQ(send(ms, d, ct, body), static_cast<int>(xchg));

  const bytes want = {0x50, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00,  // VFT, VSAN 5
                      0x03, 0x01, 0x02, 0x03, 0x00, 0xFF, 0xFF, 0xFA,  // to the HBA, from 0xFFFFFA
                      0x20, 0x98, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // F_CTL + responder, End_Sequence; first SEQ_ID
                      0x12, 0x34, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // its OX_ID, RX_ID assigned
                      0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(fabric->recv(), want);

  // Answered: the exchange is gone.
  EXPECT_EQ(send(ms, d, ct), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(frame_sock_abort_exchange(ms, 5, xchg, 4, 0, -1, 1), -1);
  EXPECT_EQ(rt::frames_open_exchanges(), 0u);
}

TEST_F(Frames, RequestOpensAnExchangeWhoseReplyCarriesTheContext) {
  const bytes ct = {0x01, 0, 0, 0, 0xFA, 0x10, 0xE1, 0x01};
  const int xchg = send(dc, request_desc(0xC0FFEE, 0xFFFC01, 0xFFFC02), ct);
  ASSERT_GT(xchg, 0);
  const bytes want = {0x50, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x02, 0xFF, 0xFC, 0x02, 0x00, 0xFF,
                      0xFC, 0x01, 0x20, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF,
                      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0xE1, 0x01};
  EXPECT_EQ(fabric->recv(), want);

  // The filter does not apply to a reply; only the exchange does.
  const bytes accept = {0x01, 0, 0, 0, 0x00, 0x00, 0x80, 0x02};
  ASSERT_TRUE(inject(2, frame(3, 0xFFFC01, 0xFFFC03, 0x0001, 0x0055, accept)));  // another peer
  EXPECT_EQ(recv(dc), -1);
  ASSERT_TRUE(inject(2, frame(3, 0xFFFC01, 0xFFFC02, 0x0001, 0x0055, accept)));
  ASSERT_EQ(recv(dc), 8);
  EXPECT_EQ(frame_desc_decode(rx_desc).exchange, static_cast<uint32_t>(xchg));
  EXPECT_EQ(frame_desc_decode(rx_desc).context, 0xC0FFEEu);
  EXPECT_EQ(frame_desc_decode(rx_desc).rx_id, 0x0055u);
  EXPECT_EQ(frame_desc_decode(rx_desc).r_ctl, 3);
  ASSERT_TRUE(inject(2, frame(3, 0xFFFC01, 0xFFFC02, 0x0001, 0x0055, accept)));  // a second answer
  EXPECT_EQ(recv(dc), -1);

  // A request must not name an exchange, and a reply must name one that exists.
  frame_desc_t named = frame_desc_decode(request_desc(1, 0xFFFC01, 0xFFFC02));
  named.exchange = static_cast<uint32_t>(xchg);
  EXPECT_EQ(send(dc, wire::frame_desc_bytes(named), ct), -1);
  frame_desc_t no_exchange = frame_desc_decode(request_desc(1, 0xFFFC01, 0xFFFC02));
  no_exchange.r_ctl = FRAME_RCTL_SOL_CONTROL;
  EXPECT_EQ(send(dc, wire::frame_desc_bytes(no_exchange), ct), -1);
}

TEST_F(Frames, AbortSendsAbtsAndForgetsTheExchange) {
  const bytes ct = {0x01, 0, 0, 0, 0xFA, 0x10, 0xE1, 0x01};
  const int xchg = send(dc, request_desc(7, 0xFFFC01, 0xFFFC02), ct);
  ASSERT_GT(xchg, 0);
  ASSERT_TRUE(fabric->recv());
  ASSERT_EQ(frame_sock_abort_exchange(dc, 5, static_cast<uint32_t>(xchg), 4, 0, -1, 1), 0);
  const bytes abts = {0x50, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x81, 0xFF, 0xFC, 0x02, 0x00, 0xFF, 0xFC, 0x01,
                      0x00, 0x09, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(fabric->recv(), abts);
  ASSERT_TRUE(inject(2, frame(3, 0xFFFC01, 0xFFFC02, 0x0001, 0x0055, ct)));
  EXPECT_EQ(recv(dc), -1);
  EXPECT_EQ(frame_sock_abort_exchange(dc, 5, static_cast<uint32_t>(xchg), 4, 0, -1, 1), -1);

  // Aborting a received request: we are its responder.
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010203, 0x0777, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  EXPECT_EQ(frame_sock_abort_exchange(dc, 5, frame_desc_decode(rx_desc).exchange, 4, 0, -1, 1), -1);  // not that socket's
  ASSERT_EQ(frame_sock_abort_exchange(ms, 5, frame_desc_decode(rx_desc).exchange, 4, 0, -1, 1), 0);
  const bytes abts_rsp = {0x50, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x81, 0x01, 0x02,
                          0x03, 0x00, 0xFF, 0xFF, 0xFA, 0x00, 0x89, 0x00, 0x00, 0x02, 0x00,
                          0x00, 0x00, 0x07, 0x77, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(fabric->recv(), abts_rsp);
}

// Every exchange of that peer with that OX_ID goes (an HBA may have reused
// it); the same OX_ID from another HBA stays.
TEST_F(Frames, PeerAbortForgetsTheReceivedExchange) {
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010203, 0x0042, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const desc_t d = reply_desc();
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010203, 0x0042, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const desc_t again = reply_desc();
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010204, 0x0042, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const desc_t other = reply_desc();
  ASSERT_TRUE(inject(1, frame(0x81, 0xFFFFFA, 0x010203, 0x0042, 0xFFFF, {}, 5, 0)));
  EXPECT_EQ(recv(ms), -1);
  EXPECT_EQ(send(ms, d, k_ct), -1);
  EXPECT_EQ(send(ms, again, k_ct), -1);
  EXPECT_EQ(rt::frames_open_exchanges(), 1u);
  EXPECT_GT(send(ms, other, k_ct), 0);
}

TEST_F(Frames, FailedSendLeavesTheExchangeOpen) {
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010203, 0x0042, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const desc_t d = reply_desc();
  fabric.reset();  // the fabric goes away
  EXPECT_EQ(send(ms, d, k_ct), -1);
  EXPECT_EQ(send(ms, request_desc(1, 0xFFFFFA, 0xFFFC02), k_ct), -1);
  EXPECT_EQ(rt::frames_open_exchanges(), 1u);

  fabric = std::make_unique<rt_test::peer>(run.path("fabric.sock"));
  EXPECT_GT(send(ms, d, k_ct), 0);
  EXPECT_TRUE(fabric->recv());
}

// A boot storm: far more requests wait for their answers at once than a
// fixed table of 4096 held. None may be forgotten, and each answer, in any
// order, goes to its own HBA with its own OX_ID.
TEST_F(Frames, BurstOfRequestsIsAnsweredEachOnItsOwnExchange) {
  constexpr int k_hbas = 1000;
  constexpr int k_burst = 10000;
  auto hba = [](int i) { return 0x010000u + static_cast<uint32_t>(i % k_hbas); };
  auto ox = [](int i) { return static_cast<uint16_t>(i / k_hbas + 1); };  // OX_IDs repeat across HBAs
  std::vector<uint32_t> handles;
  for (int i = 0; i < k_burst; ++i) {
    ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, hba(i), ox(i), 0xFFFF, k_ct)));
    ASSERT_EQ(recv(ms), 8);
    handles.push_back(frame_desc_decode(rx_desc).exchange);
  }
  EXPECT_EQ(rt::frames_open_exchanges(), static_cast<size_t>(k_burst));

  int wrong = 0;
  for (int i = k_burst - 1; i >= 0; --i) {
    const uint32_t xchg = handles[static_cast<size_t>(i)];
    ASSERT_EQ(send(ms, reply_to(xchg, hba(i)), k_ct), static_cast<int>(xchg));
    const auto out = fabric->recv();
    ASSERT_TRUE(out && out->size() >= 32);
    const uint32_t d_id = bio::get_be32(*out, 8) & 0xFFFFFF;
    if (d_id != hba(i) || bio::get_be16(*out, 24) != ox(i)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(rt::frames_open_exchanges(), 0u);
}

// Thousands of inter-switch requests open at once; replies in reverse order
// each reach the request they answer, with its context. A peer's own request
// that happens to carry one of our OX_IDs is an exchange of its own.
TEST_F(Frames, RepliesFindTheirRequestAmongThousands) {
  constexpr int k_n = 10000;
  auto peer = [](int i) { return 0xFFFC02u + static_cast<uint32_t>(i % 8); };
  const bytes ct = {0x01, 0, 0, 0, 0xFA, 0x10, 0xE1, 0x01};
  std::vector<int> xchg;
  std::vector<uint16_t> oxs;
  for (int i = 0; i < k_n; ++i) {
    xchg.push_back(send(dc, request_desc(0x1000 + static_cast<uint32_t>(i), 0xFFFC01, peer(i)), ct));
    ASSERT_GT(xchg.back(), 0);
    const auto out = fabric->recv();
    ASSERT_TRUE(out && out->size() >= 32);
    oxs.push_back(bio::get_be16(*out, 24));
  }
  ASSERT_TRUE(inject(2, frame(2, 0xFFFC01, peer(0), oxs[0], 0xFFFF, k_ct)));
  ASSERT_EQ(recv(dc), 8);
  EXPECT_EQ(frame_desc_decode(rx_desc).context, 0u);

  const bytes accept = {0x01, 0, 0, 0, 0x00, 0x00, 0x80, 0x02};
  int wrong = 0;
  for (int i = k_n - 1; i >= 0; --i) {
    const auto at = static_cast<size_t>(i);
    ASSERT_TRUE(inject(2, frame(3, 0xFFFC01, peer(i), oxs[at], 0x0055, accept)));
    ASSERT_EQ(recv(dc), 8);
    if (frame_desc_decode(rx_desc).exchange != static_cast<uint32_t>(xchg[at]) ||
        frame_desc_decode(rx_desc).context != 0x1000 + static_cast<uint32_t>(i))
      ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(rt::frames_open_exchanges(), 1u);  // the peer's request, still to answer
}

// At the bound nothing new is opened and nothing open is forgotten: a request
// is dropped unseen, a send fails with nothing on the wire; an answer makes room.
TEST_F(Frames, FullTableOpensNothingAndForgetsNothing) {
  rt::frames_set_max_exchanges(2);
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010201, 1, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const uint32_t a = frame_desc_decode(rx_desc).exchange;
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010202, 2, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const uint32_t b = frame_desc_decode(rx_desc).exchange;

  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010203, 3, 0xFFFF, k_ct)));
  EXPECT_EQ(recv(ms), -1);
  EXPECT_EQ(rt::frames_dropped(), 1u);
  EXPECT_EQ(send(dc, request_desc(1, 0xFFFC01, 0xFFFC02), k_ct), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_FALSE(fabric->recv(100));

  EXPECT_EQ(send(ms, reply_to(a, 0x010201), k_ct), static_cast<int>(a));
  EXPECT_TRUE(fabric->recv());
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010204, 4, 0xFFFF, k_ct)));
  EXPECT_EQ(recv(ms), 8);
  EXPECT_EQ(send(ms, reply_to(b, 0x010202), k_ct), static_cast<int>(b));
  EXPECT_TRUE(fabric->recv());
}

uint64_t g_now_us = 0;
uint64_t fake_now() { return g_now_us; }

// Aged out only after five minutes, when the next exchange opens.
TEST_F(Frames, UnansweredExchangeIsForgottenAfterFiveMinutes) {
  g_now_us = 1'000'000'000;
  rt::set_clock(fake_now);
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010201, 1, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const uint32_t old = frame_desc_decode(rx_desc).exchange;

  g_now_us += 300'000'000 - 1;
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010202, 2, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  const uint32_t young = frame_desc_decode(rx_desc).exchange;
  EXPECT_EQ(rt::frames_open_exchanges(), 2u);

  g_now_us += 1;
  ASSERT_TRUE(inject(1, frame(2, 0xFFFFFA, 0x010203, 3, 0xFFFF, k_ct)));
  ASSERT_EQ(recv(ms), 8);
  EXPECT_EQ(rt::frames_open_exchanges(), 2u);
  EXPECT_EQ(send(ms, reply_to(old, 0x010201), k_ct), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(send(ms, reply_to(young, 0x010202), k_ct), static_cast<int>(young));
}

// Every OX_ID of a socket in use: a further request fails instead of
// searching for ever, and the OX_ID a reply frees is the one handed out next.
TEST_F(Frames, OxIdsRunOutWithoutHanging) {
  const bytes ct = {0x01, 0, 0, 0, 0xFA, 0x10, 0xE1, 0x01};
  for (int i = 0; i < 0xFFFE; ++i) {
    ASSERT_GT(send(dc, request_desc(1, 0xFFFC01, 0xFFFC02), ct), 0);
    ASSERT_TRUE(fabric->recv());
  }
  EXPECT_EQ(send(dc, request_desc(1, 0xFFFC01, 0xFFFC02), ct), -1);
  EXPECT_EQ(errno, EAGAIN);

  ASSERT_TRUE(inject(2, frame(3, 0xFFFC01, 0xFFFC02, 0x1234, 0x0055, k_ct)));
  ASSERT_EQ(recv(dc), 8);
  EXPECT_GT(send(dc, request_desc(1, 0xFFFC01, 0xFFFC02), ct), 0);
  const auto out = fabric->recv();
  ASSERT_TRUE(out && out->size() >= 32);
  EXPECT_EQ(bio::get_be16(*out, 24), 0x1234u);
}

TEST_F(Frames, OversizedSendsAndBadDescriptorsAreRefused) {
  const desc_t d = request_desc(1, 0xFFFC01, 0xFFFC02);
  const bytes big(FRAME_MAX_PAYLOAD, 0);
  EXPECT_EQ(send(dc, d, big, {1}), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  EXPECT_GT(send(dc, d, big), 0);  // exactly the maximum
  frame_desc_t vsan = frame_desc_decode(d);
  vsan.vsan = 4096;
  EXPECT_EQ(send(dc, wire::frame_desc_bytes(vsan), k_ct), -1);
  const frame_piece_t short_desc[] = {{d.data(), 64}};
  EXPECT_EQ(frame_sock_send(dc, short_desc, 0), -1);
  EXPECT_EQ(frame_sock_send(dc + 100, short_desc, 0), -1);
}

}  // namespace
