// Requests from other switches, as whole frames on the domain-controller
// socket: announcements applied and accepted, forwarded deregistrations and
// updates applied, announced and answered, FETCH answered with the HBAs
// managed here, queries answered as for an HBA.
#include <gmock/gmock.h>

#include <algorithm>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/varn.h"
#include "tests/support/store.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;

const fdmi_wwn_t k_peer5{0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x05};
const fdmi_wwn_t k_peer7{0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x07};
const fdmi_wwn_t k_other{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x09};

bytes isw_hdr(const fdmi_wwn_t& sender) { return bytes{0x01, 0, 0, 0} + w(sender) + bytes(16, 0); }
// An inter-switch request carrying one client request.
bytes isw(uint16_t cmd, uint16_t client_cmd, const bytes& client_payload, const fdmi_wwn_t& sender = k_peer5) {
  return ct(cmd) + isw_hdr(sender) + ct(client_cmd) + client_payload;
}
bytes max_frame_block() { return block({attr(FDMI_PORT_ATTR_MAX_FRAME_SIZE, {0, 0, 0x08, 0x00})}); }

std::vector<fake::frame_out> requests_sent() {
  std::vector<fake::frame_out> out;
  for (const auto& f : fake::sent_frames())
    if (f.payload.size() >= 16 && (bio::get_be16(f.payload, 8) & 0xFF00) == 0xE100) out.push_back(f);
  return out;
}

class PeerRequests : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    v = ready_vsan();
  }

  // An HBA in the database as a registration (principal 0) or an
  // announcement (principal domain, with that switch's WWN) leaves it.
  hba_ent_t* hba(const fdmi_wwn_t& id, std::initializer_list<fdmi_wwn_t> ports, uint8_t principal = 0,
                 const fdmi_wwn_t* sw = nullptr) {
    const auto d = fdmi_test::make_desc(principal == 0 ? from_hba() : from_switch(principal));
    return fdmi_hba_ent_add(d, id, sw, principal, port_list(ports), hba_block());
  }

  // Sends a request from domain's controller; the one answer it got.
  answer from(uint8_t domain, const bytes& frame) { return ask(from_switch(domain), frame, 2); }

  static void expect_plain_accept(const answer& a, uint8_t domain) {
    EXPECT_EQ(a.sock, 2);
    EXPECT_EQ(a.code(), FDMI_CMD_ACCEPT);
    EXPECT_TRUE(a.payload.empty());
    EXPECT_EQ(frame_desc_decode(a.desc).d_id, 0xFFFC00u + domain);
    EXPECT_EQ(frame_desc_decode(a.desc).s_id, 0xFFFC00u + k_local_dm);
  }

  fdmi_vsan_info_t* v = nullptr;
};

TEST_F(PeerRequests, FrnStoresTheHbaUnderTheSendersDomainAndWwn) {
  expect_plain_accept(from(5, isw(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(k_hba, {k_hba, k_p2}))), 5);
  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->principal_dm_id, 5);
  EXPECT_EQ(e->principal_sw_wwn, k_peer5);
  EXPECT_EQ(e->locally_registered, 0u);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 2u);
  EXPECT_NE(fdmi_db_port_find(k_vsan, k_p2, nullptr), nullptr);

  // An HBA held already meets "already registered" first: it stays where it is.
  expect_plain_accept(from(7, isw(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(k_hba, {k_hba}), k_peer7)), 7);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba)->principal_dm_id, 5);
  EXPECT_EQ(fdmi_db_port_list_count(fdmi_hba_find(k_vsan, k_hba)->port_list.get()), 2u);

  // Domain 0 is no switch: taken as principal it would make the HBA ours.
  expect_plain_accept(from(0, isw(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(k_other, {k_other}))), 0);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_other), nullptr);
  // Nor is a domain above 239, which has no entry in the domain table.
  expect_plain_accept(from(0xF0, isw(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(k_other, {k_other}))), 0xF0);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_other), nullptr);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ERRORS, "FRN from ").size(), 2u);
  EXPECT_TRUE(requests_sent().empty());  // announcements are not passed on
}

