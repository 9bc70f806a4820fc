// CT information units: header bytes, code names, attribute type tables, the
// attribute length walk and content check, and the client unit helpers of
// inter-switch messages. Expected bytes and results are written by hand.
// Blocks are copied into buffers of their exact size so ASan sees any over-read.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "platform/fake/fake_platform.h"

namespace {

using bytes = std::vector<uint8_t>;

// Feeds hand-written bytes to the CT header functions, the code-name lookups, the attribute block
// parsers and the client unit helpers, and compares the results with literals. Small builders
// assemble the input and write counts and entry lengths exactly as claimed, so damaged blocks are
// as easy to make as sound ones. The main attribute table runs each block through both the length
// walk and the content check, because the two refuse different things. Traces collect in the fake,
// which is reset before each test so that trace counts start from zero.
class ReqCtTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::reset(); }
};

// Counts add up over a whole test, so a later expectation of the same number means that nothing
// new was traced in between.
size_t traces_containing(uint32_t category, const std::string& needle) {
  size_t n = 0;
  for (const auto& t : fake::traces()) {
    if (t.category == category && t.text.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// ---- CT header ---------------------------------------------------------------

TEST_F(ReqCtTest, FillCtHdrWritesTheFixedAndGivenFieldsOnly) {
  struct row {
    uint16_t code, size;
    uint8_t options, reason, expl;
    std::array<uint8_t, 16> want;
  };
  // Two-byte fields go out high byte first: code 0xE105 with size 0x1234 fills bytes 8 to 11 with
  // E1 05 12 34. Options land in byte 6, the reason in byte 13 and the explanation in byte 14. The
  // all-ones row shows that these values do not spill into the zero bytes beside them.
  const row rows[] = {
      {0x0200, 0, 0, 0, 0, {0x01, 0, 0, 0, 0xFA, 0x10, 0x00, 0, 0x02, 0x00, 0x00, 0x00, 0, 0x00, 0x00, 0}},
      {0x8002, 0, 0x20, 0, 0, {0x01, 0, 0, 0, 0xFA, 0x10, 0x20, 0, 0x80, 0x02, 0x00, 0x00, 0, 0x00, 0x00, 0}},
      {0x8001, 0, 0, 9, 0xE1, {0x01, 0, 0, 0, 0xFA, 0x10, 0x00, 0, 0x80, 0x01, 0x00, 0x00, 0, 0x09, 0xE1, 0}},
      {0xE105, 0x1234, 0xFF, 0xFF, 0xFF,
       {0x01, 0, 0, 0, 0xFA, 0x10, 0xFF, 0, 0xE1, 0x05, 0x12, 0x34, 0, 0xFF, 0xFF, 0}},
  };
  for (const auto& r : rows) {
    std::array<uint8_t, 16> out;
    out.fill(0xAA);  // every byte not written must be cleared
    fill_ct_hdr(r.code, r.size, r.options, r.reason, r.expl, out);
    EXPECT_EQ(out, r.want) << std::hex << r.code;
  }
}

TEST_F(ReqCtTest, DecodeCtHdrReadsEveryFieldAndRoundTrips) {
  // The reserved and vendor bytes carry distinct non-zero values, so a field that is dropped or
  // swapped shows up in the round trip. The 17th byte checks that input longer than a header is
  // accepted.
  const bytes wire = {0x03, 0x11, 0x22, 0x33, 0xFA, 0x10, 0x24, 0x55,
                      0x02, 0x11, 0x00, 0x40, 0x66, 0x09, 0x13, 0x77, /* payload */ 0xEE};
  auto h = fdmi_ct_hdr_decode(wire);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->revision, 0x03);
  EXPECT_EQ(h->in_id, 0x112233u);
  EXPECT_EQ(h->gs_type, 0xFA);
  EXPECT_EQ(h->gs_subtype, 0x10);
  EXPECT_EQ(h->options, 0x24);
  EXPECT_EQ(h->reserved1, 0x55);
  EXPECT_EQ(h->cmd_code, 0x0211);
  EXPECT_EQ(h->max_residual_size, 0x0040);
  EXPECT_EQ(h->reserved2, 0x66);
  EXPECT_EQ(h->reason, 0x09);
  EXPECT_EQ(h->explanation, 0x13);
  EXPECT_EQ(h->vendor, 0x77);

  std::array<uint8_t, 16> again{};
  fdmi_ct_hdr_encode(*h, again);
  EXPECT_TRUE(std::equal(again.begin(), again.end(), wire.begin()));

  // All 16 bytes are required: each length from 0 to 15 yields no header at all instead of a
  // partly filled one.
  for (size_t n = 0; n < 16; ++n) {
    const bytes prefix(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(fdmi_ct_hdr_decode(prefix).has_value()) << n;
  }
}

// ---- code names ----------------------------------------------------------------

TEST_F(ReqCtTest, CommandNames) {
  const std::pair<uint32_t, const char*> rows[] = {
      {0x8002, "ACCEPT"}, {0x8001, "REJECT"}, {0x0100, "GRHL"}, {0x0110, "GPAT"}, {0x0200, "RHBA"},
      {0x0211, "RPA"},    {0x0311, "DPA"},    {0xE100, "FDRN"}, {0xE103, "FDRF"}, {0xE105, "FETCH"},
  };
  for (const auto& [code, name] : rows) EXPECT_STREQ(print_cmd_code(code), name) << std::hex << code;
  EXPECT_EQ(traces_containing(FDMI_TRC_ERRORS, "unknown command code"), 0u);
}

TEST_F(ReqCtTest, UnknownCommandIsNamedInOneReusedBufferAndTracedTwice) {
  const char* first = print_cmd_code(0x1234);
  // Has to be compared before the next unknown code is looked up, because that call overwrites the
  // text first points to.
  EXPECT_STREQ(first, "Unknown Cmd: 0x1234");
  EXPECT_EQ(traces_containing(FDMI_TRC_ERRORS, "print_cmd_code: Received unknown command code 0x1234"), 1u);
  EXPECT_EQ(traces_containing(FDMI_TRC_ISW, "print_cmd_code: Received unknown command code 0x1234"), 1u);

  // The refused session and GMI codes have no name of their own.
  const char* second = print_cmd_code(0x7FF9);
  // Equal addresses prove the shared buffer. A caller must use or copy the text of one unknown
  // code before asking for another.
  EXPECT_EQ(first, second);
  EXPECT_STREQ(second, "Unknown Cmd: 0x7ff9");
  EXPECT_STREQ(print_cmd_code(0xFFFFFFFF), "Unknown Cmd: 0xffffffff");
}

TEST_F(ReqCtTest, ReasonAndExplanationTexts) {
  // Codes in the gaps between known ones, such as 6 and 10, fall back to the default text, and so
  // does a value far beyond the last known code.
  const std::pair<uint32_t, const char*> reasons[] = {
      {0, "unknown"},       {1, "invalid command"},
      {2, "invalid version"}, {4, "invalid size"},
      {5, "logical busy"},  {6, "unknown"},
      {7, "protocol error"}, {9, "unable to perform command"},
      {10, "unknown"},      {11, "command not supported"},
      {12, "unknown"},      {14, "unknown"},
      {0xFFFFFFFF, "unknown"},
  };
  for (const auto& [code, text] : reasons) EXPECT_STREQ(print_reason_code(code), text) << code;

  // Code 0x100 has a low byte of 0, which alone would read as "none"; getting "unknown" shows that
  // the code is not cut to one byte before the lookup.
  const std::pair<uint32_t, const char*> explns[] = {
      {0x00, "none"},
      {0x12, "HBA attribute block contains multiple attributes of the same type"},
      {0x15, "originating port not in registered port list"},
      {0x22, "port attribute block contains multiple attributres of the same type"},
      {0x23, "invalid port attribute block length"},
      {0x31, "Port is Not an HBA Port"},
      {0xE0, "Update on principal HBA server success"},
      {0xE1, "Deregistration on principal HBA server success"},
      {0x30, "unknown"},
      {0xFF, "unknown"},
      {0x100, "unknown"},
  };
  for (const auto& [code, text] : explns) EXPECT_STREQ(print_reason_code_expln(code), text) << std::hex << code;
}

// ---- attribute type tables ---------------------------------------------------------

TEST_F(ReqCtTest, AttributeTypeTables) {
  struct row {
    bool is_port;
    uint32_t type;
    bool found;
    uint16_t min, max;
  };
  // The limits are value lengths without the 4-byte entry header, so HBA type 1 with 8 to 8 means
  // an entry length of 12 on the wire. Type 0x10001 would pass for type 1 if the lookup cut it to
  // 16 bits.
  const row rows[] = {
      {false, 0, false, 0, 0},   {false, 1, true, 8, 8},    {false, 2, true, 4, 64},
      {false, 3, true, 4, 64},   {false, 4, true, 4, 256},  {false, 10, true, 4, 256},
      {false, 11, true, 4, 4},   {false, 12, false, 0, 0},  {false, 0x10001, false, 0, 0},
      {true, 0, false, 0, 0},    {true, 1, true, 32, 32},   {true, 2, true, 4, 4},
      {true, 4, true, 4, 4},     {true, 5, true, 1, 256},   {true, 6, true, 1, 256},
      {true, 7, false, 0, 0},    {true, 11, false, 0, 0},
  };
  for (const auto& r : rows) {
    const fdmi_attr_desc_t* d = fdmi_attr_desc_get(r.is_port, r.type);
    ASSERT_EQ(d != nullptr, r.found) << r.is_port << " " << r.type;
    // A row that expects no descriptor ends here, since there is nothing to dereference.
    if (!d) continue;
    EXPECT_EQ(d->type, r.type);
    EXPECT_EQ(d->min, r.min);
    EXPECT_EQ(d->max, r.max);
  }
}

// ---- length walk and content check ----------------------------------------------------

// One entry as it stands on the wire: type, the entry length it claims and
// its value bytes (which need not match the claim).
struct ent {
  uint16_t type;
  // Includes the 4 bytes of type and length, so an 8-byte value is claimed as 12.
  uint16_t len;
  bytes value;
};

bytes fill(size_t n, uint8_t v = 0x41) { return bytes(n, v); }

// The count is written as given and never compared with the number of entries, which lets a row
// promise more entries than the block holds.
bytes block(uint32_t count, std::initializer_list<ent> entries) {
  bytes b = {static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
             static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  for (const auto& e : entries) {
    b.push_back(static_cast<uint8_t>(e.type >> 8));
    b.push_back(static_cast<uint8_t>(e.type));
    b.push_back(static_cast<uint8_t>(e.len >> 8));
    b.push_back(static_cast<uint8_t>(e.len));
    b.insert(b.end(), e.value.begin(), e.value.end());
  }
  return b;
}

// Adds bytes that belong to no complete entry: either a tail behind the last counted entry or half
// of an entry header.
bytes with_tail(bytes b, std::initializer_list<uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

// An HBA block without this attribute fails the content check with 0x14, so rows that test
// something else include it to keep that result out of the way.
ent node_name() { return {1, 12, fill(8, 0x20)}; }
ent speed(uint16_t type, uint32_t v) {
  return {type, 8,
          {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
           static_cast<uint8_t>(v)}};
}

struct walk_row {
  const char* what;
  bool is_port;
  bytes blk;
  // Result of the length walk: 0 when the block is well formed, 1 when it holds an unknown type
  // but could still be measured, 2 when the bytes run out and 12 when an entry length is not
  // allowed.
  int walk;
  uint32_t length;  // stored by the walk; 0 when it fails
  // Result of the content check: 0xFF accepts the block and 0x00 reports an unknown type. The
  // other codes depend on the kind of block: a bad length is 0x13 for an HBA and 0x23 for a port,
  // a duplicate 0x12 or 0x22.
  uint8_t check;
};

TEST_F(ReqCtTest, LengthWalkAndContentCheck) {
  // The stored length is the 4-byte count plus the full entries: a node name alone gives 4 + 12 =
  // 16, and a 64-byte manufacturer after it gives 16 + 68 = 84. Duplicates pass the walk and fail
  // the check, while values outside their type's limits do the opposite, so a block is sound only
  // if both accept it.
  const walk_row rows[] = {
      // counts
      {"hba count 0", false, block(0, {}), 0, 4, 0x14},
      {"port count 0", true, block(0, {}), 0, 4, 0xFF},
      {"hba node name only", false, block(1, {node_name()}), 0, 16, 0xFF},
      {"hba node name third", false, block(3, {{2, 8, fill(4)}, {10, 12, fill(8)}, node_name()}), 0, 36, 0xFF},
      {"hba without node name", false, block(2, {{2, 8, fill(4)}, {10, 12, fill(8)}}), 0, 24, 0x14},
      {"bytes after the last counted entry are not walked", false, with_tail(block(1, {node_name()}), {0xFF, 0xFF, 0x00, 0x01}), 0, 16, 0xFF},
      // value lengths at the limits (the check leaves them to the walk)
      {"node name 7 bytes", false, block(1, {{1, 11, fill(7)}}), 12, 0, 0xFF},
      {"node name 9 bytes", false, block(1, {{1, 13, fill(9)}}), 12, 0, 0xFF},
      {"manufacturer 4", false, block(2, {node_name(), {2, 8, fill(4)}}), 0, 24, 0xFF},
      {"manufacturer 3", false, block(2, {node_name(), {2, 7, fill(3)}}), 12, 0, 0xFF},
      {"manufacturer 2", false, block(2, {node_name(), {2, 6, fill(2)}}), 12, 0, 0xFF},
      {"manufacturer 64", false, block(2, {node_name(), {2, 68, fill(64)}}), 0, 84, 0xFF},
      {"manufacturer 65", false, block(2, {node_name(), {2, 69, fill(65)}}), 12, 0, 0xFF},
      {"model 256", false, block(2, {node_name(), {4, 260, fill(256)}}), 0, 276, 0xFF},
      {"model 257", false, block(2, {node_name(), {4, 261, fill(257)}}), 12, 0, 0xFF},
      {"max ct payload 5", false, block(2, {node_name(), {11, 9, fill(5)}}), 12, 0, 0xFF},
      {"fc4 types 32", true, block(1, {{1, 36, fill(32)}}), 0, 40, 0xFF},
      {"fc4 types 31", true, block(1, {{1, 35, fill(31)}}), 12, 0, 0xFF},
      {"os device name 1", true, block(1, {{5, 5, fill(1)}}), 0, 9, 0xFF},
      {"os device name 0", true, block(1, {{5, 4, {}}}), 12, 0, 0xFF},
      {"host name 256", true, block(1, {{6, 260, fill(256)}}), 0, 264, 0xFF},
      {"host name 257", true, block(1, {{6, 261, fill(257)}}), 12, 0, 0xFF},
      // entry lengths below the header
      {"hba entry length 3", false, block(1, {{1, 3, fill(8)}}), 12, 0, 0x13},
      {"port entry length 3", true, block(1, {{2, 3, fill(4)}}), 12, 0, 0x23},
      {"port entry length 0", true, block(1, {{2, 0, fill(4)}}), 12, 0, 0x23},
      // duplicates
      {"hba node name twice", false, block(2, {node_name(), node_name()}), 0, 28, 0x12},
      {"port speed twice", true, block(2, {speed(2, 4), speed(2, 4)}), 0, 20, 0x22},
      {"port speed and current speed", true, block(2, {speed(2, 4), speed(3, 4)}), 0, 20, 0xFF},
      // unknown types
      {"hba type 12", false, block(2, {node_name(), {12, 8, fill(4)}}), 1, 24, 0x00},
      {"hba type 0", false, block(2, {node_name(), {0, 8, fill(4)}}), 1, 24, 0x00},
      {"port type 7", true, block(1, {{7, 8, fill(4)}}), 1, 12, 0x00},
      {"unknown type of any length", true, block(1, {{0x1234, 4, {}}}), 1, 8, 0x00},
      // blocks that run past their bytes
      {"no count", false, bytes{0x00, 0x00, 0x00}, 2, 0, 0x13},
      {"no count port", true, bytes{}, 2, 0, 0x23},
      {"count 2, one entry", false, block(2, {node_name()}), 2, 0, 0x13},
      {"count all ones", true, block(0xFFFFFFFF, {speed(2, 1)}), 2, 0, 0x23},
      {"count 65537", true, block(65537, {speed(2, 1)}), 2, 0, 0x23},
      {"entry longer than its bytes", false, block(1, {{1, 12, fill(4)}}), 2, 0, 0x13},
      {"port entry claims 200, holds 10", true, block(1, {{6, 200, fill(10)}}), 2, 0, 0x23},
      {"entry claims 0xFFFF, above its type's maximum", true, block(1, {{6, 0xFFFF, fill(10)}}), 12, 0, 0x23},
      {"half an entry header", false, with_tail(block(2, {node_name()}), {0x00, 0x02}), 2, 0, 0x13},
      // an unknown type or a duplicate is named before a later overrun
      {"unknown then overrun", true, block(2, {{9, 8, fill(4)}}), 2, 0, 0x00},
      {"duplicate that overruns", false, block(2, {node_name(), {1, 12, fill(2)}}), 2, 0, 0x12},
  };
  for (const auto& r : rows) {
    const bytes exact = r.blk;  // exactly sized heap copy
    // Preset to a value no row expects, so a 0 after a failed walk must have been written by the
    // walk itself.
    uint32_t len = 0xDEAD;
    // Type limits are applied before the remaining bytes are counted. A port entry of type 6
    // claiming 0xFFFF exceeds its maximum and gives 12, while one claiming 200 is within the limit
    // and gives 2 because only 10 bytes follow.
    EXPECT_EQ(fdmi_get_attr_list_len(r.is_port, exact, len), r.walk) << r.what;
    EXPECT_EQ(len, r.length) << r.what;
    EXPECT_EQ(fdmi_chk_attr_list(r.is_port, exact), r.check) << r.what;
  }
}

TEST_F(ReqCtTest, UnknownPortSpeedIsTracedAndAccepted) {
  // Of the three entries only the first can cause a trace: 0x8000 is a known speed, and type 4 is
  // not a speed although its value is also four bytes long. The length is 4 + 3 * 8 = 28.
  const bytes b = block(3, {speed(2, 0x10), speed(3, 0x8000), {4, 8, fill(4)}});
  uint32_t len = 0;
  EXPECT_EQ(fdmi_get_attr_list_len(true, b, len), 0);
  EXPECT_EQ(len, 28u);
  EXPECT_EQ(fdmi_chk_attr_list(true, b), FDMI_EXPL_DONE);
  EXPECT_EQ(traces_containing(FDMI_TRC_ERRORS, "Received Unknown Port Speed Attribute."), 1u);

  // Every known value passes without a trace; an HBA block's types 2 and 3
  // are not speeds.
  for (uint32_t v : {1u, 2u, 4u, 8u, 0x8000u}) EXPECT_EQ(fdmi_chk_attr_list(true, block(1, {speed(3, v)})), 0xFF);
  EXPECT_EQ(fdmi_chk_attr_list(false, block(2, {node_name(), speed(2, 0x10)})), 0xFF);
  // Still the single trace from the first block, so none of the checks since then added one.
  EXPECT_EQ(traces_containing(FDMI_TRC_ERRORS, "Unknown Port Speed"), 1u);
}

TEST_F(ReqCtTest, SpeedIsNeverReadBeyondItsEntry) {
  // A speed entry with two value bytes, followed by an entry whose header
  // would make an over-read speed 0x00010006: unknown, so a trace would show it.
  const bytes mid = block(2, {{2, 6, {0x00, 0x01}}, {6, 5, fill(1)}});
  EXPECT_EQ(fdmi_chk_attr_list(true, mid), 0xFF);
  uint32_t len = 0;
  // Two value bytes are below the minimum of 4 for a speed; refusing that is the walk's part,
  // which is why the check above returns 0xFF for the same block.
  EXPECT_EQ(fdmi_get_attr_list_len(true, mid, len), 12);
  // The same entry last in its block: four bytes would leave the buffer.
  const bytes last = block(1, {{3, 6, {0x00, 0x01}}});
  EXPECT_EQ(fdmi_chk_attr_list(true, last), 0xFF);
  // A speed entry that claims four value bytes but holds two.
  const bytes cut = block(1, {{2, 8, {0x00, 0x01}}});
  EXPECT_EQ(fdmi_chk_attr_list(true, cut), 0x23);
  // Covers all three blocks: a speed is evaluated only when its entry really holds four value
  // bytes.
  EXPECT_EQ(traces_containing(FDMI_TRC_ERRORS, "Unknown Port Speed"), 0u);
}

TEST_F(ReqCtTest, EveryStrictPrefixOfAValidBlockIsRefused) {
  // These blocks measure 4 + 12 + 10 + 8 = 34 bytes, and 4 + 36 + 8 + 7 = 55 for the port block
  // below.
  const bytes hba = block(3, {node_name(), {2, 10, fill(6)}, {11, 8, fill(4)}});
  const bytes port = block(3, {{1, 36, fill(32)}, speed(2, 8), {6, 7, fill(3)}});
  for (const auto& [is_port, full] : {std::pair{false, hba}, std::pair{true, port}}) {
    uint32_t len = 0;
    ASSERT_EQ(fdmi_get_attr_list_len(is_port, full, len), 0);
    ASSERT_EQ(len, full.size());
    ASSERT_EQ(fdmi_chk_attr_list(is_port, full), 0xFF);
    // The count still says 3 in a shortened block, so even a cut exactly between two entries is an
    // overrun. The first 16 bytes of the HBA block, for example, end neatly after the node name,
    // yet two entries are missing.
    for (size_t n = 0; n < full.size(); ++n) {
      const bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(fdmi_get_attr_list_len(is_port, prefix, len), FDMI_ATTR_LEN_OVERRUN) << is_port << " " << n;
      EXPECT_EQ(fdmi_chk_attr_list(is_port, prefix), is_port ? 0x23 : 0x13) << is_port << " " << n;
    }
  }
}

TEST_F(ReqCtTest, AttributeFindStepsEntryByEntryWithinTheBlock) {
  const bytes b = block(3, {{2, 8, {'a', 'b', 'c', 'd'}}, {10, 12, fill(8)}, {1, 12, {1, 2, 3, 4, 5, 6, 7, 8}}});
  // The search steps by entry length, from offset 4 to 12 and then 24, where type 1 starts; its
  // value is the 8 bytes from offset 28.
  auto v = fdmi_ct_attr_find(b, 1);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(bytes(v->begin(), v->end()), (bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_FALSE(fdmi_ct_attr_find(b, 3).has_value());
  // Beyond the count, past the bytes, or behind an entry that cannot be stepped over.
  EXPECT_FALSE(fdmi_ct_attr_find(block(1, {{2, 8, fill(4)}, node_name()}), 1).has_value());
  // The entry is of the wanted type but claims 8 value bytes and holds 4, so it counts as not
  // found instead of being returned short.
  EXPECT_FALSE(fdmi_ct_attr_find(block(2, {{2, 8, fill(4)}, {1, 12, fill(4)}}), 1).has_value());
  // An entry length of 2 is smaller than the entry's own header, so there is no valid place to
  // look for the next entry and the search ends.
  EXPECT_FALSE(fdmi_ct_attr_find(block(2, {{2, 2, {}}, node_name()}), 1).has_value());
  EXPECT_FALSE(fdmi_ct_attr_find(bytes{0, 0}, 1).has_value());
}

// ---- client unit of an inter-switch message ------------------------------------------

// Message after the outer CT header: inter-switch header, client CT header
// with the given options and command, then payload.
bytes isw_message(uint8_t client_options, uint16_t client_cmd, size_t tail) {
  bytes m = {0x01, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x01};
  // Pads the inter-switch header to its 28 bytes, which puts the client CT header at offset 28 and
  // its command at offsets 36 and 37.
  m.resize(28, 0x00);
  const bytes client_hdr = {0x01, 0x00, 0x00, 0x00, 0xFA, 0x10, client_options, 0x00,
                            static_cast<uint8_t>(client_cmd >> 8), static_cast<uint8_t>(client_cmd),
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  m.insert(m.end(), client_hdr.begin(), client_hdr.end());
  m.resize(m.size() + tail, 0x5A);
  return m;
}

TEST_F(ReqCtTest, ClientUnitOffsetAndCommand) {
  struct row {
    const char* what;
    bytes msg;
    uint32_t offset;
    uint16_t cmd;
  };
  // The offset is 28 + 16 = 44, plus 88 when option bit 0x20 announces an extended preamble, which
  // makes 132. Only that bit counts: 0x24 has it and 0xDF has every bit except it. The offset is
  // returned even if it lies past the end, as for the 44-byte message that yields 132, so a caller
  // must compare it with the message length before reading there.
  const row rows[] = {
      {"RHAT, no extended preamble", isw_message(0x00, 0x0201, 20), 44, 0x0201},
      {"client header only", isw_message(0x00, 0x0300, 0), 44, 0x0300},
      {"extended preamble", isw_message(0x20, 0x0211, 88 + 12), 132, 0x0211},
      {"extended preamble announced, not there", isw_message(0x24, 0x0211, 0), 132, 0x0211},
      {"other option bits", isw_message(0xDF, 0x0310, 8), 44, 0x0310},
      {"no client command", isw_message(0x00, 0x0000, 0), 44, 0x0000},
      {"one byte short of the client header", [] {
         // Leaves 43 of the 44 bytes needed. The preamble bit is set in the header, but an
         // incomplete header gives 0 for both results.
         bytes m = isw_message(0x20, 0x0201, 0);
         m.pop_back();
         return m;
       }(), 0, 0},
      {"FETCH message", bytes(28, 0x00), 0, 0},
      {"empty", bytes{}, 0, 0},
  };
  for (const auto& r : rows) {
    const bytes exact = r.msg;
    EXPECT_EQ(fdmi_get_offset_to_client_iu(exact), r.offset) << r.what;
    // A command of 0 does not by itself mean that the client header is absent, because a complete
    // header may carry 0 as well; the offset tells the two apart, 44 against 0.
    EXPECT_EQ(fdmi_get_cmd_code_for_client(exact), r.cmd) << r.what;
  }
}

}  // namespace
