// Ordered index: checked against std::set under a fixed-seed random mix of
// operations, with 9-byte keys (8-byte id + 1-byte domain) held inside the
// objects, plus prefix lookups with a compare that reads only the id.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "platform/tavlo.h"

namespace {

using key9 = std::array<uint8_t, 9>;

struct entry {
  uint32_t tag;
  key9 key;  // id, then domain
};

int cmp_bytes(const uint8_t* obj, const uint8_t* key, size_t n) {
  const int c = std::memcmp(key, obj, n);
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

int cmp_key9(const void* obj, const void* key) {
  return cmp_bytes(static_cast<const entry*>(obj)->key.data(), static_cast<const uint8_t*>(key), 9);
}

// Reads only the first 8 bytes: agrees with the index order.
int cmp_id8(const void* obj, const void* key) {
  return cmp_bytes(static_cast<const entry*>(obj)->key.data(), static_cast<const uint8_t*>(key), 8);
}

key9 make_key(uint64_t id, uint8_t dm) {
  key9 k{};
  for (size_t i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  k[8] = dm;
  return k;
}

const key9& key_of(void* obj) { return static_cast<entry*>(obj)->key; }

class TavloTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tavlo_create(&idx, 512, 256, cmp_key9, 1), 2); }
  void TearDown() override { tavlo_destroy(&idx); }
  tavlo_t idx;
};

TEST_F(TavloTest, MatchesOrderedSetUnderRandomOperations) {
  std::mt19937 rng(12345);
  // Few ids and domains, so adds collide and removals hit.
  auto random_key = [&] {
    // High bit sometimes set: order must be unsigned.
    const uint64_t id = (rng() % 2 != 0 ? 0x8000000000000000ull : 0) | (rng() % 40);
    return make_key(id, static_cast<uint8_t>(rng() % 4 == 0 ? 0xF0 + rng() % 3 : rng() % 3));
  };
  std::map<key9, std::unique_ptr<entry>> ref;
  for (int step = 0; step < 20000; ++step) {
    const key9 k = random_key();
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto e = std::make_unique<entry>(entry{static_cast<uint32_t>(step), k});
        const bool fresh = ref.find(k) == ref.end();
        ASSERT_EQ(tavlo_add(&idx, e->key.data(), e.get()) != 0, fresh) << step;
        if (fresh) ref[k] = std::move(e);
        break;
      }
      case 2:
        tavlo_remove(&idx, k.data());
        ref.erase(k);
        break;
      case 3: {
        void* got = tavlo_find_nextgreater(&idx, k.data());
        auto want = ref.upper_bound(k);
        ASSERT_EQ(got, want == ref.end() ? nullptr : want->second.get()) << step;
        void* exact = tavlo_find(&idx, k.data(), cmp_key9);
        auto it = ref.find(k);
        ASSERT_EQ(exact, it == ref.end() ? nullptr : it->second.get()) << step;
        // A cursor placed there steps through the same objects as the set,
        // over threads that every add and removal so far had to keep right.
        tavlo_cursor_t c;
        void* o = tavlo_cursor_after(&c, &idx, k.data());
        for (int i = 0; i < 6; ++i, o = tavlo_cursor_next(&c), ++want) {
          ASSERT_EQ(o, want == ref.end() ? nullptr : want->second.get()) << step << " step " << i;
          if (want == ref.end()) break;
        }
        break;
      }
      default: {
        const auto n = static_cast<uint32_t>(rng() % (ref.size() + 2));  // 0 and count + 1 included
        void* got = tavlo_find_nth_obj(&idx, n);
        if (n == 0 || n > ref.size()) {
          ASSERT_EQ(got, nullptr) << step;
        } else {
          ASSERT_EQ(got, std::next(ref.begin(), n - 1)->second.get()) << step;
        }
        break;
      }
    }
    ASSERT_EQ(tavlo_count(&idx), ref.size()) << step;
  }
  // A full walk by next-greater from the all-zero key meets every entry once, in order.
  key9 cur{};
  size_t seen = 0;
  void* first = tavlo_find_nth_obj(&idx, 1);
  if (first != nullptr && key_of(first) == cur) ++seen;
  for (void* o = tavlo_find_nextgreater(&idx, cur.data()); o != nullptr; o = tavlo_find_nextgreater(&idx, cur.data())) {
    ASSERT_LT(cur, key_of(o));
    cur = key_of(o);
    ++seen;
  }
  EXPECT_EQ(seen, ref.size());

  // And a cursor from the all-zero key meets the same, without a search per step.
  tavlo_cursor_t c;
  size_t stepped = first != nullptr && key_of(first) == key9{} ? 1 : 0;
  for (void* o = tavlo_cursor_after(&c, &idx, key9{}.data()); o != nullptr; o = tavlo_cursor_next(&c)) ++stepped;
  EXPECT_EQ(stepped, ref.size());
}

