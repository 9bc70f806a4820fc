// VSAN table and records, port hash buckets, the compare functions and the
// order of the two HBA indexes, the suppress-update bit map and its text.
#include <string>
#include <vector>

#include "tests/unit/db_test_util.h"

namespace {

using namespace db_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// Runs on the started server from DbTest. Its TearDown removes leftover HBA entries and VSAN
// records, so a test may end without cleaning up after itself.
class DbVsan : public DbTest {};

TEST_F(DbVsan, LookupsRefuseNumbersOutsideTheTable) {
  ASSERT_NE(make_vsan(4095), nullptr);
  // Starts as a non-null pointer to the wrong object, so the null check after the first failed
  // call proves that the call cleared it. It must not be dereferenced before a lookup succeeds.
  fdmi_vsan_info_t* out = reinterpret_cast<fdmi_vsan_info_t*>(this);
  EXPECT_EQ(fdmi_vsan_info_get(4096), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(0xFFFFFFFF), nullptr);
  EXPECT_EQ(fdmi_vsan_get(4096, &out), static_cast<int>(FDMI_ERR_VSAN_RANGE));
  EXPECT_EQ(out, nullptr);
  // 7 fits the table but has no record, which gives a different error from a number past the end.
  EXPECT_EQ(fdmi_vsan_get(7, &out), static_cast<int>(FDMI_ERR_NO_VSAN));
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(fdmi_vsan_get(4095, &out), 0);
  EXPECT_EQ(out->vsan, 4095u);
  // The search begins above the given number, so nothing can follow 4095. For 0xFFFFFFFF, a plain
  // 32-bit increment would wrap to 0 and then find VSAN 4095, which exists here.
  EXPECT_EQ(fdmi_vsan_getnext(4095, &out), static_cast<int>(FDMI_ERR_VSAN_RANGE));
  EXPECT_EQ(fdmi_vsan_getnext(0xFFFFFFFF, &out), static_cast<int>(FDMI_ERR_VSAN_RANGE));
  EXPECT_EQ(out, nullptr);
}

TEST_F(DbVsan, GetnextWalksAscendingToTheEnd) {
  ASSERT_NE(make_vsan(1), nullptr);
  ASSERT_NE(make_vsan(10), nullptr);
  std::vector<uint32_t> seen;
  fdmi_vsan_info_t* v = nullptr;
  // Starting at 0 works because the search is strictly greater: 0 finds 1, 1 finds 10, and 10
  // finds nothing. Feeding back the number just returned moves the walk on.
  uint32_t from = 0;
  int rc = 0;
  while ((rc = fdmi_vsan_getnext(from, &v)) == 0) {
    seen.push_back(v->vsan);
    from = v->vsan;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 10}));
  // The end of the walk comes back as a range error and not as a missing VSAN, so a loop should
  // stop on a nonzero result.
  EXPECT_EQ(rc, static_cast<int>(FDMI_ERR_VSAN_RANGE));
}

TEST_F(DbVsan, InitFillsTheRecordAndWritesItOnlyWhenAsked) {
  const fdmi_wwn_t sw = wwn(0x2000000000000011);
  // The arguments after the VSAN are the switch name, the local domain (0x21), the interop mode
  // (4) and the flag that asks for a store write (1).
  fdmi_vsan_info_t* v = fdmi_vsan_db_init(5, &sw, 0x21, 4, 1);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(5), v);
  EXPECT_EQ(v->vsan, 5u);
  EXPECT_EQ(v->switch_wwn, sw);
  EXPECT_EQ(v->local_dm_id, 0x21);
  EXPECT_EQ(v->interop_mode, 4);
  // The timeout is not an argument; a new record gets 5 seconds as its default.
  EXPECT_EQ(v->isw_timeout.sec, 5u);
  EXPECT_EQ(v->isw_timeout.usec, 0u);
  EXPECT_EQ(v->hba_count, 0u);
  EXPECT_TRUE(stored(persist_test::key(FDMI_VARN_KEY_VSAN_INFO, 5)).has_value());

  // The restore's creation: nothing given, nothing written.
  fdmi_vsan_info_t* r = fdmi_vsan_db_init(6, nullptr, 0, 0, 0);
  ASSERT_NE(r, nullptr);
  // A null name pointer is accepted and leaves the switch name all zero.
  EXPECT_EQ(r->switch_wwn, fdmi_wwn_t{});
  EXPECT_FALSE(stored(persist_test::key(FDMI_VARN_KEY_VSAN_INFO, 6)).has_value());
}

