// HBA entries: registration and refresh, principal-switch selection, the
// attribute merge (order, replacement, malformed blocks), attribute update
// and delete with what the store holds afterwards, the record's room for a
// block, deletion, find-next.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/db_test_util.h"

namespace {

using namespace db_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// Checks the HBA side of the database by calling it directly and comparing several views of one
// change: the entry in memory, the two per-VSAN indexes, the port entries that point back at it,
// and the records in the store. Registration needs a VSAN record first; updates, principal moves
// and deletion then act on the registered entry. The index keys join identifier and principal
// domain, so a move has to index the entry again, and two cases make that step fail. The merge and
// text cases use no fixture and look only at what the functions return.
class DbHba : public DbTest {};

// The same value serves as HBA identifier and as a port name in many cases. The three ascend, so
// the expected port lists below are written in that order.
constexpr uint64_t kHba = 0x1000000000000001;
constexpr uint64_t kP2 = 0x1000000000000002;
constexpr uint64_t kP3 = 0x1000000000000003;

TEST_F(DbHba, RegistrationCreatesTheEntryItsPortsAndItsRecords) {
  ASSERT_NE(make_vsan(1), nullptr);
  const bytes attrs = block({attr(1, {1, 2, 3, 4, 5, 6, 7, 8})});
  // A null source with domain 0 is a registration made on this switch, which is why
  // locally_registered is 1 and the principal fields stay zero.
  hba_ent_t* e = fdmi_hba_ent_add(desc(1, 0x0A0B0C), wwn(kHba), nullptr, 0, plist({kHba, kP2}), attrs);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(fdmi_hba_find(1, wwn(kHba)), e);
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 1u);
  EXPECT_EQ(e->vsan, 1u);
  EXPECT_EQ(e->principal_dm_id, 0);
  EXPECT_EQ(e->locally_registered, 1u);
  EXPECT_EQ(e->fcid, 0x0A0B0Cu);
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), attrs);
  EXPECT_EQ(ports_of(e), (std::vector<uint64_t>{kHba, kP2}));
  for (uint64_t p : {kHba, kP2}) {
    const fdmi_port_attr_ent_t* pe = fdmi_db_port_find(1, wwn(p), nullptr);
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->hba, e);
    // A port registered without attributes is stored as just four zero bytes.
    EXPECT_EQ(stored(port_key(1, p)), (bytes{0, 0, 0, 0}));
  }
  const auto rec = stored(hba_key(1, kHba));
  ASSERT_TRUE(rec.has_value());
  // The record is a fixed part of 292 bytes with the attribute block behind it. Here the block is
  // 4 + 12 = 16 bytes, so the record is 308 bytes long.
  EXPECT_EQ(rec->size(), 292 + attrs.size());
  EXPECT_EQ(stored_ports(1, kHba), (std::vector<uint64_t>{kHba, kP2}));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 1: HBA: 10:00:00:00:00:00:00:01 info: locally_registered=1;"
                                        "principal_dm_id=0; principal_sw_wwn=00:00:00:00:00:00:00:00; fcid=0x0a0b0c")
                .size(),
            1u);
}

TEST_F(DbHba, AddWithoutVsanRecordFails) {
  EXPECT_EQ(reg(3, kHba, plist({kHba})), nullptr);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan 3: vsan 3 not present").size(), 1u);
  EXPECT_TRUE(db().empty());
}

