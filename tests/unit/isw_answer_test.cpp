// Answers from other switches, as whole frames on the domain-controller
// socket: matching to the queued request and its three drop paths, the
// actions on accept and reject per command, replies to an HBA whose request
// was forwarded, the FETCH answer with its checks and follow-up queries, and
// the attributes those queries bring back.
#include <gmock/gmock.h>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/corvin.h"
#include "platform/varn.h"
#include "tests/support/store.h"
#include "tests/unit/persist_test_util.h"
#include "tests/unit/req_test_util.h"
#include "platform/wire/wire.h"

namespace {

using namespace reqt;
using fdmi_test::run_passes;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

const fdmi_wwn_t k_peer5{0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x05};
const fdmi_wwn_t k_peer65{0x20, 0x00, 0x00, 0x00, 0x00, 0x55, 0x66, 0x65};
const fdmi_wwn_t k_other{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x09};
const fdmi_wwn_t k_p4{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x04};

bytes accept(const bytes& payload = {}) { return ct(FDMI_CMD_ACCEPT) + payload; }
bytes reject(uint8_t reason, uint8_t expl = 0) {
  bytes b = ct(FDMI_CMD_REJECT);
  b[13] = reason;
  b[14] = expl;
  return b;
}
bytes port_block() { return block({attr(FDMI_PORT_ATTR_MAX_FRAME_SIZE, {0, 0, 0x08, 0x00})}); }

uint16_t cmd_of(const fake::frame_out& f) { return bio::get_be16(f.payload, 8); }
uint32_t did_of(const fake::frame_out& f) { return frame_desc_decode(f.desc).d_id; }

// Inter-switch requests (and queries to switches) sent so far.
std::vector<fake::frame_out> requests_sent(uint16_t cmd = 0) {
  std::vector<fake::frame_out> out;
  for (const auto& f : fake::sent_frames()) {
    if (f.payload.size() < 16 || (frame_desc_decode(f.desc).d_id & 0xFFFF00) != 0xFFFC00) continue;
    const uint16_t c = cmd_of(f);
    if (c == FDMI_CMD_ACCEPT || c == FDMI_CMD_REJECT) continue;
    if (cmd == 0 || c == cmd) out.push_back(f);
  }
  return out;
}

class PeerAnswers : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    v = ready_vsan();
  }

  static void deliver(const fdmi_test::rx_desc& d, const bytes& frame) {
    fake::inject_frame(2, fdmi_test::make_desc(d), frame);
    ASSERT_FALSE(run_passes(1));
  }
  static void answer_with(const fake::frame_out& req, const bytes& frame) { deliver(reply_to(req), frame); }

  // The first expiry from now, as the loop meets it.
  // The next expiry of a request's timer: the lazy record writes, whose
  // timer would come first, are written now.
  static void next_expiry() {
    fdmi_isw_flush_pending();
    ASSERT_FALSE(run_passes(1));
  }

  // Queues a FETCH to domain and lets it leave; the frame sent.
  fake::frame_out fetch_sent(uint8_t domain) {
    EXPECT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, {}, FDMI_CMD_FETCH, domain), 0);
    const size_t before = requests_sent(FDMI_CMD_FETCH).size();
    next_expiry();
    const auto all = requests_sent(FDMI_CMD_FETCH);
    EXPECT_EQ(all.size(), before + 1);
    return all.empty() ? fake::frame_out{} : all.back();
  }

  static std::array<uint8_t, 128> origin() {
    frame_desc_t o;
    o.vsan = k_vsan;
    return wire::frame_desc_bytes(o);
  }

  uint32_t open_exchange(uint32_t id, uint8_t domain) {
    inter_sw_iu_t* e = fdmi_sw_iu_find(id);
    sw_iu_dest_t* n = e != nullptr ? fdmi_sw_iu_dest_find(e, domain, nullptr) : nullptr;
    return n != nullptr ? n->exchange : 0xDEAD;
  }

  fdmi_vsan_info_t* v = nullptr;
};

uint32_t id_of(const fake::frame_out& f) { return frame_desc_decode(f.desc).context; }

// Three domains, one silent: the answered ones are not sent again, and the
// request stays queued until the silent one answers.
TEST_F(PeerAnswers, AcceptRemovesItsDestinationOnly) {
  for (const uint8_t d : std::initializer_list<uint8_t>{2, 5, 9}) v->dm_info[d].reachable = 1;
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  const auto sent = requests_sent();
  ASSERT_EQ(sent.size(), 3u);
  const uint32_t id = id_of(sent[0]);
  answer_with(sent[0], accept());
  answer_with(sent[2], accept());
  inter_sw_iu_t* e = fdmi_sw_iu_find(id);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->dests.count, 1u);
  EXPECT_NE(fdmi_sw_iu_dest_find(e, 5, nullptr), nullptr);

  next_expiry();
  const auto again = requests_sent();
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(did_of(again[3]), 0xFFFC05u);
  answer_with(again[3], accept());
  EXPECT_EQ(fdmi_sw_iu_find(id), nullptr);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
  EXPECT_TRUE(syslog_with("SW_REJ_RESPONSE").empty());
}

