// HBA set queries and bulk removal: the HBA list and the HBA and port list,
// whole and cut at buffer limits, and deletion of every HBA of a domain.
#include <vector>

#include "tests/unit/db_test_util.h"

namespace {

using namespace db_test;
using fdmi_test::traces_with;

// Each test starts with VSAN 1 present and holding no HBAs. VSANs 2 and 9 are never created here,
// so they serve as the missing ones.
class DbList : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_NE(make_vsan(1), nullptr);
  }
  // An HBA of a given principal domain, as a peer's announcement makes it.
  static hba_ent_t* peer_hba(uint64_t id, uint8_t dm, const bytes& list) {
    const fdmi_wwn_t src = wwn(0x2000000000000001);
    // Domain 0 is passed without a source switch name, any other domain with one fixed name. The
    // domain also forms the low byte of the source address: domain 7 gives 0xFFFC07.
    return fdmi_hba_ent_add(desc(1, 0xFFFC00u + dm), wwn(id), dm == 0 ? nullptr : &src, dm, list, {});
  }
};

// Not zero, so an untouched byte can be told from a written zero.
constexpr uint8_t kPad = 0xEE;

TEST_F(DbList, EmptyVsanAndMissingVsan) {
  bytes buf(64, kPad);
  // An existing VSAN without HBAs still answers with its 4-byte count of zero. A missing VSAN,
  // below, returns 0 and leaves the buffer as it was.
  EXPECT_EQ(fdmi_get_hba_list_for(1, buf), 4u);
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + 5), (bytes{0, 0, 0, 0, kPad}));
  EXPECT_EQ(fdmi_get_hba_port_list_for_dmid(1, 0, buf), 4u);

  bytes untouched(64, kPad);
  EXPECT_EQ(fdmi_get_hba_list_for(2, untouched), 0u);
  EXPECT_EQ(fdmi_get_hba_port_list_for_dmid(2, 0, untouched), 0u);
  EXPECT_EQ(untouched, bytes(64, kPad));
}

TEST_F(DbList, HbaListIsAscendingAndCutStrictlyBeforeTheBufferEnd) {
  // Registered from highest to lowest, so an ascending answer cannot come from insertion order.
  for (uint64_t id : {0x2000000000000001ull, 0x1000000000000005ull, 0x1000000000000001ull})
    ASSERT_NE(reg(1, id, plist({id})), nullptr);
  bytes whole(64, kPad);
  ASSERT_EQ(fdmi_get_hba_list_for(1, whole), 28u);
  // plist lays out a 4-byte count and then 8-byte names, the same layout as the HBA list, so it
  // can build the expected answer.
  bytes expect = plist({0x1000000000000001, 0x1000000000000005, 0x2000000000000001});
  expect.resize(64, kPad);
  EXPECT_EQ(whole, expect);

  // Identifier i is written only while 12 + 8i is below the length.
  struct row {
    size_t len;
    size_t written;
  };
  // The second identifier ends at byte 20, so a length of 20 leaves it out and 21 takes it in. A
  // buffer of exactly the returned size, 28, therefore lacks the last identifier; 29 holds all
  // three.
  for (const row r : {row{0, 0}, row{3, 0}, row{4, 0}, row{12, 0}, row{13, 1}, row{20, 1}, row{21, 2}, row{28, 2},
                      row{29, 3}}) {
    SCOPED_TRACE(r.len);
    // The 8 bytes beyond the span given to the call must keep their padding, which exposes a write
    // past the end.
    bytes buf(r.len + 8, kPad);
    // The return value is the size of the full list, even for a zero-length buffer.
    EXPECT_EQ(fdmi_get_hba_list_for(1, std::span<uint8_t>(buf).first(r.len)), 28u);
    bytes want(r.len + 8, kPad);
    // Under 4 bytes not even the count is written. From 4 on, the count reads 3 however few
    // identifiers follow it.
    if (r.len >= 4) std::copy(expect.begin(), expect.begin() + static_cast<long>(4 + 8 * r.written), want.begin());
    EXPECT_EQ(buf, want);
  }
}

