// The platform codec (the runtime backend's, fabricsim's, the fake's) against
// byte vectors written by hand from docs/platform-messages.md and
// docs/frames.md: decode, re-encode, and every strict prefix or damaged byte
// refused.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/wire/wire.h"
#include "tests/support/zuno_vectors.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies the first n bytes. The iterator arithmetic is unchecked, so n must not exceed b.size().
// Looping n from 0 to size() - 1 yields every strict prefix, including the empty one.
bytes prefix(const bytes& b, size_t n) { return bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
// Takes its vector by value, so damaging a copy leaves the shared constants intact for the other
// tests. The at() call throws on an offset past the end, so a mistyped offset fails the test
// instead of writing out of bounds.
bytes set_byte(bytes b, size_t at, uint8_t v) {
  b.at(at) = v;
  return b;
}

// Response to token 0x01020304, opcode 252, from the system manager to
// service 105, payload "AB".
const bytes k_datagram = {
    0x5A, 0x55, 0x4E, 0x4F, 0x00, 0x01, 0x00, 0x01,  // magic, version, flags: response
    0x00, 0x00, 0x00, 0xFC, 0x01, 0x02, 0x03, 0x04,  // opcode, token
    0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // source
    0xFE, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x69,  // destination
    0x00, 0x00, 0x00, 0x02, 0x41, 0x42,              // length, payload
};

TEST(ZunoDatagram, DecodesAndReencodesTheHeader) {
  const auto d = wire::zuno_decode(k_datagram);
  // Stops the test here on a refusal, since the checks below dereference the optional.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hdr.flags, wire::ZUNO_F_RESPONSE);
  EXPECT_EQ(d->hdr.opcode, 252u);
  EXPECT_EQ(d->hdr.token, 0x01020304u);
  // An address is eight bytes: a big-endian node word, then a service word. The source at offsets
  // 16 to 23 therefore splits into 0xFE000000 and 1, and the destination's last byte 0x69 is 105.
  EXPECT_EQ(d->hdr.src.node, 0xFE000000u);
  EXPECT_EQ(d->hdr.src.service, 1u);
  EXPECT_EQ(d->hdr.dst.service, 105u);
  EXPECT_EQ(bytes(d->payload.begin(), d->payload.end()), (bytes{0x41, 0x42}));

  // Encoding the decoded fields must give back the exact wire bytes, which also catches a field
  // that is decoded and encoded at the same wrong place.
  std::array<uint8_t, wire::ZUNO_HDR_LEN> head{};
  wire::zuno_hdr_encode(d->hdr, head);
  EXPECT_EQ(bytes(head.begin(), head.end()), prefix(k_datagram, wire::ZUNO_HDR_LEN));
}

TEST(ZunoDatagram, RefusesPrefixesAndDamage) {
  // Prefixes of 36 and 37 bytes hold the complete header, so they can only be refused because the
  // length field still claims two payload bytes.
  for (size_t n = 0; n < k_datagram.size(); ++n) EXPECT_FALSE(wire::zuno_decode(prefix(k_datagram, n))) << n;
  // Each entry changes one byte, so each refusal tests one check. Offset 35 is the low byte of the
  // length: with two payload bytes present, both 3 and 1 are refused, so the length must match
  // exactly and is not just an upper bound.
  const bytes damaged[] = {
      set_byte(k_datagram, 0, 'X'),     // magic
      set_byte(k_datagram, 5, 2),       // version 2
      set_byte(k_datagram, 35, 3),      // length beyond the bytes
      set_byte(k_datagram, 35, 1),      // a byte left over
  };
  for (const bytes& b : damaged) EXPECT_FALSE(wire::zuno_decode(b));
  // An empty payload is fine.
  EXPECT_TRUE(wire::zuno_decode(set_byte(prefix(k_datagram, 36), 35, 0)));
}

// The hand-written table, the format's check independent of the codec.
TEST(ZunoDatagram, SharedVectorTable) {
  for (const zuno_vectors::vector& v : zuno_vectors::all()) {
    SCOPED_TRACE(v.name);
    const auto d = wire::zuno_decode(v.bytes);
    // The table holds both valid and refused vectors, an empty want meaning refusal. Once this
    // passes, a decoded d implies a filled want, so dereferencing v.want below is valid. A
    // mismatch ends the whole test, leaving later vectors unchecked.
    ASSERT_EQ(d.has_value(), v.want.has_value());
    if (!d) continue;
    const zuno_vectors::header& w = *v.want;
    EXPECT_EQ(d->hdr.flags, w.flags);
    EXPECT_EQ(d->hdr.opcode, w.opcode);
    EXPECT_EQ(d->hdr.token, w.token);
    EXPECT_EQ(d->hdr.src.node, w.src_node);
    EXPECT_EQ(d->hdr.src.service, w.src_service);
    EXPECT_EQ(d->hdr.dst.node, w.dst_node);
    EXPECT_EQ(d->hdr.dst.service, w.dst_service);
    EXPECT_EQ(bytes(d->payload.begin(), d->payload.end()), v.payload);
    // The header encoder is checked alone first and the whole-datagram encoder after it, so a
    // failure shows whether the header or the assembly around it is wrong.
    std::array<uint8_t, wire::ZUNO_HDR_LEN> head{};
    wire::zuno_hdr_encode(d->hdr, head);
    EXPECT_EQ(bytes(head.begin(), head.end()), prefix(v.bytes, wire::ZUNO_HDR_LEN));
    EXPECT_EQ(wire::zuno_encode(d->hdr, d->payload), v.bytes);
  }
}

// Hello answer: 1500 ms, standby, stateful, conditional, handshake not done,
// verification 1, startup base "s:/", no running base, debug base "d",
// prefix "p_".
const bytes k_hello = {
    0x00, 0x00, 0x05, 0xDC, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x03, 0x73, 0x3A, 0x2F, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x02, 0x70, 0x5F,
};

TEST(HelloAnswer, DecodesEveryField) {
  // Six big-endian 32-bit words come first, then four texts, each behind a 16-bit length. Here
  // 0x05DC is 1500, and the texts start at offset 24 with length 3 and "s:/".
  const auto h = wire::corvin_hello_decode(k_hello);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->heartbeat_ms, 1500);
  EXPECT_EQ(h->start_kind, 2u);
  EXPECT_EQ(h->stateless, 0u);
  EXPECT_EQ(h->srv_type, 3u);
  EXPECT_EQ(h->handshake_done, 0u);
  EXPECT_EQ(h->condition_verified, 1u);
  EXPECT_EQ(h->startup_cfg_base, "s:/");
  // A text of length zero decodes to no value, not to an empty string.
  EXPECT_FALSE(h->running_cfg_base);
  EXPECT_EQ(h->debug_cfg_base, "d");
  EXPECT_EQ(h->file_prefix, "p_");

  // The heartbeat is a signed word: four 0xFF bytes read as -1 and are accepted, so a caller has
  // to handle negative values itself.
  bytes negative = k_hello;
  for (size_t i = 0; i < 4; ++i) negative[i] = 0xFF;
  const auto neg = wire::corvin_hello_decode(negative);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->heartbeat_ms, -1);
}

