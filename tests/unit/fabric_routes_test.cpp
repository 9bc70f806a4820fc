// Route updates and local domain loss: domains that become reachable are
// marked and fetched, the local domain, domain 0 and domains past the table
// are passed over, unreachable domains lose their traffic and HBAs without
// any announcement, and the loss of the local domain withdraws this switch's
// HBAs and deletes the VSAN's database.
#include <gmock/gmock.h>

#include <algorithm>
#include <utility>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "tests/unit/fabric_test_util.h"

namespace {

using namespace fabric_test;
using fdmi_test::traces_with;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr uint32_t k_vsan = 5;
constexpr uint8_t k_local = 0x01;

// (command, destination domains) of each request queued for the VSAN.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> queued(uint32_t vsan) {
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return out;
  for (queue_elem_t* q = queue_first(&v->isw_tx_q); q != nullptr; q = q->next) {
    const auto* e = queue_owner<inter_sw_iu_t>(q);
    std::vector<uint8_t> dests;
    for (queue_elem_t* d = queue_first(&e->dests); d != nullptr; d = d->next)
      dests.push_back(reinterpret_cast<const sw_iu_dest_t*>(d)->domain);
    out.emplace_back(e->command, dests);
  }
  return out;
}

// Inter-switch frames sent with that command (FDRN, FETCH, ...).
std::vector<const fake::frame_out*> sent_cmd(uint16_t cmd) {
  std::vector<const fake::frame_out*> out;
  for (const auto& f : fake::sent_frames())
    if (f.sock_index == 2 && f.payload.size() >= 10 && bio::get_be16(f.payload, 8) == cmd) out.push_back(&f);
  return out;
}

class Routes : public FabricTest {
 protected:
  void SetUp() override {
    FabricTest::SetUp();
    make_ready(k_vsan, k_local);
  }
  static fdmi_vsan_info_t* v() { return fdmi_vsan_info_get(k_vsan); }
};

TEST_F(Routes, ReachableDomainsAreFetchedExceptLocalZeroAndPastTheTable) {
  deliver(fake::route_update_notif(k_vsan, {0x00, k_local, 0x03, 0x07, 0xF0}, {}));
  EXPECT_THAT(queued(k_vsan), ElementsAre(Pair(FDMI_CMD_FETCH, ElementsAre(0x03)), Pair(FDMI_CMD_FETCH, ElementsAre(0x07))));
  EXPECT_EQ(v()->dm_info[3].reachable, 1u);
  EXPECT_EQ(v()->dm_info[7].reachable, 1u);
  EXPECT_EQ(v()->dm_info[0].reachable, 0u);
  EXPECT_EQ(v()->dm_info[k_local].reachable, 0u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "reachable").size(), 2u);
  EXPECT_EQ(fake::principal_info_requests().size(), 2u);  // the WWNs of 3 and 7 are asked for
  const auto stored = stored_vsan(k_vsan);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored_reachable(*stored, 3), 1u);
  EXPECT_EQ(stored_reachable(*stored, 7), 1u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);

  // Listed again: fetched again.
  deliver(fake::route_update_notif(k_vsan, {0x03}, {}));
  EXPECT_EQ(queued(k_vsan).size(), 3u);
}

TEST_F(Routes, UnreachableDomainLosesItsTrafficAndHbasWithoutAnnouncement) {
  deliver(fake::route_update_notif(k_vsan, {0x03, 0x05}, {}));
  add_hba(k_vsan, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  add_hba(k_vsan, 0x1000000000000003, 3, 0x030100, 0x2100000000000003);
  add_hba(k_vsan, 0x1000000000000005, 5, 0x050100, 0x2100000000000005);
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, wwn(0x1000000000000009)), 0);
  const size_t frames = fake::sent_frames().size();
  const size_t aborts = fake::aborts().size();

  deliver(fake::route_update_notif(k_vsan, {}, {0x03, 0x09}));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: domain 0x3 unreachable").size(), 1u);
  EXPECT_TRUE(traces_with(FDMI_TRC_TRACE, "domain 0x9 unreachable").empty());
  EXPECT_EQ(fake::sent_frames().size(), frames);  // nothing announced
  EXPECT_EQ(fake::aborts().size(), aborts + 1);   // the FDRN's open exchange with 3
  EXPECT_THAT(queued(k_vsan), ElementsAre(Pair(FDMI_CMD_FETCH, ElementsAre(0x05)), Pair(FDMI_CMD_FDRN, ElementsAre(0x05))));

  EXPECT_EQ(fdmi_hba_find(k_vsan, wwn(0x1000000000000003)), nullptr);
  EXPECT_FALSE(stored_hba(k_vsan, wwn(0x1000000000000003)));
  EXPECT_EQ(fdmi_db_port_find(k_vsan, wwn(0x2100000000000003), nullptr), nullptr);
  EXPECT_NE(fdmi_hba_find(k_vsan, wwn(0x1000000000000001)), nullptr);
  EXPECT_NE(fdmi_hba_find(k_vsan, wwn(0x1000000000000005)), nullptr);
  EXPECT_EQ(v()->dm_info[3].reachable, 0u);
  EXPECT_EQ(stored_reachable(*stored_vsan(k_vsan), 3), 0u);
  EXPECT_EQ(stored_reachable(*stored_vsan(k_vsan), 5), 1u);
}