TEST_F(DbList, HbaAndPortListHoldsOnlyTheDomainInIndexOrder) {
  ASSERT_NE(peer_hba(0x3000000000000001, 0, plist({0x3000000000000001, 0x3000000000000002})), nullptr);
  ASSERT_NE(peer_hba(0x1000000000000001, 0, plist({0x1000000000000001})), nullptr);
  // Domain 7's HBA has the lowest identifier, so a walk that ignored the domain would list it
  // first.
  ASSERT_NE(peer_hba(0x0800000000000001, 7, plist({0x0800000000000001})), nullptr);
  // An HBA of domain 0 without a port list.
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(1);
  auto bare = std::make_unique<hba_ent_t>();
  bare->vsan = 1;
  bare->hba_id = wwn(0x2000000000000009);
  // Inserted directly because the entry must have no port list; ownership passes to the VSAN's
  // index.
  ASSERT_NE(fdmi_db_hba_ent_insert(v, std::move(bare), nullptr), nullptr);

  bytes expect;
  put32(expect, 3);
  for (auto [id, ports] : {std::pair<uint64_t, std::vector<uint64_t>>{0x1000000000000001, {0x1000000000000001}},
                           {0x2000000000000009, {}},
                           {0x3000000000000001, {0x3000000000000001, 0x3000000000000002}}}) {
    const auto w = wwn(id);
    expect.insert(expect.end(), w.begin(), w.end());
    put32(expect, static_cast<uint32_t>(ports.size()));
    for (uint64_t p : ports) {
      const auto pw = wwn(p);
      expect.insert(expect.end(), pw.begin(), pw.end());
    }
  }
  // The count, then 8 + 4 + 8 for one port, 8 + 4 for none and 8 + 4 + 16 for two.
  ASSERT_EQ(expect.size(), 4u + 20u + 12u + 28u);
  bytes buf(128, kPad);
  ASSERT_EQ(fdmi_get_hba_port_list_for_dmid(1, 0, buf), expect.size());
  EXPECT_EQ(bytes(buf.begin(), buf.begin() + static_cast<long>(expect.size())), expect);
  EXPECT_EQ(buf[expect.size()], kPad);

  bytes d7(64, kPad);
  EXPECT_EQ(fdmi_get_hba_port_list_for_dmid(1, 7, d7), 4u + 20u);
  EXPECT_EQ(bio::get_be32(d7, 0), 1u);
  EXPECT_EQ(fdmi_get_hba_port_list_for_dmid(1, 8, d7), 4u);

  // Cut short: the identifier while pos + 8 is below the length, the ports
  // only when the whole group fits; count and size still cover everything.
  struct row {
    size_t len;
    size_t good;  // bytes of expect that are written
  };
  // The last HBA's identifier ends at byte 44 and its port group at 64. Length 63 thus keeps the
  // identifier without its ports, while 64 fits the group exactly.
  for (const row r : {row{4, 4}, row{12, 4}, row{13, 12}, row{23, 12}, row{24, 24}, row{32, 24}, row{33, 32},
                      row{36, 36}, row{63, 44}, row{64, 64}}) {
    SCOPED_TRACE(r.len);
    bytes cut(r.len + 8, kPad);
    EXPECT_EQ(fdmi_get_hba_port_list_for_dmid(1, 0, std::span<uint8_t>(cut).first(r.len)), expect.size());
    bytes want(r.len + 8, kPad);
    std::copy(expect.begin(), expect.begin() + static_cast<long>(r.good), want.begin());
    EXPECT_EQ(cut, want);
  }
}