// FDRN and FUN change the local copy when they can, and are accepted
// whatever happened.
TEST_F(PeerRequests, AnnouncementsAreAcceptedWhateverTheyChange) {
  hba(k_hba, {k_hba, k_p2}, 5, &k_peer5);

  expect_plain_accept(from(5, isw(FDMI_CMD_FUN, FDMI_CMD_RPA, w(k_p2) + max_frame_block())), 5);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p2, nullptr)->port_attr_len, max_frame_block().size());

  expect_plain_accept(from(5, isw(FDMI_CMD_FUN, FDMI_CMD_DPRT, w(k_p3))), 5);  // not known: fails quietly
  expect_plain_accept(from(5, isw(FDMI_CMD_FUN, FDMI_CMD_RHBA, rhba(k_other, {k_other}))), 5);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_other), nullptr);
  expect_plain_accept(from(5, isw(FDMI_CMD_FUN, FDMI_CMD_DHBA, w(k_hba))), 5);
  EXPECT_NE(fdmi_hba_find(k_vsan, k_hba), nullptr);

  expect_plain_accept(from(5, isw(FDMI_CMD_FDRN, FDMI_CMD_DHBA, w(k_other))), 5);  // not held
  expect_plain_accept(from(5, isw(FDMI_CMD_FDRN, FDMI_CMD_DHBA, w(k_hba))), 5);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba), nullptr);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p2, nullptr), nullptr);
  EXPECT_TRUE(requests_sent().empty());
}

// An FDRN removes an HBA only where its sender is the HBA's principal
// domain: one managed here or by another domain stays, with its ports and
// its stored record, and the FDRN is accepted all the same.
TEST_F(PeerRequests, FdrnRemovesAnHbaOnlyWhereTheSenderIsItsPrincipal) {
  hba(k_hba, {k_hba, k_p2});       // managed here
  hba(k_p3, {k_p3}, 9, &k_peer7);  // managed by domain 9
  const auto stored = [](const fdmi_wwn_t& id) {
    return fdmi_test::stored_value(proc_get_global_db()->runtime_db_hdl,
                                   fdmi_rec_key_encode(FDMI_VARN_KEY_HBA_ENT, k_vsan, id))
        .has_value();
  };
  for (const fdmi_wwn_t& id : {k_hba, k_p3}) {
    expect_plain_accept(from(5, isw(FDMI_CMD_FDRN, FDMI_CMD_DHBA, w(id))), 5);
    EXPECT_NE(fdmi_hba_find(k_vsan, id), nullptr);
    EXPECT_TRUE(stored(id));
  }
  EXPECT_NE(fdmi_db_port_find(k_vsan, k_p2, nullptr), nullptr);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ISW, "vsan 1: FDRN from 0xfffc05 for hba ").size(), 2u);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ISW, "ignored: managed by domain 0x9").size(), 1u);

  expect_plain_accept(from(9, isw(FDMI_CMD_FDRN, FDMI_CMD_DHBA, w(k_p3), k_peer7)), 9);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_p3), nullptr);
  EXPECT_FALSE(stored(k_p3));
  EXPECT_EQ(v->hba_count, 1u);
  EXPECT_TRUE(requests_sent().empty());
}

// The managing switch applies a forwarded DHBA and announces it as FDRN, the
// announcement whose receivers remove an HBA, to every reachable domain.
TEST_F(PeerRequests, FdrfDeletesAnnouncesAsFdrnAndAccepts) {
  v->dm_info[5].reachable = 1;
  v->dm_info[9].reachable = 1;
  hba(k_hba, {k_hba, k_p2});
  expect_plain_accept(from(5, isw(FDMI_CMD_FDRF, FDMI_CMD_DHBA, w(k_hba))), 5);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba), nullptr);

  const auto sent = requests_sent();
  ASSERT_EQ(sent.size(), 2u);
  const bytes fdrn = ct(FDMI_CMD_FDRN) + isw_hdr(k_sw_wwn) + ct(FDMI_CMD_DHBA) + w(k_hba);
  EXPECT_EQ(bio::get_be32(sent[0].desc, 52), 0xFFFC05u);
  EXPECT_EQ(bio::get_be32(sent[1].desc, 52), 0xFFFC09u);
  for (const auto& f : sent) EXPECT_EQ(f.payload, fdrn);
  EXPECT_EQ(v->isw_tx_q.count, 1u);
  EXPECT_TRUE(fdmi_test::traces_with(0, "Received unexpected command").empty());

  // Not held: nothing to delete, announced and accepted all the same.
  expect_plain_accept(from(5, isw(FDMI_CMD_FDRF, FDMI_CMD_DHBA, w(k_other))), 5);
  EXPECT_EQ(requests_sent().size(), 4u);

  // Managed elsewhere: traced, and processed all the same.
  hba(k_p3, {k_p3}, 9, &k_peer7);
  expect_plain_accept(from(5, isw(FDMI_CMD_FDRF, FDMI_CMD_DHBA, w(k_p3))), 5);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_p3), nullptr);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ERRORS, "vsan 1: Received unexpected command FDRF from 0xfffc05").size(),
            1u);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ISW, "vsan 1: Received unexpected command FDRF from 0xfffc05").size(), 1u);
}