TEST_F(DbVsan, InitRefusesNumbersPastTheTableAndVsansThatHaveARecord) {
  EXPECT_EQ(fdmi_vsan_db_init(4096, nullptr, 1, 0, 1), nullptr);
  EXPECT_EQ(fdmi_vsan_db_init(70000, nullptr, 1, 0, 1), nullptr);
  // Both calls asked for a write, so an empty store shows that the number is refused before
  // anything is stored.
  EXPECT_TRUE(db().empty());

  fdmi_vsan_info_t* first = make_vsan(3);
  ASSERT_NE(first, nullptr);
  // The second init brings domain 9. The record must stay the same object and keep domain 1 from
  // make_vsan, since callers may hold pointers to it.
  EXPECT_EQ(fdmi_vsan_db_init(3, nullptr, 9, 0, 0), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(3), first);
  EXPECT_EQ(first->local_dm_id, 1);
}

TEST_F(DbVsan, StoreFailureOnInitKeepsTheRecord) {
  // The store write inside the lambda fails. The new record is still returned and stays in the
  // table, so creating a VSAN in memory does not depend on the store.
  fdmi_vsan_info_t* v =
      fdmi_test::under_store_fault("store", 1, VARN_ERR_IO, [&] { return fdmi_vsan_db_init(8, nullptr, 1, 0, 1); });
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(8), v);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_vsan_db_init: fdmi_vsan_info_varn_update FAIL").size(), 1u);
  // The record writer logs the failure; the database adds no line of its own.
  EXPECT_EQ(syslog_with("fdmi varn_add call in fdmi vsan_info_varn_update fail returned err: 0x40480002").size(), 1u);
  EXPECT_TRUE(syslog_with("VARN operation fdmi_vsan_info_varn_update").empty());
}

TEST_F(DbVsan, DelFreesOnlyAnEmptyRecord) {
  ASSERT_NE(make_vsan(2), nullptr);
  hba_ent_t* e = reg(2, 0x1000000000000001, plist({0x1000000000000001}));
  ASSERT_NE(e, nullptr);
  fdmi_vsan_info_t* before = fdmi_vsan_info_get(2);
  // With one HBA entry left the call does nothing. Freeing the record here would also take away
  // the indexes through which the entry is owned.
  fdmi_vsan_db_del(2);
  EXPECT_EQ(fdmi_vsan_info_get(2), before);
  EXPECT_EQ(fdmi_hba_find(2, wwn(0x1000000000000001)), e);

  // The entry has to go first; after that the same call on the same VSAN empties the slot.
  fdmi_hba_ent_del(2, e);
  fdmi_vsan_db_del(2);
  EXPECT_EQ(fdmi_vsan_info_get(2), nullptr);
  fdmi_vsan_db_del(2);      // no record: nothing
  fdmi_vsan_db_del(9999);   // out of range: nothing
}

TEST(DbHash, BucketIsTheLowElevenBitsOfTheLastWord) {
  struct row {
    uint64_t wwn;
    uint32_t bucket;
  };
  // The bucket is the name masked with 0x7FF, which gives 0 to 2047. 0x12345678 keeps 0x678,
  // 0xFFFF keeps 2047, and 0x0800 has just the twelfth bit set, so it falls back to bucket 0.
  const row rows[] = {
      {0x1000000000660001, 1},
      {0xAABBCCDDEEFF0001, 1},  // differs only in the first six bytes
      {0x00000000000007FF, 2047},
      {0x000000000000FFFF, 2047},
      {0x0000000000000800, 0},
      {0xFFFFFFFF12345678, 0x678},
  };
  for (const auto& r : rows) EXPECT_EQ(fdmi_get_hash_index(wwn(r.wwn)), r.bucket) << std::hex << r.wwn;
}