TEST_F(Routes, DomainInBothSetsEndsUnreachable) {
  deliver(fake::route_update_notif(k_vsan, {0x04}, {0x04}));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: domain 0x4 reachable").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: domain 0x4 unreachable").size(), 1u);
  EXPECT_TRUE(queued(k_vsan).empty());
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  EXPECT_EQ(v()->dm_info[4].reachable, 0u);
}

// Principal domain 0 means "managed here": an unreachable domain 0 must not
// take this switch's HBAs with it, whatever the record says.
TEST_F(Routes, DomainZeroIsNeverTreatedAsADomain) {
  add_hba(k_vsan, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  v()->dm_info[0].reachable = 1;
  deliver(fake::route_update_notif(k_vsan, {0x00}, {0x00}));
  EXPECT_NE(fdmi_hba_find(k_vsan, wwn(0x1000000000000001)), nullptr);
  EXPECT_TRUE(queued(k_vsan).empty());
  EXPECT_TRUE(traces_with(FDMI_TRC_TRACE, "domain 0x0").empty());
}

TEST_F(Routes, ShortNotificationsAreIgnored) {
  fake::msg_in m = fake::route_update_notif(k_vsan, {0x03}, {});
  m.payload.pop_back();
  deliver(m);
  fake::msg_in loss = fake::local_dm_invalid_notif(k_vsan);
  loss.payload.pop_back();
  deliver(loss);
  EXPECT_EQ(v()->dm_info[3].reachable, 0u);
  EXPECT_TRUE(fdmi_db_vsan_is_ready(k_vsan));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_rib_update: route update of 67 bytes, shorter than its fields").size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "fdmi_local_dm_invalid_handler: notification of 3 bytes").size(), 1u);
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

// An update the store does not take is not taken at all: the domain table
// stays, the HBAs of a lost domain stay, and nothing is fetched. The next
// update, once the store writes again, is taken whole.
TEST_F(Routes, UpdateNotStoredLeavesDomainsAndHbasAndFetchesNothing) {
  v()->dm_info[4].reachable = 1;
  add_hba(k_vsan, 0x1000000000000004, 4, 0x040100, 0x2100000000000004);
  {
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    deliver(fake::route_update_notif(k_vsan, {0x03}, {0x04}));
  }
  EXPECT_EQ(v()->dm_info[3].reachable, 0u);
  EXPECT_EQ(v()->dm_info[4].reachable, 1u);
  EXPECT_NE(fdmi_hba_find(k_vsan, wwn(0x1000000000000004)), nullptr);
  EXPECT_EQ(v()->hba_count, 1u);
  EXPECT_TRUE(queued(k_vsan).empty());
  EXPECT_FALSE(fdmi_test::syslog_with("VARN operation fdmi_vsan_info_varn_update returned err: 0x40480002").empty());
  EXPECT_FALSE(traces_with(FDMI_TRC_VARN, "vsan 5: fdmi_rib_update: fdmi_vsan_info_varn_update FAIL").empty());

  deliver(fake::route_update_notif(k_vsan, {0x03}, {0x04}));
  EXPECT_EQ(v()->dm_info[3].reachable, 1u);
  EXPECT_EQ(fdmi_hba_find(k_vsan, wwn(0x1000000000000004)), nullptr);
  EXPECT_THAT(queued(k_vsan), ElementsAre(Pair(FDMI_CMD_FETCH, ElementsAre(0x03))));
}

// ---- local domain loss ---------------------------------------------------------------------

// HBA Z has the all-zero identifier: taken first like any other, so that no
// entry outlives the record it belongs to.
TEST_F(Routes, LocalDomainLossWithdrawsOwnHbasAndDeletesTheVsan) {
  deliver(fake::route_update_notif(k_vsan, {0x05}, {}));
  add_hba(k_vsan, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);  // A, here
  add_hba(k_vsan, 0x1000000000000002, 5, 0x050100, 0x2100000000000002);  // B, domain 5
  add_hba(k_vsan, 0x0000000000000000, 0, 0x010200, 0x2100000000000003);  // Z, here
  ASSERT_EQ(v()->hba_count, 3u);

  deliver(fake::local_dm_invalid_notif(k_vsan));
  const auto fdrn = sent_cmd(FDMI_CMD_FDRN);
  ASSERT_EQ(fdrn.size(), 2u);
  // The client part ends with the HBA identifier, Z first in identifier order.
  EXPECT_EQ(bytes(fdrn[0]->payload.end() - 8, fdrn[0]->payload.end()), bytes(8, 0));
  const fdmi_wwn_t a = wwn(0x1000000000000001);
  EXPECT_EQ(bytes(fdrn[1]->payload.end() - 8, fdrn[1]->payload.end()), bytes(a.begin(), a.end()));
  EXPECT_EQ(bio::get_be32(fdrn[0]->desc, 52), 0xFFFC05u);
  // From the domain the others know these HBAs by: they remove an HBA only
  // on an FDRN from its principal domain.
  for (const auto* f : fdrn) EXPECT_EQ(frame_desc_decode(f->desc).s_id, 0xFFFC00u + k_local);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: hba 10:00:00:00:00:00:00:01 found sending dereg notif and deleting hba")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "vsan 5: Deleting vsan info entry for vsan 5 from db").size(), 1u);

  EXPECT_EQ(fdmi_vsan_info_get(k_vsan), nullptr);
  EXPECT_FALSE(stored_vsan(k_vsan).has_value());
  for (uint64_t id : {0x1000000000000001ull, 0x1000000000000002ull, 0ull}) EXPECT_FALSE(stored_hba(k_vsan, wwn(id)));
  EXPECT_EQ(fdmi_db_port_find(k_vsan, wwn(0x2100000000000002), nullptr), nullptr);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);  // the FETCH and both FDRNs went with the record
  EXPECT_TRUE(fake::aborts().empty());  // and their one transmission is not cancelled

  // Nothing left to lose; the next route update starts discovery again.
  deliver(fake::local_dm_invalid_notif(k_vsan));
  const size_t wwn_reqs = fake::pelta_wwn_requests().size();
  deliver(fake::route_update_notif(k_vsan, {0x05}, {}));
  EXPECT_EQ(fake::pelta_wwn_requests().size(), wwn_reqs + 1);
  EXPECT_EQ(fdmi_wait_q_count(), 1u);
}

// A loss the store does not take leaves the record, its domain and its HBAs,
// and withdraws nothing; the next notification is taken.
TEST_F(Routes, LocalDomainLossNotStoredKeepsTheRecordAndItsHbas) {
  const uint8_t local = v()->local_dm_id;
  add_hba(k_vsan, 0x1000000000000001, 0, 0x010100, 0x2100000000000001);
  v()->dm_info[3].reachable = 1;
  {
    const fdmi_test::store_fault fault("delete", 3, VARN_ERR_IO);  // port, HBA, then the VSAN record
    deliver(fake::local_dm_invalid_notif(k_vsan));
  }
  ASSERT_NE(fdmi_vsan_info_get(k_vsan), nullptr);
  EXPECT_EQ(v()->local_dm_id, local);
  EXPECT_EQ(v()->hba_count, 1u);
  EXPECT_NE(fdmi_db_port_find(k_vsan, wwn(0x2100000000000001), nullptr), nullptr);
  EXPECT_TRUE(queued(k_vsan).empty());
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "vsan 5: fdmi_local_dm_invalid_handler: fdmi_vsan_info_varn_update FAIL").size(),
            1u);

  deliver(fake::local_dm_invalid_notif(k_vsan));
  EXPECT_EQ(fdmi_vsan_info_get(k_vsan), nullptr);
}

}  // namespace
