// The bytes fabricsim sends to fdmi and reads from it, against hand-laid
// expectations from docs/platform-messages.md, docs/frames.md and
// docs/fabric-services.md; every strict prefix of a decoded datagram refused.
#include <gtest/gtest.h>

#include "tests/support/zuno_vectors.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {
namespace {

// The table the runtime's codec is held to as well.
TEST(Wire, SharedDatagramTable) {
  for (const zuno_vectors::vector& v : zuno_vectors::all()) {
    SCOPED_TRACE(v.name);
    const auto m = zuno_decode(v.bytes);
    // The ASSERT ends the test on a mismatch. Past it both sides agree on having a value or not,
    // so testing m alone is enough before v.want is dereferenced below.
    ASSERT_EQ(m.has_value(), v.want.has_value());
    if (!m) continue;
    const zuno_vectors::header& w = *v.want;
    EXPECT_EQ(m->hdr.flags, w.flags);
    EXPECT_EQ(m->hdr.opcode, w.opcode);
    EXPECT_EQ(m->hdr.token, w.token);
    EXPECT_EQ(m->hdr.src, (zaddr{w.src_node, w.src_service}));
    EXPECT_EQ(m->hdr.dst, (zaddr{w.dst_node, w.dst_service}));
    EXPECT_EQ(bytes(m->payload.begin(), m->payload.end()), v.payload);
    // Encoding the decoded header and payload must give back the exact input, so a field that
    // decode drops or encode reorders shows up even when the checks above pass.
    EXPECT_EQ(zuno_encode(m->hdr, m->payload), v.bytes);
  }
}

TEST(Wire, ResponseDatagramAndItsRefusals) {
  // Only the addressing, opcode and token matter here, because the reply is derived from them. The
  // request goes from service 105 to service 21, so the reply must run the other way.
  zhdr req;
  req.flags = ZF_REQUEST;
  req.opcode = 2101;
  req.token = 7;
  req.src = {NODE_LOCAL, 105};
  req.dst = {NODE_LOCAL, 21};
  const bytes payload{0xAA, 0xBB};
  const bytes d = zuno_response(req, 21, payload);
  // The header is 36 bytes: magic 4, version 2, flags 2, opcode 4, token 4, two 8-byte addresses
  // and a 4-byte payload length. Numbers are big-endian, so 2101 is laid out as 0x08 0x35. With
  // the two payload bytes the datagram has 38.
  const bytes want{'Z', 'U', 'N', 'O', 0, 1, 0, 1,  // version 1, flags: response
                   0, 0, 0x08, 0x35,                // opcode 2101
                   0, 0, 0, 7,                      // token
                   0xFE, 0, 0, 0, 0, 0, 0, 21,      // from the domain manager
                   0xFE, 0, 0, 0, 0, 0, 0, 105,     // to fdmi
                   0, 0, 0, 2, 0xAA, 0xBB};
  EXPECT_EQ(d, want);
  const auto m = zuno_decode(d);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->hdr.opcode, 2101u);
  EXPECT_EQ(m->hdr.token, 7u);
  EXPECT_EQ(m->hdr.src.service, 21u);
  EXPECT_EQ(bytes(m->payload.begin(), m->payload.end()), payload);

  // Runs over lengths 0 to 37. At 36 and 37 the header is complete, so only comparing the length
  // field (2) with the bytes that remain can refuse those.
  for (size_t n = 0; n < d.size(); ++n) EXPECT_FALSE(zuno_decode(std::span<const uint8_t>(d).first(n))) << n;
  bytes longer = d;
  // The length must match exactly, not just fit: three bytes now follow a header that announces
  // two.
  longer.push_back(0);
  EXPECT_FALSE(zuno_decode(longer));
  bytes magic = d;
  magic[3] = 'X';
  EXPECT_FALSE(zuno_decode(magic));
  bytes version = d;
  // Byte 5 is the low half of the 16-bit version, so the datagram now claims version 2 and is
  // otherwise unchanged.
  version[5] = 2;
  EXPECT_FALSE(zuno_decode(version));

  // A reject echoes the opcode and token, so the requester can match it to its request. It differs
  // from the response in its flags (2 instead of 1) and in having a zero length and no payload.
  const bytes rej = zuno_reject(req);
  EXPECT_EQ(rej, (bytes{'Z', 'U', 'N', 'O', 0, 1, 0, 2, 0, 0, 0x08, 0x35, 0, 0, 0, 7, 0xFE, 0, 0, 0, 0, 0, 0, 21,
                        0xFE, 0, 0, 0, 0, 0, 0, 105, 0, 0, 0, 0}));
}