// Answers that match nothing are traced and leave every request as it was.
TEST_F(PeerAnswers, UnmatchedAnswersAreDropped) {
  v->dm_info[2].reachable = 1;
  v->dm_info[5].reachable = 1;
  ASSERT_EQ(fdmi_send_dereg_notif_to_all(k_vsan, k_hba), 0);
  const auto sent = requests_sent();
  const uint32_t id = id_of(sent[0]);
  const uint32_t xchg = open_exchange(id, 5);
  ASSERT_NE(xchg, 0u);

  struct row {
    const char* name;
    fdmi_test::rx_desc desc;
    const char* trace;
  };
  auto base = [&] { return reply_to(sent[1]); };
  std::vector<row> rows;
  rows.push_back({"no such entry", base(), "Received a response with no associated request"});
  rows.back().desc.context = id + 100;
  rows.push_back({"no context", base(), "Received a response with no associated request"});
  rows.back().desc.context = 0;
  rows.push_back({"another VSAN", base(), "Received a response with no associated request"});
  rows.back().desc.vsan = 2;
  rows.push_back({"domain not asked", base(), "Received a response from unknown domain id: 0x7"});
  rows.back().desc.s_id = 0xFFFC07;
  rows.push_back({"domain 0", base(), "Received a response from unknown domain id: 0x0"});
  rows.back().desc.s_id = 0xFFFC00;
  rows.push_back({"other exchange", base(), "Unexpected response; dropping it"});
  rows.back().desc.exchange = xchg + 1;

  ready_vsan(2);  // the "another VSAN" row must pass reception
  for (const row& r : rows) {
    const size_t before = traces_with(FDMI_TRC_ERRORS, r.trace).size();
    deliver(r.desc, accept());
    EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, r.trace).size(), before + 1) << r.name;
    EXPECT_EQ(fdmi_sw_iu_find(id)->dests.count, 2u) << r.name;
    EXPECT_EQ(open_exchange(id, 5), xchg) << r.name;
  }
  // A marker that no longer holds is not trusted.
  fdmi_sw_iu_find(id)->marker = 0;
  answer_with(sent[1], accept());
  EXPECT_EQ(fdmi_sw_iu_find(id)->dests.count, 2u);
  fdmi_sw_iu_find(id)->marker = FDMI_SW_IU_MARKER;

  // A second answer on an answered exchange: the node is gone, and with the
  // last one the entry.
  answer_with(sent[1], accept());
  EXPECT_EQ(fdmi_sw_iu_find(id)->dests.count, 1u);
  answer_with(sent[1], accept());
  EXPECT_EQ(traces_with(FDMI_TRC_ISW, "Received a response from unknown domain id: 0x5").size(), 1u);
  answer_with(sent[0], accept());
  EXPECT_EQ(fdmi_sw_iu_find(id), nullptr);
  answer_with(sent[0], reject(FDMI_RSN_UNABLE_TO_PERFORM));
  EXPECT_EQ(traces_with(FDMI_TRC_ISW, "Received a response with no associated request").size(), 5u);
  EXPECT_TRUE(syslog_with("SW_REJ_RESPONSE").empty());
}

// "Logical busy" keeps the destination, with no exchange, for the next
// expiry; any other reject ends it with SW_REJ_RESPONSE.
TEST_F(PeerAnswers, RejectsFromAPeer) {
  v->dm_info[5].reachable = 1;
  std::array<uint8_t, 16> rhba_hdr{};
  fill_ct_hdr(FDMI_CMD_RHBA, 0, 0, 0, 0, rhba_hdr);
  const bytes body = rhba(k_hba, {k_hba});
  ASSERT_EQ(fdmi_send_notif_to_all(origin(), rhba_hdr, {}, body, FDMI_CMD_FRN), 0);
  const auto first = requests_sent();
  const uint32_t id = id_of(first[0]);

  answer_with(first[0], reject(FDMI_RSN_LOGICAL_BUSY));
  EXPECT_TRUE(syslog_with("SW_REJ_RESPONSE").empty());
  ASSERT_NE(fdmi_sw_iu_find(id), nullptr);
  EXPECT_EQ(open_exchange(id, 5), 0u);
  next_expiry();
  EXPECT_TRUE(fake::aborts().empty());  // nothing was left open
  const auto again = requests_sent();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(fdmi_sw_iu_dest_find(fdmi_sw_iu_find(id), 5, nullptr)->retries, 1);

  answer_with(again[1], reject(FDMI_RSN_UNABLE_TO_PERFORM, 0x10));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "sw q ent command code: 0xe101 not supported").size(), 1u);
  EXPECT_THAT(syslog_with("SW_REJ_RESPONSE"),
              ::testing::ElementsAre(
                  "<<%FDMI-4-SW_REJ_RESPONSE>> Reject response unable to perform command from switch whose domain "
                  "id is 5"));
  EXPECT_EQ(fdmi_sw_iu_find(id), nullptr);
  EXPECT_TRUE(answers().empty());  // an announcement has no HBA to tell
}

