// The tools' shared FDMI codec against bytes laid out by hand: the HBA's
// requests and attribute values, and the one set of WWN text forms every
// tool accepts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "feature/fdmi/common/fdmi_attr_table.h"

#include "tools/common/fdmi_ct.h"
#include "tools/common/mgmt_payloads.h"

namespace codec {
namespace {

// Holds the codec to byte strings written out by hand, so that an encoder and a decoder sharing
// the same mistake cannot agree their way past a test. Here cat joins the pieces of a message,
// which lets the literals follow the fields of the layout. Decoders are then fed shortened or
// altered copies of a good message and must return nothing. The text side is checked from tables
// of input and expected result. Each test builds its own data, so they can run in any order.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Codec, HbaRequestsAndValues) {
  // These 8 bytes, the 2-byte command code and the 6 bytes of tail make up the 16-byte CT header
  // in front of every request below.
  const bytes ct_head{1, 0, 0, 0, 0xFA, 0x10, 0, 0};
  const bytes tail{0, 0, 0, 0, 0, 0};  // size, reserved, reason, explanation, vendor
  const uint64_t port = 0x1000000000000001;
  const attr_value node{1, wwn_value(0x2000000000000009)};
  const uint64_t ports[1] = {port};
  // The last piece is an attribute block: count 1, type 1, then length 12, which counts the 4
  // bytes of type and length as well as the 8-byte name.
  EXPECT_EQ(req_rhba(port, ports, {&node, 1}),
            cat({ct_head, {0x02, 0x00, 0, 0}, {0, 0, 0, 0},  // RHBA
                 {0x10, 0, 0, 0, 0, 0, 0, 1},                // HBA identifier
                 {0, 0, 0, 1, 0x10, 0, 0, 0, 0, 0, 0, 1},    // port list
                 {0, 0, 0, 1, 0, 1, 0, 12, 0x20, 0, 0, 0, 0, 0, 0, 9}}));
  EXPECT_EQ(req_by_name(FDMI_CMD_DPRT, port), cat({ct_head, {0x03, 0x10}, tail, {0x10, 0, 0, 0, 0, 0, 0, 1}}));
  const attr_value speed{2, u32_value(8)};
  EXPECT_EQ(req_rpa(port, {&speed, 1}), cat({ct_head, {0x02, 0x11}, tail, {0x10, 0, 0, 0, 0, 0, 0, 1},
                                                 {0, 0, 0, 1, 0, 2, 0, 8, 0, 0, 0, 8}}));
  EXPECT_EQ(padded_string("ab", 4), (bytes{'a', 'b', 0, 0}));
  // Eight big-endian words, type t being bit t % 32 of word t / 32. Type 8 is bit 8 of word 0,
  // which falls in byte 2; type 255 is the top bit of word 7, which starts at byte 28.
  bytes fc4(32, 0);
  fc4[3] = 0x01;   // type 0
  fc4[2] = 0x01;   // type 8
  fc4[31 - 3] = 0x80;  // type 255: word 7, bit 31
  EXPECT_EQ(fc4_types_value(bytes{0, 8, 255}), fc4);

  // A reject as it arrives: the code sits in bytes 8 and 9, the reason in byte 13 and the
  // explanation in byte 14.
  const auto a = decode_ct_code(bytes{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x80, 0x01, 0, 0, 0, 9, 0x15, 0});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->code, FDMI_CMD_REJECT);
  EXPECT_EQ(a->reason, 9);
  EXPECT_EQ(a->explanation, 0x15);
  // One byte short of a whole CT header.
  EXPECT_FALSE(decode_ct_code(bytes(15, 0)));
}

