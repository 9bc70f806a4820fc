// Port entries and port lists kept in step: find with its predecessor rule,
// RPRT-style adds and take-overs, list replacement, deletion of ports and of
// attributes, the 32-port room, attribute blocks past the port record's
// room, lists that name a WWN twice, and ports another HBA took over.
#include <vector>

#include "feature/fdmi/server/fdmi_req.h"
#include "tests/unit/db_test_util.h"

namespace {

using namespace db_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

class DbPort : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_NE(make_vsan(1), nullptr);
  }
};

using ids = std::vector<uint64_t>;

constexpr uint64_t P1 = 0x2100000000000001;
constexpr uint64_t P2 = 0x2100000000000002;
constexpr uint64_t P3 = 0x2100000000000003;
constexpr uint64_t P4 = 0x2100000000000004;
constexpr uint64_t P5 = 0x2100000000000005;

TEST_F(DbPort, AddedPortGoesLastInTheListAndIntoBothRecords) {
  hba_ent_t* e = reg(1, P1, plist({P1, P2, P3}));
  ASSERT_NE(e, nullptr);
  const bytes a = block({attr(1, bytes(32, 0))});
  fdmi_port_attr_ent_t* p = fdmi_port_attr_add(e, wwn(P4), a);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->hba, e);
  EXPECT_EQ(ports_of(e), (ids{P1, P2, P3, P4}));
  EXPECT_EQ(bio::get_be32(e->port_list->wire, 0), 4u);
  // Both records: the port with its attributes, and the HBA with its longer
  // list, so the port survives a restore.
  bytes port_val{0, 0, 0, static_cast<uint8_t>(a.size())};
  port_val.insert(port_val.end(), a.begin(), a.end());
  EXPECT_EQ(stored(port_key(1, P4)), port_val);
  EXPECT_EQ(stored_ports(1, P1), (ids{P1, P2, P3, P4}));

  // The same WWN again: the list is unchanged, attributes merge.
  ASSERT_EQ(fdmi_port_attr_add(e, wwn(P4), block({attr(2, {0, 0, 0, 1})})), p);
  EXPECT_EQ(ports_of(e), (ids{P1, P2, P3, P4}));
  EXPECT_EQ(bytes(fdmi_db_port_attr(p).begin(), fdmi_db_port_attr(p).end()),
            block({attr(1, bytes(32, 0)), attr(2, {0, 0, 0, 1})}));
  EXPECT_EQ(fdmi_port_attr_add(nullptr, wwn(P4), {}), nullptr);
}

TEST_F(DbPort, PortListIsRefusedPastThirtyTwoNames) {
  hba_ent_t* e = reg(1, P1, plist({P1}));
  ASSERT_NE(e, nullptr);
  for (uint64_t i = 2; i <= 32; ++i) ASSERT_NE(fdmi_port_attr_add(e, wwn(P1 + i), {}), nullptr) << i;
  ASSERT_EQ(fdmi_db_port_list_count(e->port_list.get()), 32u);
  const records full = db();

  // The 33rd port is refused whole: no entry, no list change, no record.
  EXPECT_EQ(fdmi_port_attr_add(e, wwn(P1 + 100), {}), nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P1 + 100), nullptr), nullptr);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 32u);
  EXPECT_EQ(fdmi_port_list_prepend(e, wwn(P1 + 100)), FDMI_PLIST_FULL);
  EXPECT_EQ(db(), full);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "port 21:00:00:00:00:00:00:65 prepend to hba").size(), 1u);
  // A WWN already listed still passes at the limit.
  EXPECT_EQ(fdmi_port_list_prepend(e, wwn(P1 + 32)), FDMI_PLIST_OK);

  // A registration whose list is longer changes nothing, new HBA or old.
  std::vector<uint8_t> long_list{0, 0, 0, 33};
  for (uint64_t i = 0; i < 33; ++i) {
    const auto w = wwn(0x5000000000000000 + i);
    long_list.insert(long_list.end(), w.begin(), w.end());
  }
  EXPECT_EQ(reg(1, 0x5000000000000000, long_list), nullptr);
  EXPECT_EQ(fdmi_hba_find(1, wwn(0x5000000000000000)), nullptr);
  EXPECT_EQ(reg(1, P1, long_list), nullptr);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 32u);
  EXPECT_EQ(fdmi_port_list_replace(e, long_list), FDMI_PLIST_FULL);
  EXPECT_EQ(db(), full);
}