// A request for an HBA that domain 5 manages goes there (DHBA as FDRF, the
// updates as FUF); domain 5's answer reaches the HBA as a reject with the
// explanation that says what happened there.
TEST_F(PeerAnswers, ForwardedRequestsAreAnsweredThroughThisSwitch) {
  struct row {
    const char* name;
    bytes request;
    uint16_t forwarded_as;
    bytes peer_answer;
    uint8_t expl;
  };
  const bytes dhba = ct(FDMI_CMD_DHBA) + w(k_hba);
  const bytes rpa = ct(FDMI_CMD_RPA) + w(k_hba) + port_block();
  const bytes rpa_ext = ct(FDMI_CMD_RPA, 1, FDMI_CT_OPT_EXT_PREAMBLE) + preamble() + w(k_hba) + port_block();
  const row rows[] = {
      {"DHBA accepted", dhba, FDMI_CMD_FDRF, accept(), FDMI_EXPL_DEREG_ON_PRINCIPAL},
      {"DHBA rejected", dhba, FDMI_CMD_FDRF, reject(FDMI_RSN_UNABLE_TO_PERFORM), FDMI_EXPL_NONE},
      {"RPA accepted", rpa, FDMI_CMD_FUF, accept(), FDMI_EXPL_UPDATE_ON_PRINCIPAL},
      {"RPA rejected", rpa, FDMI_CMD_FUF, reject(FDMI_RSN_UNABLE_TO_PERFORM, 0x21), FDMI_EXPL_NONE},
      {"RPA with preamble", rpa_ext, FDMI_CMD_FUF, accept(), FDMI_EXPL_UPDATE_ON_PRINCIPAL},
  };
  const auto d = fdmi_test::make_desc(from_switch(5));
  ASSERT_NE(fdmi_hba_ent_add(d, k_hba, &k_peer5, 5, port_list({k_hba}), hba_block()), nullptr);
  for (const row& r : rows) {
    fake::sent_frames().clear();
    ns_knows(k_hba_fcid, k_hba);
    send(from_hba(), r.request);
    ASSERT_TRUE(answers().empty()) << r.name;  // the HBA waits for domain 5
    const auto fwd = requests_sent(r.forwarded_as);
    ASSERT_EQ(fwd.size(), 1u) << r.name;
    EXPECT_EQ(did_of(fwd[0]), 0xFFFC05u) << r.name;

    answer_with(fwd[0], r.peer_answer);
    const auto got = answers();
    ASSERT_EQ(got.size(), 1u) << r.name;
    const answer& a = got[0];
    EXPECT_EQ(a.sock, 1) << r.name;
    EXPECT_EQ(frame_desc_decode(a.desc).d_id, k_hba_fcid) << r.name;
    EXPECT_EQ(frame_desc_decode(a.desc).exchange, 0x1000u) << r.name;  // the HBA's own exchange
    EXPECT_EQ(a.code(), FDMI_CMD_REJECT) << r.name;
    EXPECT_EQ(a.reason(), FDMI_RSN_UNABLE_TO_PERFORM) << r.name;
    EXPECT_EQ(a.expl(), r.expl) << r.name;
    EXPECT_EQ(a.preamble.empty(), r.request.size() < 16 + 88) << r.name;
    EXPECT_EQ(v->isw_tx_q.count, 0u) << r.name;
  }
  EXPECT_NE(fdmi_hba_find(k_vsan, k_hba), nullptr);  // this switch's copy waits for domain 5's FDRN
}

// The HBA gets its one answer even when the managing switch never gives one.
TEST_F(PeerAnswers, ForwardGivenUpIsAnsweredToTheHba) {
  const auto d = fdmi_test::make_desc(from_switch(5));
  ASSERT_NE(fdmi_hba_ent_add(d, k_hba, &k_peer5, 5, port_list({k_hba}), hba_block()), nullptr);
  v->dm_info[5].reachable = 1;
  ns_knows(k_hba_fcid, k_hba);
  send(from_hba(), ct(FDMI_CMD_DHBA) + w(k_hba));
  for (int i = 0; i < 11; ++i) next_expiry();
  EXPECT_TRUE(answers().empty());
  next_expiry();
  EXPECT_EQ(syslog_with("NO_RESPONSE").size(), 1u);
  const auto got = answers();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sock, 1);
  EXPECT_EQ(got[0].reason(), FDMI_RSN_UNABLE_TO_PERFORM);
  EXPECT_EQ(got[0].expl(), FDMI_EXPL_NONE);
}