TEST_F(DbHba, SecondRegistrationReplacesAttributesAndPortsAndKeepsThePrincipal) {
  ASSERT_NE(make_vsan(1), nullptr);
  hba_ent_t* e = reg(1, kHba, plist({kHba, kP2}), block({attr(1, {1, 1, 1, 1, 1, 1, 1, 1}), attr(2, {7, 7, 7, 7})}));
  ASSERT_NE(e, nullptr);
  const bytes fresh = block({attr(1, {2, 2, 2, 2, 2, 2, 2, 2})});
  // The FCID differs from the first call to show that a refresh does not overwrite it. The new
  // list drops kP2, adds kP3 and keeps kHba.
  ASSERT_EQ(fdmi_hba_ent_add(desc(1, 0x999999), wwn(kHba), nullptr, 0, plist({kHba, kP3}), fresh), e);
  // Whole replacement, no merge; fcid stays the creator's.
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), fresh);
  EXPECT_EQ(e->fcid, 0x010100u);
  EXPECT_EQ(ports_of(e), (std::vector<uint64_t>{kHba, kP3}));
  // A port missing from the new list must go from memory and from the store; if its record stayed,
  // the two would disagree.
  EXPECT_EQ(fdmi_db_port_find(1, wwn(kP2), nullptr), nullptr);
  EXPECT_FALSE(stored(port_key(1, kP2)).has_value());
  EXPECT_EQ(stored_ports(1, kHba), (std::vector<uint64_t>{kHba, kP3}));
  EXPECT_EQ(e->principal_dm_id, 0);
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 1u);

  // No block and no list: both stay.
  ASSERT_EQ(fdmi_hba_ent_add(desc(1), wwn(kHba), nullptr, 0, {}, {}), e);
  // An empty span means "not given", not "clear it", so this call must not wipe what the earlier
  // one set.
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), fresh);
  EXPECT_EQ(ports_of(e), (std::vector<uint64_t>{kHba, kP3}));
}

TEST_F(DbHba, PrincipalMovesOnlyToALowerSwitchWwn) {
  struct row {
    const char* name;
    uint64_t this_sw;
    uint64_t source;
    bool moves;
  };
  const row rows[] = {
      {"lower source", 0x2000000000000050, 0x2000000000000010, true},
      {"equal source", 0x2000000000000050, 0x2000000000000050, false},
      {"higher source", 0x2000000000000050, 0x2000000000000090, false},
      {"zero local wwn", 0, 0x0000000000000001, false},
      // Unsigned: 0x80.. is the higher one.
      {"high bit on this switch", 0x8000000000000000, 0x7FFFFFFFFFFFFFFF, true},
      {"high bit on the source", 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, false},
  };
  uint32_t vsan = 10;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a VSAN of its own, starting at 11, so no entry or moved principal carries over
    // from the row before.
    ++vsan;
    fdmi_vsan_info_t* v = make_vsan(vsan, r.this_sw);
    ASSERT_NE(v, nullptr);
    // This local registration leaves principal_sw_wwn at zero. The value the rows vary against the
    // source is therefore the switch WWN given to make_vsan, not one held in the entry.
    hba_ent_t* e = fdmi_hba_ent_add(desc(vsan), wwn(kHba), nullptr, 0, plist({kHba}), {});
    ASSERT_NE(e, nullptr);
    const fdmi_wwn_t src = wwn(r.source);
    // Empty port list and attributes, so the only thing this second call can change is the
    // principal.
    ASSERT_EQ(fdmi_hba_ent_add(desc(vsan, 0xFFFC07), wwn(kHba), &src, 7, {}, {}), e);
    EXPECT_EQ(e->principal_dm_id, r.moves ? 7 : 0);
    EXPECT_EQ(e->principal_sw_wwn, r.moves ? src : fdmi_wwn_t{});
    // Found by identifier either way, listed once in each index.
    EXPECT_EQ(fdmi_hba_find(vsan, wwn(kHba)), e);
    EXPECT_EQ(v->hba_count, 1u);
    // The domain is part of the key, so a move must take the entry out under its old key and add
    // it under the new one. A count of 2 in either index would mean the old key was left behind.
    EXPECT_EQ(tavlo_count(&v->hba_dm_tavlo), 1u);
    EXPECT_EQ(tavlo_count(&v->dm_hba_tavlo), 1u);
    const auto rec = stored(hba_key(vsan, kHba));
    ASSERT_TRUE(rec.has_value());
    // Byte 16 of the HBA record holds the principal domain, so the move has to reach the store as
    // well as memory.
    EXPECT_EQ((*rec)[16], r.moves ? 7 : 0);
    // Creation facts do not move with the principal.
    EXPECT_EQ(e->locally_registered, 1u);
    EXPECT_EQ(ports_of(e), (std::vector<uint64_t>{kHba}));
  }
}

