// Taking a VSAN out of the fabric-wide distribution and back: learned HBAs
// dropped without announcement, the list stored after each change and only
// then, and the FETCH to each reachable domain when the suppression is lifted.
#include <gmock/gmock.h>

#include "feature/fdmi/server/fdmi_db_events.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "tests/unit/fabric_test_util.h"

namespace {

using namespace fabric_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// A VSAN's place in the suppress list counts from 1: byte (vsan - 1) / 8, bit (vsan - 1) % 8. For
// 5 that gives 4 / 8 = 0 and 4 % 8 = 4, hence the 0x10 expected in byte 0 below.
constexpr uint32_t k_vsan = 5;  // bit 4 of byte 0

std::optional<bytes> stored_list() {
  return fdmi_test::stored_value(proc_get_global_db()->runtime_db_hdl, fdmi_rec_key_encode(FDMI_VARN_KEY_SUPPRESS_UPDATE));
}

// Flattens the destinations of the queued FETCH requests in queue order. A domain fetched twice is
// listed twice, so the size also counts fetches. The VSAN must have a record, since v is used
// unchecked.
std::vector<uint8_t> fetch_domains(uint32_t vsan) {
  std::vector<uint8_t> out;
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  for (queue_elem_t* q = queue_first(&v->isw_tx_q); q != nullptr; q = q->next) {
    const auto* e = queue_owner<inter_sw_iu_t>(q);
    // Other commands, such as FDRN, share this queue and would add domains that were not fetched.
    if (e->command != FDMI_CMD_FETCH) continue;
    for (queue_elem_t* d = queue_first(&e->dests); d != nullptr; d = d->next)
      out.push_back(reinterpret_cast<const sw_iu_dest_t*>(d)->domain);
  }
  return out;
}

// Runs f with the next store write armed to fail: a VARN_ERROR afterwards
// means f wrote.
template <typename F>
bool writes_store(F f) {
  // The log may already hold errors from earlier steps of the same test, so the count is compared
  // with its value before f. The armed write fails, so a change f tries to store does not take
  // effect.
  const size_t before = syslog_with("VARN_ERROR").size();
  {
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    f();
  }
  return syslog_with("VARN_ERROR").size() != before;
}

// VSAN 5 starts with local domain 1 and a WWN. Without that identity it would count as not active,
// and lifting the suppression would queue no FETCH.
class Suppress : public FabricTest {
 protected:
  void SetUp() override {
    FabricTest::SetUp();
    make_ready(k_vsan, 0x01);
  }
};

TEST_F(Suppress, DropsLearnedHbasAndKeepsLocalOnes) {
  add_hba(k_vsan, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  add_hba(k_vsan, 0x1000000000000002, 0, 0x010200, 0x2100000000000002);
  add_hba(k_vsan, 0x1000000000000003, 3, 0x030100, 0x2100000000000003);
  add_hba(k_vsan, 0x1000000000000004, 3, 0x030200, 0x2100000000000004);
  add_hba(k_vsan, 0x0000000000000000, 7, 0x070100, 0x2100000000000005);  // learned, zero identifier
  // Registered here, managed elsewhere since: stays.
  add_hba(k_vsan, 0x1000000000000006, 7, 0x010300, 0x2100000000000006)->locally_registered = 1;

  fdmi_handle_suppress_update(k_vsan);
  EXPECT_TRUE(fdmi_db_suppress_is_set(k_vsan));
  EXPECT_EQ(suppress_update_info[0], 0x10);
  const auto stored = stored_list();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), FDMI_SUPPRESS_INFO_LEN);
  EXPECT_EQ((*stored)[0], 0x10);

  std::vector<uint64_t> left;
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(k_vsan);
  for (auto* e = static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1)); e != nullptr;
       e = static_cast<hba_ent_t*>(tavlo_find_nextgreater(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data())))
    left.push_back(bio::get_be64(e->hba_id, 0));
  EXPECT_THAT(left, ::testing::ElementsAre(0x1000000000000001u, 0x1000000000000002u, 0x1000000000000006u));
  EXPECT_FALSE(stored_hba(k_vsan, wwn(0x1000000000000003)));
  EXPECT_FALSE(stored_hba(k_vsan, wwn(0)));
  EXPECT_TRUE(fake::sent_frames().empty());  // nothing announced
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_handle_suppress_update: hba 10:00:00:00:00:00:00:03 found, "
                                        "deleting\n ")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_handle_suppress_update: updated suppress list, list (10 00 ")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_handle_suppress_update: no more hba found in vsan").size(), 1u);
}

// A VSAN already on the list takes an early exit ahead of the store write. The final check shows
// that the bit is set again, not toggled: it is still 0x10.
TEST_F(Suppress, SecondSuppressChangesAndWritesNothing) {
  fdmi_handle_suppress_update(k_vsan);
  EXPECT_FALSE(writes_store([] { fdmi_handle_suppress_update(k_vsan); }));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_handle_suppress_update: vsan already in suppress update list, "
                                        "nothing to be done")
                .size(),
            1u);
  EXPECT_EQ(suppress_update_info[0], 0x10);
}