// The FETCH answer is walked before anything is taken from it; a bad one is
// reported and dropped, and the FETCH is not sent again.
TEST_F(PeerAnswers, FetchAnswerChecks) {
  v->dm_info[5].switch_wwn = k_peer5;
  struct row {
    const char* name;
    bytes payload;
    const char* text;  // BAD_RESPONSE text, or null when acceptable
  };
  const bytes one_two = be32(1) + w(k_hba) + be32(2) + w(k_hba) + w(k_p2);
  const row rows[] = {
      {"no count", bytes{0, 0, 0}, "received no payload for FETCH response"},
      {"count only", be32(2), "num of hbas=2, but no hba entries received in FETCH response"},
      {"4 bytes too long", one_two + be32(0), "invalid payload length in FETCH response"},
      {"record cut short", be32(1) + w(k_hba) + be32(2) + w(k_hba), "invalid payload length in FETCH response"},
      {"count past the records", be32(2) + w(k_hba) + be32(0), "invalid payload length in FETCH response"},
      {"header cut short", be32(1) + w(k_hba), "invalid payload length in FETCH response"},
      {"port count that wraps", be32(1) + w(k_hba) + be32(0x20000000), "invalid payload length in FETCH response"},
      {"no HBAs, and bytes after", be32(0) + w(k_hba), nullptr},
  };
  for (const row& r : rows) {
    const size_t before = syslog_with("BAD_RESPONSE").size();
    const fake::frame_out f = fetch_sent(5);
    answer_with(f, accept(r.payload));
    const auto bad = syslog_with("BAD_RESPONSE");
    if (r.text != nullptr) {
      ASSERT_EQ(bad.size(), before + 1) << r.name;
      EXPECT_EQ(bad.back(), std::string("<<%FDMI-3-BAD_RESPONSE>> Bad payload(") + r.text +
                                ") received in response with command code: 0xe105")
          << r.name;
    } else {
      EXPECT_EQ(bad.size(), before) << r.name;
    }
    EXPECT_EQ(fdmi_sw_iu_find(id_of(f)), nullptr) << r.name;  // done either way
    EXPECT_EQ(v->hba_count, 0u) << r.name;
  }
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "Invalid Payload Length in FETCH response").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "No hba entries are managed by domain 0x5").size(), 1u);
  EXPECT_TRUE(requests_sent(FDMI_CMD_GHAT).empty());
}

// Two HBAs of 1 and 3 ports: both added under domain 5 with its WWN, then a
// GHAT for each HBA and a GPAT for each port go to domain 5, whose answers
// register the attributes.
TEST_F(PeerAnswers, FetchAnswerTeachesTheHbasOfTheDomain) {
  v->dm_info[5].switch_wwn = k_peer5;
  const fake::frame_out f = fetch_sent(5);
  const bytes payload = be32(2) + w(k_hba) + be32(1) + w(k_hba) + w(k_other) + be32(3) + w(k_p2) + w(k_p3) + w(k_p4);
  ASSERT_EQ(payload.size(), 60u);
  answer_with(f, accept(payload));
  for (const auto& id : {k_hba, k_other}) {
    const hba_ent_t* e = fdmi_hba_find(k_vsan, id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->principal_dm_id, 5);
    EXPECT_EQ(e->principal_sw_wwn, k_peer5);
    EXPECT_EQ(e->hba_attr_len, 0u);
  }
  EXPECT_EQ(fdmi_db_port_list_count(fdmi_hba_find(k_vsan, k_other)->port_list.get()), 3u);
  EXPECT_EQ(fdmi_sw_iu_find(id_of(f)), nullptr);

  const auto ghat = requests_sent(FDMI_CMD_GHAT);
  const auto gpat = requests_sent(FDMI_CMD_GPAT);
  ASSERT_EQ(ghat.size(), 2u);
  ASSERT_EQ(gpat.size(), 4u);
  EXPECT_EQ(ghat[0].payload, ct(FDMI_CMD_GHAT, 1, 0) + w(k_hba));
  EXPECT_EQ(ghat[1].payload, ct(FDMI_CMD_GHAT, 1, 0) + w(k_other));
  EXPECT_EQ(gpat[3].payload, ct(FDMI_CMD_GPAT, 1, 0) + w(k_p4));
  for (const auto& q : requests_sent()) EXPECT_EQ(did_of(q), 0xFFFC05u);
  EXPECT_EQ(v->isw_tx_q.count, 6u);

  answer_with(ghat[0], accept(port_list({k_hba}) + hba_block()));
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba)->hba_attr_len, hba_block().size());
  answer_with(gpat[1], accept(port_block()));
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p2, nullptr)->port_attr_len, port_block().size());
  answer_with(gpat[0], accept());  // a port without attributes: nothing to learn
  EXPECT_EQ(v->isw_tx_q.count, 3u);
  EXPECT_TRUE(traces_with(0, "Cannot register").empty());
}