// Reduces a compare result to -1, 0 or 1, so the table below can state a direction without fixing
// the size of the difference.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(DbCompare, FunctionsOrderIdentifiersUnsignedAndDomainsAsBytes) {
  struct row {
    uint64_t ent_id;
    uint8_t ent_dm;
    uint64_t key_id;
    uint8_t key_dm;
    // A positive sign means that the key sorts after the entry. hba_id ignores the domain, hba_dm
    // uses it to break ties, and dm_hba looks at it first.
    int hba_id, hba_dm, dm_hba;  // expected signs
  };
  // In the row with domains 2 and 0xEF the key must sort later. Read as a signed byte, 0xEF would
  // be -17 and the sign would flip.
  const row rows[] = {
      {0x10, 1, 0x10, 1, 0, 0, 0},
      // 0x80.. is above 0x00..01 as an unsigned number.
      {0x0000000000000001, 5, 0x8000000000000000, 5, 1, 1, 1},
      {0x8000000000000000, 5, 0x0000000000000001, 5, -1, -1, -1},
      // High words equal, low words decide.
      {0x00000001FFFFFFFF, 0, 0x0000000200000000, 0, 1, 1, 1},
      // Same identifier: the domain decides, compared as unsigned bytes.
      {0x42, 9, 0x42, 2, 0, -1, -1},
      {0x42, 2, 0x42, 0xEF, 0, 1, 1},
      // Domain first in dm_hba, identifier first in hba_dm.
      {0x99, 3, 0x11, 4, -1, -1, 1},
      {0x11, 4, 0x99, 3, 1, 1, -1},
  };
  for (const auto& r : rows) {
    hba_ent_t e;
    e.hba_id = wwn(r.ent_id);
    e.principal_dm_id = r.ent_dm;
    const fdmi_hba_key_t k = fdmi_db_hba_key_make(wwn(r.key_id), r.key_dm);
    SCOPED_TRACE(testing::Message() << std::hex << r.ent_id << "/" << int{r.ent_dm} << " vs " << r.key_id << "/"
                                    << int{r.key_dm});
    EXPECT_EQ(sign(fdmi_cmp_hba_id(&e, k.data())), r.hba_id);
    EXPECT_EQ(sign(fdmi_cmp_hba_dm(&e, k.data())), r.hba_dm);
    EXPECT_EQ(sign(fdmi_cmp_dm_hba(&e, k.data())), r.dm_hba);
    // This function takes a pointer to the domain byte alone, which sits at offset 8 behind the
    // identifier. Its exact difference is checked, for example 0xEF - 2 = 237.
    EXPECT_EQ(fdmi_cmp_dm_id(&e, k.data() + 8), int{r.key_dm} - int{r.ent_dm});
  }
}