TEST_F(DbPort, ListWhoseCountRunsPastItsBytesIsRefused) {
  hba_ent_t* e = reg(1, P1, plist({P1}));
  ASSERT_NE(e, nullptr);
  bytes cut = plist({P2, P3});
  cut.resize(cut.size() - 1);
  EXPECT_EQ(fdmi_port_list_replace(e, cut), FDMI_PLIST_MALFORMED);
  EXPECT_EQ(fdmi_port_list_replace(e, bytes{0, 0}), FDMI_PLIST_MALFORMED);
  EXPECT_EQ(fdmi_hba_ent_add(desc(1), wwn(P1), nullptr, 0, cut, {}), nullptr);
  EXPECT_EQ(ports_of(e), (ids{P1}));
}

TEST_F(DbPort, SameWwnInTwoVsansGivesTwoEntriesInOneBucket) {
  ASSERT_NE(make_vsan(2), nullptr);
  hba_ent_t* a = reg(1, P1, plist({P1}));
  hba_ent_t* b = reg(2, P1, plist({P1}));
  ASSERT_TRUE(a && b);
  fdmi_port_attr_ent_t* pa = fdmi_db_port_find(1, wwn(P1), nullptr);
  fdmi_port_attr_ent_t* pb = fdmi_db_port_find(2, wwn(P1), nullptr);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(pa->hba, a);
  EXPECT_EQ(pb->hba, b);
  EXPECT_EQ(fdmi_port_attr_tbl[fdmi_get_hash_index(wwn(P1))].count, 2u);
  EXPECT_EQ(fdmi_db_port_find(3, wwn(P1), nullptr), nullptr);
}

TEST_F(DbPort, FindReportsThePredecessorOrTheChainsLast) {
  // Three ports in one bucket (same last two bytes), pushed at the head: the
  // chain runs P_c, P_b, P_a.
  const uint64_t pa = 0x1100000000000123, pb = 0x2200000000000123, pc = 0x3300000000000123;
  hba_ent_t* e = reg(1, pa, plist({pa, pb, pc}));
  ASSERT_NE(e, nullptr);
  fdmi_port_attr_ent_t* ea = fdmi_db_port_find(1, wwn(pa), nullptr);
  fdmi_port_attr_ent_t* eb = fdmi_db_port_find(1, wwn(pb), nullptr);
  fdmi_port_attr_ent_t* ec = fdmi_db_port_find(1, wwn(pc), nullptr);
  fdmi_port_attr_ent_t* pred = ea;
  EXPECT_EQ(fdmi_db_port_find(1, wwn(pc), &pred), ec);
  EXPECT_EQ(pred, nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(pb), &pred), eb);
  EXPECT_EQ(pred, ec);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(pa), &pred), ea);
  EXPECT_EQ(pred, eb);
  // No match: the chain's last entry; an empty bucket: null.
  EXPECT_EQ(fdmi_db_port_find(1, wwn(0x4400000000000123), &pred), nullptr);
  EXPECT_EQ(pred, ea);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(0x4400000000000321), &pred), nullptr);
  EXPECT_EQ(pred, nullptr);

  // Deleting the middle one relinks the chain.
  fdmi_port_attr_del(1, wwn(pb), 0);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(pa), &pred), ea);
  EXPECT_EQ(pred, ec);
  EXPECT_EQ(ports_of(e), (ids{pa, pc}));
}