TEST(HelloAnswer, EncodesAsTheSystemManagerSends) {
  // Start kind, server type, handshake and verification are left at the struct's defaults, which
  // the expected bytes pin as 1, 0, 1 and 0. Changing a default changes what is sent and fails
  // here.
  wire::corvin_hello a;
  a.heartbeat_ms = 1000;
  a.stateless = 0;
  a.startup_cfg_base = "nv:/";
  a.running_cfg_base = "v:/";
  a.debug_cfg_base = "";  // empty: none, as absent
  a.file_prefix = "fdmi_";
  const bytes want = {0, 0, 0x03, 0xE8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                      0, 4, 'n', 'v', ':', '/', 0, 3, 'v', ':', '/', 0, 0,  //
                      0, 5, 'f', 'd', 'm', 'i', '_'};
  EXPECT_EQ(wire::corvin_hello_encode(a), want);
  const auto back = wire::corvin_hello_decode(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->startup_cfg_base, "nv:/");
  // An empty string and an absent one share the same wire form, a zero length, so the difference
  // does not survive a round trip.
  EXPECT_FALSE(back->debug_cfg_base);
  const auto hello = wire::corvin_hello_decode(k_hello);
  ASSERT_TRUE(hello);
  // Covers the opposite case, where an absent running base must still be written as its two length
  // bytes or the texts after it would shift.
  EXPECT_EQ(wire::corvin_hello_encode(*hello), k_hello);
}