// A forwarded update is applied here and announced as FUN with the update's
// own CT preamble; its failure goes back to the forwarding switch.
TEST_F(PeerRequests, FufAppliesAnnouncesAsFunAndAnswers) {
  v->dm_info[5].reachable = 1;
  v->dm_info[9].reachable = 1;
  hba(k_hba, {k_hba, k_p2});
  const bytes rpa = w(k_hba) + max_frame_block();
  expect_plain_accept(from(5, isw(FDMI_CMD_FUF, FDMI_CMD_RPA, rpa)), 5);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_hba, nullptr)->port_attr_len, max_frame_block().size());
  const auto sent = requests_sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& f : sent) EXPECT_EQ(f.payload, ct(FDMI_CMD_FUN) + isw_hdr(k_sw_wwn) + ct(FDMI_CMD_RPA) + rpa);

  struct row {
    const char* name;
    bytes frame;
    uint8_t expl;
  };
  const row rows[] = {
      {"update fails: port without attributes", isw(FDMI_CMD_FUF, FDMI_CMD_DPA, w(k_p2)), FDMI_EXPL_PORT_ATTR_NOT_REG},
      {"HBA not held", isw(FDMI_CMD_FUF, FDMI_CMD_RHAT, w(k_other) + hba_block()), FDMI_EXPL_NONE},
      {"port of no HBA held", isw(FDMI_CMD_FUF, FDMI_CMD_DPRT, w(k_p3)), FDMI_EXPL_NONE},
  };
  for (const row& r : rows) {
    const answer a = from(5, r.frame);
    EXPECT_EQ(a.code(), FDMI_CMD_REJECT) << r.name;
    EXPECT_EQ(a.reason(), FDMI_RSN_UNABLE_TO_PERFORM) << r.name;
    EXPECT_EQ(a.expl(), r.expl) << r.name;
    EXPECT_EQ(a.sock, 2) << r.name;
  }
  EXPECT_EQ(requests_sent().size(), 2u);  // failures are not announced

  // Managed elsewhere: traced and applied.
  hba(k_other, {k_other}, 9, &k_peer7);
  expect_plain_accept(from(5, isw(FDMI_CMD_FUF, FDMI_CMD_DHAT, w(k_other))), 5);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_other)->hba_attr_len, 0u);
  EXPECT_EQ(fdmi_test::traces_with(FDMI_TRC_ERRORS, "Received unexpected command FUF from 0xfffc05").size(), 1u);
}