TEST_F(DbPort, DeletingTheMiddlePortShiftsTheList) {
  hba_ent_t* e = reg(1, P1, plist({P1, P2, P3}));
  ASSERT_NE(e, nullptr);
  fdmi_port_attr_del(1, wwn(P2), 0);
  EXPECT_EQ(ports_of(e), (ids{P1, P3}));
  EXPECT_EQ(bio::get_be32(e->port_list->wire, 0), 2u);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr), nullptr);
  EXPECT_FALSE(stored(port_key(1, P2)).has_value());
  EXPECT_EQ(stored_ports(1, P1), (ids{P1, P3}));
  // A port that does not exist: nothing.
  const records before = db();
  fdmi_port_attr_del(1, wwn(P5), 0);
  fdmi_port_attr_del(1, wwn(P5), 1);
  EXPECT_EQ(db(), before);
}

TEST_F(DbPort, AttributeDeleteKeepsThePortAndClearsItsLength) {
  hba_ent_t* e = reg(1, P1, plist({P1}));
  ASSERT_NE(e, nullptr);
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(1, wwn(P1), nullptr);
  ASSERT_EQ(fdmi_port_attr_update(p, block({attr(2, {0, 0, 0, 2})})), 0);
  ASSERT_EQ(stored(port_key(1, P1))->size(), 4u + 12u);
  fdmi_port_attr_del(1, wwn(P1), 1);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P1), nullptr), p);
  EXPECT_EQ(p->port_attr, nullptr);
  EXPECT_EQ(p->port_attr_len, 0u);
  EXPECT_EQ(ports_of(e), (ids{P1}));
  EXPECT_EQ(stored(port_key(1, P1)), (bytes{0, 0, 0, 0}));
}

TEST_F(DbPort, ReplaceDeletesTheOldPortsAndCreatesTheNewOnes) {
  hba_ent_t* e = reg(1, P1, plist({P1, P2, P3}));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(fdmi_hba_ent_add(desc(1), wwn(P1), nullptr, 0, plist({P4, P5}), {}), e);
  EXPECT_EQ(ports_of(e), (ids{P4, P5}));
  for (uint64_t p : {P1, P2, P3}) {
    EXPECT_EQ(fdmi_db_port_find(1, wwn(p), nullptr), nullptr);
    EXPECT_FALSE(stored(port_key(1, p)).has_value());
  }
  for (uint64_t p : {P4, P5}) {
    ASSERT_NE(fdmi_db_port_find(1, wwn(p), nullptr), nullptr);
    EXPECT_EQ(fdmi_db_port_find(1, wwn(p), nullptr)->hba, e);
    EXPECT_TRUE(stored(port_key(1, p)).has_value());
  }
  EXPECT_EQ(stored_ports(1, P1), (ids{P4, P5}));

  // An empty list leaves list and ports alone.
  const records before = db();
  EXPECT_EQ(fdmi_port_list_replace(e, plist({})), FDMI_PLIST_OK);
  EXPECT_EQ(ports_of(e), (ids{P4, P5}));
  EXPECT_EQ(db(), before);
}

TEST_F(DbPort, AWwnNamedTwiceIsListedOnceWithOneEntry) {
  // A request may name one WWN twice; only its first occurrence is taken.
  hba_ent_t* e = reg(1, P1, plist({P1, P2, P1}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ports_of(e), (ids{P1, P2}));
  EXPECT_EQ(stored_ports(1, P1), (ids{P1, P2}));
  EXPECT_EQ(fdmi_port_attr_tbl[fdmi_get_hash_index(wwn(P1))].count, 1u);

  // DPRT of the doubled WWN leaves no copy behind without its entry.
  fdmi_port_attr_del(1, wwn(P1), 0);
  EXPECT_EQ(ports_of(e), (ids{P2}));
  EXPECT_EQ(stored_ports(1, P1), (ids{P2}));

  ASSERT_EQ(fdmi_port_list_replace(e, plist({P3, P4, P3, P3})), FDMI_PLIST_OK);
  EXPECT_EQ(ports_of(e), (ids{P3, P4}));
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr), nullptr);

  // The room of 32 counts distinct names: 33 names with one repeat fit.
  bytes list{0, 0, 0, 33};
  for (uint64_t i = 0; i < 33; ++i) {
    const auto w = wwn(P1 + 0x100 * (i % 32));
    list.insert(list.end(), w.begin(), w.end());
  }
  ASSERT_EQ(fdmi_port_list_replace(e, list), FDMI_PLIST_OK);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 32u);
  EXPECT_EQ(bio::get_be32(e->port_list->wire, 0), 32u);
  for (const uint64_t p : ports_of(e)) EXPECT_EQ(fdmi_db_port_find(1, wwn(p), nullptr)->hba, e);

  fdmi_hba_ent_del(1, e);
  EXPECT_EQ(db(), records{});
}