TEST(HelloAnswer, RefusesPrefixesAndZeroBytesInTexts) {
  // Cuts within the last text, at 36 and 37 bytes, are refused because its length still promises
  // two characters.
  for (size_t n = 0; n < k_hello.size(); ++n) EXPECT_FALSE(wire::corvin_hello_decode(prefix(k_hello, n))) << n;
  // Offset 27 is the ':' of "s:/". The length stays 3 and fits, so only the check for embedded
  // zeros can refuse this.
  EXPECT_FALSE(wire::corvin_hello_decode(set_byte(k_hello, 27, 0x00)));  // "s\0/"
}

TEST(CorvinCommand, DecodesEachCommandShape) {
  struct row {
    uint32_t opcode;
    bytes payload;
    wire::cmd_result result;
    uint32_t context;
    std::array<uint32_t, 4> words;
    // In rows that expect a refusal, the context, words and texts are only fillers, as the loop
    // does not compare them.
    std::optional<std::string> text0, text1;
  };
  // A non-empty command starts with a 32-bit context, followed by words or length-prefixed texts
  // depending on the opcode. An absent text still needs its two length bytes: {0,0,0,7,0,0} is
  // short because the second length is missing, while the first row ends with a zero length and
  // passes. Words are kept unsigned, so a shrink amount of -100 appears as 0xFFFFFF9C.
  const row rows[] = {
      {wire::OPC_CMD_CFG_WRITE, {0, 0, 0, 7, 0, 2, 'a', 'b', 0, 0}, wire::cmd_result::ok, 7, {}, "ab", std::nullopt},
      {wire::OPC_CMD_VARN_SHRINK, {0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0x9C}, wire::cmd_result::ok, 9, {0xFFFFFF9C, 0, 0, 0},
       {}, {}},
      {wire::OPC_CMD_GSYNC_READY, {0, 0, 0, 4, 0, 1, 'b'}, wire::cmd_result::ok, 4, {}, "b", {}},
      {wire::OPC_CMD_SWITCHOVER, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}, wire::cmd_result::ok, 1,
       {2, 3, 4, 5}, {}, {}},
      {wire::OPC_CMD_GSYNC_FAILED, {0, 0, 0, 3, 0xEE}, wire::cmd_result::ok, 3, {}, {}, {}},  // trailing byte ignored
      {wire::OPC_CMD_ACTIVE_MARKER, {}, wire::cmd_result::ok, 0, {}, {}, {}},
      {wire::OPC_CMD_CFG_WRITE, {0, 0, 0, 7, 0, 5, 'a', 'b'}, wire::cmd_result::short_payload, 0, {}, {}, {}},
      {wire::OPC_CMD_CFG_WRITE, {0, 0, 0, 7, 0, 0}, wire::cmd_result::short_payload, 0, {}, {}, {}},
      {wire::OPC_CMD_VARN_SHRINK, {0, 0, 9}, wire::cmd_result::short_payload, 0, {}, {}, {}},
      {wire::OPC_CMD_GSYNC_SNAPSHOT, {0, 0, 0, 4}, wire::cmd_result::short_payload, 0, {}, {}, {}},
      {wire::OPC_CMD_SWITCHOVER, {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, wire::cmd_result::short_payload,
       0, {}, {}, {}},
      {252, {}, wire::cmd_result::not_command, 0, {}, {}, {}},
  };
  for (const row& r : rows) {
    // The hex setting persists through the stream, so the payload size is printed in hex too: 20
    // bytes show as 14.
    SCOPED_TRACE(testing::Message() << std::hex << r.opcode << " payload " << r.payload.size());
    // A fresh command for each row keeps values decoded from an earlier row from satisfying this
    // one.
    wire::corvin_cmd c;
    ASSERT_EQ(wire::corvin_cmd_decode(r.opcode, r.payload, c), r.result);
    if (r.result != wire::cmd_result::ok) continue;
    EXPECT_EQ(c.context, r.context);
    EXPECT_EQ(c.words, r.words);
    EXPECT_EQ(c.texts[0], r.text0);
    EXPECT_EQ(c.texts[1], r.text1);
  }
}

