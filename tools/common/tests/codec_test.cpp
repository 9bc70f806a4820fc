// The tools' shared FDMI codec against bytes laid out by hand: the HBA's
// requests and attribute values, and the one set of WWN text forms every
// tool accepts.
#include <gtest/gtest.h>

#include <optional>

#include "tools/common/fdmi_ct.h"

namespace codec {
namespace {

// Checks the codec against byte sequences written by hand, so an encoder mistake cannot be hidden
// by a decoder that makes the same one. The first test covers requests, attribute values and the
// code fields of an answer; the other two cover WWN, FCID and hex text. The helper joins the
// pieces of an expected message so that each field can stand on its own. The tests share no state.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Codec, HbaRequestsAndValues) {
  const bytes ct_head{1, 0, 0, 0, 0xFA, 0x10, 0, 0};
  // Eight bytes of ct_head, two of command code and these six make up the 16-byte header.
  const bytes tail{0, 0, 0, 0, 0, 0};  // size, reserved, reason, explanation, vendor
  const uint64_t port = 0x1000000000000001;
  // An 8-byte value gives an entry length of 12 in the expected block, because the type and length
  // fields are counted too.
  const attr_value node{1, wwn_value(0x2000000000000009)};
  const uint64_t ports[1] = {port};
  EXPECT_EQ(req_rhba(port, ports, {&node, 1}),
            cat({ct_head, {0x02, 0x00, 0, 0}, {0, 0, 0, 0},  // RHBA
                 {0x10, 0, 0, 0, 0, 0, 0, 1},                // HBA identifier
                 {0, 0, 0, 1, 0x10, 0, 0, 0, 0, 0, 0, 1},    // port list
                 {0, 0, 0, 1, 0, 1, 0, 12, 0x20, 0, 0, 0, 0, 0, 0, 9}}));
  EXPECT_EQ(req_by_name(CMD_DPRT, port), cat({ct_head, {0x03, 0x10}, tail, {0x10, 0, 0, 0, 0, 0, 0, 1}}));
  const attr_value speed{2, u32_value(8)};
  EXPECT_EQ(req_rpa(port, {&speed, 1}), cat({ct_head, {0x02, 0x11}, tail, {0x10, 0, 0, 0, 0, 0, 0, 1},
                                                 {0, 0, 0, 1, 0, 2, 0, 8, 0, 0, 0, 8}}));
  EXPECT_EQ(padded_string("ab", 4), (bytes{'a', 'b', 0, 0}));
  // Words are big-endian, so types 0 to 7 sit in byte 3 and types 8 to 15 in byte 2. The last word
  // starts at byte 28, which holds its top bits.
  bytes fc4(32, 0);
  fc4[3] = 0x01;   // type 0
  fc4[2] = 0x01;   // type 8
  fc4[31 - 3] = 0x80;  // type 255: word 7, bit 31
  EXPECT_EQ(fc4_types_value(bytes{0, 8, 255}), fc4);

  // Bytes 12 and 15 are zero, so a decoder that is off by one towards them reads 0 instead of 9 or
  // 0x15.
  const auto a = decode_ct_code(bytes{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x80, 0x01, 0, 0, 0, 9, 0x15, 0});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->code, CMD_REJECT);
  EXPECT_EQ(a->reason, 9);
  EXPECT_EQ(a->explanation, 0x15);
  // One byte short of a header.
  EXPECT_FALSE(decode_ct_code(bytes(15, 0)));
}

TEST(Codec, WwnTextFormsAndTheRestRefused) {
  struct row {
    const char* text;
    std::optional<uint64_t> want;
  };
  // The prefix decides the digit rule: "0X1" passes while a bare "1" does not. The rows with a
  // sign matter because common parsers such as strtoull would accept them.
  const row rows[] = {
      {"20:00:00:00:00:0a:00:01", 0x20000000000a0001ull},
      {"20:00:00:00:00:0A:00:01", 0x20000000000a0001ull},
      {"0x200000000000000A", 0x200000000000000Aull},
      {"0X1", 1},
      {"200000000000000a", 0x200000000000000Aull},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"1", std::nullopt},                          // bare hex is all 16 digits
      {"ff", std::nullopt},
      {"2:0:0:0:0:a:0:1", std::nullopt},            // groups are two digits
      {"20:00:00:00:00:0a:00", std::nullopt},       // seven groups
      {"20:00:00:00:00:0a:00:01:02", std::nullopt},
      {"20:00:00:00:00:0a:00:01:", std::nullopt},
      {"20::00:00:00:0a:00:01", std::nullopt},
      {"2:000:00:00:00:0a:00:01", std::nullopt},    // misplaced colon
      {"20:00:00:00:00:0a:00:0g", std::nullopt},
      {"20:00:00:00:00:0a:00:+a", std::nullopt},
      {"200000000000000a0", std::nullopt},          // 17 digits
      {"0x200000000000000a0", std::nullopt},
      {"-1", std::nullopt},
      {"0x+1", std::nullopt},
      {"zz", std::nullopt},
  };
  // The text is printed on failure because all rows share this one check.
  for (const row& r : rows) EXPECT_EQ(parse_wwn(r.text), r.want) << r.text;
  EXPECT_EQ(wwn_text(0x200000000000a001ull), "20:00:00:00:00:00:a0:01");
  EXPECT_EQ(fcid_text(0x0a0100), "0x0a0100");
}

TEST(Codec, HexBytes) {
  EXPECT_EQ(parse_hex("01 ab:CD"), (bytes{0x01, 0xAB, 0xCD}));
  // Empty input is a valid, empty result and not a failure.
  EXPECT_EQ(parse_hex(""), bytes{});
  // The space splits one byte in two; the next line leaves half a byte at the end.
  EXPECT_FALSE(parse_hex("0 1"));
  EXPECT_FALSE(parse_hex("abc"));
  EXPECT_FALSE(parse_hex("0g"));
  EXPECT_EQ(to_hex(bytes{0x00, 0xFE}), "00fe");
}

}  // namespace
}  // namespace codec