TEST_F(DbPort, AListNamingAWwnTwiceIsRebuiltAsItWasHeld) {
  const fdmi_wwn_t sw = wwn(kThisSwitch);
  ASSERT_NE(fdmi_vsan_db_init(2, &sw, 1, 0, 1), nullptr);  // a stored VSAN record
  ASSERT_NE(reg(2, P1, plist({P1, P2, P1, P3, P2})), nullptr);
  const ids held = ports_of(fdmi_hba_find(2, wwn(P1)));

  fdmi_db_clear();
  ASSERT_EQ(fdmi_db_rebuild(persist_test::pg().runtime_db_hdl, 1), 0);
  hba_ent_t* back = fdmi_hba_find(2, wwn(P1));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(ports_of(back), held);
  EXPECT_EQ(held, (ids{P1, P2, P3}));
}

TEST_F(DbPort, TakenOverPortMovesToTheNewHbaAndEachWalkStaysInItsOwnHba) {
  hba_ent_t* a = reg(1, P1, plist({P1, P2}));
  hba_ent_t* b = reg(1, P3, plist({P3}));
  ASSERT_TRUE(a && b);
  fdmi_port_attr_ent_t* p2 = fdmi_db_port_find(1, wwn(P2), nullptr);

  // RPRT of A's port for B: the name moves from A's list to B's, in memory
  // and in both records, so a restore gives it back to B.
  ASSERT_EQ(fdmi_port_attr_add(b, wwn(P2), {}), p2);
  EXPECT_EQ(p2->hba, b);
  EXPECT_EQ(ports_of(b), (ids{P3, P2}));
  EXPECT_EQ(stored_ports(1, P3), (ids{P3, P2}));
  EXPECT_EQ(ports_of(a), (ids{P1}));
  EXPECT_EQ(stored_ports(1, P1), (ids{P1}));

  // Deleting A leaves B's port alone.
  fdmi_hba_ent_del(1, a);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P1), nullptr), nullptr);
  ASSERT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr), p2);
  EXPECT_EQ(p2->hba, b);
  EXPECT_TRUE(stored(port_key(1, P2)).has_value());

  // Deleting B takes its taken-over port with it: nothing points at freed
  // memory afterwards.
  fdmi_hba_ent_del(1, b);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr), nullptr);
  EXPECT_EQ(db(), records{});
  EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 0u);
}

TEST_F(DbPort, TakeOverThroughARegistrationAndTheOldOwnersReplace) {
  hba_ent_t* a = reg(1, P1, plist({P1, P2}));
  ASSERT_NE(a, nullptr);
  // B registers with A's port P2 in its list.
  hba_ent_t* b = reg(1, P3, plist({P3, P2}));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr)->hba, b);
  EXPECT_EQ(ports_of(a), (ids{P1}));
  // A re-registers naming P2 twice and then drops it again: each walk stays
  // in its own HBA and ends.
  ASSERT_EQ(reg(1, P1, plist({P1, P2, P2})), a);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr)->hba, a);
  EXPECT_EQ(ports_of(b), (ids{P3}));
  ASSERT_EQ(fdmi_port_attr_add(b, wwn(P2), {}), fdmi_db_port_find(1, wwn(P2), nullptr));
  EXPECT_EQ(ports_of(a), (ids{P1}));
  ASSERT_EQ(reg(1, P1, plist({P1, P4})), a);
  ASSERT_NE(fdmi_db_port_find(1, wwn(P2), nullptr), nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr)->hba, b);
  EXPECT_EQ(ports_of(a), (ids{P1, P4}));
  EXPECT_EQ(ports_of(b), (ids{P3, P2}));
}