TEST_F(DbHba, EntryThatCannotBeIndexedAfterAMoveLeavesNothingBehind) {
  fdmi_vsan_info_t* v = make_vsan(1);
  ASSERT_NE(v, nullptr);
  // Two entries of one identifier (domains 0 and 7), each with a port, so
  // that moving the one found onto the other's domain cannot be indexed.
  hba_ent_t* e0 = reg(1, kHba, plist({kHba}));
  ASSERT_NE(e0, nullptr);
  // The twin is inserted straight into the database, because fdmi_hba_ent_add would find e0 by its
  // identifier and refresh it instead of creating a second entry.
  auto twin = std::make_unique<hba_ent_t>();
  twin->vsan = 1;
  twin->hba_id = wwn(kHba);
  twin->principal_dm_id = 7;
  hba_ent_t* e7 = fdmi_db_hba_ent_insert(v, std::move(twin), nullptr);
  ASSERT_NE(e7, nullptr);
  ASSERT_NE(fdmi_port_attr_add(e7, wwn(kP2), {}), nullptr);
  // Lookup by identifier may return either twin, so the test works out which one will move. Only
  // e0 owns port kHba and only e7 owns port kP2, which tells the two apart afterwards.
  hba_ent_t* found = fdmi_hba_find(1, wwn(kHba));
  hba_ent_t* other = found == e0 ? e7 : e0;
  const uint64_t found_port = found == e0 ? kHba : kP2;
  const uint64_t other_port = found == e0 ? kP2 : kHba;

  const fdmi_wwn_t lower = wwn(0x1000000000000000);
  // The lower source WWN forces a move. If e0 was found, it goes from domain 0 to 7 and meets e7's
  // key; if e7 was found, it goes to 0 and meets e0's. The add is refused either way, and found
  // must not be used after this call.
  EXPECT_EQ(fdmi_hba_ent_add(desc(1), wwn(kHba), &lower, other->principal_dm_id, {}, {}), nullptr);
  EXPECT_EQ(v->hba_count, 1u);
  EXPECT_EQ(tavlo_count(&v->hba_dm_tavlo), 1u);
  EXPECT_EQ(tavlo_count(&v->dm_hba_tavlo), 1u);
  EXPECT_EQ(fdmi_hba_find(1, wwn(kHba)), other);
  // No port entry points at the discarded entry, and its records are gone.
  EXPECT_EQ(fdmi_db_port_find(1, wwn(found_port), nullptr), nullptr);
  EXPECT_FALSE(stored(port_key(1, found_port)).has_value());
  ASSERT_NE(fdmi_db_port_find(1, wwn(other_port), nullptr), nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(other_port), nullptr)->hba, other);
  EXPECT_FALSE(stored(hba_key(1, kHba)).has_value());
  // The line carries the filled text, not its placeholders.
  const std::string line = "<<%FDMI-3-INTERNAL_ERROR>> Internal err: hba_dm tavlo_add fail after prin sw select "
                           "processfor vsan=1;hba:10:00:00:00:00:00:00:01; dm_id=" +
                           std::to_string(other->principal_dm_id);
  // The finder matches the text exactly, so the logged message must stay letter for letter as
  // written here.
  EXPECT_EQ(syslog_with(line).size(), 1u);
  EXPECT_EQ(syslog_with("%d").size(), 0u);
}

TEST_F(DbHba, EntryRefusedByTheSecondIndexAfterAMoveIsLoggedFilledIn) {
  fdmi_vsan_info_t* v = make_vsan(1);
  ASSERT_NE(v, nullptr);
  hba_ent_t* e = reg(1, kHba, plist({kHba}));
  ASSERT_NE(e, nullptr);
  // A stray entry under (kHba, 9) in dm_hba_tavlo alone: the move to domain 9
  // passes the first index and is refused by the second.
  auto stray = std::make_unique<hba_ent_t>();
  stray->vsan = 1;
  stray->hba_id = wwn(kHba);
  stray->principal_dm_id = 9;
  // The index only refers to the stray; the unique_ptr in this test still owns it. Nonzero means
  // the add succeeded.
  ASSERT_NE(tavlo_add(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(stray.get()).data(), stray.get()), 0);

  const fdmi_wwn_t lower = wwn(0x1000000000000000);
  EXPECT_EQ(fdmi_hba_ent_add(desc(1), wwn(kHba), &lower, 9, {}, {}), nullptr);
  // The stray has to leave the index before its unique_ptr destroys it at the end of the test, or
  // the index would keep a dangling pointer into teardown.
  tavlo_remove(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(stray.get()).data());
  EXPECT_EQ(fdmi_hba_find(1, wwn(kHba)), nullptr);
  // The first index had already accepted the entry under domain 9, so a count of 0 shows that the
  // failure in the second one undid the whole registration.
  EXPECT_EQ(v->hba_count, 0u);
  EXPECT_EQ(syslog_with("<<%FDMI-3-INTERNAL_ERROR>> Internal err: dm_hba tavlo_add fail after prin sw select "
                        "processfor vsan=1;hba:10:00:00:00:00:00:00:01; dm_id=9")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS,
                        "vsan 1: dm_hba tavlo_add fail after prin sw select processfor hba:10:00:00:00:00:00:00:01; "
                        "dm_id=9")
                .size(),
            1u);
}