// In a boot storm the FETCH answer lists what d has just announced: an HBA
// whose FRN came after the FETCH left is current, and is not asked after
// again; one held from before the FETCH is, with its ports.
TEST_F(PeerAnswers, FetchAnswerAsksOnlyAfterHbasNotAnnouncedSinceItLeft) {
  v->dm_info[5].switch_wwn = k_peer5;
  (void)fdmi_hba_ent_add(fdmi_test::make_desc(from_switch(5)), k_other, &k_peer5, 5, port_list({k_p2}), hba_block());
  const fake::frame_out f = fetch_sent(5);
  const bytes frn = ct(FDMI_CMD_FRN) + bytes{0x01, 0, 0, 0} + w(k_peer5) + bytes(16, 0) + ct(FDMI_CMD_RHBA) +
                    rhba(k_hba, {k_hba});
  fake::inject_frame(2, fdmi_test::make_desc(from_switch(5)), frn);
  ASSERT_FALSE(run_passes(1));
  ASSERT_NE(fdmi_hba_find(k_vsan, k_hba), nullptr);

  answer_with(f, accept(be32(2) + w(k_hba) + be32(1) + w(k_hba) + w(k_other) + be32(1) + w(k_p2)));
  const auto ghat = requests_sent(FDMI_CMD_GHAT);
  const auto gpat = requests_sent(FDMI_CMD_GPAT);
  ASSERT_EQ(ghat.size(), 1u);
  EXPECT_EQ(ghat[0].payload, ct(FDMI_CMD_GHAT, 1, 0) + w(k_other));
  ASSERT_EQ(gpat.size(), 1u);
  EXPECT_EQ(gpat[0].payload, ct(FDMI_CMD_GPAT, 1, 0) + w(k_p2));
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba)->hba_attr_len, hba_block().size());
}

// An all-zero HBA identifier or port name names nothing that a walk of the
// database could find again: such records and ports are passed over.
TEST_F(PeerAnswers, FetchAnswerSkipsAllZeroNames) {
  v->dm_info[5].switch_wwn = k_peer5;
  const fdmi_wwn_t zero{};
  const fake::frame_out f = fetch_sent(5);
  answer_with(f, accept(be32(2) + w(zero) + be32(1) + w(k_p2) + w(k_hba) + be32(3) + w(zero) + w(k_p3) + w(zero)));
  EXPECT_EQ(fdmi_hba_find(k_vsan, zero), nullptr);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p2, nullptr), nullptr);
  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(fdmi_db_port_list_count(e->port_list.get()), 1u);
  EXPECT_NE(fdmi_db_port_find(k_vsan, k_p3, nullptr), nullptr);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, zero, nullptr), nullptr);
  EXPECT_EQ(v->hba_count, 1u);
  const auto ghat = requests_sent(FDMI_CMD_GHAT);
  const auto gpat = requests_sent(FDMI_CMD_GPAT);
  ASSERT_EQ(ghat.size(), 1u);
  EXPECT_EQ(ghat[0].payload, ct(FDMI_CMD_GHAT, 1, 0) + w(k_hba));
  ASSERT_EQ(gpat.size(), 1u);
  EXPECT_EQ(gpat[0].payload, ct(FDMI_CMD_GPAT, 1, 0) + w(k_p3));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "all-zero").size(), 3u);
}

// A peer's attribute blocks meet the checks a registration meets; what fails
// them is traced and not stored.
TEST_F(PeerAnswers, BadAttributeAnswersAreNotRegistered) {
  const auto d = fdmi_test::make_desc(from_switch(5));
  ASSERT_NE(fdmi_hba_ent_add(d, k_hba, &k_peer5, 5, port_list({k_hba}), {}), nullptr);
  const bytes no_node_name = block({attr(FDMI_HBA_ATTR_MANUFACTURER, {'a', 'c', 'm', 'e'})});
  const bytes bad_len = block({attr(FDMI_HBA_ATTR_NODE_NAME, {0x20, 0, 0, 0})});
  const bytes ghat_answers[] = {
      bytes{0, 0},                                 // shorter than the port count
      be32(0x20000000) + w(k_hba) + hba_block(),   // a port count past the payload
      be32(2) + w(k_hba) + hba_block(),            // one port name short
      port_list({k_hba}) + no_node_name,           // content check fails
      port_list({k_hba}) + bad_len,                // length walk fails
  };
  for (const bytes& p : ghat_answers) {
    ASSERT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, k_hba, FDMI_CMD_GHAT, 5), 0);
    answer_with(requests_sent(FDMI_CMD_GHAT).back(), accept(p));
  }
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "Cannot register HBA attr from domain 0x5").size(), 5u);
  EXPECT_EQ(traces_with(FDMI_TRC_ISW, "Cannot register HBA attr from domain 0x5").size(), 5u);
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba)->hba_attr_len, 0u);

  ASSERT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, k_hba, FDMI_CMD_GPAT, 5), 0);
  answer_with(requests_sent(FDMI_CMD_GPAT).back(), accept(block({attr(FDMI_PORT_ATTR_MAX_FRAME_SIZE, {8, 0})})));
  ASSERT_EQ(fdmi_forward_to_dmid(origin(), {}, {}, k_p2, FDMI_CMD_GPAT, 5), 0);  // a port not known here
  answer_with(requests_sent(FDMI_CMD_GPAT).back(), accept(port_block()));
  EXPECT_EQ(traces_with(FDMI_TRC_ERRORS, "Cannot register port attr from domain 0x5").size(), 2u);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_hba, nullptr)->port_attr_len, 0u);
  EXPECT_EQ(v->isw_tx_q.count, 0u);
}

