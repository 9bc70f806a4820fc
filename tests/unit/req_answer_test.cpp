// Accepts, rejects and the four queries, driven by whole frames on the fake
// frame sockets: the reply descriptor byte by byte, socket choice, interop
// mode 4, revision and preamble echo, the maximum-size cut, flag 0x0200, the
// abort after a failed send, and answers that would not fit one frame.
#include <gmock/gmock.h>

#include <algorithm>

#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;
using fdmi_test::rx_desc;

class ReqAnswer : public ReqTest {
 protected:
  // Registers an HBA straight into the database, as a registration would.
  static hba_ent_t* add_hba(const fdmi_wwn_t& id, std::initializer_list<fdmi_wwn_t> ports, const bytes& blk) {
    const auto d = fdmi_test::make_desc(from_hba());
    const bytes pl = port_list(ports);
    hba_ent_t* e = fdmi_hba_ent_add(d, id, nullptr, 0, pl, blk);
    EXPECT_NE(e, nullptr);
    return e;
  }
};

// Every byte of the reply descriptor: rewritten where the answer needs it,
// the request's exchange, VSAN, OX_ID, RX_ID and the untouched bytes kept.
TEST_F(ReqAnswer, AcceptTravelsOnTheRequestsExchange) {
  ready_vsan();
  auto d = fdmi_test::make_desc(from_hba());
  bio::put_be32(d, 12, 0xDEADBEEF);  // context: cleared
  std::fill(d.begin() + 16, d.begin() + 20, 0x11);
  std::fill(d.begin() + 20, d.begin() + 28, 0x22);
  std::fill(d.begin() + 28, d.begin() + 32, 0x33);  // kept
  std::fill(d.begin() + 36, d.begin() + 44, 0x44);  // kept
  d[46] = d[47] = 0x55;
  d[60] = d[62] = d[64] = d[66] = d[67] = 0x66;
  d[63] = 0x67;  // kept
  std::fill(d.begin() + 72, d.begin() + 76, 0x77);
  d[76] = d[77] = 0x88;  // kept
  d[78] = d[79] = 0x99;
  std::fill(d.begin() + 80, d.end(), 0xBB);  // kept
  fake::inject_frame(1, d, ct(FDMI_CMD_GRHL));
  ASSERT_FALSE(fdmi_test::run_passes(1));

  ASSERT_EQ(fake::sent_frames().size(), 1u);
  const fake::frame_out& f = fake::sent_frames()[0];
  EXPECT_EQ(f.sock_index, 1);

  std::array<uint8_t, 128> want{};
  const bytes head = {
      0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00,  // 0
      0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x33, 0x33, 0x33, 0x33,  // 16
      0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x44, 0x00, 0x01, 0x00, 0x00,  // 32
      0x00, 0xFF, 0xFF, 0xFA, 0x00, 0x01, 0x02, 0x03, 0x12, 0x34, 0xFF, 0xFF, 0x00, 0x20, 0x00, 0x67,  // 48
      0x00, 0x03, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x88, 0x88, 0x00, 0x00,  // 64
  };
  std::copy(head.begin(), head.end(), want.begin());
  std::fill(want.begin() + 80, want.end(), 0xBB);
  EXPECT_EQ(f.desc, want);

  const bytes payload = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00};  // CT accept, then an empty HBA list
  EXPECT_EQ(f.payload, payload);
  std::vector<size_t> sizes;
  for (const auto& p : f.pieces) sizes.push_back(p.size());
  EXPECT_THAT(sizes, ::testing::ElementsAre(128, 16, 4));
}