// FETCH is answered with the HBAs whose principal domain is 0, in the
// {count, {id, port count, ports}} layout; the requester's WWN is learned.
TEST_F(PeerRequests, FetchAnswersWithTheHbasManagedHere) {
  const answer none = from(7, ct(FDMI_CMD_FETCH) + isw_hdr(k_peer7));
  EXPECT_EQ(none.code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(none.payload, be32(0));
  EXPECT_EQ(v->dm_info[7].switch_wwn, k_peer7);

  hba(k_hba, {k_hba});
  hba(k_p2, {k_p2, k_p3, k_other});
  hba(k_p3, {}, 5, &k_peer5);  // learned: not ours to tell
  const answer a = from(7, ct(FDMI_CMD_FETCH) + isw_hdr(k_peer5));
  const bytes expected = be32(2) + w(k_hba) + be32(1) + w(k_hba) + w(k_p2) + be32(3) + w(k_p2) + w(k_p3) + w(k_other);
  ASSERT_EQ(expected.size(), 60u);
  EXPECT_EQ(a.payload, expected);
  EXPECT_EQ(v->dm_info[7].switch_wwn, k_peer7);  // a WWN known already is kept

  // Domain 0 has no switch to learn.
  (void)from(0, ct(FDMI_CMD_FETCH) + isw_hdr(k_peer5));
  EXPECT_EQ(v->dm_info[0].switch_wwn, fdmi_wwn_t{});
  EXPECT_TRUE(requests_sent().empty());
}

// What a FETCH teaches goes into the stored VSAN record, so that a rebuild
// knows it too; when the store does not take it, it is not learned, and the
// FETCH is answered all the same.
TEST_F(PeerRequests, TheRequestersWwnIsStoredOrNotLearned) {
  const auto stored_wwn = [](uint8_t d) {
    const auto val = fdmi_test::stored_value(proc_get_global_db()->runtime_db_hdl,
                                             fdmi_rec_key_encode(FDMI_VARN_KEY_VSAN_INFO, k_vsan, fdmi_wwn_t{}));
    fdmi_wwn_t out{};
    if (val) std::copy_n(val->begin() + 28 + 20 * d, out.size(), out.begin());
    return out;
  };
  {
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    EXPECT_EQ(from(9, ct(FDMI_CMD_FETCH) + isw_hdr(k_peer7)).code(), FDMI_CMD_ACCEPT);
  }
  EXPECT_EQ(v->dm_info[9].switch_wwn, fdmi_wwn_t{});
  EXPECT_EQ(stored_wwn(9), fdmi_wwn_t{});
  EXPECT_EQ(from(9, ct(FDMI_CMD_FETCH) + isw_hdr(k_peer7)).code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(v->dm_info[9].switch_wwn, k_peer7);
  EXPECT_EQ(stored_wwn(9), k_peer7);
}

// More HBAs than one frame holds: whole records only, and a count that
// matches them, so the requester can read what it gets; those left out
// follow to the requester alone, each as the FRN its registration was.
TEST_F(PeerRequests, FetchAnswerIsCutToWholeRecordsThatFitAFrameAndTheRestFollowByFrn) {
  const auto id_of = [](uint32_t i) {
    return fdmi_wwn_t{0x10, 0x00, 0x00, 0x01, 0x00, 0x00, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
  };
  const size_t record = 12 + 32 * 8;
  const uint32_t fit = (65536 - 16 - 4) / record;
  constexpr uint32_t k_bare = 245;  // left out, and without attributes: no FRN can carry it
  bytes list_of_first_left_out;
  for (uint32_t i = 0; i < 250; ++i) {
    const fdmi_wwn_t id = id_of(i);
    bytes list = be32(32);
    for (uint32_t p = 0; p < 32; ++p) {
      fdmi_wwn_t port = id;
      port[3] = static_cast<uint8_t>(0x40 + p);
      if (p == 0) port = id;
      list = list + w(port);
    }
    if (i == fit) list_of_first_left_out = list;
    ASSERT_NE(fdmi_hba_ent_add(fdmi_test::make_desc(from_hba()), id, nullptr, 0, list,
                               i == k_bare ? bytes{} : hba_block()),
              nullptr)
        << i;
  }
  ASSERT_EQ(fit, 244u);
  const answer a = from(7, ct(FDMI_CMD_FETCH) + isw_hdr(k_peer7));
  ASSERT_EQ(a.code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(bio::get_be32(a.payload, 0), fit);
  EXPECT_EQ(a.payload.size(), 4 + fit * record);

  const auto frns = requests_sent();
  ASSERT_EQ(frns.size(), 250u - fit - 1);
  for (const auto& f : frns) {
    EXPECT_EQ(bio::get_be16(f.payload, 8), FDMI_CMD_FRN);
    EXPECT_EQ(frame_desc_decode(f.desc).d_id, 0xFFFC07u);
  }
  const bytes first = ct(FDMI_CMD_FRN) + isw_hdr(k_sw_wwn) + ct(FDMI_CMD_RHBA) + w(id_of(fit)) +
                      list_of_first_left_out + hba_block();
  EXPECT_EQ(frns.front().payload, first);
  EXPECT_EQ(fdmi_test::traces_with(0, "cannot be announced by FRN").size(), 1u);
  EXPECT_EQ(fdmi_test::traces_with(0, "holds 244 hbas; the others follow by FRN").size(), 1u);
  EXPECT_EQ(fdmi_sw_iu_count(), frns.size());

  // A FETCH from no switch gets the answer alone.
  const answer none = from(0, ct(FDMI_CMD_FETCH) + isw_hdr(k_peer7));
  EXPECT_EQ(none.payload, a.payload);
  EXPECT_EQ(requests_sent().size(), frns.size());
}

TEST_F(PeerRequests, QueriesFromAnotherSwitchAreAnsweredAsForAnHba) {
  hba(k_hba, {k_hba, k_p2});
  const answer ghat = from(5, ct(FDMI_CMD_GHAT) + w(k_hba));
  EXPECT_EQ(ghat.sock, 2);
  EXPECT_EQ(ghat.code(), FDMI_CMD_ACCEPT);
  EXPECT_EQ(ghat.payload, port_list({k_hba, k_p2}) + hba_block());
  const answer grhl = from(5, ct(FDMI_CMD_GRHL));
  EXPECT_EQ(grhl.payload, be32(1) + w(k_hba));
  const answer grpl = from(5, ct(FDMI_CMD_GRPL) + w(k_hba));
  EXPECT_EQ(grpl.payload, port_list({k_hba, k_p2}));
  const answer gpat = from(5, ct(FDMI_CMD_GPAT) + w(k_p3));
  EXPECT_EQ(gpat.code(), FDMI_CMD_REJECT);
  EXPECT_EQ(gpat.expl(), FDMI_EXPL_PORT_NOT_REG);
}

}  // namespace