TEST(CorvinCommand, EncodersAndCompletions) {
  const bytes cfg = wire::cfg_write_cmd_encode(9, "a", "bc");
  EXPECT_EQ(cfg, (bytes{0, 0, 0, 9, 0, 1, 'a', 0, 2, 'b', 'c'}));
  wire::corvin_cmd c;
  ASSERT_EQ(wire::corvin_cmd_decode(wire::OPC_CMD_CFG_WRITE, cfg, c), wire::cmd_result::ok);
  EXPECT_EQ(c.context, 9u);
  EXPECT_EQ(c.texts[1], "bc");
  // The signed amount goes out in two's complement, so -2 becomes FF FF FF FE.
  EXPECT_EQ(wire::shrink_cmd_encode(3, -2), (bytes{0, 0, 0, 3, 0xFF, 0xFF, 0xFF, 0xFE}));
  const auto done = wire::completion_decode(bytes{0, 0, 0, 9, 0xFF, 0xFF, 0xFF, 0xFF});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->context, 9u);
  EXPECT_EQ(done->status, -1);
  // A completion needs its full eight bytes, context and signed status; seven are refused.
  EXPECT_FALSE(wire::completion_decode(bytes{0, 0, 0, 9, 0, 0, 0}));
}

// Request on VSAN 5 from 0x010203 to 0xFFFFFA, OX_ID 0x1234, SEQ_ID 7,
// F_CTL 0x290000, payload the first six bytes of a CT header.
const bytes k_frame = {
    0x50, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00,  // VFT: VF_ID 5
    0x02, 0xFF, 0xFF, 0xFA, 0x00, 0x01, 0x02, 0x03,  // R_CTL, D_ID, CS_CTL, S_ID
    0x20, 0x29, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00,  // TYPE, F_CTL, SEQ_ID, DF_CTL, SEQ_CNT
    0x12, 0x34, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  // OX_ID, RX_ID, parameter
    0x01, 0x00, 0x00, 0x00, 0xFA, 0x10,              // CT: revision, IN_ID, GS_TYPE, GS_SUBTYPE
};

TEST(FcFrame, DecodesAndReencodesBothHeaders) {
  const auto f = wire::frame_decode(k_frame);
  ASSERT_TRUE(f);
  // VF_ID sits one bit above the bottom of its 16-bit field, so 0x000A shifted right by one gives
  // VSAN 5.
  EXPECT_EQ(f->hdr.vsan, 5u);
  EXPECT_EQ(f->hdr.r_ctl, 0x02);
  EXPECT_EQ(f->hdr.d_id, 0xFFFFFAu);
  EXPECT_EQ(f->hdr.s_id, 0x010203u);
  EXPECT_EQ(f->hdr.type, 0x20);
  EXPECT_EQ(f->hdr.f_ctl, 0x290000u);
  EXPECT_EQ(f->hdr.seq_id, 7);
  EXPECT_EQ(f->hdr.ox_id, 0x1234);
  EXPECT_EQ(f->hdr.rx_id, 0xFFFF);
  EXPECT_EQ(f->payload.size(), 6u);

  std::array<uint8_t, wire::FRAME_HDR_LEN> head{};
  wire::frame_hdr_encode(f->hdr, head);
  EXPECT_EQ(bytes(head.begin(), head.end()), prefix(k_frame, wire::FRAME_HDR_LEN));

  // The whole datagram, and the FC-2 part a capture records.
  EXPECT_EQ(wire::frame_encode(f->hdr, f->payload), k_frame);
  // The fc2 view begins right after the tagging header and runs to the end of the payload, so it
  // holds the FC header and payload without the VSAN tag.
  EXPECT_EQ(bytes(f->fc2.begin(), f->fc2.end()), bytes(k_frame.begin() + wire::VFT_HDR_LEN, k_frame.end()));

  // The largest 12-bit VSAN is the edge case for the shift: 4095 << 1 is 0x1FFE, which must fill
  // bytes 2 and 3 without spilling into the neighbouring bits.
  wire::fc_hdr top;
  top.vsan = 4095;
  wire::frame_hdr_encode(top, head);
  EXPECT_EQ(prefix(bytes(head.begin(), head.end()), 4), (bytes{0x50, 0x00, 0x1F, 0xFE}));
}

