// Registration and deregistration through whole frames: each handler's
// explanation codes, the registration-reject notifications (and none for
// deregistrations), the announcement of every change to a reachable domain,
// and the reject that follows a change whose announcement was not queued.
#include <gmock/gmock.h>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_mgmt_notif.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;

constexpr uint8_t k_peer = 5;

class ReqHandler : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    ready_vsan()->dm_info[k_peer].reachable = 1;
  }

  // Inter-switch requests to the peer, as (command, client unit) pairs.
  static std::vector<std::pair<uint16_t, bytes>> announced() {
    std::vector<std::pair<uint16_t, bytes>> out;
    for (const auto& f : fake::sent_frames())
      if (f.sock_index == 2 && frame_desc_decode(f.desc).d_id == 0xFFFC00u + k_peer)
        out.emplace_back(bio::get_be16(f.payload, 8), bytes(f.payload.begin() + 44, f.payload.end()));
    return out;
  }

  struct step {
    const char* name;
    uint16_t cmd;
    bytes payload;
    fdmi_wwn_t sender;
    uint8_t expl;  // 0xFF: accepted
  };

  // Runs the steps in order: the answer of each, its announcement when it
  // was accepted, and no notification unless a registration was refused.
  void run(const std::vector<step>& steps) {
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      const size_t ann = announced().size();
      const size_t n = notifs().size();
      const answer a = hba_asks(ct(s.cmd) + s.payload, s.sender);
      if (s.expl == 0xFF) {
        EXPECT_EQ(a.code(), FDMI_CMD_ACCEPT);
        ASSERT_EQ(announced().size(), ann + 1);
        const uint16_t as = s.cmd == FDMI_CMD_RHBA ? FDMI_CMD_FRN : s.cmd == FDMI_CMD_DHBA ? FDMI_CMD_FDRN : FDMI_CMD_FUN;
        EXPECT_EQ(announced().back().first, as);
        EXPECT_EQ(announced().back().second, ct(s.cmd) + s.payload);
      } else {
        EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
        EXPECT_EQ(a.reason(), 9);
        EXPECT_EQ(a.expl(), s.expl);
        EXPECT_EQ(announced().size(), ann);
      }
      const bool registration = s.cmd == FDMI_CMD_RHBA || s.cmd == FDMI_CMD_RHAT || s.cmd == FDMI_CMD_RPRT ||
                                s.cmd == FDMI_CMD_RPA;
      EXPECT_EQ(notifs().size(), n + (registration && s.expl != 0xFF ? 1 : 0));
    }
  }
};

const fdmi_wwn_t k_zero{};

TEST_F(ReqHandler, RegisterHbaExplanations) {
  const fdmi_wwn_t big{0x30, 0, 0, 0, 0, 0, 0, 0x00};
  bytes list33 = be32(33);
  for (uint8_t i = 0; i < 33; ++i) {
    fdmi_wwn_t p = big;
    p[7] = i;
    list33 = list33 + w(p);
  }
  run({
      // The zero name is found before the missing identifier.
      {"zero port name", FDMI_CMD_RHBA, rhba(k_hba, {k_zero, k_p2}), k_p2, 0x31},
      {"identifier not listed", FDMI_CMD_RHBA, rhba(k_hba, {k_p2, k_p3}), k_p2, 0x16},
      {"registered", FDMI_CMD_RHBA, rhba(k_hba, {k_p2, k_hba}), k_p2, 0xFF},
      {"again", FDMI_CMD_RHBA, rhba(k_hba, {k_hba}), k_hba, 0x10},
      // More ports than an HBA may hold: the database refuses.
      {"33 ports", FDMI_CMD_RHBA, w(big) + list33 + hba_block(), big, 0x00},
  });
  const auto n = notifs();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0], notif(k_vsan, 1, k_hba, 2, 13));
  EXPECT_EQ(n[1], notif(k_vsan, 1, k_hba, 2, 8));
  EXPECT_EQ(n[2], notif(k_vsan, 1, k_hba, 2, 2));
  EXPECT_EQ(n[3], notif(k_vsan, 1, big, 2, 1));

  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->principal_dm_id, 0);
  EXPECT_EQ(e->locally_registered, 1u);
  EXPECT_EQ(e->fcid, k_hba_fcid);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 2u);
  EXPECT_EQ(fdmi_hba_find(k_vsan, big), nullptr);
}