// A FETCH answer that comes before the domain's WWN is known waits for the
// next expiry; a virtual domain teaches nothing.
TEST_F(PeerAnswers, FetchAnswerNeedsTheWwnOfARealDomain) {
  const bytes one = be32(1) + w(k_hba) + be32(1) + w(k_hba);
  const fake::frame_out f = fetch_sent(5);
  answer_with(f, accept(one));
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "dm id to swwn mapping is not available yet for domain 0x5").size(), 1u);
  EXPECT_EQ(v->hba_count, 0u);
  EXPECT_EQ(open_exchange(id_of(f), 5), 0u);
  v->dm_info[5].switch_wwn = k_peer5;
  next_expiry();
  const auto again = requests_sent(FDMI_CMD_FETCH);
  ASSERT_EQ(again.size(), 2u);
  answer_with(again[1], accept(one));
  EXPECT_EQ(v->hba_count, 1u);

  v->dm_info[6].switch_wwn = k_peer65;
  v->dm_info[6].virtual_dm = 1;
  const fake::frame_out g = fetch_sent(6);
  answer_with(g, accept(be32(1) + w(k_other) + be32(1) + w(k_other)));
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_other), nullptr);
  EXPECT_EQ(fdmi_sw_iu_find(id_of(g)), nullptr);
}

// In interop mode 4 the domain table is read at the answering domain + 0x40;
// a sum past 239 has no entry and is never used as an index. The answers
// come from the domain as addressed before the change, as the matching
// expects.
TEST_F(PeerAnswers, FetchAnswerInInteropMode4) {
  v->interop_mode = 4;
  v->dm_info[0x65].switch_wwn = k_peer65;
  auto answer_from = [](const fake::frame_out& req, uint8_t domain, const bytes& frame) {
    fdmi_test::rx_desc d = reply_to(req);
    d.s_id = 0xFFFC00u + domain;
    deliver(d, frame);
  };
  const fake::frame_out f = fetch_sent(0x25);
  EXPECT_EQ(did_of(f), 0xFFFCE5u);
  answer_from(f, 0x25, accept(be32(1) + w(k_hba) + be32(1) + w(k_hba)));
  const hba_ent_t* e = fdmi_hba_find(k_vsan, k_hba);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->principal_dm_id, 0x25);
  EXPECT_EQ(e->principal_sw_wwn, k_peer65);
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "Changed the interop4 d_id 0x25 (+0x40)").size(), 1u);

  // +0x40 gives 0xFF and 0x00; 0xF0 gives the table entry 0x30, but as a
  // principal domain 0xF0 has none.
  v->dm_info[0x30].switch_wwn = k_peer5;
  for (const uint8_t d : std::initializer_list<uint8_t>{0xBF, 0xC0, 0xF0}) {
    const fake::frame_out g = fetch_sent(d);
    answer_from(g, d, accept(be32(1) + w(k_other) + be32(1) + w(k_other)));
    EXPECT_EQ(fdmi_sw_iu_find(id_of(g)), nullptr) << int{d};
  }
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_other), nullptr);
  for (const auto& q : requests_sent(FDMI_CMD_GHAT)) EXPECT_EQ(q.payload, ct(FDMI_CMD_GHAT, 1, 0) + w(k_hba));
}

// ---- reconciliation after a FETCH ----------------------------------------------

bytes frn_of(const fdmi_wwn_t& id) {
  return ct(FDMI_CMD_FRN) + bytes{0x01, 0, 0, 0} + w(k_peer5) + bytes(16, 0) + ct(FDMI_CMD_RHBA) + rhba(id, {id});
}

class Reconcile : public PeerAnswers {
 protected:
  void SetUp() override {
    PeerAnswers::SetUp();
    v->dm_info[5].switch_wwn = k_peer5;
    v->dm_info[5].reachable = 1;
  }
  // An HBA learned from domain dm earlier, stored.
  static void held(const fdmi_wwn_t& id, std::initializer_list<fdmi_wwn_t> ports, uint8_t dm = 5) {
    fdmi_persist_txn txn;
    ASSERT_NE(fdmi_hba_ent_add(fdmi_test::make_desc(from_switch(dm)), id, &k_peer5, dm, port_list(ports), {}),
              nullptr);
    ASSERT_TRUE(txn.commit());
  }
  static bool stored(const fdmi_wwn_t& id) {
    const bytes k = persist_test::key(FDMI_VARN_KEY_HBA_ENT, k_vsan, bio::get_be64(id, 0));
    for (const auto& r : persist_test::dump(persist_test::pg().runtime_db_hdl))
      if (r.first == k) return true;
    return false;
  }
  static std::vector<bytes> grpl_names() {
    std::vector<bytes> out;
    for (const auto& f : requests_sent(FDMI_CMD_GRPL)) out.emplace_back(f.payload.begin() + 16, f.payload.end());
    return out;
  }
};