TEST_F(DbHba, ForwardedRegistrationOfANewHbaTakesTheSendersDomain) {
  ASSERT_NE(make_vsan(1), nullptr);
  const fdmi_wwn_t src = wwn(0x2000000000000099);
  // The non-null source marks the registration as forwarded. With no entry to refresh, domain 5
  // and the source WWN become the principal, and locally_registered stays 0.
  hba_ent_t* e = fdmi_hba_ent_add(desc(1, 0xFFFC05), wwn(kHba), &src, 5, plist({kHba}), {});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->principal_dm_id, 5);
  EXPECT_EQ(e->locally_registered, 0u);
  EXPECT_EQ(e->principal_sw_wwn, src);
}

// The merge of blocks: {old, new} -> the merged block, or none.
TEST(DbMerge, NewAttributesReplaceOldOnesAndTheResultIsOrderedByType) {
  // A block is a 4-byte big-endian count, then entries of 2-byte type, 2-byte length and value,
  // where the length includes those four header bytes. A block holding only a2 is 00 00 00 01 00
  // 02 00 08 'm' 'f' 'g' 00, so the malformed rows below alter byte 3 for the count and byte 7 for
  // the entry length.
  const bytes a1 = attr(1, {0x10, 0, 0, 0, 0, 0, 0x11, 0x11});
  const bytes a3_old = attr(3, {'o', 'l', 'd', 0});
  const bytes a3_new = attr(3, {'n', 'e', 'w', '!', 0, 0, 0, 0});
  const bytes a2 = attr(2, {'m', 'f', 'g', 0});
  const bytes a11 = attr(11, {0, 0, 8, 0});
  struct row {
    const char* name;
    bytes old_block, new_block;
    std::optional<bytes> merged;
  };
  // In the first row a3_new is longer than a3_old, so the size must follow the replacement: 4 + 12
  // for a1 + 8 for a2 + 12 for a3_new = 36 bytes.
  const std::vector<row> rows = {
      {"old {1,3} new {3,2}", block({a1, a3_old}), block({a3_new, a2}), block({a1, a2, a3_new})},
      {"no old block", {}, block({a11, a1}), block({a1, a11})},
      {"empty new block", block({a3_old}), block({}), block({a3_old})},
      {"type twice in one block: the later wins", {}, block({a3_old, a3_new}), block({a3_new})},
      // Bytes past the counted entries are not attributes.
      {"trailing bytes ignored", {}, [&] { bytes b = block({a2}); b.push_back(0xEE); return b; }(), block({a2})},
      // Every type merges, however large its number (a block carrying only
      // 0x0102 updates that one attribute).
      {"types past 0xFF merge in type order", block({a3_old, attr(0x0102, {0, 0, 0, 4})}),
       block({attr(0x0102, {0, 0, 0, 9}), attr(12, {1, 2, 3, 4}), a2}),
       block({a2, a3_old, attr(12, {1, 2, 3, 4}), attr(0x0102, {0, 0, 0, 9})})},
      {"type 0xFFFF merges last", {}, block({attr(0xFFFF, {1, 2, 3, 4}), a2}), block({a2, attr(0xFFFF, {1, 2, 3, 4})})},
      {"count claims more than the block holds", {}, [&] { bytes b = block({a2}); b[3] = 2; return b; }(),
       std::nullopt},
      {"entry length runs past the block", {}, [&] { bytes b = block({a2}); b[7] = 0x40; return b; }(),
       std::nullopt},
      {"entry length below its header", {}, [&] { bytes b = block({a2}); b[7] = 3; return b; }(), std::nullopt},
      {"header cut short", {}, bytes{0, 0, 0, 1, 0, 2}, std::nullopt},
      {"count cut short", {}, bytes{0, 0, 1}, std::nullopt},
      {"malformed old block", bytes{0, 0, 0, 5}, block({a2}), std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Starts at a value no row expects, so a refusal that forgot to set the size to 0 would show.
    uint32_t size = 77;
    auto out = fdmi_attr_merge(r.old_block, r.new_block, size);
    if (!r.merged) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(size, 0u);
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(bytes(out.get(), out.get() + size), *r.merged);
  }
}

TEST(DbMerge, ResultLargerThanALengthFieldIsRefused) {
  // Two 40000-byte attributes would wrap a 16-bit sum.
  const bytes big(40000 - 4, 'x');
  // Each attribute is 40000 bytes with its header and fits a 16-bit length alone. Together with
  // the count they make 80004, which would wrap to 14468 and look like a valid size.
  bytes b = block({attr(5, big), attr(6, big)});
  uint32_t size = 1;
  EXPECT_EQ(fdmi_attr_merge({}, b, size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST_F(DbHba, AttributeUpdateMergesAndIsStored) {
  ASSERT_NE(make_vsan(1), nullptr);
  const bytes a1 = attr(1, {1, 1, 1, 1, 1, 1, 1, 1});
  const bytes a3 = attr(3, {3, 3, 3, 3});
  hba_ent_t* e = reg(1, kHba, plist({kHba}), block({a3}));
  ASSERT_NE(e, nullptr);
  // The update carries only type 1, yet type 3 must survive: an update merges, whereas a second
  // registration replaces the whole block.
  ASSERT_EQ(fdmi_hba_attr_update(e, block({a1})), 0);
  const bytes merged = block({a1, a3});
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), merged);
  EXPECT_EQ(e->hba_attr_len, merged.size());
  const auto rec = stored(hba_key(1, kHba));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(bytes(rec->begin() + 292, rec->end()), merged);

  // Nothing given: nothing changes and nothing is written.
  const records before = db();
  EXPECT_EQ(fdmi_hba_attr_update(e, {}), 0);
  EXPECT_EQ(db(), before);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 1: attribute not present in request").size(), 1u);

  // A malformed block: result 1, the entry keeps its block.
  EXPECT_EQ(fdmi_hba_attr_update(e, bytes{0, 0, 0, 1, 0, 1, 0, 0x50}), 1);
  // The refused block is 8 bytes long, but its single entry claims 0x50, or 80, bytes. The merge
  // has to succeed before the old block is given up.
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), merged);
  EXPECT_EQ(db(), before);
}

