// A domain given up after its retries is unreachable in the stored VSAN
// record too: a rebuild from the stores (a switchover, a stateful restart)
// must not find it reachable again and send to it.
#include <gtest/gtest.h>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/fake/fake_varn.h"
#include "platform/varn.h"
#include "tests/support/support.h"

namespace {

constexpr uint32_t k_vsan = 7;
constexpr uint8_t k_local = 0x61, k_silent = 0x65, k_live = 0x02;
constexpr uint64_t k_s = 1'000'000;
const fdmi_wwn_t k_own_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x11, 0x22, 0x55};
const fdmi_wwn_t k_hba{0x10, 0x00, 0x00, 0x00, 0x00, 0xBB, 0xCC, 0x01};

class IswGiveUpStore : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(start(), 0);
  }
};

// Moves the clock to t and runs one pass that does not wait.
void at(uint64_t t_us) {
  fake::set_now_us(t_us);
  fake::inject_msg(fdmi_test::msg(9999));
  ASSERT_FALSE(fdmi_test::run_passes(1));
}

// Takes the VSAN out of the database and rebuilds it from the runtime store.
fdmi_vsan_info_t* rebuilt() {
  proc_global_db_t* g = proc_get_global_db();
  fdmi_db_clear();
  g->restore_in_progress = 1;
  EXPECT_EQ(fdmi_db_rebuild(g->runtime_db_hdl, 1), 0);
  g->restore_in_progress = 0;
  return fdmi_vsan_info_get(k_vsan);
}

TEST_F(IswGiveUpStore, GivenUpDomainStaysUnreachableAfterARebuild) {
  fdmi_vsan_info_t* v = fdmi_vsan_db_init(k_vsan, &k_own_wwn, k_local, 0, 0);
  ASSERT_NE(v, nullptr);
  v->dm_info[k_silent].reachable = 1;
  v->dm_info[k_live].reachable = 1;
  ASSERT_EQ(fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD), 0);  // stored while both were reachable

  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  // The silent domain has used up its retries; the other has them all left.
  inter_sw_iu_t* e = queue_owner<inter_sw_iu_t>(queue_first(&v->isw_tx_q));
  ASSERT_NE(e, nullptr);
  fdmi_sw_iu_dest_find(e, k_silent, nullptr)->retries = FDMI_SW_IU_MAX_RETRIES + 1;
  at(5 * k_s);
  ASSERT_EQ(v->dm_info[k_silent].reachable, 0u);
  ASSERT_EQ(v->dm_info[k_live].reachable, 1u);
  fdmi_sw_iu_release_all(v);

  const fdmi_vsan_info_t* r = rebuilt();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->dm_info[k_silent].reachable, 0u) << "a rebuild found the given-up domain reachable again";
  EXPECT_EQ(r->dm_info[k_live].reachable, 1u);
  EXPECT_EQ(r->local_dm_id, k_local);
}

// The give-up cannot be stored: the domain stays reachable here as in the
// store (the database equals its rebuild), and the next give-up stores it.
TEST_F(IswGiveUpStore, GiveUpNotStoredKeepsTheDomainReachable) {
  fdmi_vsan_info_t* v = fdmi_vsan_db_init(k_vsan, &k_own_wwn, k_local, 0, 0);
  ASSERT_NE(v, nullptr);
  v->dm_info[k_silent].reachable = 1;
  ASSERT_EQ(fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD), 0);
  auto give_up_at = [&](uint64_t t_us, bool fail) {
    ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
    inter_sw_iu_t* e = queue_owner<inter_sw_iu_t>(queue_first(&v->isw_tx_q));
    ASSERT_NE(e, nullptr);
    fdmi_sw_iu_dest_find(e, k_silent, nullptr)->retries = FDMI_SW_IU_MAX_RETRIES + 1;
    if (fail) varn_fault_set("store", 1, VARN_ERR_IO);  // the give-up's write, not the announcement's
    at(t_us);
    varn_fault_set(nullptr, 0, 0);
    EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  };

  give_up_at(5 * k_s, true);
  EXPECT_EQ(v->dm_info[k_silent].reachable, 1u) << "held unreachable while the store says reachable";
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_VARN, "mark_unreachable: fdmi_vsan_info_varn_update FAIL").size(), 1u);

  give_up_at(10 * k_s, false);
  EXPECT_EQ(v->dm_info[k_silent].reachable, 0u);
  const fdmi_vsan_info_t* r = rebuilt();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->dm_info[k_silent].reachable, 0u);
}

// A VSAN whose record was never written gets one at the give-up.
TEST_F(IswGiveUpStore, RecordOfAVsanNeverStoredIsWrittenAtTheGiveUp) {
  fdmi_vsan_info_t* v = fdmi_vsan_db_init(k_vsan, &k_own_wwn, k_local, 0, 0);
  ASSERT_NE(v, nullptr);
  v->dm_info[k_silent].reachable = 1;
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  for (uint64_t n = 1; n <= 12; ++n) at(n * 5 * k_s);
  ASSERT_EQ(v->dm_info[k_silent].reachable, 0u);
  ASSERT_EQ(fdmi_sw_iu_count(), 0u);

  const fdmi_vsan_info_t* r = rebuilt();
  ASSERT_NE(r, nullptr) << "the give-up did not store the VSAN record";
  EXPECT_EQ(r->dm_info[k_silent].reachable, 0u);
}

}  // namespace