// An HBA whose last port another HBA takes, by RPRT or by a registration
// listing it, is deleted with it: no HBA is left, served or stored, with an
// empty list, and no port record stays that no HBA lists.
TEST_F(DbPort, HbaWhoseLastPortIsTakenOverIsDeleted) {
  const bytes pblk = block({attr(2, bytes(4, 7))});
  for (const bool by_rprt : {true, false}) {
    SCOPED_TRACE(by_rprt ? "RPRT" : "RHBA");
    hba_ent_t* a = reg(1, P1, plist({P1}));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(fdmi_port_attr_update(fdmi_db_port_find(1, wwn(P1), nullptr), pblk), 0);
    hba_ent_t* b = by_rprt ? reg(1, P3, plist({P3})) : reg(1, P3, plist({P3, P1}));
    ASSERT_NE(b, nullptr);
    if (by_rprt) {
      ASSERT_NE(fdmi_port_attr_add(b, wwn(P1), {}), nullptr);
    }
    EXPECT_EQ(fdmi_hba_find(1, wwn(P1)), nullptr);
    EXPECT_EQ(fdmi_vsan_info_get(1)->hba_count, 1u);
    const fdmi_port_attr_ent_t* p1 = fdmi_db_port_find(1, wwn(P1), nullptr);
    ASSERT_NE(p1, nullptr);
    EXPECT_EQ(p1->hba, b);
    EXPECT_EQ(fdmi_db_port_attr(p1).size(), pblk.size());  // the port keeps its attributes
    EXPECT_EQ(ports_of(b), (ids{P3, P1}));
    EXPECT_FALSE(stored(hba_key(1, P1)).has_value());
    EXPECT_EQ(stored_ports(1, P3), (ids{P3, P1}));
    EXPECT_TRUE(stored(port_key(1, P1)).has_value());
    fdmi_hba_ent_del(1, b);
    EXPECT_EQ(db(), records{});
  }
}

// RPRT whose attributes cannot be taken (malformed, or larger than the port
// record holds) is refused and leaves nothing: no new port, no take-over, no
// change to a port's block, no record written.
TEST_F(DbPort, RprtWithAttributesThatCannotBeTakenChangesNothing) {
  hba_ent_t* a = reg(1, P1, plist({P1, P2}));
  hba_ent_t* b = reg(1, P3, plist({P3}));
  ASSERT_TRUE(a && b);
  const bytes kept = block({attr(1, bytes(8, 1))});
  ASSERT_EQ(fdmi_port_attr_update(fdmi_db_port_find(1, wwn(P1), nullptr), kept), 0);

  // The port record holds 5120 bytes: a 4-byte length, then the block.
  const bytes fits = block({attr(5, bytes(5116 - 8, 'x'))});
  const bytes too_big = block({attr(5, bytes(5117 - 8, 'x'))});
  const bytes malformed{0, 0, 0, 1, 0, 1, 0, 0x50};
  struct rprt_case {
    const char* what;
    hba_ent_t* hba;
    uint64_t port;
    const bytes* attrs;
  };
  const rprt_case cases[] = {
      {"new port, malformed", a, P4, &malformed},
      {"new port, too large", a, P4, &too_big},
      {"own port, malformed", a, P1, &malformed},
      // With the 12 bytes already held, 'fits' no longer does.
      {"own port, merge too large", a, P1, &fits},
      {"other hba's port, too large", b, P2, &too_big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const records before = db();
    fdmi_port_attr_ent_t* had = fdmi_db_port_find(1, wwn(c.port), nullptr);
    hba_ent_t* owner = had != nullptr ? had->hba : nullptr;
    EXPECT_EQ(fdmi_port_attr_add(c.hba, wwn(c.port), *c.attrs), nullptr);
    EXPECT_EQ(fdmi_db_port_find(1, wwn(c.port), nullptr), had);
    if (had != nullptr) {
      EXPECT_EQ(had->hba, owner);
    }
    EXPECT_EQ(ports_of(a), (ids{P1, P2}));
    EXPECT_EQ(ports_of(b), (ids{P3}));
    EXPECT_EQ(db(), before);
  }
  EXPECT_EQ(bytes(fdmi_db_port_attr(fdmi_db_port_find(1, wwn(P1), nullptr)).begin(),
                  fdmi_db_port_attr(fdmi_db_port_find(1, wwn(P1), nullptr)).end()),
            kept);

  // The handler sees the failure and rejects.
  bytes payload;
  const auto id = wwn(P1);
  const auto port = wwn(P4);
  payload.insert(payload.end(), id.begin(), id.end());
  payload.insert(payload.end(), port.begin(), port.end());
  payload.insert(payload.end(), too_big.begin(), too_big.end());
  EXPECT_EQ(fdmi_reg_port(desc(1), payload), FDMI_EXPL_NONE);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "port 21:00:00:00:00:00:00:04 addition to hba 21:00:00:00:00:00:00:01 fail")
                .size(),
            1u);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P4), nullptr), nullptr);
}