// The extended types of a VSAN with FDMI-2 on, each decoded by its kind.
TEST(Codec, ExtendedAttributesDecodeByTheirKind) {
  // Sends one attribute through the block encoder and back through the decoder, so a row below
  // tests both. If nothing was decoded, at(0) throws and the test fails instead of reading an
  // empty vector.
  const auto one = [](bool is_port, uint16_t type, bytes value) {
    const attr_value a{type, std::move(value)};
    const auto d = decode_attr_block(is_port, encode_attr_block({&a, 1}));
    EXPECT_TRUE(d.error.empty()) << d.error;
    return d.attrs.at(0);
  };
  struct row {
    // Chooses between the HBA's and the port's attribute table; the type number is looked up
    // within that one.
    bool is_port;
    uint16_t type;
    bytes value;
    const char* name;
    const char* text;
  };
  const row rows[] = {
      {false, 0x0E, u32_value(2), "Number of Ports", "2"},  // a count, not bytes
      {false, 0x0F, wwn_value(0x2000000000000101), "Fabric Name", "20:00:00:00:00:00:01:01"},
      {false, 0x10, {}, "BIOS Version", ""},  // sent empty
      {false, 0x11, u32_value(1), "BIOS State", "0x1"},
      {false, 0xE0, padded_string("NEUTRAL1", 8), "Vendor Identifier", "NEUTRAL1"},
      {true, 0x07, wwn_value(0x2000000000990001), "Node Name", "20:00:00:00:00:99:00:01"},
      {true, 0x0A, u32_value(1), "Port Type", "N_Port"},
      {true, 0x0A, u32_value(0x42), "Port Type", "unknown 0x42"},
      {true, 0x0B, u32_value(0x0C), "Supported Classes of Service", "Class 2, Class 3"},
      {true, 0x0D, fc4_types_value(bytes{8, 0x28}), "Port Active FC-4 Types", "FCP, NVMe"},
      {true, 0x101, u32_value(2), "Port State", "online"},
      {true, 0x102, u32_value(12), "Number of Discovered Ports", "12"},
      {true, 0x103, u32_value(0x00010200), "Port Identifier", "0x010200"},
      {true, 0x103, u32_value(7), "Port Identifier", "0x000007"},
      {true, 0x101, bytes{0, 2}, "Port State", "0x0002 (unexpected length 2)"},
      {true, 0xF001, u32_value(1), "Attribute 61441", "0x00000001"},  // vendor-specific: bytes
  };
  // The text expected depends on the value's length as well as its type: a Port State of 2 bytes
  // instead of 4 is shown as raw hex with a note, not dropped and not read as a number.
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const attr_decoded d = one(r.is_port, r.type, r.value);
    EXPECT_EQ(d.name, r.name);
    EXPECT_EQ(d.text, r.text);
  }
  // Parsed by name or number, as fdmictl's --attr takes them.
  struct parse_row {
    bool is_port;
    const char* assignment;
    bytes value;
  };
  // Names are taken with hyphens, underscores or spaces and in either case. Values may be the
  // words the decoder prints, such as NL_Port for 2, and a short string is padded to its fixed
  // width.
  const parse_row parses[] = {
      {true, "port-state=online", u32_value(2)},
      {true, "port_type=NL_Port", u32_value(2)},
      {true, "Port Identifier=0x010203", u32_value(0x010203)},
      {true, "supported_cos=8", u32_value(8)},
      {false, "vendor_identifier=ABC", padded_string("ABC", 8)},
      {false, "fabric-name=20:00:00:00:00:00:01:01", wwn_value(0x2000000000000101)},
  };
  for (const parse_row& p : parses) {
    SCOPED_TRACE(p.assignment);
    const auto r = parse_attr(p.is_port, p.assignment);
    // An assertion, not an expectation, because the next line dereferences the attribute.
    ASSERT_TRUE(r.attr) << r.error;
    EXPECT_EQ(r.attr->value, p.value);
  }
  // A word that names no known state is refused, not sent as some default number.
  EXPECT_FALSE(parse_attr(true, "port_state=sleepy").attr);
}

// The dissector's tables name every type of the attribute table alike.
TEST(Codec, DissectorNamesEveryAttributeOfTheTable) {
  std::ifstream in(FDMI_LUA_DISSECTOR);
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const std::string lua = text.str();
  // The search goes from the attribute table to the Lua text, so a type added to the table fails
  // here until the dissector has its row.
  for (const bool is_port : {false, true})
    for (const fdmi_attr_info& a : fdmi_attr_table(is_port)) {
      char line[96];
      // The match is on exact text, spacing included: type 0x07 named Node Name must appear as
      // [0x0007] = { "Node Name", with four upper-case hex digits.
      std::snprintf(line, sizeof line, "[0x%04X] = { \"%s\",", a.type, a.name);
      EXPECT_NE(lua.find(line), std::string::npos) << line;
    }
}

TEST(Codec, WwnTextFormsAndTheRestRefused) {
  struct row {
    const char* text;
    // Empty means the text must be refused, which keeps a refusal apart from a name whose value is
    // 0.
    std::optional<uint64_t> want;
  };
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
  // Three forms pass: eight two-digit groups with colons, 0x with 1 to 16 digits, and exactly 16
  // bare digits. The sign rows guard against number parsing that would let a + or - through.
  for (const row& r : rows) EXPECT_EQ(parse_wwn(r.text), r.want) << r.text;
  EXPECT_EQ(wwn_text(0x200000000000a001ull), "20:00:00:00:00:00:a0:01");
  EXPECT_EQ(fcid_text(0x0a0100), "0x0a0100");
}