// A frame of revision 0 is refused from anywhere, so its reject shows where
// answers go: socket 2 for a domain controller, addresses swapped, and both
// low bytes lowered by 0x40 in interop mode 4.
TEST_F(ReqAnswer, SocketAndAddressesOfTheAnswer) {
  struct row {
    rx_desc from;
    uint8_t interop;
    int sock;
    uint32_t s_id, d_id;
  };
  const row rows[] = {
      {from_hba(0x010203), 0, 1, 0xFFFFFA, 0x010203},
      {from_switch(0x05), 0, 2, 0xFFFC61, 0xFFFC05},
      {from_switch(0x65), 4, 2, 0xFFFC21, 0xFFFC25},
      {from_hba(0x010203), 4, 1, 0xFFFFBA, 0x0102C3},
  };
  for (const auto& r : rows) {
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
    if (v == nullptr) v = ready_vsan();
    v->interop_mode = r.interop;
    const answer a = ask(r.from, ct(FDMI_CMD_GRHL, 0));
    EXPECT_EQ(a.sock, r.sock) << std::hex << r.from.s_id;
    EXPECT_EQ(frame_desc_decode(a.desc).s_id, r.s_id) << std::hex << r.from.s_id;
    EXPECT_EQ(frame_desc_decode(a.desc).d_id, r.d_id) << std::hex << r.from.s_id;
    EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
    EXPECT_EQ(a.reason(), 2);
  }
}

// Revision 2 and 3 are echoed, 1 stays 1; an extended preamble comes back
// after the header with options 0x20, on accepts and rejects alike.
TEST_F(ReqAnswer, RevisionAndPreambleEcho) {
  ready_vsan();
  struct row {
    uint8_t revision;
    bool with_preamble;
    uint16_t cmd;  // GRHL is accepted, GPAT of an unknown port rejected
  };
  const row rows[] = {
      {1, false, FDMI_CMD_GRHL}, {2, false, FDMI_CMD_GRHL}, {3, false, FDMI_CMD_GRHL}, {3, true, FDMI_CMD_GRHL},
      {1, false, FDMI_CMD_GPAT}, {2, false, FDMI_CMD_GPAT}, {1, true, FDMI_CMD_GPAT},  {3, true, FDMI_CMD_GPAT},
  };
  for (const auto& r : rows) {
    bytes frame = ct(r.cmd, r.revision, r.with_preamble ? 0x20 : 0);
    if (r.with_preamble) frame = frame + preamble();
    if (r.cmd == FDMI_CMD_GPAT) frame = frame + w(k_p3);
    const answer a = ask(from_hba(), frame);
    SCOPED_TRACE(::testing::Message() << "rev " << int(r.revision) << " preamble " << r.with_preamble << " cmd "
                                      << std::hex << r.cmd);
    EXPECT_EQ(a.ct[0], r.revision);
    EXPECT_EQ(a.ct[6], r.with_preamble ? 0x20 : 0x00);
    EXPECT_EQ(a.preamble, r.with_preamble ? preamble() : bytes{});
    if (r.cmd == FDMI_CMD_GRHL) {
      EXPECT_EQ(a.code(), FDMI_CMD_ACCEPT);
      EXPECT_EQ(a.payload, be32(0));
    } else {
      EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
      EXPECT_EQ(a.reason(), 9);
      EXPECT_EQ(a.expl(), 0x21);
      EXPECT_TRUE(a.payload.empty());
    }
    EXPECT_EQ(frame_desc_decode(a.desc).length, 16 + a.preamble.size() + a.payload.size());
  }
}

// Maximum size 4 words: the count, the first identifier and four bytes of
// the second; the accept's own size field stays 0.
TEST_F(ReqAnswer, MaximumSizeCutsTheAccept) {
  ready_vsan();
  const fdmi_wwn_t a_id{0x20, 0, 0, 0, 0, 0, 0, 0x01}, b_id{0x10, 0, 0, 0, 0, 0, 0, 0x05},
      c_id{0x10, 0, 0, 0, 0, 0, 0, 0x01};
  add_hba(a_id, {a_id}, hba_block());
  add_hba(b_id, {b_id}, hba_block());
  add_hba(c_id, {c_id}, hba_block());

  answer a = ask(from_hba(), ct(FDMI_CMD_GRHL, 1, 0, 4));
  EXPECT_EQ(a.payload, (bytes{0, 0, 0, 3, 0x10, 0, 0, 0, 0, 0, 0, 0x01, 0x10, 0, 0, 0}));
  EXPECT_EQ(bio::get_be16(a.ct, 10), 0);

  a = ask(from_hba(), ct(FDMI_CMD_GRHL));  // no limit: all three, ascending
  EXPECT_EQ(a.payload, be32(3) + w(c_id) + w(b_id) + w(a_id));
}