TEST_F(DbPort, PortBlocksPastTheRecordsRoomAreRefused) {
  hba_ent_t* e = reg(1, P1, plist({P1}));
  ASSERT_NE(e, nullptr);
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(1, wwn(P1), nullptr);
  ASSERT_NE(p, nullptr);
  // The port record holds 5120 bytes: a 4-byte length, then the block.
  const bytes fits = block({attr(5, bytes(5116 - 8, 'x'))});
  EXPECT_EQ(fdmi_port_attr_update(p, block({attr(5, bytes(5117 - 8, 'x'))})), 1);
  EXPECT_EQ(p->port_attr, nullptr);
  ASSERT_EQ(fdmi_port_attr_update(p, fits), 0);
  EXPECT_EQ(stored(port_key(1, P1))->size(), 5120u);
  const records before = db();
  // A merge that would pass the room leaves the block and its record.
  EXPECT_EQ(fdmi_port_attr_update(p, block({attr(6, {0, 0, 0, 1})})), 1);
  EXPECT_EQ(bytes(fdmi_db_port_attr(p).begin(), fdmi_db_port_attr(p).end()), fits);
  EXPECT_EQ(db(), before);
}

TEST_F(DbPort, TakeOverThatWouldOverfillTheNewListIsRefused) {
  hba_ent_t* a = reg(1, P1, plist({P1, P2}));
  hba_ent_t* b = reg(1, P3, plist({P3}));
  ASSERT_TRUE(a && b);
  for (uint64_t i = 1; i < 32; ++i) ASSERT_NE(fdmi_port_attr_add(b, wwn(P3 + 0x100 * i), {}), nullptr);
  EXPECT_EQ(fdmi_port_attr_add(b, wwn(P2), {}), nullptr);
  EXPECT_EQ(fdmi_db_port_find(1, wwn(P2), nullptr)->hba, a);
}

TEST_F(DbPort, StoreFailureOnAPortAddKeepsThePort) {
  hba_ent_t* e = reg(1, P1, plist({P1}));
  ASSERT_NE(e, nullptr);
  fdmi_port_attr_ent_t* p =
      fdmi_test::under_store_fault("store", 1, VARN_ERR_IO, [&] { return fdmi_port_attr_add(e, wwn(P2), {}); });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ports_of(e), (ids{P1, P2}));
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_port_attr_add: varn update of port entry FAIL").size(), 1u);
  EXPECT_EQ(syslog_with("fdmi varn_add call in fdmi port_ent_varn_update fail returned err: 0x40480002").size(), 1u);
  EXPECT_TRUE(syslog_with("varn update of").empty());
  // The HBA record was the second write and went through.
  EXPECT_EQ(stored_ports(1, P1), (ids{P1, P2}));
}

}  // namespace