// d's answer leaves out an HBA held for d: d is asked after it, and what
// its answer says is applied unless the HBA changed since the question or
// the FETCH left.
TEST_F(Reconcile, HbasLeftOutOfTheAnswerAreAskedAfterAndGoWhenTheirManagerHasThemNoMore) {
  const fdmi_wwn_t k_gone{0x10, 0, 0, 0, 0, 0, 0x0C, 0x11};
  const fdmi_wwn_t k_kept{0x10, 0, 0, 0, 0, 0, 0x0C, 0x12};
  const fdmi_wwn_t k_busy{0x10, 0, 0, 0, 0, 0, 0x0C, 0x13};
  const fdmi_wwn_t k_new{0x10, 0, 0, 0, 0, 0, 0x0C, 0x14};
  const fdmi_wwn_t k_of7{0x10, 0, 0, 0, 0, 0, 0x0C, 0x15};
  for (const auto& id : {k_gone, k_kept, k_busy}) held(id, {id});
  held(k_kept, {k_kept, k_p2});  // a port d has since removed
  held(k_hba, {k_hba, k_p3});    // listed: the answer's list is the one
  held(k_of7, {k_of7}, 7);
  ASSERT_EQ(fdmi_port_attr_update(fdmi_db_port_find(k_vsan, k_kept, nullptr), port_block()), 0);
  const fake::frame_out f = fetch_sent(5);
  held(k_new, {k_new});  // learned after the FETCH left: the answer cannot speak for it
  answer_with(f, accept(be32(1) + w(k_hba) + be32(1) + w(k_hba)));
  EXPECT_EQ(fdmi_db_port_list_count(fdmi_hba_find(k_vsan, k_hba)->port_list.get()), 1u);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p3, nullptr), nullptr);
  ASSERT_EQ(grpl_names(), (std::vector<bytes>{w(k_gone), w(k_kept), w(k_busy)}));
  const auto grpl = requests_sent(FDMI_CMD_GRPL);
  for (const auto& q : grpl) EXPECT_EQ(did_of(q), 0xFFFC05u);

  ASSERT_TRUE(stored(k_gone));
  answer_with(grpl[0], reject(FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_PORT_NOT_REG));
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_gone), nullptr);
  EXPECT_FALSE(stored(k_gone));
  EXPECT_EQ(fdmi_sw_iu_find(id_of(grpl[0])), nullptr);

  answer_with(grpl[1], accept(port_list({k_kept})));
  const hba_ent_t* kept = fdmi_hba_find(k_vsan, k_kept);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(fdmi_db_port_list_count(kept->port_list.get()), 1u);
  EXPECT_EQ(fdmi_db_port_find(k_vsan, k_p2, nullptr), nullptr);
  EXPECT_EQ(fdmi_db_port_attr(fdmi_db_port_find(k_vsan, k_kept, nullptr)).size(), port_block().size());

  // Changed after the question left: the reject is older than what is held.
  ASSERT_EQ(fdmi_reg_hba_attr(fdmi_test::make_desc(from_switch(5)), w(k_busy), hba_block()), FDMI_EXPL_DONE);
  answer_with(grpl[2], reject(FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_PORT_NOT_REG));
  EXPECT_NE(fdmi_hba_find(k_vsan, k_busy), nullptr);
  EXPECT_NE(fdmi_hba_find(k_vsan, k_new), nullptr);
  EXPECT_NE(fdmi_hba_find(k_vsan, k_of7), nullptr);
  // An expected answer, not a peer's fault.
  EXPECT_TRUE(syslog_with("SW_REJ_RESPONSE").empty());
  EXPECT_EQ(traces_with(FDMI_TRC_TRACE, "is held by domain 0x5 no more; deleted").size(), 1u);
}

// A deletion the store refuses is asked again; a record without ports is not
// learned, and one held is asked after.
TEST_F(Reconcile, NotStoredIsAskedAgainAndPortlessRecordsAreNotLearned) {
  const fdmi_wwn_t k_gone{0x10, 0, 0, 0, 0, 0, 0x0C, 0x11};
  held(k_gone, {k_gone});
  const fake::frame_out f = fetch_sent(5);
  answer_with(f, accept(be32(2) + w(k_hba) + be32(0) + w(k_gone) + be32(0)));
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_hba), nullptr);
  ASSERT_EQ(grpl_names(), (std::vector<bytes>{w(k_gone)}));
  const fake::frame_out q = requests_sent(FDMI_CMD_GRPL)[0];
  fdmi_test::under_store_fault("txn_commit", 1, VARN_ERR_IO,
                               [&] { answer_with(q, reject(FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_PORT_NOT_REG)); });
  EXPECT_NE(fdmi_hba_find(k_vsan, k_gone), nullptr);
  ASSERT_NE(fdmi_sw_iu_find(id_of(q)), nullptr);
  next_expiry();
  const auto again = requests_sent(FDMI_CMD_GRPL);
  ASSERT_EQ(again.size(), 2u);
  answer_with(again[1], reject(FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_PORT_NOT_REG));
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_gone), nullptr);
}

