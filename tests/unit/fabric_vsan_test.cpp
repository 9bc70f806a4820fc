// VSAN configuration changes (145): records created and updated with their
// interop mode, deleted VSANs withdrawn from the fabric and from the store;
// name-server deregistrations (1207) deleting the HBA a departed port made.
#include <gmock/gmock.h>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "tests/unit/fabric_test_util.h"

namespace {

using namespace fabric_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// HBA identifiers of the FDRN frames sent (the last 8 bytes of each).
std::vector<uint64_t> fdrn_ids() {
  // The result follows the order of sent_frames() and keeps repeats, so an ElementsAre check on it
  // also catches a second FDRN for the same HBA.
  std::vector<uint64_t> out;
  // The size test comes before the command is read at offset 8, so a frame under 68 bytes is
  // passed over instead of being read past its end.
  for (const auto& f : fake::sent_frames())
    if (f.sock_index == 2 && f.payload.size() >= 68 && bio::get_be16(f.payload, 8) == FDMI_CMD_FDRN)
      out.push_back(bio::get_be64(f.payload, f.payload.size() - 8));
  return out;
}

class VsanChange : public FabricTest {};

// A configuration change alone must create the record. No local domain or switch WWN has been
// delivered, so the record starts with domain 0 and is not ready.
TEST_F(VsanChange, CreationMakesAStoredRecordWithItsInteropMode) {
  deliver(fake::vsan_single_change_notif(10, 4));
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(10);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->interop_mode, 4);
  EXPECT_EQ(v->local_dm_id, 0);
  // Nothing delivered here sets a time-out, so 5 s is the value a new record starts with.
  EXPECT_EQ(v->isw_timeout.sec, 5u);
  EXPECT_EQ(v->isw_timeout.usec, 0u);
  EXPECT_FALSE(fdmi_db_vsan_is_ready(10));
  // The record is checked again as encoded in the store: the interop mode sits at offset 17 and
  // the local domain, still unknown, at offset 16.
  const auto stored = stored_vsan(10);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored_interop(*stored), 4);
  EXPECT_EQ(stored_local_dm(*stored), 0);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 10: received vsan range config change notification").size(), 1u);
}

TEST_F(VsanChange, NewInteropValueChangesOnlyTheInteropMode) {
  make_ready(10, 0x01);
  // The HBA shows that the record is updated in place: a record deleted and made again would have
  // lost hba_count, the domain and the WWN.
  add_hba(10, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  deliver(fake::vsan_single_change_notif(10, 0x0102));  // the low byte counts
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(10);
  EXPECT_EQ(v->interop_mode, 2);
  EXPECT_EQ(v->local_dm_id, 0x01);
  EXPECT_EQ(v->switch_wwn, k_own_wwn);
  EXPECT_EQ(v->hba_count, 1u);
  EXPECT_EQ(stored_interop(*stored_vsan(10)), 2);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "VARN_Update_Successful").size(), 1u);
}

// The mode goes from 1 to 3 with the store failing on the second change. Memory must stay at 1, or
// it would disagree with what is stored.
TEST_F(VsanChange, InteropStoreFailureKeepsTheOldValue) {
  deliver(fake::vsan_single_change_notif(10, 1));
  {
    // The inner block limits the fault object's life to the second change, so the first one has
    // already been stored normally.
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    deliver(fake::vsan_single_change_notif(10, 3));
  }
  EXPECT_EQ(fdmi_vsan_info_get(10)->interop_mode, 1);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_vsan_cfg_change_handler:varn update for interop value FAIL").size(), 1u);
  EXPECT_EQ(syslog_with("VARN operation fdmi_vsan_info_varn_update returned err: 0x40480002").size(), 1u);
}

