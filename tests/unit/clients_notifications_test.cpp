// Notifications of the fabric services: the VSAN manager's configuration
// change (145) through vsan_change_parse / vsan_change_attr_get, and the
// test-side encoders of 145, 252, 253, 525 and 1207, each against bytes laid
// out by hand from docs/fabric-services.md.
#include <gtest/gtest.h>

#include <vector>

#include "platform/byte_io.h"
#include "platform/fake/fake_fabric.h"
#include "platform/vsan_mgr.h"

namespace {

using bytes = std::vector<uint8_t>;

// 145 with range 0, single 10, word 0x55, deleted 1; configure {10},
// second {7}, delete {0, 4095}; records {5: 9, 1} and {24: 4, 0x77}.
bytes hand_change() {
  // The fixed part is 1568 bytes and the two records take 12 each, 1592 in all.
  bytes b(1568 + 24, 0);
  bio::put_be32(b, 4, 10);
  bio::put_be32(b, 8, 0x55);
  bio::put_be32(b, 12, 1);
  // Each set is a 4-byte length and 512 bytes of bitmap, so the offsets step by 516: 16, 532,
  // 1048, and then 1564 for the record count.
  for (size_t at : {16u, 532u, 1048u}) bio::put_be32(b, at, 512);
  // VSAN v is bit v % 8, from the lowest, of byte v / 8: 10 gives byte 1, bit 2, and 4095 gives
  // byte 511, bit 7.
  b[20 + 1] = 0x04;     // configure: VSAN 10
  b[536 + 0] = 0x80;    // second: VSAN 7
  b[1052 + 0] = 0x01;   // delete: VSAN 0
  b[1052 + 511] = 0x80; // delete: VSAN 4095
  bio::put_be32(b, 1564, 2);
  bio::put_be32(b, 1568, 5);
  bio::put_be32(b, 1572, 9);
  bio::put_be32(b, 1576, 1);
  bio::put_be32(b, 1580, 24);
  bio::put_be32(b, 1584, 4);
  bio::put_be32(b, 1588, 0x77);
  return b;
}

// The search includes its starting number, so each step goes on from one past the last member;
// without that it would find the same one for ever. A negative result ends it.
std::vector<uint32_t> members(const vsan_set_t& s) {
  std::vector<uint32_t> v;
  for (int32_t i = vsan_set_next(&s, 0); i >= 0; i = vsan_set_next(&s, static_cast<uint32_t>(i) + 1))
    v.push_back(static_cast<uint32_t>(i));
  return v;
}

struct outputs {
  int32_t range = -7, single = -7;
  uint32_t word = 7, deleted = 7;
  vsan_set_t configure, second, del;
  outputs() {
    // Sentinels, to see that a refused payload writes nothing.
    (void)vsan_set_add(&configure, 1000);
    (void)vsan_set_add(&second, 1000);
    (void)vsan_set_add(&del, 1000);
  }
  int parse(const bytes& p) {
    return vsan_change_parse(p, &range, &configure, &single, &word, &deleted, &second, &del);
  }
  // Comparing all seven outputs catches a parser that fills the early fields before it notices a
  // fault further on.
  void expect_untouched() const {
    EXPECT_EQ(range, -7);
    EXPECT_EQ(single, -7);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(deleted, 7u);
    EXPECT_EQ(members(configure), std::vector<uint32_t>{1000});
    EXPECT_EQ(members(second), std::vector<uint32_t>{1000});
    EXPECT_EQ(members(del), std::vector<uint32_t>{1000});
  }
};

TEST(ClientsVsanChange, DecodesEveryField) {
  const bytes p = hand_change();
  outputs o;
  ASSERT_EQ(o.parse(p), 0);
  EXPECT_EQ(o.range, 0);
  EXPECT_EQ(o.single, 10);
  EXPECT_EQ(o.word, 0x55u);
  EXPECT_EQ(o.deleted, 1u);
  // The sentinel 1000 is gone, so a successful parse replaces a set instead of adding to it.
  EXPECT_EQ(members(o.configure), std::vector<uint32_t>{10});
  EXPECT_EQ(members(o.second), std::vector<uint32_t>{7});
  EXPECT_EQ(members(o.del), (std::vector<uint32_t>{0, 4095}));

  uint32_t value = 0, word2 = 0;
  ASSERT_EQ(vsan_change_attr_get(p, 24, &value, &word2), 0);
  EXPECT_EQ(value, 4u);
  EXPECT_EQ(word2, 0x77u);
  ASSERT_EQ(vsan_change_attr_get(p, 5, &value, &word2), 0);
  EXPECT_EQ(value, 9u);
  EXPECT_EQ(word2, 1u);
  // Both start at 0xAB to show that an unknown number leaves them as they were.
  value = word2 = 0xAB;
  EXPECT_EQ(vsan_change_attr_get(p, 99, &value, &word2), VSAN_MGR_ERR_NO_ATTR);
  EXPECT_EQ(value, 0xABu);
  EXPECT_EQ(word2, 0xABu);

  bytes neg = p;
  bio::put_be32(neg, 4, 0xFFFFFFFFu);  // no single VSAN
  ASSERT_EQ(o.parse(neg), 0);
  EXPECT_EQ(o.single, -1);
}

TEST(ClientsVsanChange, EveryStrictPrefixAndABadSetSizeAreRefusedWithoutWriting) {
  const bytes p = hand_change();
  // The cuts include 1580 bytes, where the first record is whole and just the second is missing;
  // the count of 2 still makes that too short.
  for (size_t n = 0; n < p.size(); ++n) {
    SCOPED_TRACE(n);
    const bytes cut(p.begin(), p.begin() + static_cast<long>(n));
    outputs o;
    EXPECT_NE(o.parse(cut), 0);
    o.expect_untouched();
    uint32_t value = 0xAB, word2 = 0xAB;
    EXPECT_NE(vsan_change_attr_get(cut, 24, &value, &word2), 0);
    EXPECT_EQ(value, 0xABu);
  }
  for (size_t at : {16u, 532u, 1048u}) {
    SCOPED_TRACE(at);
    bytes bad = p;
    bio::put_be32(bad, at, 511);
    outputs o;
    EXPECT_EQ(o.parse(bad), VSAN_MGR_ERR_ARG);
    o.expect_untouched();
  }
  // A count the records do not fill, even one that would wrap a product.
  for (uint32_t count : {3u, 0x15555556u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(count);
    bytes lying = p;
    bio::put_be32(lying, 1564, count);
    outputs o;
    EXPECT_EQ(o.parse(lying), VSAN_MGR_ERR_SHORT);
    o.expect_untouched();
    uint32_t value = 0, word2 = 0;
    // Record 24 is really present, but the lookup must reject the count before it searches.
    EXPECT_EQ(vsan_change_attr_get(lying, 24, &value, &word2), VSAN_MGR_ERR_SHORT);
  }
}

TEST(ClientsVsanChange, TestEncodersLayOutTheDocumentedBytes) {
  fake::vsan_change c;
  c.range_flag = 0;
  c.single = 10;
  c.word = 0x55;
  c.deleted = 1;
  c.configure = {10};
  c.second = {7};
  // Given out of order on purpose; a bitmap comes out the same.
  c.del = {4095, 0};
  c.attrs = {{5, 9, 1}, {24, 4, 0x77}};
  EXPECT_EQ(fake::vsan_change_payload(c), hand_change());

  const fake::msg_in m = fake::vsan_single_change_notif(10, 4);
  EXPECT_EQ(m.opcode, 145u);
  // One record this time, so 1580 bytes; the three sets keep their length of 512 though they are
  // empty.
  bytes want(1568 + 12, 0);
  bio::put_be32(want, 4, 10);
  for (size_t at : {16u, 532u, 1048u}) bio::put_be32(want, at, 512);
  bio::put_be32(want, 1564, 1);
  bio::put_be32(want, 1568, 24);
  bio::put_be32(want, 1572, 4);
  EXPECT_EQ(m.payload, want);
}

TEST(ClientsNotifications, TestEncodersLayOutTheDocumentedBytes) {
  struct row {
    const char* name;
    fake::msg_in m;
    uint32_t opcode;
    bytes payload;
  };
  // Four bytes of VSAN, then two bitmaps of 32 bytes, at 4 for reachable and at 36 for unreachable
  // domains.
  bytes route(68, 0);
  route[3] = 0x0A;
  route[4 + 0] = 0x02 | 0x08 | 0x80;  // reachable 1, 3, 7
  // 0xF0 is 240, so byte 30, bit 0. The 256 in the input lies beyond the bitmap's 0 to 255 and
  // must leave no trace.
  route[4 + 30] = 0x01;               // reachable 0xF0
  route[36 + 0] = 0x08;               // unreachable 3
  route[36 + 31] = 0x80;              // unreachable 0xFF
  // In 252 a count byte follows the VSAN, so three domains give 0x03 and then 5, 6, 7, while an
  // empty list still sends the byte as 0.
  const std::vector<row> rows = {
      {"252", fake::local_dm_valid_notif(10, {5, 6, 7}), 252, {0, 0, 0, 0x0A, 0x03, 0x05, 0x06, 0x07}},
      {"252 empty", fake::local_dm_valid_notif(4095, {}), 252, {0, 0, 0x0F, 0xFF, 0x00}},
      {"253", fake::local_dm_invalid_notif(10), 253, {0, 0, 0, 0x0A}},
      {"525", fake::route_update_notif(10, {7, 1, 3, 0xF0, 256}, {3, 0xFF}), 525, route},
      {"1207", fake::ns_dereg_notif(1, 10, 0x010203), 1207,
       {0, 0, 0, 1, 0, 0, 0, 0, 0, 0x0A, 0, 0x01, 0x02, 0x03}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.m.opcode, r.opcode);
    EXPECT_FALSE(r.m.response);
    EXPECT_EQ(r.m.token, 0u);
    EXPECT_EQ(r.m.payload, r.payload);
  }
}

}  // namespace