// The cut for one frame: whole records up to the first that does not fit,
// the count of those written, and where the walk stopped.
TEST_F(DbList, HbaAndPortFillKeepsWholeRecordsAndSaysWhereItStopped) {
  ASSERT_NE(peer_hba(0x3000000000000001, 0, plist({0x3000000000000001, 0x3000000000000002})), nullptr);
  ASSERT_NE(peer_hba(0x1000000000000001, 0, plist({0x1000000000000001})), nullptr);
  ASSERT_NE(peer_hba(0x2000000000000001, 0, plist({0x2000000000000001})), nullptr);
  // This identifier lies between the first and second HBA of domain 0, so both the fill and the
  // resumed walk must step over it.
  ASSERT_NE(peer_hba(0x1800000000000001, 7, plist({0x1800000000000001})), nullptr);
  bytes whole(80, kPad);
  ASSERT_EQ(fdmi_get_hba_port_list_for_dmid(1, 0, whole), 4u + 20u + 20u + 28u);

  struct row {
    size_t len;
    uint32_t count;
    size_t written;
    uint64_t next;  // first HBA left out, 0 when none
  };
  const uint64_t first = 0x1000000000000001, second = 0x2000000000000001, third = 0x3000000000000001;
  // Unlike the list above, a record may end exactly at the buffer's end: 4 + 20 fits in 24, and 43
  // is one byte short of the second record.
  for (const row r : {row{3, 0, 0, first}, row{4, 0, 4, first}, row{23, 0, 4, first}, row{24, 1, 24, second},
                      row{43, 1, 24, second}, row{44, 2, 44, third}, row{71, 2, 44, third}, row{72, 3, 72, 0},
                      row{100, 3, 72, 0}}) {
    SCOPED_TRACE(r.len);
    bytes buf(r.len + 8, kPad);
    const fdmi_db_hba_port_fill_t f = fdmi_db_hba_fill_port_list_for_dmid(1, 0, std::span<uint8_t>(buf).first(r.len));
    EXPECT_EQ(f.len, r.written);
    EXPECT_EQ(f.count, r.count);
    EXPECT_EQ(f.complete, r.next == 0);
    bytes want(r.len + 8, kPad);
    std::copy(whole.begin(), whole.begin() + static_cast<long>(r.written), want.begin());
    // The reference answer counts all three HBAs, whereas a fill counts just the records it wrote.
    if (r.written >= 4) bio::put_be32(want, 0, r.count);
    EXPECT_EQ(buf, want);
    // The left-out HBAs are found from where the walk stopped; domain 7's is
    // never among them.
    const hba_ent_t* next = fdmi_db_hba_next_of_dmid(1, 0, f.last);
    // Resuming from f.last gives the HBA after the last one written. When none was written, it
    // must give the first, or that HBA would be lost between frames.
    EXPECT_EQ(next != nullptr ? u64(next->hba_id) : 0, r.next);
  }
  EXPECT_EQ(fdmi_db_hba_fill_port_list_for_dmid(2, 0, whole).len, 0u);  // no record
  EXPECT_EQ(fdmi_db_hba_next_of_dmid(2, 0, fdmi_hba_key_t{}), nullptr);
}

TEST_F(DbList, WalksFromTheZeroKeyNeverReturnTheZeroHbaOfDomainZero) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(1);
  auto zero = std::make_unique<hba_ent_t>();
  zero->vsan = 1;
  ASSERT_NE(fdmi_db_hba_ent_insert(v, std::move(zero), nullptr), nullptr);
  ASSERT_NE(reg(1, 0x10, plist({0x10})), nullptr);
  bytes buf(64, 0);
  // Room for one identifier only, 4 + 8, although two HBAs are stored; counting the zero one would
  // give 20.
  EXPECT_EQ(fdmi_get_hba_list_for(1, buf), 12u);
  EXPECT_EQ(fdmi_get_hba_port_list_for_dmid(1, 0, buf), 4u + 20u);
}

TEST_F(DbList, DeleteByDomainLeavesTheOtherDomains) {
  // Domain 5 holds the lowest and the highest identifier, with those of domains 4 and 6 in
  // between, so the deletion has to cover the whole index and pass over the others.
  for (auto [id, dm] : {std::pair<uint64_t, uint8_t>{0x41, 4}, {0x51, 5}, {0x52, 5}, {0x05, 5}, {0x61, 6},
                        {0xFF00000000000000, 5}})
    ASSERT_NE(peer_hba(id, dm, plist({id})), nullptr) << id;
  fdmi_hba_ent_del_for_dmid(1, 5);
  for (uint64_t gone : {0x51ull, 0x52ull, 0x05ull, 0xFF00000000000000ull}) {
    EXPECT_EQ(fdmi_hba_find(1, wwn(gone)), nullptr) << gone;
    // Each HBA lists itself as its sole port, so the same name checks that the port entry went
    // too.
    EXPECT_EQ(fdmi_db_port_find(1, wwn(gone), nullptr), nullptr);
    EXPECT_FALSE(stored(hba_key(1, gone)).has_value());
  }
  EXPECT_NE(fdmi_hba_find(1, wwn(0x41)), nullptr);
  EXPECT_NE(fdmi_hba_find(1, wwn(0x61)), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 2u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 1: no more hba found for domain 5").size(), 1u);

  // For a missing VSAN the call logs one error.
  fdmi_hba_ent_del_for_dmid(9, 5);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan 9: vsan 9 entry not found").size(), 1u);
}

}  // namespace