// One HBA registered here, two learned from domain 7: one FDRN, for the HBA
// managed here; every entry, port and stored record goes, then the VSAN.
// A deletion carries no attributes, so nothing is configured after it.
TEST_F(VsanChange, DeletionWithdrawsOwnHbasAndEverythingStored) {
  make_ready(20, 0x01);
  // Makes domain 7 reachable, so the FDRN has a switch to go to. The VSAN must be ready first,
  // otherwise the route update would be parked in the wait queue.
  deliver(fake::route_update_notif(20, {0x07}, {}));
  add_hba(20, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  add_hba(20, 0x1000000000000002, 7, 0x070100, 0x2100000000000002);
  add_hba(20, 0x1000000000000003, 7, 0x070200, 0x2100000000000003);

  deliver(fake::vsan_single_change_notif(20, 0, true));
  EXPECT_THAT(fdrn_ids(), ::testing::ElementsAre(0x1000000000000001u));
  for (const auto& f : fake::sent_frames())
    if (f.sock_index == 2 && bio::get_be16(f.payload, 8) == FDMI_CMD_FDRN) {
      // The source is the domain-controller address of the local domain: 0xFFFC00 + 0x01 =
      // 0xFFFC01.
      EXPECT_EQ(frame_desc_decode(f.desc).s_id, 0xFFFC01u);  // from its principal domain, as the others know it
    }
  EXPECT_EQ(fdmi_vsan_info_get(20), nullptr);
  EXPECT_FALSE(stored_vsan(20).has_value());
  // ORing id into the base gives the names used above: id 2 yields HBA 0x1000000000000002 and port
  // 0x2100000000000002.
  for (uint64_t id = 1; id <= 3; ++id) {
    EXPECT_FALSE(stored_hba(20, wwn(0x1000000000000000 | id)));
    EXPECT_EQ(fdmi_db_port_find(20, wwn(0x2100000000000000 | id), nullptr), nullptr);
  }
  // Domain 7 never answered the FDRN, yet no inter-switch request may stay queued for a VSAN that
  // is gone.
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  EXPECT_TRUE(fake::aborts().empty());  // the withdrawal's one transmission is not cancelled
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "Deleting vsan info entry for vsan 20").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 20: hba 10:00:00:00:00:00:00:01 found sending dereg notif and deleting hba")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 20: Deleting vsan info entry for vsan 20 from db").size(), 1u);

  // A later change makes a fresh record.
  deliver(fake::vsan_single_change_notif(20, 1));
  ASSERT_NE(fdmi_vsan_info_get(20), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(20)->hba_count, 0u);
}

// An HBA count that disagrees with the index must not keep the record alive
// once its stored record is gone.
TEST_F(VsanChange, DeletionFreesTheRecordWhateverItsHbaCount) {
  make_ready(20, 0x01);
  add_hba(20, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  // One HBA is indexed but the count now says 3, so removing that HBA cannot bring the count down
  // to zero.
  fdmi_vsan_info_get(20)->hba_count += 2;
  deliver(fake::vsan_single_change_notif(20, 0, true));
  EXPECT_EQ(fdmi_vsan_info_get(20), nullptr);
  EXPECT_FALSE(stored_vsan(20).has_value());
  EXPECT_FALSE(stored_hba(20, wwn(0x1000000000000001)));
}

// A deletion that still reports the interop mode deletes the VSAN and then
// configures it again: a fresh, empty record.
TEST_F(VsanChange, DeletionWithAnInteropModeMakesAFreshRecord) {
  make_ready(20, 0x01);
  add_hba(20, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  fake::vsan_change c;
  c.range_flag = 0;
  c.single = 20;
  c.deleted = 1;
  c.attrs = {{VSAN_MGR_ATTR_INTEROP_MODE, 4, 0}};
  deliver(fake::vsan_change_notif(c));
  ASSERT_NE(fdmi_vsan_info_get(20), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(20)->hba_count, 0u);
  // make_ready had set the local domain to 1. Reading 0 shows that this is a new record and not
  // the old one with its HBAs removed.
  EXPECT_EQ(fdmi_vsan_info_get(20)->local_dm_id, 0u);
  EXPECT_EQ(fdmi_vsan_info_get(20)->interop_mode, 4u);
  EXPECT_FALSE(stored_hba(20, wwn(0x1000000000000001)));
}

TEST_F(VsanChange, RangeChangeDeletesThenConfigures) {
  make_ready(20, 0x01);
  fake::vsan_change c;
  c.range_flag = 1;
  c.single = 99;  // ignored for a range
  c.configure = {30, 31};
  c.del = {20, 21};
  // The interop attribute comes second, so it has to be found by its type and not by position. Its
  // value 0x103 is cut to the low byte, 3.
  c.attrs = {{7, 9, 0}, {VSAN_MGR_ATTR_INTEROP_MODE, 0x103, 0}};
  deliver(fake::vsan_change_notif(c));
  EXPECT_EQ(fdmi_vsan_info_get(20), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(99), nullptr);
  ASSERT_NE(fdmi_vsan_info_get(30), nullptr);
  ASSERT_NE(fdmi_vsan_info_get(31), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(31)->interop_mode, 3);
  // VSAN 21 never had a record. Its deletion is still traced, and it does not stop VSANs 30 and 31
  // from being configured.
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "Deleting vsan info entry for vsan 21").size(), 1u);
}