TEST_F(TavloTest, AnyChangeToTheIndexEndsACursorsWalk) {
  std::vector<entry> es = {{1, make_key(1, 0)}, {2, make_key(2, 0)}, {3, make_key(3, 0)}, {4, make_key(4, 0)}};
  entry late{5, make_key(9, 0)};
  const key9 zero{};
  const auto walk = [&] {
    std::vector<uint32_t> tags;
    tavlo_cursor_t c;
    for (void* o = tavlo_cursor_after(&c, &idx, zero.data()); o != nullptr; o = tavlo_cursor_next(&c))
      tags.push_back(static_cast<entry*>(o)->tag);
    return tags;
  };
  struct row {
    const char* what;
    bool remove;  // the object the cursor stands on; else add one after it
    std::vector<uint32_t> after;
  };
  for (const row& r : {row{"remove the object it stands on", true, {1, 3, 4}},
                       row{"add one after it", false, {1, 2, 3, 4, 5}}}) {
    SCOPED_TRACE(r.what);
    tavlo_destroy(&idx);
    ASSERT_EQ(tavlo_create(&idx, 512, 256, cmp_key9, 1), 2);
    for (auto& e : es) ASSERT_NE(tavlo_add(&idx, e.key.data(), &e), 0);
    tavlo_cursor_t c;
    ASSERT_EQ(tavlo_cursor_after(&c, &idx, zero.data()), &es[0]);
    ASSERT_EQ(tavlo_cursor_next(&c), &es[1]);
    if (r.remove)
      tavlo_remove(&idx, es[1].key.data());
    else
      ASSERT_NE(tavlo_add(&idx, late.key.data(), &late), 0);
    EXPECT_EQ(tavlo_cursor_next(&c), nullptr);
    EXPECT_EQ(tavlo_cursor_next(&c), nullptr);  // and stays ended
    // A fresh cursor from a copied key carries on over the changed index,
    // whose threads the change kept right.
    ASSERT_EQ(tavlo_cursor_after(&c, &idx, es[1].key.data()), &es[2]);
    EXPECT_EQ(tavlo_cursor_next(&c), &es[3]);
    EXPECT_EQ(walk(), r.after);
  }
}

TEST_F(TavloTest, PrefixFindReturnsAnEntryOfThatIdWhateverItsDomain) {
  std::vector<entry> es = {{1, make_key(5, 9)}, {2, make_key(7, 2)}, {3, make_key(7, 9)}, {4, make_key(9, 1)}};
  for (auto& e : es) ASSERT_NE(tavlo_add(&idx, e.key.data(), &e), 0);

  const auto id_of = [](uint64_t id) {
    const key9 k = make_key(id, 0);
    return std::array<uint8_t, 8>{k[0], k[1], k[2], k[3], k[4], k[5], k[6], k[7]};
  };
  auto* got = static_cast<entry*>(tavlo_find(&idx, id_of(7).data(), cmp_id8));
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->tag == 2 || got->tag == 3);
  EXPECT_EQ(static_cast<entry*>(tavlo_find(&idx, id_of(9).data(), cmp_id8))->tag, 4u);
  EXPECT_EQ(tavlo_find(&idx, id_of(6).data(), cmp_id8), nullptr);

  // Removing one domain of id 7 leaves the other findable by prefix.
  tavlo_remove(&idx, es[1].key.data());
  got = static_cast<entry*>(tavlo_find(&idx, id_of(7).data(), cmp_id8));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->tag, 3u);
}

TEST_F(TavloTest, DuplicateAddKeepsTheFirstObject) {
  entry a{1, make_key(3, 3)};
  entry b{2, make_key(3, 3)};
  EXPECT_NE(tavlo_add(&idx, a.key.data(), &a), 0);
  EXPECT_EQ(tavlo_add(&idx, b.key.data(), &b), 0);
  EXPECT_EQ(tavlo_count(&idx), 1u);
  EXPECT_EQ(tavlo_find(&idx, b.key.data(), cmp_key9), &a);
  tavlo_remove(&idx, make_key(4, 4).data());  // absent key: nothing changes
  EXPECT_EQ(tavlo_count(&idx), 1u);
}

TEST(Tavlo, WithoutAnIndexEveryOperationFailsQuietly) {
  tavlo_t none;
  entry e{1, make_key(1, 1)};
  EXPECT_EQ(tavlo_add(&none, e.key.data(), &e), 0);
  EXPECT_EQ(tavlo_find(&none, e.key.data(), cmp_key9), nullptr);
  EXPECT_EQ(tavlo_find_nextgreater(&none, e.key.data()), nullptr);
  EXPECT_EQ(tavlo_find_nth_obj(&none, 1), nullptr);
  EXPECT_EQ(tavlo_count(&none), 0u);
  tavlo_cursor_t c;
  EXPECT_EQ(tavlo_cursor_after(&c, &none, e.key.data()), nullptr);
  EXPECT_EQ(tavlo_cursor_next(&c), nullptr);
  tavlo_remove(&none, e.key.data());
  tavlo_destroy(&none);
  EXPECT_NE(tavlo_create(&none, 512, 256, nullptr, 1), 2);
}

TEST_F(TavloTest, LargeSortedInsertAndTeardownStayShallow) {
  // Ascending keys are the worst case for an unbalanced tree; this would
  // overflow the stack or take quadratic time there.
  constexpr uint32_t n = 50000;
  std::vector<entry> es(n);
  for (uint32_t i = 0; i < n; ++i) {
    es[i] = {i, make_key(i, 0)};
    ASSERT_NE(tavlo_add(&idx, es[i].key.data(), &es[i]), 0);
  }
  EXPECT_EQ(tavlo_find_nth_obj(&idx, n / 2), &es[n / 2 - 1]);
  EXPECT_EQ(tavlo_find_nextgreater(&idx, es[n - 2].key.data()), &es[n - 1]);
  tavlo_cursor_t c;
  uint32_t i = 1;
  for (void* o = tavlo_cursor_after(&c, &idx, es[0].key.data()); o != nullptr; o = tavlo_cursor_next(&c), ++i)
    ASSERT_EQ(o, &es[i]);
  EXPECT_EQ(i, n);
}

}  // namespace
