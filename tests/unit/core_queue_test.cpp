// FIFO queue and bit sets: order, unlinking at each position (the tail
// pointer must follow), and bounds of the bit operations.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/bitset.h"
#include "platform/queue.h"

namespace {

struct item {
  queue_elem_t link;
  int id;
};

std::vector<int> ids(const queue_head_t& q) {
  std::vector<int> out;
  for (queue_elem_t* e = queue_first(&q); e != nullptr; e = e->next) out.push_back(reinterpret_cast<item*>(e)->id);
  return out;
}

TEST(CoreQueue, PushAndPopKeepFifoOrderAndEmptyHead) {
  std::array<item, 3> it{{{{}, 1}, {{}, 2}, {{}, 3}}};
  queue_head_t q{};
  queue_push_tail(&q, &it[1].link);
  queue_push_tail(&q, &it[2].link);
  queue_push_head(&q, &it[0].link);
  EXPECT_EQ(ids(q), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.count, 3u);
  EXPECT_EQ(q.last, &it[2].link);

  EXPECT_EQ(queue_pop_head(&q), &it[0].link);
  EXPECT_EQ(queue_pop_head(&q), &it[1].link);
  EXPECT_EQ(queue_pop_head(&q), &it[2].link);
  EXPECT_EQ(queue_pop_head(&q), nullptr);
  EXPECT_EQ(q.first, nullptr);
  EXPECT_EQ(q.last, nullptr);
  EXPECT_EQ(q.count, 0u);

  // A head emptied by popping works like a fresh one for both ends.
  queue_push_head(&q, &it[2].link);
  EXPECT_EQ(q.last, &it[2].link);
  queue_push_tail(&q, &it[0].link);
  EXPECT_EQ(ids(q), (std::vector<int>{3, 1}));
}

TEST(CoreQueue, UnlinkAtEachPositionKeepsLastRight) {
  struct row {
    size_t victim;
    std::vector<int> left;
  };
  for (const row& r : {row{0, {2, 3, 4}}, row{1, {1, 3, 4}}, row{2, {1, 2, 4}}}) {
    SCOPED_TRACE(r.victim);
    std::array<item, 4> it{{{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}}};
    queue_head_t q{};
    for (size_t i = 0; i < 3; ++i) queue_push_tail(&q, &it[i].link);
    queue_unlink(&q, r.victim == 0 ? nullptr : &it[r.victim - 1].link, &it[r.victim].link);
    EXPECT_EQ(q.count, 2u);
    // Appending after the unlink shows whether last still points into the list.
    queue_push_tail(&q, &it[3].link);
    EXPECT_EQ(ids(q), r.left);
    EXPECT_EQ(q.last, &it[3].link);
    EXPECT_EQ(q.count, 3u);
  }
}

TEST(CoreQueue, UnlinkOnlyElementEmptiesHeadAndWrongPredecessorIsRefused) {
  std::array<item, 3> it{{{{}, 1}, {{}, 2}, {{}, 3}}};
  queue_head_t q{};
  queue_push_tail(&q, &it[0].link);
  queue_unlink(&q, nullptr, &it[0].link);
  EXPECT_EQ(q.first, nullptr);
  EXPECT_EQ(q.last, nullptr);
  EXPECT_EQ(q.count, 0u);

  for (auto& i : it) queue_push_tail(&q, &i.link);
  queue_unlink(&q, &it[0].link, &it[2].link);  // it[0] is not its predecessor
  queue_unlink(&q, nullptr, &it[1].link);      // it[1] is not first
  EXPECT_EQ(ids(q), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(q.count, 3u);
}

TEST(CoreBitset, NextSetIsLsbFirstAndBounded) {
  const std::array<uint8_t, 4> bits{0x00, 0x81, 0x00, 0x10};  // bits 8, 15, 28
  struct row {
    size_t from;
    int want;
  };
  for (const row& r : {row{0, 8}, row{8, 8}, row{9, 15}, row{16, 28}, row{29, -1}, row{32, -1}, row{1000, -1}}) {
    EXPECT_EQ(bitmap_next_set(bits, r.from), r.want) << "from " << r.from;
  }
  EXPECT_EQ(bitmap_next_set({}, 0), -1);
}

TEST(CoreBitset, SetClearTestIgnoreIndexesPastTheSpan) {
  std::array<uint8_t, 3> storage{0, 0, 0xAA};  // last byte lies outside the span
  const std::span<uint8_t> bits(storage.data(), 2);
  bitmap_set(bits, 0);
  bitmap_set(bits, 15);
  bitmap_set(bits, 16);  // out of range: nothing written
  EXPECT_EQ(storage, (std::array<uint8_t, 3>{0x01, 0x80, 0xAA}));
  EXPECT_TRUE(bitmap_test(bits, 15));
  EXPECT_FALSE(bitmap_test(bits, 14));
  EXPECT_FALSE(bitmap_test(bits, 17));
  bitmap_clear(bits, 15);
  bitmap_clear(bits, 17);
  EXPECT_EQ(storage, (std::array<uint8_t, 3>{0x01, 0x00, 0xAA}));
}

}  // namespace