// The HBA record holds 5120 bytes: 292 fixed, then the block. A larger block,
// given whole or reached by a merge, is refused so that none is accepted and
// then lost at the next restore.
TEST_F(DbHba, AttributeBlocksPastTheRecordsRoomAreRefused) {
  ASSERT_NE(make_vsan(1), nullptr);
  // The value is 8 bytes shorter than the block, 4 for the count and 4 for the attribute header.
  // 292 + 4828 = 5120 fills the record exactly, and too_big is one byte more.
  const bytes fits = block({attr(1, bytes(4828 - 8, 'n'))});
  const bytes too_big = block({attr(1, bytes(4829 - 8, 'n'))});
  ASSERT_EQ(fits.size(), 4828u);

  // A first registration that is refused must leave neither an entry nor a port record behind.
  EXPECT_EQ(reg(1, kHba, plist({kHba}), too_big), nullptr);
  EXPECT_EQ(fdmi_hba_find(1, wwn(kHba)), nullptr);
  EXPECT_EQ(db(), records{});

  hba_ent_t* e = reg(1, kHba, plist({kHba}), fits);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(stored(hba_key(1, kHba))->size(), 5120u);
  const records before = db();
  // A refresh with a larger block changes nothing; so does a merge past it.
  EXPECT_EQ(reg(1, kHba, plist({kHba, kP2}), too_big), nullptr);
  // The added attribute is small, but 4828 + 8 = 4836 passes the limit. The size of the merged
  // result counts, not that of the request.
  EXPECT_EQ(fdmi_hba_attr_update(e, block({attr(2, {0, 0, 0, 1})})), 1);
  EXPECT_EQ(bytes(fdmi_db_hba_attr(e).begin(), fdmi_db_hba_attr(e).end()), fits);
  // The refused refresh also listed kP2. Its absence shows that the block is checked before the
  // port list is applied.
  EXPECT_EQ(ports_of(e), std::vector<uint64_t>{kHba});
  EXPECT_EQ(db(), before);
  // Exactly one line: it comes from the merge, and the two refused registrations do not add it.
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_attr_merge call fail: merged block larger than 4828 bytes").size(), 1u);
}