TEST(DbCompare, KeyIsTheIdThenTheDomainAndFindsItsEntry) {
  hba_ent_t e;
  e.hba_id = wwn(0x0102030405060708);
  e.principal_dm_id = 0x09;
  // The copy builds the key from the entry itself: eight identifier bytes in order, then the
  // domain as the ninth.
  const fdmi_hba_key_t c = fdmi_db_hba_key_copy(&e);
  EXPECT_EQ(bytes(c.begin(), c.end()), (bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Both indexes get this key for the entry, so each must find it equal.
  EXPECT_EQ(fdmi_cmp_hba_dm(&e, c.data()), 0);
  EXPECT_EQ(fdmi_cmp_dm_hba(&e, c.data()), 0);
}

// Walks an index from the all-zero key as the database does.
std::vector<std::pair<uint64_t, int>> walk(const tavlo_t& idx) {
  std::vector<std::pair<uint64_t, int>> out;
  fdmi_hba_key_t key{};
  while (auto* e = static_cast<hba_ent_t*>(tavlo_find_nextgreater(&idx, key.data()))) {
    out.emplace_back(u64(e->hba_id), e->principal_dm_id);
    // The search returns a strictly greater entry, so the key just visited is the right place to
    // continue. Without this step the loop would find the same entry forever.
    key = fdmi_db_hba_key_copy(e);
  }
  return out;
}

TEST_F(DbVsan, IndexesKeepTheirOwnOrders) {
  fdmi_vsan_info_t* v = make_vsan(1);
  ASSERT_NE(v, nullptr);
  // Inserted out of order on purpose. One identifier appears with two domains, which is allowed
  // because the key is the pair, and the names with the top bit set would sort first under a
  // signed compare.
  const std::pair<uint64_t, uint8_t> entries[] = {
      {0x8000000000000000, 3}, {0x0000000000000001, 4}, {0x4200000000000000, 9},
      {0x4200000000000000, 2}, {0x0000000000000002, 3}, {0xFFFFFFFFFFFFFFFF, 0},
  };
  for (const auto& [id, dm] : entries) {
    auto e = std::make_unique<hba_ent_t>();
    e->vsan = 1;
    e->hba_id = wwn(id);
    e->principal_dm_id = dm;
    // Ownership passes to the indexes, so e is empty afterwards. The null last argument means that
    // the caller does not ask which index refused.
    ASSERT_NE(fdmi_db_hba_ent_insert(v, std::move(e), nullptr), nullptr);
  }
  EXPECT_EQ(v->hba_count, 6u);
  using list = std::vector<std::pair<uint64_t, int>>;
  // Identifiers ascend here and the domain settles ties: 0x42.. with domain 2 comes before 0x42..
  // with domain 9.
  EXPECT_EQ(walk(v->hba_dm_tavlo), (list{{0x0000000000000001, 4},
                                         {0x0000000000000002, 3},
                                         {0x4200000000000000, 2},
                                         {0x4200000000000000, 9},
                                         {0x8000000000000000, 3},
                                         {0xFFFFFFFFFFFFFFFF, 0}}));
  // Domains ascend here and the identifier settles ties: in domain 3, identifier 2 comes before
  // 0x80...
  EXPECT_EQ(walk(v->dm_hba_tavlo), (list{{0xFFFFFFFFFFFFFFFF, 0},
                                         {0x4200000000000000, 2},
                                         {0x0000000000000002, 3},
                                         {0x8000000000000000, 3},
                                         {0x0000000000000001, 4},
                                         {0x4200000000000000, 9}}));

  // A key already indexed is refused, freed, and named by its index.
  auto dup = std::make_unique<hba_ent_t>();
  dup->vsan = 1;
  dup->hba_id = wwn(0x0000000000000001);
  dup->principal_dm_id = 4;
  int failed = 0;
  EXPECT_EQ(fdmi_db_hba_ent_insert(v, std::move(dup), &failed), nullptr);
  EXPECT_EQ(failed, 1);
  // The refused entry must not be counted, or hba_count would drift from what the indexes hold.
  EXPECT_EQ(v->hba_count, 6u);
}

TEST(DbSuppress, BitsCoverVsansOneTo4096Only) {
  // The bit map is global and outlives a test, so it is cleared before its bytes are compared.
  std::memset(suppress_update_info, 0, sizeof suppress_update_info);
  struct row {
    uint32_t vsan;
    size_t byte;
    uint8_t value;
  };
  // VSAN v uses bit (v - 1) % 8 of byte (v - 1) / 8. VSAN 9 is bit 0 of byte 1, and 4096 is bit 7
  // of byte 511, the last one.
  const row rows[] = {{1, 0, 0x01}, {8, 0, 0x80}, {9, 1, 0x01}, {4096, 511, 0x80}};
  for (const auto& r : rows) {
    fdmi_db_suppress_set(r.vsan);
    EXPECT_EQ(suppress_update_info[r.byte], r.value) << r.vsan;
    EXPECT_TRUE(fdmi_db_suppress_is_set(r.vsan));
    // Cleared before the next row because VSANs 1 and 8 share byte 0, and the whole byte is
    // compared.
    fdmi_db_suppress_clear(r.vsan);
    EXPECT_EQ(suppress_update_info[r.byte], 0) << r.vsan;
    EXPECT_FALSE(fdmi_db_suppress_is_set(r.vsan));
  }
  // Outside 1..4096 nothing is touched and nothing is suppressed.
  std::memset(suppress_update_info, 0xFF, sizeof suppress_update_info);
  // With all bits set, a read that strayed into the map would report true and a stray clear would
  // leave a gap. The zeroed map further down catches a stray set in the same way.
  for (uint32_t v : {0u, 4097u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(fdmi_db_suppress_is_set(v)) << v;
    fdmi_db_suppress_clear(v);
  }
  for (uint8_t b : suppress_update_info) ASSERT_EQ(b, 0xFF);
  std::memset(suppress_update_info, 0, sizeof suppress_update_info);
  for (uint32_t v : {0u, 4097u, 0xFFFFFFFFu}) fdmi_db_suppress_set(v);
  for (uint8_t b : suppress_update_info) ASSERT_EQ(b, 0);
}

TEST(DbSuppress, ListTextIsEveryByteInHex) {
  std::memset(suppress_update_info, 0, sizeof suppress_update_info);
  fdmi_db_suppress_set(1);
  fdmi_db_suppress_set(4096);
  suppress_update_info[2] = 0xAB;
  const std::string text = fdmi_print_suppress_info_list();
  // 512 bytes at three characters each, two hex digits and a space, make 1536. The last byte
  // therefore starts at 1533 and keeps its trailing space.
  ASSERT_EQ(text.size(), 1536u);
  EXPECT_EQ(text.substr(0, 9), "01 00 ab ");
  EXPECT_EQ(text.substr(1533), "80 ");
}

}  // namespace