TEST(Codec, HexBytes) {
  // Separators may stand between bytes but not inside one, so "0 1" fails though it holds two
  // digits. Empty text is a valid string of no bytes, not an error.
  EXPECT_EQ(parse_hex("01 ab:CD"), (bytes{0x01, 0xAB, 0xCD}));
  EXPECT_EQ(parse_hex(""), bytes{});
  EXPECT_FALSE(parse_hex("0 1"));
  EXPECT_FALSE(parse_hex("abc"));
  EXPECT_FALSE(parse_hex("0g"));
  EXPECT_EQ(to_hex(bytes{0x00, 0xFE}), "00fe");
}

TEST(Codec, CliRequestAndReply) {
  cli_request r;
  r.sub = CLI_PORT_ATTRS;
  r.vsan = 10;
  r.name = 0x1000000000AA0001;
  const bytes req = cli_request_encode(r);
  ASSERT_EQ(req.size(), 128u);
  EXPECT_EQ(bytes(req.begin(), req.begin() + 4), (bytes{0, 0, 0, 1}));
  // The tail starts at 112, after the 4-byte kind and 108 zeros: sub-command, VSAN, then the
  // 8-byte name.
  EXPECT_EQ(bytes(req.begin() + 112, req.end()),
            (bytes{0, 0, 0, 4, 0, 0, 0, 10, 0x10, 0, 0, 0, 0, 0xAA, 0, 1}));

  // A header of zeros with no data yet. Bytes 3 and 7 are the low bytes of the kind and the length
  // word; the error word at 8 to 11 stays 0.
  bytes reply(112, 0);
  reply[3] = 1;
  reply[7] = 3;  // three bytes of data
  reply.insert(reply.end(), {7, 8, 9});
  auto d = cli_reply_decode(reply);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, 1u);
  EXPECT_EQ(d->error, 0u);
  EXPECT_EQ(d->data, (bytes{7, 8, 9}));
  // A length word that promises more than follows, and a short header.
  reply[7] = 4;
  EXPECT_FALSE(cli_reply_decode(reply));
  // Its length word is 0, so only the missing 12 bytes of header can cause this refusal.
  EXPECT_FALSE(cli_reply_decode(bytes(100, 0)));
}

// The two pages of the CLI's paged reads, laid out by hand, and pages whose
// counts and lengths lie: each an error, never a read past the bytes.
TEST(Codec, HbaPagesAndPagesThatLie) {
  const bytes list = cat({{0, 0, 0, 9}, {0, 0, 0, 1}, {0, 0, 0, 2}, {0x10, 0, 0, 0, 0, 0, 0, 1},
                          {0x10, 0, 0, 0, 0, 0, 0, 2}});
  const auto l = hba_page_decode(list);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->total, 9u);
  EXPECT_TRUE(l->more());
  EXPECT_EQ(l->ids, (std::vector<uint64_t>{0x1000000000000001, 0x1000000000000002}));
  // Encoding what was decoded must give back the same bytes, which ties the two directions to one
  // layout.
  EXPECT_EQ(hba_page_encode(*l), list);

  const bytes port_block{0, 0, 0, 1, 0, 3, 0, 8, 0, 0, 0, 8};
  const bytes records = cat({{0, 0, 0, 2}, {0, 0, 0, 2}, {0, 0, 0, 2},              // total, cut, n
                             {0x10, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0},  // no block, no port
                             {0x10, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 4}, {0, 0, 0, 0}, {0, 0, 0, 2},
                             {0x20, 0, 0, 0, 0, 0, 0, 2}, {0, 0, 0, 12}, port_block,
                             {0x20, 0, 0, 0, 0, 0, 0, 3}, {0, 0, 0, 0}});
  // Two records may not be cut: the flag belongs to a page of one.
  EXPECT_FALSE(hba_record_page_decode(records));
  bytes whole = records;
  // Byte 7 is the low byte of the flags. Clearing it removes the cut flag and leaves the same two
  // records as a valid page.
  whole[7] = 0;
  const auto r = hba_record_page_decode(whole);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hbas.size(), 2u);
  EXPECT_FALSE(r->more());
  EXPECT_TRUE(r->hbas[0].attrs.empty());
  EXPECT_TRUE(r->hbas[0].ports.empty());
  EXPECT_EQ(r->hbas[1].attrs, (bytes{0, 0, 0, 0}));
  ASSERT_EQ(r->hbas[1].ports.size(), 2u);
  EXPECT_EQ(r->hbas[1].ports[0].name, 0x2000000000000002u);
  EXPECT_EQ(r->hbas[1].ports[0].attrs, port_block);
  EXPECT_TRUE(r->hbas[1].ports[1].attrs.empty());
  EXPECT_EQ(hba_record_page_encode(*r), whole);

  struct row {
    const char* what;
    bytes data;
  };
  // Spoils one byte of the valid page. In its 84 bytes, 11 ends the record count, 39 the second
  // record's block length, 47 its port count and 59 its first port's block length.
  const auto with = [&](size_t at, uint8_t v) {
    bytes b = whole;
    b[at] = v;
    return b;
  };
  // A port block length of 13 still fits at first, but it swallows a byte of the next port's name,
  // and that port's length word then runs one byte past the end.
  const row lies[] = {
      {"empty", {}},
      {"no whole header", bytes(11, 0)},
      {"list: count past the bytes", cat({{0, 0, 0, 9}, {0, 0, 0, 0}, {0, 0, 0, 3}, bytes(16, 0)})},
      {"list: bytes after the last", cat({list, {0}})},
      {"list: count of four billion", cat({{0, 0, 0, 9}, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}})},
      {"records: one record too many", with(11, 3)},
      {"records: block past the page", with(39, 0x40)},
      {"records: port count past the page", with(47, 9)},
      {"records: port block past the page", with(59, 13)},
      {"records: bytes after the last", cat({whole, {0}})},
      {"records: count of four billion", cat({{0, 0, 0, 9}, {0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0xFF}})},
  };
  for (const auto& lie : lies) {
    // The first letter of the label decides which decoder is held to the row: l for the list, r
    // for the records. A renamed row must keep its letter.
    EXPECT_FALSE(hba_page_decode(lie.data) && lie.what[0] == 'l') << lie.what;
    EXPECT_FALSE(hba_record_page_decode(lie.data) && lie.what[0] == 'r') << lie.what;
  }
  EXPECT_FALSE(hba_page_decode({}));
  EXPECT_FALSE(hba_record_page_decode({}));
  // An empty page is a page: a VSAN without HBAs.
  EXPECT_TRUE(hba_page_decode(bytes(12, 0)));
  EXPECT_TRUE(hba_record_page_decode(bytes(12, 0)));
}