// One HBA through its whole life: attributes, ports, and their removal, down
// to the deregistration of its last port, which takes the HBA with it.
TEST_F(ReqHandler, UpdatesAndDeregistrations) {
  const bytes third_nn = block({attr(2, {'A', 'C', 'M', 'E'}), attr(3, {'S', 'N', '0', '1'}), node_name(0x02)});
  const bytes pblk = block({attr(2, be32(8))});
  run({
      {"RHBA", FDMI_CMD_RHBA, rhba(k_hba, {k_hba}), k_hba, 0xFF},
      {"RHAT, Node Name third", FDMI_CMD_RHAT, w(k_hba) + third_nn, k_hba, 0xFF},
      {"RPRT", FDMI_CMD_RPRT, w(k_hba) + w(k_p2) + pblk, k_hba, 0xFF},
      {"RPRT of a listed port", FDMI_CMD_RPRT, w(k_hba) + w(k_p2) + block({}), k_hba, 0xFF},
      {"RPA unknown port", FDMI_CMD_RPA, w(k_p3) + pblk, k_hba, 0x21},
      {"DPA without attributes", FDMI_CMD_DPA, w(k_hba), k_hba, 0x20},
      {"DPA", FDMI_CMD_DPA, w(k_p2), k_hba, 0xFF},
      {"RPA", FDMI_CMD_RPA, w(k_hba) + pblk, k_hba, 0xFF},
      {"DHAT", FDMI_CMD_DHAT, w(k_hba), k_hba, 0xFF},
      {"DHAT again", FDMI_CMD_DHAT, w(k_hba), k_hba, 0x14},
      {"DPRT unknown port", FDMI_CMD_DPRT, w(k_p3), k_hba, 0x21},
      {"DPRT", FDMI_CMD_DPRT, w(k_p2), k_hba, 0xFF},
  });
  EXPECT_EQ(notifs().back(), notif(k_vsan, 4, k_p3, 2, 10));

  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->hba_attr, nullptr);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 1u);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p2, nullptr), nullptr);
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(k_vsan, k_hba, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(bytes(fdmi_db_port_attr(p).begin(), fdmi_db_port_attr(p).end()), pblk);

  // The only port goes, and the HBA with it.
  run({{"DPRT of the last port", FDMI_CMD_DPRT, w(k_hba), k_hba, 0xFF}});
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba), nullptr);
  EXPECT_EQ(ask(from_hba(), ct(FDMI_CMD_GRHL)).payload, be32(0));
}

// Attributes sent by RHAT are merged into what RHBA stored.
TEST_F(ReqHandler, RhatMergesByType) {
  run({{"RHBA", FDMI_CMD_RHBA, rhba(k_hba, {k_hba}, block({node_name(), attr(3, {'o', 'l', 'd', '!'})})), k_hba,
        0xFF},
       {"RHAT", FDMI_CMD_RHAT, w(k_hba) + block({attr(2, {'A', 'C', 'M', 'E'}), node_name(0x02)}), k_hba, 0xFF}});
  const answer a = ask(from_hba(), ct(FDMI_CMD_GHAT) + w(k_hba));
  EXPECT_EQ(a.payload,
            port_list({k_hba}) + block({node_name(0x02), attr(2, {'A', 'C', 'M', 'E'}), attr(3, {'o', 'l', 'd', '!'})}));
}

TEST_F(ReqHandler, DeregisterHbaIsAnnouncedAsFdrn) {
  run({{"RHBA", FDMI_CMD_RHBA, rhba(k_hba, {k_hba, k_p2}), k_hba, 0xFF},
       {"DHBA", FDMI_CMD_DHBA, w(k_hba), k_p2, 0xFF}});
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba), nullptr);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p2, nullptr), nullptr);
}

// When the announcement cannot be queued the change stays and the HBA
// hears of it as reason 9, explanation 0xFF.
TEST_F(ReqHandler, ChangeStandsWhenItsAnnouncementIsNotQueued) {
  proc_global_db_t* g = proc_get_global_db();
  const timer_group_t group = g->timer_group;
  g->timer_group = 0;  // no retransmission timer can be made
  const answer a = hba_asks(ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba}));
  g->timer_group = group;
  EXPECT_EQ(a.code(), FDMI_CMD_REJECT);
  EXPECT_EQ(a.reason(), 9);
  EXPECT_EQ(a.expl(), 0xFF);
  EXPECT_NE(fdmi_hba_find(k_vsan, k_hba), nullptr);
  EXPECT_TRUE(announced().empty());
  EXPECT_TRUE(notifs().empty());
}

}  // namespace

namespace {

// The notification goes one way to the SNMP agent's address; its value is
// the explanation mapped, 14 for any explanation not in the table.
TEST_F(ReqHandler, NotificationAddressAndExplanationMapping) {
  const std::pair<uint8_t, uint32_t> map[] = {
      {0x00, 1},  {0x10, 2},  {0x11, 3},  {0x12, 4},  {0x13, 5},  {0x14, 6},  {0x15, 7},  {0x16, 8},
      {0x20, 9},  {0x21, 10}, {0x22, 11}, {0x23, 12}, {0x31, 13}, {0x24, 14}, {0xE0, 14}, {0xFF, 14},
  };
  for (const auto& [expl, value] : map) EXPECT_EQ(fdmi_mgmt_notif_expln_map(expl), value) << std::hex << int(expl);

  ASSERT_EQ(fdmi_send_reject_reg_snmp_notif(7, 3, nullptr, 3, 0x24), 0);
  ASSERT_FALSE(fake::sent_msgs().empty());
  const fake::msg_out& m = fake::sent_msgs().back();
  EXPECT_EQ(m.opcode, 7805u);
  EXPECT_EQ(m.dst.node, 0xFE000000u);
  EXPECT_EQ(m.dst.service, 0u);
  EXPECT_FALSE(m.is_request);
  EXPECT_EQ(m.payload, notif(7, 3, k_zero, 3, 14));
}

}  // namespace