// Not stored, not suppressed: the bit and the learned HBAs stay as they were.
TEST_F(Suppress, StoreFailureLeavesTheVsanUnsuppressed) {
  add_hba(k_vsan, 0x1000000000000003, 3, 0x030100, 0x2100000000000003);
  EXPECT_TRUE(writes_store([] { fdmi_handle_suppress_update(k_vsan); }));
  EXPECT_FALSE(fdmi_db_suppress_is_set(k_vsan));
  EXPECT_NE(fdmi_hba_find(k_vsan, wwn(0x1000000000000003)), nullptr);
  EXPECT_TRUE(stored_hba(k_vsan, wwn(0x1000000000000003)));
  EXPECT_EQ(syslog_with("VARN operation varn update of suppress_update_info fail in handle_suppress_update returned "
                        "err: 0x40480002")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_handle_suppress_update: varn update of suppress_update_info FAIL").size(),
            1u);
}

// Domains that became reachable while suppressed were not fetched; lifting
// the suppression fetches every reachable domain.
TEST_F(Suppress, LiftFetchesEachReachableDomain) {
  fdmi_handle_suppress_update(k_vsan);
  deliver(fake::route_update_notif(k_vsan, {0x03, 0x07}, {}));
  ASSERT_TRUE(fetch_domains(k_vsan).empty());

  fdmi_handle_no_suppress_update(k_vsan);
  EXPECT_FALSE(fdmi_db_suppress_is_set(k_vsan));
  EXPECT_EQ((*stored_list())[0], 0x00);
  EXPECT_THAT(fetch_domains(k_vsan), ::testing::ElementsAre(0x03, 0x07));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_handle_no_suppress_update: sending fetch for domain 7").size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_handle_no_suppress_update: updated suppress list list (00 00 ")
                .size(),
            1u);
}

// VSAN 5 is not suppressed here, so the route update has already queued one FETCH for domain 3. A
// lift that went on regardless would raise the count from 1 to 2.
TEST_F(Suppress, LiftOfAVsanNotOnTheListDoesNothing) {
  deliver(fake::route_update_notif(k_vsan, {0x03}, {}));
  const size_t fetches = fetch_domains(k_vsan).size();
  EXPECT_FALSE(writes_store([] { fdmi_handle_no_suppress_update(k_vsan); }));
  EXPECT_EQ(fetch_domains(k_vsan).size(), fetches);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: fdmi_handle_no_suppress_update: check suppress_update_info").size(),
            1u);
}

TEST_F(Suppress, LiftOfAVsanThatIsNotActiveClearsAndStoresOnly) {
  deliver(fake::vsan_single_change_notif(8, 0));  // a record without identity
  // Marked by hand, so that the missing identity, not a lack of reachable domains, explains why no
  // FETCH is queued.
  fdmi_vsan_info_get(8)->dm_info[3].reachable = 1;
  fdmi_handle_suppress_update(8);
  fdmi_handle_no_suppress_update(8);
  EXPECT_EQ((*stored_list())[0], 0x00);
  EXPECT_TRUE(fetch_domains(8).empty());
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 8: fdmi_handle_no_suppress_update: requested no-suppress vsan not active")
                .size(),
            1u);
}

// The list is changed before the record is looked up, so a missing record stops the HBA or FETCH
// work but not the bit. VSAN 9 maps to (9 - 1) / 8 = byte 1, bit 0, which is 0x01.
TEST_F(Suppress, VsanWithoutRecordOnlyChangesTheList) {
  fdmi_handle_suppress_update(9);
  EXPECT_EQ(suppress_update_info[1], 0x01);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "vsan 9: fdmi_handle_suppress_update: vsan 9 entry not found").size(), 1u);
  fdmi_handle_no_suppress_update(9);
  EXPECT_EQ(suppress_update_info[1], 0x00);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 9: fdmi_handle_no_suppress_update: requested no-suppress vsan not in db")
                .size(),
            1u);
}

// Bits exist for VSANs 1 to 4096. The upper end maps to 4095 / 8 = byte 511, bit 7, which is 0x80;
// 0 and 4097 would index outside the list, so they must be turned away before the list is touched
// or stored.
TEST_F(Suppress, VsansWithoutABitAreRefused) {
  for (uint32_t vsan : {0u, 4097u}) {
    EXPECT_FALSE(writes_store([vsan] { fdmi_handle_suppress_update(vsan); })) << vsan;
    EXPECT_FALSE(writes_store([vsan] { fdmi_handle_no_suppress_update(vsan); })) << vsan;
  }
  EXPECT_FALSE(stored_list().has_value());
  fdmi_handle_suppress_update(4096);
  EXPECT_EQ(suppress_update_info[511], 0x80);
}

}  // namespace