// A boot storm's worth: d manages 6,600 HBAs and its answer holds the lowest
// 3,275; the rest follow by FRN. Those past the answer's last record are
// checked only once d's FRNs have stopped, so only the ones it never
// announced are asked after; below the last record an unlisted HBA is asked
// after at once.
TEST_F(Reconcile, ACutAnswerWaitsForTheFollowUpFrnsBeforeAskingAfterTheRest) {
  constexpr uint32_t k_total = 6600;
  constexpr uint32_t k_listed = 3275;
  auto id_at = [](uint32_t i) {
    fdmi_wwn_t id{0x10, 0, 0, 0, 0, 0x01, 0, 0};
    bio::put_be16(id, 6, static_cast<uint16_t>(2 * i + 2));
    return id;
  };
  const fdmi_wwn_t k_below{0x10, 0, 0, 0, 0, 0x01, 0, 0x03};  // between the first two listed
  {
    fdmi_persist_txn txn;
    const auto d = fdmi_test::make_desc(from_switch(5));
    for (uint32_t i = 0; i < k_total; ++i) {
      const fdmi_wwn_t id = id_at(i);
      ASSERT_NE(fdmi_hba_ent_add(d, id, &k_peer5, 5, port_list({id}), {}), nullptr);
    }
    ASSERT_NE(fdmi_hba_ent_add(d, k_below, &k_peer5, 5, port_list({k_below}), {}), nullptr);
    ASSERT_TRUE(txn.commit());
  }
  const fake::frame_out f = fetch_sent(5);
  bytes payload = be32(k_listed);
  for (uint32_t i = 0; i < k_listed; ++i) payload = payload + w(id_at(i)) + be32(1) + w(id_at(i));
  ASSERT_EQ(payload.size(), 65504u);
  answer_with(f, accept(payload));
  // The attribute queries go first, a window at a time: d answers them (with
  // nothing to learn) until the question after k_below has left too.
  for (size_t at = 0; at < fake::sent_frames().size(); ++at) {
    const fake::frame_out q = fake::sent_frames()[at];
    if (q.payload.size() < 16 || (did_of(q) & 0xFFFF00) != 0xFFFC00) continue;
    if (cmd_of(q) == FDMI_CMD_GHAT || cmd_of(q) == FDMI_CMD_GPAT) answer_with(q, accept());
  }
  ASSERT_EQ(grpl_names(), (std::vector<bytes>{w(k_below)}));
  answer_with(requests_sent(FDMI_CMD_GRPL)[0], reject(FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_PORT_NOT_REG));
  EXPECT_EQ(fdmi_hba_find(k_vsan, k_below), nullptr);
  EXPECT_EQ(fdmi_isw_recon_deferred_count(), 1u);

  // d announces all but two of the others, then falls quiet.
  for (uint32_t i = k_listed; i < k_total - 2; ++i) deliver(from_switch(5), frn_of(id_at(i)));
  fake::sent_frames().clear();
  while (fdmi_isw_recon_deferred_count() != 0) next_expiry();
  EXPECT_EQ(grpl_names(), (std::vector<bytes>{w(id_at(k_total - 2)), w(id_at(k_total - 1))}));
  EXPECT_EQ(v->hba_count, k_total);
}

// A new active asks every reachable domain again at its switchover marker,
// when what it sends is no longer dropped.
TEST_F(Reconcile, TheSwitchoverMarkerFetchesFromEveryReachableDomain) {
  v->dm_info[7].switch_wwn = k_peer65;
  v->dm_info[7].reachable = 1;
  v->dm_info[9].switch_wwn = k_other;  // known, not reachable
  fdmi_vsan_info_t* suppressed = ready_vsan(2);
  suppressed->dm_info[5].reachable = 1;
  fdmi_db_suppress_set(2);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  ASSERT_EQ(corvincb_switchover_active_marker(), 0);
  EXPECT_EQ(fdmi_sw_iu_count(), 2u);
  next_expiry();
  const auto fetches = requests_sent(FDMI_CMD_FETCH);
  ASSERT_EQ(fetches.size(), 2u);
  EXPECT_EQ(did_of(fetches[0]), 0xFFFC05u);
  EXPECT_EQ(did_of(fetches[1]), 0xFFFC07u);
  for (const auto& f : fetches) EXPECT_EQ(frame_desc_decode(f.desc).vsan, k_vsan);
}

}  // namespace