TEST(FcFrame, TaggingHeaderChecks) {
  // Stops at the header length, unlike the other prefix loops: a frame cut within its payload
  // still decodes, simply with a shorter payload.
  for (size_t n = 0; n < wire::FRAME_HDR_LEN; ++n) EXPECT_FALSE(wire::frame_decode(prefix(k_frame, n))) << n;
  EXPECT_TRUE(wire::frame_decode(prefix(k_frame, wire::FRAME_HDR_LEN)));  // no payload
  EXPECT_FALSE(wire::frame_decode(set_byte(k_frame, 0, 0x51)));         // not a VFT header
  EXPECT_FALSE(wire::frame_decode(set_byte(k_frame, 1, 0x40)));         // version 1
  EXPECT_FALSE(wire::frame_decode(set_byte(k_frame, 1, 0x04)));         // tags another frame type
  // Priority and the reserved bits around VF_ID do not change the VSAN.
  const auto f = wire::frame_decode(set_byte(set_byte(k_frame, 2, 0xE0), 3, 0x0B));
  ASSERT_TRUE(f);
  // The field now reads 0xE00B. Shifted right by one it is 0x7005, and keeping the low 12 bits
  // leaves 5.
  EXPECT_EQ(f->hdr.vsan, 5u);
}

// Builds a raw filter whose D_ID and mask words start at offsets 12 and 16, with TYPE at 20, R_CTL
// at 22 and the two CT type bytes at 28 and 29. The other bytes that are set, such as the 7 at 21
// and the 4 at 27, must not appear in the bind message.
std::array<uint8_t, FRAME_FILTER_LEN> dc_filter() {
  std::array<uint8_t, FRAME_FILTER_LEN> f{};
  f[0] = 0x00, f[1] = 0x19, f[2] = 0xFF, f[3] = 0xFF;
  for (size_t i = 4; i < 12; ++i) f[i] = 0xFF;
  f[13] = 0xFF, f[14] = 0xFC, f[15] = 0x00;  // D_ID
  f[17] = 0xFF, f[18] = 0xFF, f[19] = 0x00;  // mask
  f[20] = 0x20, f[21] = 7, f[22] = 2, f[23] = 1, f[27] = 4;
  f[28] = 0xFA, f[29] = 0x10;
  return f;
}

TEST(FrameFilter, BindMessageAndAdmission) {
  const wire::frame_filter f = wire::frame_filter_decode(dc_filter());
  // The message does not keep the filter's order: R_CTL moves behind the two CT type bytes and
  // becomes the last byte.
  const std::array<uint8_t, wire::BIND_MSG_LEN> msg = wire::bind_msg_encode(f);
  const bytes expected = {0x46, 0x43, 0x42, 0x44, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF,
                          0xFC, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x20, 0xFA, 0x10, 0x02};
  EXPECT_EQ(bytes(msg.begin(), msg.end()), expected);
  const auto back = wire::bind_msg_decode(expected);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->d_id_mask, 0xFFFF00u);
  EXPECT_EQ(back->d_id, 0xFFFC00u);
  EXPECT_EQ(back->r_ctl, 0x02);
  // The message has one fixed size, so 19 bytes and 21 bytes are both refused.
  EXPECT_FALSE(wire::bind_msg_decode(prefix(expected, 19)));
  bytes longer = expected;
  longer.push_back(0);
  EXPECT_FALSE(wire::bind_msg_decode(longer));
  // Addresses are 24 bits on the way out and in.
  wire::frame_filter wide = f;
  // The top byte of the address word is dropped when encoding, so the result equals the earlier
  // message. Byte 8 is that same top byte when decoding.
  wide.d_id |= 0xAB000000;
  EXPECT_EQ(wire::bind_msg_encode(wide), msg);
  EXPECT_EQ(wire::bind_msg_decode(set_byte(expected, 8, 0xAB))->d_id, 0xFFFC00u);

  struct row {
    uint32_t d_id;
    uint8_t type, r_ctl;
    bytes payload;
    bool admitted;
  };
  const bytes ct = {0x01, 0, 0, 0, 0xFA, 0x10};
  // The D_ID is compared under the mask: 0xFFFC05 & 0xFFFF00 gives 0xFFFC00 and matches, while
  // 0xFFFD05 gives 0xFFFD00 and does not. GS_TYPE and GS_SUBTYPE are payload bytes 4 and 5, so a
  // five-byte payload is refused.
  const row rows[] = {
      {0xFFFC05, 0x20, 0x02, ct, true},
      {0xFFFCFF, 0x20, 0x02, ct, true},
      {0xFFFD05, 0x20, 0x02, ct, false},                       // outside the mask
      {0xFFFC05, 0x08, 0x02, ct, false},                       // another FC-4 type
      {0xFFFC05, 0x20, 0x03, ct, false},                       // a reply is never a request
      {0xFFFC05, 0x20, 0x02, {0x01, 0, 0, 0, 0xFC, 0x10}, false},  // GS_TYPE
      {0xFFFC05, 0x20, 0x02, {0x01, 0, 0, 0, 0xFA, 0x20}, false},  // GS_SUBTYPE
      {0xFFFC05, 0x20, 0x02, {0x01, 0, 0, 0, 0xFA}, false},        // too short to tell
  };
  for (const row& r : rows) {
    wire::fc_hdr h;
    h.d_id = r.d_id;
    h.type = r.type;
    h.r_ctl = r.r_ctl;
    // The type is widened to int because a uint8_t would print as a character.
    EXPECT_EQ(wire::frame_filter_admits(f, h, r.payload), r.admitted) << std::hex << r.d_id << " " << int{r.type};
  }
}