TEST(Wire, HelloAnswerAndCommands) {
  hello_answer a;
  a.heartbeat_ms = 1000;
  a.stateless = 0;
  a.startup_base = "nv:/";
  a.running_base = "v:/";
  a.debug_base = "";
  a.file_prefix = "fdmi_";
  // Six 32-bit words come first, starting with 1000 as 0x03E8, then the four strings in the order
  // they are set above. Each string has a 16-bit length in front and no terminator, so "nv:/"
  // becomes 0, 4 and four characters.
  EXPECT_EQ(hello_answer_encode(a), (bytes{0, 0, 0x03, 0xE8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                           0, 4, 'n', 'v', ':', '/', 0, 3, 'v', ':', '/', 0, 0,  //
                                           0, 5, 'f', 'd', 'm', 'i', '_'}));
  EXPECT_EQ(cfg_write_cmd(9, "a", "bc"), (bytes{0, 0, 0, 9, 0, 1, 'a', 0, 2, 'b', 'c'}));
  // The signed argument travels as 32-bit two's complement, so -2 becomes FF FF FF FE.
  EXPECT_EQ(shrink_cmd(3, -2), (bytes{0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE}));
  // The status must come back signed: FF FF FF FF reads as -1, not as 4294967295.
  const auto c = completion_decode(bytes{0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->context, 9u);
  EXPECT_EQ(c->status, -1);
  EXPECT_FALSE(completion_decode(bytes{0, 0, 0, 9, 0, 0, 0}));
}

TEST(Wire, Notifications) {
  EXPECT_EQ(domain_valid_notif(10, 0x61), (bytes{0, 0, 0, 10, 1, 0x61}));
  EXPECT_EQ(domain_invalid_notif(4094), (bytes{0, 0, 0x0F, 0xFE}));
  // The address 0x010203 fills the low three bytes of the last 32-bit word, and the byte above it
  // stays zero.
  EXPECT_EQ(port_dereg_notif(1, 0x010203), (bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0x01, 0x02, 0x03}));

  domain_set up, down;
  up.set(1);
  up.set(9);
  up.set(255);
  down.set(2);
  // The 68 bytes are a 4-byte VSAN and two 32-byte maps, up at offset 4 and down at 36. Domain d
  // sits in byte d / 8 at bit d % 8, counted from the least significant: 9 gives byte 1, value
  // 0x02, and 255 gives byte 31, value 0x80.
  bytes want(68, 0);
  want[3] = 5;
  want[4] = 0x02;         // domain 1
  want[4 + 1] = 0x02;     // domain 9
  want[4 + 31] = 0x80;    // domain 255
  want[36] = 0x04;        // domain 2
  EXPECT_EQ(route_update_notif(5, up, down), want);
}

TEST(Wire, VsanChangeForCreationAndDeletion) {
  const bytes c = vsan_change_notif(10, false, 4);
  // The fixed part is 1568 bytes: 16 of leading words, three VSAN sets of 516 and a 4-byte count
  // at 1564. The one entry counted there adds 12 more.
  ASSERT_EQ(c.size(), 1568u + 12u);
  EXPECT_EQ(bio::get_be32(c, 0), 0u);    // a single VSAN
  EXPECT_EQ(bio::get_be32(c, 4), 10u);
  EXPECT_EQ(bio::get_be32(c, 12), 0u);   // not deleted
  // Each set opens with its map's length, 512 bytes for 4096 VSANs, so the sets start 516 bytes
  // apart.
  for (size_t set : {16u, 532u, 1048u}) EXPECT_EQ(bio::get_be32(c, set), 512u);
  // VSAN 10 is byte 10 / 8 = 1, bit 10 % 8 = 2, hence 0x04. The extra 4 in the index skips the
  // set's length word.
  EXPECT_EQ(c[16 + 4 + 1], 0x04);        // VSAN 10 to configure
  EXPECT_EQ(c[1048 + 4 + 1], 0x00);
  EXPECT_EQ(bio::get_be32(c, 1564), 1u);
  EXPECT_EQ(bio::get_be32(c, 1568), 24u);  // interop mode
  EXPECT_EQ(bio::get_be32(c, 1572), 4u);

  const bytes d = vsan_change_notif(10, true, 4);
  // With a count of zero no entry follows, so a deletion ends right after the fixed part, and the
  // VSAN's bit moves from the first set to the third.
  ASSERT_EQ(d.size(), 1568u);
  EXPECT_EQ(bio::get_be32(d, 12), 1u);
  EXPECT_EQ(d[16 + 4 + 1], 0x00);
  EXPECT_EQ(d[1048 + 4 + 1], 0x04);      // VSAN 10 deleted
  EXPECT_EQ(bio::get_be32(d, 1564), 0u);  // nothing to configure in its place
}

