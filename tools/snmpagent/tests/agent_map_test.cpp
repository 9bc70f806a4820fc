// The MIB mapping alone: where a GETNEXT continues from any OID tail (short,
// exact, longer, out of range, characters that are no digit), the index's
// OID form (names as text, ordered as the names), and the column values
// of an attribute block, absent attributes included.
#include <gtest/gtest.h>

#include <iterator>
#include <string_view>

#include "tools/common/fdmi_ct.h"
#include "tools/snmpagent/agent_map.h"

namespace snmpagent {
namespace {

constexpr uint64_t k_hba = 0x10000000000a0001;

// A VSAN, then characters: an index's components or the start of one.
oid_t sub(uint32_t vsan, std::string_view text = "") {
  oid_t o{vsan};
  for (char c : text) o.push_back(static_cast<unsigned char>(c));
  return o;
}

TEST(AgentMap, IndexOidIsTheVsanThenTheNamesAsText) {
  codec::snmp_index i;
  i.vsan = 10;
  i.hba = k_hba;
  i.port = 0x2000000000000002;
  EXPECT_EQ(index_oid(hba_table(), i), sub(10, "10:00:00:00:00:0a:00:01"));
  EXPECT_EQ(index_oid(port_table(), i), sub(10, "10:00:00:00:00:0a:00:0120:00:00:00:00:00:00:02"));
  EXPECT_EQ(index_oid(stats_table(), i), oid_t{10});
  const oid_t o = index_oid(port_table(), i);
  const auto back = index_of(port_table(), o);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->vsan, 10u);
  EXPECT_EQ(back->hba, i.hba);
  EXPECT_EQ(back->port, i.port);
  EXPECT_EQ(index_of(hba_table(), sub(1, "ff:ff:ff:ff:ff:ff:ff:ff"))->hba, UINT64_MAX);
  for (const oid_t& bad : {sub(1, "10:00"),                     // short
                           sub(1, "10:00:00:00:00:0A:00:01"),   // upper case is another OID
                           sub(1, "10:00:00:00:00:0a:00:0g"),   // not a digit
                           sub(1, "10-00:00:00:00:0a:00:01"),   // no colon
                           sub(1, "10:00:00:00:00:0a:00:01:")}) // long
    EXPECT_FALSE(index_of(hba_table(), bad));
  EXPECT_FALSE(index_of(stats_table(), oid_t{4096}));  // VSAN out of range
}

// Ascending indexes have ascending OIDs: the digits sort as their values.
TEST(AgentMap, IndexOidsIncreaseWithTheNames) {
  const uint64_t names[] = {0, 0x09, 0x0a, 0x0f, 0x10, 0x9f, 0xa0, 0x2000000000000000, UINT64_MAX};
  codec::snmp_index a, b;
  for (size_t k = 0; k + 1 < std::size(names); ++k) {
    a.hba = names[k];
    b.hba = names[k + 1];
    EXPECT_LT(oid_compare(index_oid(hba_table(), a), index_oid(hba_table(), b)), 0) << names[k];
  }
}

struct next_case {
  const char* name;
  oid_t sub;
  bool found;
  uint32_t vsan;
  uint64_t hba;
  bool from_start;
};

class NextStart : public ::testing::TestWithParam<next_case> {};

TEST_P(NextStart, ContinuesAfterTheRightIndex) {
  const next_case& c = GetParam();
  const auto s = next_start_of(hba_table(), c.sub);
  ASSERT_EQ(s.has_value(), c.found);
  if (!s) return;
  EXPECT_EQ(s->after.vsan, c.vsan);
  EXPECT_EQ(s->after.hba, c.hba);
  EXPECT_EQ(s->from_start, c.from_start);
  EXPECT_EQ(s->after.object, codec::SNMP_OBJ_HBA);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NextStart,
    ::testing::Values(
        // Nothing after the column: every row, the all-zero one included.
        next_case{"empty", {}, true, 0, 0, true},
        // An exact index: the rows after it.
        next_case{"exact", sub(1, "10:00:00:00:00:0a:00:01"), true, 1, k_hba, false},
        // Longer than an index: still after the index it starts with.
        next_case{"longer", sub(1, "10:00:00:00:00:0a:00:01!"), true, 1, k_hba, false},
        // A VSAN alone: its first row qualifies, so after the VSAN before it.
        next_case{"vsan_only", {2}, true, 1, UINT64_MAX, false},
        next_case{"vsan_zero", {0}, true, 0, 0, true},
        // A partial name: from the name padded with zeros, inclusive.
        next_case{"partial", sub(1, "10:"), true, 1, 0x0fffffffffffffff, false},
        // A character between digits rounds up to the next digit.
        next_case{"between_digits", sub(1, "10:0A"), true, 1, 0x1009ffffffffffff, false},
        next_case{"below_the_digits", sub(1, "10:0 "), true, 1, 0x0fffffffffffffff, false},
        // A digit where the colon goes: before the colon, so the names from there.
        next_case{"digit_for_colon", sub(1, "105"), true, 1, 0x0fffffffffffffff, false},
        // Past 'f' carries into the place before.
        next_case{"carry", sub(1, "1z"), true, 1, 0x1fffffffffffffff, false},
        next_case{"carry_over_colon", sub(1, "1f;"), true, 1, 0x1fffffffffffffff, false},
        // Out of range VSAN: nothing of the column follows.
        next_case{"vsan_past", {5000}, false, 0, 0, false},
        // Every place at its end carries into the VSAN.
        next_case{"carry_vsan", sub(3, "ff:ff:ff:ff:ff:ff:ff:fz"), true, 3, UINT64_MAX, false},
        next_case{"carry_past_the_last", sub(4095, "ff:ff:ff:ff:ff:ff:ff:fz"), false, 0, 0, false}),
    [](const ::testing::TestParamInfo<next_case>& p) { return std::string(p.param.name); });

// The port name's text follows the HBA's: its places carry into the HBA's.
TEST(AgentMap, PortIndexContinuesInTheSecondName) {
  auto s = next_start_of(port_table(), sub(1, "10:00:00:00:00:0a:00:0120:"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->after.hba, k_hba);
  EXPECT_EQ(s->after.port, 0x1fffffffffffffffu);
  s = next_start_of(port_table(), sub(1, "10:00:00:00:00:0a:00:01ff:ff:ff:ff:ff:ff:ff:fz"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->after.hba, k_hba);
  EXPECT_EQ(s->after.port, UINT64_MAX);
  EXPECT_FALSE(s->from_start);
}

TEST(AgentMap, ColumnsComeFromTheBlockAndAbsentOnesAreEmpty) {
  const std::vector<codec::attr_value> attrs = {
      {1, codec::wwn_value(0x2000000000000001)},
      {4, codec::padded_string("X100", 256)},
      {11, codec::u32_value(2048)},
  };
  const codec::bytes block = codec::encode_attr_block(attrs);
  const auto node = column_value(hba_table(), 3, block);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->bytes, codec::wwn_value(0x2000000000000001));
  const auto model = column_value(hba_table(), 6, block);
  EXPECT_EQ(std::string(model->bytes.begin(), model->bytes.end()), "X100");  // padding cut
  EXPECT_EQ(column_value(hba_table(), 13, block)->number, 2048u);
  EXPECT_EQ(column_value(hba_table(), 13, block)->kind, value::unsigned32);
  EXPECT_TRUE(column_value(hba_table(), 4, block)->bytes.empty());  // Manufacturer absent
  EXPECT_TRUE(column_value(hba_table(), 3, {})->bytes.empty());     // no block at all
  EXPECT_TRUE(column_value(hba_table(), 14, block)->bytes.empty());  // Node Symbolic Name absent
  EXPECT_FALSE(column_value(hba_table(), 21, block));
  EXPECT_FALSE(column_value(hba_table(), 2, block));  // index columns are not readable
  // A block whose length lies gives empty values, never a read past it.
  codec::bytes cut = block;
  cut.resize(10);
  EXPECT_TRUE(column_value(hba_table(), 6, cut)->bytes.empty());
}

TEST(AgentMap, ExtendedColumnsReadTheirTypes) {
  const std::vector<codec::attr_value> hba = {
      {1, codec::wwn_value(0x2000000000000001)},
      {0xE0, codec::padded_string("NEUTRAL1", 8)},
      {0x0E, codec::u32_value(2)},
      {0x0F, codec::wwn_value(0x2000000000000101)},
      {0x10, {}},  // sent empty
  };
  const codec::bytes hb = codec::encode_attr_block(hba);
  const auto vendor = column_value(hba_table(), 20, hb);
  EXPECT_EQ(std::string(vendor->bytes.begin(), vendor->bytes.end()), "NEUTRAL1");  // no zero to cut at
  EXPECT_EQ(column_value(hba_table(), 16, hb)->number, 2u);
  EXPECT_EQ(column_value(hba_table(), 17, hb)->bytes, codec::wwn_value(0x2000000000000101));
  EXPECT_TRUE(column_value(hba_table(), 18, hb)->bytes.empty());

  const std::vector<codec::attr_value> port = {
      {0x101, codec::u32_value(2)},  // in the block's order, not the columns'
      {0x08, codec::wwn_value(0x1000000000000001)},
      {0x0A, codec::u32_value(1)},
      {0x103, codec::u32_value(0x00010200)},
      {0x102, codec::u32_value(5)},
  };
  const codec::bytes pb = codec::encode_attr_block(port);
  EXPECT_EQ(column_value(port_table(), 11, pb)->bytes, codec::wwn_value(0x1000000000000001));
  EXPECT_EQ(column_value(port_table(), 13, pb)->kind, value::integer);  // N_Port, an enumeration
  EXPECT_EQ(column_value(port_table(), 13, pb)->number, 1u);
  EXPECT_EQ(column_value(port_table(), 17, pb)->number, 2u);  // online
  EXPECT_EQ(column_value(port_table(), 18, pb)->number, 5u);
  EXPECT_EQ(column_value(port_table(), 19, pb)->bytes, (codec::bytes{1, 2, 0}));  // the FCID's three octets
  EXPECT_EQ(column_value(port_table(), 10, pb)->bytes.size(), 0u);
  EXPECT_EQ(column_value(port_table(), 17, {})->number, 0u);  // notRegistered
  EXPECT_FALSE(column_value(port_table(), 20, pb));
}

TEST(AgentMap, StatisticsCountersInOrder) {
  codec::bytes rest(4, 0);
  for (uint8_t n = 1; n <= 7; ++n) rest.insert(rest.end(), {0, 0, 0, n});
  for (uint32_t col = 2; col <= 8; ++col) {
    const auto v = column_value(stats_table(), col, rest);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->kind, value::counter32);
    EXPECT_EQ(v->number, col - 1);
  }
}

}  // namespace
}  // namespace snmpagent
