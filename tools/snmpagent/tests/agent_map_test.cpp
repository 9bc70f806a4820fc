// The MIB mapping alone: where a GETNEXT continues from any OID tail (short,
// exact, longer, out of range), the index's OID form, and the column values
// of an attribute block, absent attributes included.
#include <gtest/gtest.h>

#include "tools/common/fdmi_ct.h"
#include "tools/snmpagent/agent_map.h"

namespace snmpagent {
namespace {

constexpr uint64_t k_hba = 0x10000000000a0001;

TEST(AgentMap, IndexOidIsTheVsanThenOneSubIdentifierPerOctet) {
  codec::snmp_index i;
  i.vsan = 10;
  i.hba = k_hba;
  i.port = 0x2000000000000002;
  EXPECT_EQ(index_oid(hba_table(), i), (oid_t{10, 16, 0, 0, 0, 0, 10, 0, 1}));
  EXPECT_EQ(index_oid(port_table(), i).size(), 17u);
  EXPECT_EQ(index_oid(stats_table(), i), oid_t{10});
  const oid_t o = index_oid(port_table(), i);
  const auto back = index_of(port_table(), o);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hba, i.hba);
  EXPECT_EQ(back->port, i.port);
  EXPECT_FALSE(index_of(hba_table(), oid_t{1, 16, 0}));                          // short
  EXPECT_FALSE(index_of(hba_table(), oid_t{1, 256, 0, 0, 0, 0, 0, 0, 0}));      // octet out of range
  EXPECT_FALSE(index_of(stats_table(), oid_t{4096}));                           // VSAN out of range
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
        next_case{"exact", {1, 16, 0, 0, 0, 0, 10, 0, 1}, true, 1, k_hba, false},
        // Longer than an index: still after the index it starts with.
        next_case{"longer", {1, 16, 0, 0, 0, 0, 10, 0, 1, 7}, true, 1, k_hba, false},
        // A VSAN alone: its first row qualifies, so after the VSAN before it.
        next_case{"vsan_only", {2}, true, 1, UINT64_MAX, false},
        // A partial name: from the name padded with zeros, inclusive.
        next_case{"partial", {1, 16, 0}, true, 1, 0x0fffffffffffffff, false},
        // An octet out of range carries into the one before it.
        next_case{"carry", {1, 16, 300}, true, 1, 0x10ffffffffffffff, false},
        // Out of range VSAN: nothing of the column follows.
        next_case{"vsan_past", {5000}, false, 0, 0, false},
        // All octets at their end carry into the VSAN.
        next_case{"carry_vsan", {3, 255, 255, 255, 255, 255, 255, 255, 256}, true, 3, UINT64_MAX, false}),
    [](const ::testing::TestParamInfo<next_case>& p) { return std::string(p.param.name); });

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
  EXPECT_FALSE(column_value(hba_table(), 14, block));
  EXPECT_FALSE(column_value(hba_table(), 2, block));  // index columns are not readable
  // A block whose length lies gives empty values, never a read past it.
  codec::bytes cut = block;
  cut.resize(10);
  EXPECT_TRUE(column_value(hba_table(), 6, cut)->bytes.empty());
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