TEST(Wire, ServiceRequestsDecoded) {
  bytes set(516, 0);
  // Makes the leading length word 00 00 02 00, which is 512, the size of the map behind it.
  set[2] = 0x02;
  // The highest number the map can hold: 511 * 8 + 7 = 4095, the top bit of the last byte.
  set[4 + 511] = 0x80;  // VSAN 4095
  EXPECT_EQ(switch_wwn_req_vsan(set), 4095);
  set[4 + 511] = 0;
  EXPECT_FALSE(switch_wwn_req_vsan(set));  // an empty set names no VSAN
  const bytes q{0, 0x01, 0x02, 0x03, 0, 0, 0, 7, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto nq = ns_query_decode(q);
  ASSERT_TRUE(nq.has_value());
  EXPECT_EQ(nq->fcid, 0x010203u);
  EXPECT_EQ(nq->vsan, 7u);
  EXPECT_FALSE(ns_query_decode(std::span<const uint8_t>(q).first(19)));
}

TEST(Wire, FrameHeadersBothWays) {
  fc_hdr h;
  h.vsan = 4095;
  h.r_ctl = RCTL_REQUEST;
  h.d_id = 0xFFFFFA;
  h.s_id = 0x010100;
  h.type = 0x20;
  h.f_ctl = 0x290000;
  h.seq_id = 5;
  h.ox_id = 0x1234;
  h.rx_id = 0xFFFF;
  const bytes d = frame_encode(h, bytes{1, 2});
  // The VF_ID is stored one bit to the left in the tag's first word, so 4095 (0xFFF) appears as
  // 0x1FFE. The tag takes 8 bytes and the frame header 24, which puts the payload at offset 32.
  const bytes want{0x50, 0, 0x1F, 0xFE, 0, 0, 0, 0,                    // VFT, VF_ID 4095
                   0x02, 0xFF, 0xFF, 0xFA, 0, 0x01, 0x01, 0x00,        // R_CTL, D_ID, CS_CTL, S_ID
                   0x20, 0x29, 0x00, 0x00, 5, 0, 0, 0,                 // TYPE, F_CTL, SEQ_ID, DF_CTL, SEQ_CNT
                   0x12, 0x34, 0xFF, 0xFF, 0, 0, 0, 0, 1, 2};          // OX_ID, RX_ID, parameter
  EXPECT_EQ(d, want);
  const auto f = frame_decode(d);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->hdr.vsan, 4095);
  EXPECT_EQ(f->hdr.d_id, 0xFFFFFAu);
  EXPECT_EQ(f->hdr.s_id, 0x010100u);
  EXPECT_EQ(f->hdr.ox_id, 0x1234);
  // fc2 starts after the tag and spans the frame header and payload: 24 + 2 = 26 bytes.
  EXPECT_EQ(f->fc2.size(), 26u);
  EXPECT_EQ(f->payload.size(), 2u);
  // 31 is one byte short of the tag and header together, the least that a frame can hold.
  EXPECT_FALSE(frame_decode(std::span<const uint8_t>(d).first(31)));
  bytes tagged = d;
  tagged[1] = 0x04;  // VFT type of another kind
  EXPECT_FALSE(frame_decode(tagged));
}

TEST(Wire, BindMessage) {
  // The message has a fixed size of 20 bytes: the magic, a word holding 0, 1, 0, 0, then d_id and
  // mask as 24-bit values in 32-bit words, and four single bytes with r_ctl last. One byte fewer
  // or more is refused below.
  const bytes b{'F', 'C', 'B', 'D', 0, 1, 0, 0, 0, 0xFF, 0xFC, 0, 0, 0xFF, 0xFF, 0, 0x20, 0xFA, 0x10, 0x02};
  const auto m = bind_decode(b);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->d_id, 0xFFFC00u);
  EXPECT_EQ(m->mask, 0xFFFF00u);
  EXPECT_EQ(m->r_ctl, 0x02);
  EXPECT_FALSE(bind_decode(std::span<const uint8_t>(b).first(19)));
  bytes longer = b;
  longer.push_back(0);
  EXPECT_FALSE(bind_decode(longer));
  // The stand-ins' encoder writes the same bytes.
  EXPECT_EQ(bind_encode(*m), b);
}

}  // namespace
}  // namespace sim