// Flag 0x0200 silences rejects only.
TEST_F(ReqAnswer, Flag0200SuppressesRejectsNotAccepts) {
  ready_vsan();
  rx_desc d = from_hba();
  auto raw = fdmi_test::make_desc(d);
  bio::put_be16(raw, 0, 0x0201);
  fake::inject_frame(1, raw, ct(FDMI_CMD_GPAT) + w(k_p3));
  ASSERT_FALSE(fdmi_test::run_passes(1));
  EXPECT_TRUE(fake::sent_frames().empty());

  fake::inject_frame(1, raw, ct(FDMI_CMD_GRHL));
  ASSERT_FALSE(fdmi_test::run_passes(1));
  ASSERT_EQ(answers().size(), 1u);
  EXPECT_EQ(answers()[0].code(), FDMI_CMD_ACCEPT);
}

// A send that fails aborts the request's exchange on the socket it used.
TEST_F(ReqAnswer, FailedSendAbortsTheExchange) {
  ready_vsan();
  rx_desc d = from_hba();
  d.exchange = 0x4321;
  fake::fail_sock_send(1);
  send(d, ct(FDMI_CMD_GRHL));
  fake::fail_sock_send(1);
  send(d, ct(FDMI_CMD_GPAT) + w(k_p3));
  ASSERT_EQ(fake::aborts().size(), 2u);
  for (const auto& ab : fake::aborts()) {
    EXPECT_EQ(ab.sock_index, 1);
    EXPECT_EQ(ab.vsan, k_vsan);
    EXPECT_EQ(ab.exchange, 0x4321u);
  }
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ERRORS, "Failed to TX ACCEPT resp to 0x010203").size(), 1u);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ISW, "Failed to send reject response to 0x010203 reason: "
                                                 "unable to perform command, reason expln: port not registered")
                .size(),
            1u);
}

// What each query answers from the database.
TEST_F(ReqAnswer, QueriesAnswerWhatIsStored) {
  ready_vsan();
  const bytes hblk = block({node_name(), attr(2, {'A', 'C', 'M', 'E'})});
  const bytes pblk = block({attr(2, be32(4)), attr(6, {'h', 'o', 's', 't'})});
  hba_ent_t* e = add_hba(k_hba, {k_hba, k_p2}, hblk);
  ASSERT_EQ(fdmi_port_attr_update(fdmi_db_port_find(k_vsan, k_hba, nullptr), pblk), 0);
  const fdmi_wwn_t other{0x30, 0, 0, 0, 0, 0, 0, 0x09};
  hba_ent_t* bare = add_hba(other, {other}, hba_block());
  fdmi_hba_attr_del(bare);  // as after DHAT
  // An HBA whose only port another HBA took over is gone with its port.
  const fdmi_wwn_t left{0x30, 0, 0, 0, 0, 0, 0, 0x0A};
  const fdmi_wwn_t taker{0x30, 0, 0, 0, 0, 0, 0, 0x0B};
  add_hba(left, {left}, hba_block());
  add_hba(taker, {taker, left}, hba_block());
  ASSERT_EQ(fdmi_hba_find(k_vsan, left), nullptr);

  struct row {
    uint16_t cmd;
    fdmi_wwn_t name;
    uint16_t code;
    uint8_t expl;
    bytes payload;
  };
  const row rows[] = {
      {FDMI_CMD_GHAT, k_hba, FDMI_CMD_ACCEPT, 0, port_list({k_hba, k_p2}) + hblk},
      {FDMI_CMD_GHAT, other, FDMI_CMD_REJECT, 0x11, {}},  // attributes gone
      {FDMI_CMD_GHAT, k_p3, FDMI_CMD_REJECT, 0x11, {}},
      {FDMI_CMD_GRPL, k_hba, FDMI_CMD_ACCEPT, 0, port_list({k_hba, k_p2})},
      {FDMI_CMD_GRPL, k_p3, FDMI_CMD_REJECT, 0x21, {}},
      {FDMI_CMD_GHAT, left, FDMI_CMD_REJECT, 0x11, {}},
      {FDMI_CMD_GRPL, left, FDMI_CMD_REJECT, 0x21, {}},
      {FDMI_CMD_GPAT, k_hba, FDMI_CMD_ACCEPT, 0, pblk},
      {FDMI_CMD_GPAT, k_p2, FDMI_CMD_ACCEPT, 0, {}},  // a port without attributes
      {FDMI_CMD_GPAT, k_p3, FDMI_CMD_REJECT, 0x21, {}},
  };
  for (const auto& r : rows) {
    const answer a = ask(from_hba(), ct(r.cmd) + w(r.name));
    SCOPED_TRACE(::testing::Message() << std::hex << r.cmd << " " << int(r.name[7]));
    EXPECT_EQ(a.code(), r.code);
    EXPECT_EQ(a.reason(), r.code == FDMI_CMD_REJECT ? 9 : 0);
    EXPECT_EQ(a.expl(), r.expl);
    EXPECT_EQ(a.payload, r.payload);
  }
  (void)e;
}