TEST_F(DbHba, AttributeDeleteClearsTheLengthInMemoryAndInTheStore) {
  ASSERT_NE(make_vsan(1), nullptr);
  hba_ent_t* e = reg(1, kHba, plist({kHba}), block({attr(1, {1, 1, 1, 1, 1, 1, 1, 1})}));
  ASSERT_NE(e, nullptr);
  fdmi_hba_attr_del(e);
  EXPECT_EQ(e->hba_attr, nullptr);
  EXPECT_EQ(e->hba_attr_len, 0);
  const auto rec = stored(hba_key(1, kHba));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->size(), 292u);
  // Bytes 24 and 25 of the record hold the attribute length, big-endian. It must drop to 0
  // together with the block, so that the record does not announce bytes it no longer has.
  EXPECT_EQ(bio::get_be16(*rec, 24), 0);
}

TEST_F(DbHba, StoreFailureLeavesTheChangeInPlaceWithItsVarnError) {
  ASSERT_NE(make_vsan(1), nullptr);
  hba_ent_t* e = reg(1, kHba, plist({kHba}), block({attr(3, {3, 3, 3, 3})}));
  ASSERT_NE(e, nullptr);
  {
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    // The update returns 0 although the store write fails: the result speaks for the change in
    // memory, and the store error shows up only in the traces and the system log.
    ASSERT_EQ(fdmi_hba_attr_update(e, block({attr(1, {1, 1, 1, 1, 1, 1, 1, 1})})), 0);
  }
  EXPECT_EQ(e->hba_attr_len, 4u + 12u + 8u);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_hba_attr_update: varn update of hba entry FAIL").size(), 1u);
  // The record writer logs the failure; the database adds no line of its own.
  EXPECT_EQ(syslog_with("fdmi varn_add call in fdmi hba_ent_varn_update fail returned err: 0x40480002").size(), 1u);
  EXPECT_TRUE(syslog_with("varn update of").empty());

  {
    // Deletion goes ahead in memory even when the store refuses, so the lookups after this block
    // must find neither the HBA nor its port.
    const fdmi_test::store_fault fault("delete", 1, VARN_ERR_IO);
    fdmi_hba_ent_del(1, e);
  }
  EXPECT_EQ(fdmi_hba_find(1, wwn(kHba)), nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(kHba), nullptr), nullptr);
  EXPECT_EQ(syslog_with("fdmi varn_del call in fdmi port_ent_varn_update fail").size(), 1u);
  EXPECT_TRUE(syslog_with("varn update of").empty());
}

TEST_F(DbHba, DeleteRemovesEveryPortAndEveryRecord) {
  ASSERT_NE(make_vsan(1), nullptr);
  hba_ent_t* e = reg(1, kHba, plist({kHba, kP2, kP3}), block({attr(1, {1, 1, 1, 1, 1, 1, 1, 1})}));
  ASSERT_NE(e, nullptr);
  // Gives one port a block of its own, so that deletion also meets a port record that carries
  // attributes.
  ASSERT_EQ(fdmi_port_attr_update(fdmi_db_port_find(1, wwn(kP2), nullptr), block({attr(2, {9, 9, 9, 9})})), 0);
  // The entry is gone after this call, so e must not be used again; the checks below go through
  // lookups by name.
  fdmi_hba_ent_del(1, e);
  EXPECT_EQ(fdmi_hba_find(1, wwn(kHba)), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 0u);
  for (uint64_t p : {kHba, kP2, kP3}) EXPECT_EQ(fdmi_db_port_find(1, wwn(p), nullptr), nullptr);
  EXPECT_EQ(db(), (records{}));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 1: deleting hba 10:00:00:00:00:00:00:01").size(), 1u);

  // A null entry or a VSAN without a record: nothing.
  fdmi_hba_ent_del(1, nullptr);
  // This entry lives on the stack and VSAN 77 has no record, so the call must return before it
  // tries to unlink or release anything.
  hba_ent_t other = {};
  fdmi_hba_ent_del(77, &other);
}