TEST(FrameDescriptor, FieldsAtTheirOffsets) {
  const auto f = wire::frame_decode(k_frame);
  ASSERT_TRUE(f);
  std::array<uint8_t, FRAME_DESC_LEN> d;
  // The descriptor starts out dirty while the expected one starts as zeros, so the fill has to
  // clear the gaps between fields as well. Otherwise stale bytes would remain in a reused buffer.
  d.fill(0xAA);
  wire::rx_desc_fill(d, f->hdr, 6, 0x01020304, 0x0A0B0C0D);
  std::array<uint8_t, FRAME_DESC_LEN> want{};
  // The three numbers passed to the fill land as big-endian words ending at offsets 7, 11 and 15.
  want[7] = 6;
  want[8] = 1, want[9] = 2, want[10] = 3, want[11] = 4;
  want[12] = 0x0A, want[13] = 0x0B, want[14] = 0x0C, want[15] = 0x0D;
  want[45] = 5;
  want[49] = 0x01, want[50] = 0x02, want[51] = 0x03;
  want[53] = 0xFF, want[54] = 0xFF, want[55] = 0xFA;
  want[56] = 0x12, want[57] = 0x34, want[58] = 0xFF, want[59] = 0xFF;
  want[61] = 0x20;
  want[65] = 0x02;
  // F_CTL is a 24-bit value in the word at 68, so 0x290000 puts 0x29 at 69. The frame's SEQ_ID of
  // 7 has no place among the expected bytes.
  want[69] = 0x29;
  EXPECT_EQ(d, want);

  // Reading a descriptor for a send: the top byte of an address word is not
  // part of the address.
  std::array<uint8_t, FRAME_DESC_LEN> tx{};
  tx[11] = 9;
  tx[15] = 0x77;
  tx[44] = 0x0F, tx[45] = 0xFF;
  // The 0xEE at 48 must vanish from the decoded S_ID, which is 0xFFFC01.
  tx[48] = 0xEE, tx[49] = 0xFF, tx[50] = 0xFC, tx[51] = 0x01;
  tx[53] = 0xFF, tx[54] = 0xFC, tx[55] = 0x02;
  tx[56] = 0xAB, tx[57] = 0xCD, tx[58] = 0x00, tx[59] = 0x42;
  tx[61] = 0x20, tx[65] = 0x03;
  tx[68] = 0x00, tx[69] = 0x10;
  // Sending uses the same offsets as receiving for the addresses, exchange ids, TYPE, R_CTL and
  // F_CTL, while the words at 8 and 12 are read as exchange and context.
  const wire::tx_desc t = wire::tx_desc_decode(tx);
  EXPECT_EQ(t.exchange, 9u);
  EXPECT_EQ(t.context, 0x77u);
  EXPECT_EQ(t.vsan, 4095u);
  EXPECT_EQ(t.s_id, 0xFFFC01u);
  EXPECT_EQ(t.d_id, 0xFFFC02u);
  EXPECT_EQ(t.ox_id, 0xABCD);
  EXPECT_EQ(t.rx_id, 0x0042);
  EXPECT_EQ(t.type, 0x20);
  EXPECT_EQ(t.r_ctl, 0x03);
  EXPECT_EQ(t.f_ctl, 0x100000u);
}

}  // namespace