// More HBAs than one frame sequence holds: the list is cut after the last
// whole identifier that fits beside the CT header, its count unchanged.
TEST_F(ReqAnswer, HbaListLongerThanAFrameIsCutAtAnIdentifier) {
  fdmi_vsan_info_t* v = ready_vsan();
  constexpr uint32_t n = 8200;
  for (uint32_t i = 0; i < n; ++i) {
    auto e = std::make_unique<hba_ent_t>();
    e->vsan = k_vsan;
    e->hba_id = fdmi_wwn_t{0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>((i + 1) >> 8), static_cast<uint8_t>(i + 1)};
    int failed = 0;
    ASSERT_NE(fdmi_db_hba_ent_insert(v, std::move(e), &failed), nullptr);
  }
  for (const bool with_preamble : {false, true}) {
    bytes frame = ct(FDMI_CMD_GRHL, 1, with_preamble ? 0x20 : 0);
    if (with_preamble) frame = frame + preamble();
    const answer a = ask(from_hba(), frame);
    const size_t ids = with_preamble ? (65536 - 16 - 88 - 4) / 8 : (65536 - 16 - 4) / 8;
    ASSERT_EQ(a.payload.size(), 4 + 8 * ids);
    EXPECT_EQ(bio::get_be32(a.payload, 0), n);
    EXPECT_EQ(bio::get_be64(a.payload, 4), 0x1000000000000001u);
    EXPECT_EQ(bio::get_be64(a.payload, 4 + 8 * (ids - 1)), 0x1000000000000000u + ids);
    EXPECT_LE(16 + a.preamble.size() + a.payload.size(), 65536u);
  }
}

// A port list with an attribute block near its largest does not fit beside
// the header: GHAT sends what fits and reads nothing past the stored block.
TEST_F(ReqAnswer, HbaAttributesLargerThanAFrameAreCut) {
  ready_vsan();
  hba_ent_t* e = add_hba(k_hba, {k_hba, k_p2, k_p3}, hba_block());
  bytes big = block({node_name()});
  big.resize(65535, 0x5A);  // only its stored length matters to the answer
  e->hba_attr = fdmi_db_attr_block_copy(big);
  e->hba_attr_len = static_cast<uint16_t>(big.size());

  const answer a = ask(from_hba(), ct(FDMI_CMD_GHAT) + w(k_hba));
  EXPECT_EQ(a.code(), FDMI_CMD_ACCEPT);
  ASSERT_EQ(a.payload.size(), 65536u - 16u);
  const bytes pl = port_list({k_hba, k_p2, k_p3});
  EXPECT_TRUE(std::equal(pl.begin(), pl.end(), a.payload.begin()));
  EXPECT_TRUE(std::equal(a.payload.begin() + static_cast<std::ptrdiff_t>(pl.size()), a.payload.end(), big.begin()));
}

}  // namespace