TEST(Codec, SuppressBitmapNamesItsVsans) {
  bytes map(512, 0);
  map[0] = 0x81;    // VSANs 1 and 8
  map[1] = 0x01;    // 9
  // The last bit of a 512-byte map: 511 * 8 + 7 + 1 = 4096.
  map[511] = 0x80;  // 4096
  EXPECT_EQ(suppressed_vsans(map), (std::vector<uint32_t>{1, 8, 9, 4096}));
  EXPECT_TRUE(suppressed_vsans(bytes(512, 0)).empty());
}

TEST(Codec, ConfigurationText) {
  // An empty base still takes its two length bytes, so the message is 4 + 2 + 4 + 2 = 12 bytes.
  EXPECT_EQ(cfg_text_request_encode(2, "nv:/", ""), (bytes{0, 0, 0, 2, 0, 4, 'n', 'v', ':', '/', 0, 0}));

  // kind 1, one element {160, 1, 9}, one dependency {1, 118, 1}, one line.
  const bytes resp = cat({{0, 0, 0, 1, 0, 0, 0, 1},
                          {0, 0, 0, 160, 0, 0, 0, 1, 0, 0, 0, 9},
                          {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 118, 0, 0, 0, 1},
                          {0, 0, 0, 1, 0, 0, 0, 115, 0, 0, 0, 0, 0, 0, 0, 3, 0, 3, 'a', 'b', '\n'}});
  auto t = cfg_text_decode(resp);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, 1u);
  ASSERT_EQ(t->elements.size(), 1u);
  EXPECT_EQ(t->elements[0].component, 160u);
  ASSERT_EQ(t->elements[0].deps.size(), 1u);
  EXPECT_EQ(t->elements[0].deps[0].component, 118u);
  ASSERT_EQ(t->elements[0].lines.size(), 1u);
  EXPECT_EQ(t->elements[0].lines[0].group, 115u);
  EXPECT_EQ(t->elements[0].lines[0].text, "ab\n");

  // Every cut and every lying count is refused rather than read past.
  for (size_t n = 0; n < resp.size(); ++n) EXPECT_FALSE(cfg_text_decode({resp.data(), n})) << n;
  bytes lying = resp;
  lying[7] = 0xFF;  // 255 elements
  // The first element still decodes, but it must not be returned alone when the second is missing.
  EXPECT_FALSE(cfg_text_decode(lying));
  lying = resp;
  lying[23] = 0xFF;  // 255 dependencies
  // 33 bytes follow this count, room for two dependencies of 12 bytes, and 2 does not match 255.
  EXPECT_FALSE(cfg_text_decode(lying));
}

}  // namespace
}  // namespace codec