TEST_F(DbHba, FindNextWalksIdentifiersInUnsignedOrder) {
  ASSERT_NE(make_vsan(1), nullptr);
  // Registered out of order and with the high bit set on one. A signed comparison would put 0x80..
  // before the other two.
  const uint64_t ids[] = {0x8000000000000000, 0x0000000000000005, 0x2000000000000000};
  for (uint64_t id : ids) ASSERT_NE(reg(1, id, plist({id})), nullptr);
  std::vector<uint64_t> seen;
  // The search is strictly greater than the given identifier, so passing back the one just seen
  // moves the walk on and ends it after the highest.
  for (hba_ent_t* e = fdmi_hba_find_next(1, wwn(0)); e != nullptr; e = fdmi_hba_find_next(1, e->hba_id))
    seen.push_back(u64(e->hba_id));
  EXPECT_EQ(seen, (std::vector<uint64_t>{0x0000000000000005, 0x2000000000000000, 0x8000000000000000}));
  EXPECT_EQ(fdmi_hba_find_next(1, wwn(0x8000000000000000)), nullptr);
  // An identifier that is not registered still finds the next one.
  EXPECT_EQ(u64(fdmi_hba_find_next(1, wwn(0x0000000000000006))->hba_id), 0x2000000000000000u);
  EXPECT_EQ(fdmi_hba_find_next(2, wwn(0)), nullptr);
}

TEST_F(DbHba, FindNextSkipsAnIdentifierHeldUnderSeveralDomains) {
  fdmi_vsan_info_t* v = make_vsan(1);
  ASSERT_NE(v, nullptr);
  // The plain next key after (0x10, 0) is (0x10, 4), the same identifier again. Find-next has to
  // pass all three domains of 0x10 and reach (0x11, 1), or a walk would report one HBA several
  // times.
  for (auto [id, dm] : {std::pair<uint64_t, uint8_t>{0x10, 0}, {0x10, 4}, {0x10, 9}, {0x11, 1}}) {
    auto e = std::make_unique<hba_ent_t>();
    e->vsan = 1;
    e->hba_id = wwn(id);
    e->principal_dm_id = dm;
    ASSERT_NE(fdmi_db_hba_ent_insert(v, std::move(e), nullptr), nullptr);
  }
  const hba_ent_t* n = fdmi_hba_find_next(1, wwn(0x10));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(u64(n->hba_id), 0x11u);
}

}  // namespace

namespace {

// The text forms that traces and log lines use, against the printf forms
// they are written to match.
TEST(DbText, WwnAndFcidTextsMatchTheirPrintfForms) {
  // Zero and all ones test the padding and the widest bytes; the mixed values would show a wrong
  // byte order or upper-case digits.
  for (uint64_t v : {uint64_t{0}, uint64_t{0x1000000000000001}, uint64_t{0x2f00abcdef012345}, ~uint64_t{0}}) {
    const auto w = db_test::wwn(v);
    char want[32];
    std::snprintf(want, sizeof want, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", w[0], w[1], w[2], w[3], w[4], w[5],
                  w[6], w[7]);
    EXPECT_EQ(fdmi_db_wwn_text(w), want);
  }
  // Six digits is a minimum, not a limit: 0x21 becomes 0x000021, while 0x12345678 keeps all eight
  // digits. The values above 0xFFFFFF catch a formatter that cuts to 24 bits.
  for (uint32_t fcid : {0u, 0x21u, 0x0A0B0Cu, 0xFFFFFFu, 0x1000000u, 0x12345678u, 0xFFFFFFFFu}) {
    char want[16];
    std::snprintf(want, sizeof want, "0x%06x", fcid);
    EXPECT_EQ(fdmi_db_fcid_text(fcid), want) << fcid;
  }
}

}  // namespace