// Deletion does not depend on the attributes, but configuration needs the interop mode: VSAN 20
// goes although the lookup fails, and VSAN 31 gets no record.
TEST_F(VsanChange, WithoutInteropAttributeDeletesButConfiguresNothing) {
  make_ready(20, 0x01);
  fake::vsan_change c;
  c.range_flag = 1;
  c.configure = {31};
  c.del = {20};
  deliver(fake::vsan_change_notif(c));
  EXPECT_EQ(fdmi_vsan_info_get(20), nullptr);
  EXPECT_EQ(fdmi_vsan_info_get(31), nullptr);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_vsan_cfg_change_handler: vsan_change_attr_get of attribute 24 (interop "
                                       "mode) failed, result 0x40a40003")
                .size(),
            1u);
}

TEST_F(VsanChange, UndecodableNotificationChangesNothing) {
  make_ready(20, 0x01);
  // The last argument marks a deletion. Had any part of the cut message been applied, VSAN 20
  // could be gone, so its staying ready proves the message was dropped whole.
  fake::msg_in m = fake::vsan_single_change_notif(20, 1, true);
  m.payload.resize(1000);  // cut inside the sets
  deliver(m);
  deliver(fdmi_test::msg(145));  // no payload at all
  EXPECT_TRUE(fdmi_db_vsan_is_ready(20));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan range configuration change: vsan mgr call failed").size(), 1u);
}

// ---- name-server deregistration ------------------------------------------------------

class NsDereg : public FabricTest {
 protected:
  void SetUp() override {
    FabricTest::SetUp();
    // The VSAN has to be ready before the route update, which would otherwise wait in the queue
    // and leave domain 7 unreachable for the FDRN.
    make_ready(5, 0x01);
    deliver(fake::route_update_notif(5, {0x07}, {}));
  }
};

// "First" means lowest identifier, not earliest added: ...02 is chosen although ...09 was added
// before it. Being learned from domain 7 does not exempt it from deletion or from the
// announcement.
TEST_F(NsDereg, DeletesTheFirstHbaOfTheFcidAndAnnouncesIt) {
  add_hba(5, 0x1000000000000009, 0, 0x010100, 0x2100000000000009);
  add_hba(5, 0x1000000000000002, 7, 0x010100, 0x2100000000000002);  // learned, same FCID
  add_hba(5, 0x1000000000000005, 0, 0x010200, 0x2100000000000005);
  deliver(fake::ns_dereg_notif(1, 5, 0x010100));
  EXPECT_THAT(fdrn_ids(), ::testing::ElementsAre(0x1000000000000002u));
  EXPECT_EQ(fdmi_hba_find(5, wwn(0x1000000000000002)), nullptr);
  EXPECT_FALSE(stored_hba(5, wwn(0x1000000000000002)));
  // This HBA has the same FCID and stays, because one notification removes a single HBA.
  EXPECT_NE(fdmi_hba_find(5, wwn(0x1000000000000009)), nullptr);
  EXPECT_NE(fdmi_hba_find(5, wwn(0x1000000000000005)), nullptr);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: hba 10:00:00:00:00:00:00:02 found for fcid 0x010100 sending dereg "
                                        "notif and deleting hba")
                .size(),
            1u);
}

TEST_F(NsDereg, OtherKindsUnknownFcidsAndShortNotificationsChangeNothing) {
  add_hba(5, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  // The arguments are kind, VSAN and FCID. These three calls each spoil one of them in turn: kind
  // 2, an FCID no HBA has, and a VSAN without a record.
  deliver(fake::ns_dereg_notif(2, 5, 0x010100));
  deliver(fake::ns_dereg_notif(1, 5, 0x010300));
  deliver(fake::ns_dereg_notif(1, 9, 0x010100));
  fake::msg_in cut = fake::ns_dereg_notif(1, 5, 0x010100);
  // A whole notification is 14 bytes, so dropping one leaves the 13 named in the trace below.
  cut.payload.pop_back();
  deliver(cut);
  cut.payload.resize(3);  // not even the kind
  deliver(cut);
  EXPECT_NE(fdmi_hba_find(5, wwn(0x1000000000000001)), nullptr);
  EXPECT_TRUE(fdrn_ids().empty());
  // One trace, from the unknown FCID 0x010300: the kind 2 notification is ignored before any HBA
  // is looked for.
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: no more hba found").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan 9: vsan 9 entry not found").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "notification of 13 bytes, shorter than its fields").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "notification of 3 bytes, shorter than its fields").size(), 1u);
  // Messages that are refused or cut short must be released just like handled ones.
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

}  // namespace
