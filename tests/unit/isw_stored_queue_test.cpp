// The stored transmission queue: an announcement that a domain has not
// answered is a runtime_db record, mirrored to the standby, so that a new
// active (a second server built from the mirrored records) and a stateful
// restart send it again: at the active marker or the start, then every 5 s.
// Answers rewrite or delete the record once the loop's lazy writes are
// flushed; a newer FRN/FDRN of an HBA takes over older ones' destinations.
#include <gmock/gmock.h>

#include <map>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/fake/fake_fabric.h"
#include "tests/support/store.h"
#include "tests/unit/persist_test_util.h"
#include "tests/unit/req_test_util.h"

namespace {

using namespace reqt;
using fdmi_test::run_passes;
using persist_test::records;

constexpr uint8_t k_silent = 5, k_live = 7;
constexpr uint64_t k_s = 1'000'000;
const fdmi_wwn_t k_peer_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
const fdmi_wwn_t k_other{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x09};
constexpr uint32_t k_other_fcid = 0x010204;

bytes accept() { return ct(FDMI_CMD_ACCEPT); }
uint16_t cmd_of(const fake::frame_out& f) { return bio::get_be16(f.payload, 8); }

// Inter-switch requests sent to domain so far, of command cmd (0: any).
std::vector<fake::frame_out> sent_to(uint8_t domain, uint16_t cmd = 0) {
  std::vector<fake::frame_out> out;
  for (const auto& f : fake::sent_frames()) {
    if (f.payload.size() < 16 || frame_desc_decode(f.desc).d_id != 0xFFFC00u + domain) continue;
    const uint16_t c = cmd_of(f);
    if (c == FDMI_CMD_ACCEPT || c == FDMI_CMD_REJECT) continue;
    if (cmd == 0 || c == cmd) out.push_back(f);
  }
  return out;
}

// Moves the clock to t and runs one pass that does not wait.
void at(uint64_t t_us) {
  fake::set_now_us(t_us);
  fake::inject_msg(fdmi_test::msg(9999));
  ASSERT_FALSE(run_passes(1));
}

// The pending-announcement records of a store: sequence number -> value.
std::map<uint64_t, bytes> pending(const records& recs) {
  std::map<uint64_t, bytes> out;
  for (const auto& [k, v] : recs)
    if (k.size() == 20 && bio::get_be16(k, 0) == FDMI_VARN_KEY_ISW_PENDING) out[bio::get_be64(k, 8)] = v;
  return out;
}
std::map<uint64_t, bytes> stored_pending() { return pending(persist_test::dump(persist_test::pg().runtime_db_hdl)); }

uint16_t rec_command(const bytes& v) { return bio::get_be16(v, 0); }
bytes rec_dests(const bytes& v) {
  const uint32_t p = bio::get_be32(v, FDMI_VARN_PENDING_PLEN_AT);
  const size_t at_n = FDMI_VARN_PENDING_VAL_FIXED + p;
  return bytes(v.begin() + static_cast<std::ptrdiff_t>(at_n) + 1, v.end());
}

// What the mirror messages sent so far leave in a standby's runtime_db.
records mirrored_db() {
  records out;
  for (const auto& m : fake::sent_msgs()) {
    if (m.opcode != FDMI_OPC_VARN_ADD_SYNC && m.opcode != FDMI_OPC_VARN_DEL_SYNC) continue;
    const fdmi_rec_mirror_t r = fdmi_rec_mirror_decode(m.payload, m.opcode == FDMI_OPC_VARN_ADD_SYNC);
    const bytes k(r.key.begin(), r.key.end());
    if (k.empty() || (k[0] & 0x80) == 0) continue;
    if (m.opcode == FDMI_OPC_VARN_DEL_SYNC)
      out.erase(k);
    else
      out[k] = bytes(r.value.begin(), r.value.end());
  }
  return out;
}

class IswStoredQueue : public ReqTest {
 public:
  using ReqTest::ask;

 protected:
  void SetUp() override {
    ReqTest::SetUp();
    v = ready_vsan();
    v->dm_info[k_silent].reachable = 1;
    v->dm_info[k_live].reachable = 1;
    ASSERT_EQ(fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD), 0);
  }

  // The HBA's request, accepted; the live domain answers what it was sent.
  void hba_ok(uint16_t cmd, const bytes& payload, const fdmi_wwn_t& sender = k_hba, uint32_t fcid = k_hba_fcid) {
    const size_t before = sent_to(k_live).size();
    const answer a = hba_asks(ct(cmd) + payload, sender, fcid);
    ASSERT_EQ(bio::get_be16(a.ct, 8), FDMI_CMD_ACCEPT);
    const auto live = sent_to(k_live);
    ASSERT_EQ(live.size(), before + 1);
    fake::inject_frame(2, fdmi_test::make_desc(reply_to(live.back())), accept());
    ASSERT_FALSE(run_passes(1));
  }

  // A second server built from what the first mirrored: its database is
  // taken down, its runtime_db replaced by the mirrored records, and it
  // goes through the switchover as the standby did.
  void switch_over() {
    const records mirrored = mirrored_db();
    ASSERT_FALSE(mirrored.empty());
    auto& g = persist_test::pg();
    fdmi_db_clear();
    ASSERT_EQ(varn_close(g.runtime_db_hdl), 0);
    persist_test::seed("volatile:/standby_db.varn", mirrored);
    int err = 0;
    g.runtime_db_hdl = varn_open("volatile:/standby_db.varn", &err);
    ASSERT_EQ(err, 0);
    g.ha_role = 1;
    fake::sent_frames().clear();
    fake::sent_msgs().clear();
    ASSERT_EQ(corvincb_switchover(1, 0, 0, 0, 0), 0);
    v = fdmi_vsan_info_get(k_vsan);
    ASSERT_NE(v, nullptr);
  }

  fdmi_vsan_info_t* v = nullptr;
};

// FDRN to a domain that does not answer outlives the active: the new active
// sends it at its active marker, not before, then every 5 s; the domain that
// answered before the switchover is not sent it again.
TEST_F(IswStoredQueue, UnansweredFdrnSurvivesASwitchover) {
  hba_ok(FDMI_CMD_RHBA, rhba(k_hba, {k_hba}));
  hba_ok(FDMI_CMD_DHBA, w(k_hba));
  const auto fdrn = sent_to(k_silent, FDMI_CMD_FDRN);
  ASSERT_EQ(fdrn.size(), 1u);
  at(fake::now_us() + FDMI_ISW_FLUSH_DELAY_US);  // the lazy writes

  // One record: the FDRN, owed by the silent domain only; the FRN it
  // superseded there is gone from the store.
  const auto recs = stored_pending();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(rec_command(recs.begin()->second), FDMI_CMD_FDRN);
  EXPECT_EQ(rec_dests(recs.begin()->second), bytes{k_silent});
  EXPECT_EQ(mirrored_db(), persist_test::dump(persist_test::pg().runtime_db_hdl)) << "the standby is behind";

  fake::set_now_us(100 * k_s);
  switch_over();
  EXPECT_TRUE(fake::sent_frames().empty()) << "sent before the active marker";
  ASSERT_EQ(corvincb_switchover_active_marker(), 0);
  // The marker also queues a FETCH to every reachable domain (first sent 5 s
  // later); only the FDRN is counted here.
  const auto fdrns = [&](uint8_t d) { return sent_to(d, FDMI_CMD_FDRN); };
  const auto again = fdrns(k_silent);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].payload, fdrn[0].payload);  // the same request, byte for byte
  EXPECT_TRUE(fdrns(k_live).empty());

  at(105 * k_s - 1);
  EXPECT_EQ(fdrns(k_silent).size(), 1u);
  at(105 * k_s);
  EXPECT_EQ(fdrns(k_silent).size(), 2u);
  at(110 * k_s);
  EXPECT_EQ(fdrns(k_silent).size(), 3u);
  EXPECT_TRUE(fdrns(k_live).empty());

  // Answered at last: released, and its record deleted with the lazy writes.
  const size_t fetches = fdmi_sw_iu_count() - 1;
  fake::inject_frame(2, fdmi_test::make_desc(reply_to(fdrns(k_silent).back())), accept());
  ASSERT_FALSE(run_passes(1));
  EXPECT_EQ(fdmi_sw_iu_count(), fetches);
  at(110 * k_s + FDMI_ISW_FLUSH_DELAY_US);
  EXPECT_TRUE(stored_pending().empty());
  EXPECT_TRUE(pending(mirrored_db()).empty()) << "the deletion was not mirrored";
  at(115 * k_s);
  EXPECT_EQ(fdrns(k_silent).size(), 3u);
}

// A stateful restart of a single-supervisor switch: the stores are reopened
// and the queue is sent again at once.
TEST_F(IswStoredQueue, StatefulRestartResends) {
  hba_ok(FDMI_CMD_RHBA, rhba(k_hba, {k_hba}));
  ASSERT_EQ(sent_to(k_silent, FDMI_CMD_FRN).size(), 1u);
  at(fake::now_us() + FDMI_ISW_FLUSH_DELAY_US);  // the live domain's answer written
  ASSERT_EQ(stored_pending().size(), 1u);
  ASSERT_EQ(varn_close(persist_test::pg().runtime_db_hdl), 0);
  ASSERT_EQ(varn_close(persist_test::pg().runtime_cfg_hdl), 0);
  ASSERT_EQ(varn_close(persist_test::pg().runtime_dbg_hdl), 0);
  fdmi_db_clear();

  fake::reset();
  proc_corvin_present_default = 1;  // this run has a system manager
  auto& c = fake::corvin();
  c.present = true;
  c.handshake = CORVIN_START_ACTIVE;
  c.stateless = 0;
  c.startup_cfg_base = "nonvolatile:/cfg/";
  c.debug_cfg_base = "nonvolatile:/dbg/";
  c.running_cfg_base = "volatile:/kolva/tmp/";
  // The first run had no system manager: its stores are under the fixed
  // names, which this base names again.
  ASSERT_EQ(start(), 0);
  const auto frn = sent_to(k_silent, FDMI_CMD_FRN);
  ASSERT_EQ(frn.size(), 1u) << "not resent at the start";
  EXPECT_TRUE(sent_to(k_live).empty());
  EXPECT_EQ(fdmi_sw_iu_count(), 1u);
  EXPECT_EQ(fdmi_test::syslog_with("HA_ACTIVE"),
            std::vector<std::string>{"<<%FDMI-2-HA_ACTIVE>> Serving as the active after a stateful restart: the "
                                     "database was rebuilt from this card's stores and the peers are asked for their "
                                     "HBAs (inter-switch requests sent again: 1)"});
  at(fake::now_us() + 5 * k_s);
  EXPECT_EQ(sent_to(k_silent, FDMI_CMD_FRN).size(), 2u);
  // A new announcement continues the sequence after the restored one.
  hba_ok(FDMI_CMD_RHBA, rhba(k_other, {k_other}), k_other, k_other_fcid);
  const auto recs = stored_pending();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(rec_command(recs.rbegin()->second), FDMI_CMD_FRN);
  EXPECT_GT(recs.rbegin()->first, recs.begin()->first);
}

// FRN X then FDRN X to the same silent domain: only the FDRN is resent, so
// an old FRN can never re-create X there after its deregistration.
TEST_F(IswStoredQueue, NewerAnnouncementSupersedesOlderOnesAboutTheSameHba) {
  fake::set_now_us(1 * k_s);
  hba_ok(FDMI_CMD_RHBA, rhba(k_hba, {k_hba}));
  hba_ok(FDMI_CMD_RHBA, rhba(k_other, {k_other}), k_other, k_other_fcid);  // another HBA: left alone
  fake::set_now_us(2 * k_s);
  hba_ok(FDMI_CMD_DHBA, w(k_hba));
  EXPECT_EQ(fdmi_sw_iu_count(), 2u);  // FRN of the other HBA, FDRN
  fake::sent_frames().clear();
  at(6 * k_s);  // the FRNs' expiry
  at(7 * k_s);  // the FDRN's
  const auto resent = sent_to(k_silent);
  ASSERT_EQ(resent.size(), 2u);
  EXPECT_EQ(cmd_of(resent[0]), FDMI_CMD_FRN);
  EXPECT_EQ(bytes(resent[0].payload.begin() + 60, resent[0].payload.begin() + 68), w(k_other));
  EXPECT_EQ(cmd_of(resent[1]), FDMI_CMD_FDRN);
  const auto recs = stored_pending();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(rec_command(recs.rbegin()->second), FDMI_CMD_FDRN);
}

// Answers, give-ups and lost domains rewrite the record with what is still
// owed, or delete it with the entry, once the lazy writes are flushed; a
// rebuild then holds what the queue held.
TEST_F(IswStoredQueue, RecordsFollowTheAnswersAfterTheFlush) {
  v->dm_info[9].reachable = 1;
  const answer a = hba_asks(ct(FDMI_CMD_RHBA) + rhba(k_hba, {k_hba}));
  ASSERT_EQ(bio::get_be16(a.ct, 8), FDMI_CMD_ACCEPT);
  auto recs = stored_pending();
  ASSERT_EQ(recs.size(), 1u);
  const uint64_t seq = recs.begin()->first;
  EXPECT_EQ(rec_dests(recs[seq]), (bytes{k_silent, k_live, 9}));

  fake::inject_frame(2, fdmi_test::make_desc(reply_to(sent_to(k_live).back())), accept());
  ASSERT_FALSE(run_passes(1));
  // Written lazily: the answers of the next 100 ms share one transaction.
  EXPECT_EQ(rec_dests(stored_pending()[seq]), (bytes{k_silent, k_live, 9}));
  EXPECT_EQ(fdmi_isw_pending_unflushed(), 1u);
  at(fake::now_us() + FDMI_ISW_FLUSH_DELAY_US - 1);
  EXPECT_EQ(fdmi_isw_pending_unflushed(), 1u);
  at(fake::now_us() + 1);
  EXPECT_EQ(rec_dests(stored_pending()[seq]), (bytes{k_silent, 9}));
  EXPECT_EQ(fdmi_isw_pending_unflushed(), 0u);

  fdmi_sw_iu_dest_del(k_vsan, 9);  // outside a pass: not written yet
  EXPECT_EQ(rec_dests(stored_pending()[seq]), (bytes{k_silent, 9}));
  EXPECT_EQ(fdmi_isw_pending_unflushed(), 1u);
  fdmi_isw_flush_pending();
  EXPECT_EQ(rec_dests(stored_pending()[seq]), bytes{k_silent});

  // A rebuild drops a destination that is no longer reachable, and writes so.
  v->dm_info[k_silent].reachable = 0;
  ASSERT_EQ(fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD), 0);
  fdmi_db_clear();
  ASSERT_EQ(fdmi_sw_iu_count(), 0u);
  EXPECT_EQ(stored_pending().size(), 1u) << "taking the database down wrote the store";
  ASSERT_EQ(fdmi_db_rebuild(persist_test::pg().runtime_db_hdl, 1), 0);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  fdmi_isw_flush_pending();
  EXPECT_TRUE(stored_pending().empty());
}

// A route update that loses a domain is one stored change, and the queue
// follows its outcome: not stored, the domain stays reachable and keeps its
// destinations (exchange open, record unchanged); stored, they go.
TEST_F(IswStoredQueue, LostDomainKeepsItsDestinationsUntilTheUpdateIsStored) {
  hba_ok(FDMI_CMD_RHBA, rhba(k_hba, {k_hba}));  // the FRN stays owed to the silent domain
  fdmi_isw_flush_pending();
  auto recs = stored_pending();
  ASSERT_EQ(recs.size(), 1u);
  const uint64_t seq = recs.begin()->first;
  ASSERT_EQ(rec_dests(recs[seq]), bytes{k_silent});
  const size_t aborts = fake::aborts().size();

  {
    const fdmi_test::store_fault fault("store", 1, VARN_ERR_IO);
    fake::inject_msg(fake::route_update_notif(k_vsan, {}, {k_silent}));
    ASSERT_FALSE(run_passes(1));
  }
  EXPECT_EQ(v->dm_info[k_silent].reachable, 1u);
  EXPECT_EQ(fdmi_sw_iu_count(), 1u);
  EXPECT_EQ(fake::aborts().size(), aborts);
  EXPECT_EQ(fdmi_isw_pending_unflushed(), 0u);
  fdmi_isw_flush_pending();
  EXPECT_EQ(rec_dests(stored_pending()[seq]), bytes{k_silent});
  // Still owed: the silent domain is sent it again at the next expiry.
  fake::sent_frames().clear();
  at(fake::now_us() + 5 * k_s);
  EXPECT_EQ(sent_to(k_silent, FDMI_CMD_FRN).size(), 1u);

  const size_t aborts_then = fake::aborts().size();
  fake::inject_msg(fake::route_update_notif(k_vsan, {}, {k_silent}));
  ASSERT_FALSE(run_passes(1));
  EXPECT_EQ(v->dm_info[k_silent].reachable, 0u);
  EXPECT_EQ(fdmi_sw_iu_count(), 0u);
  EXPECT_EQ(fake::aborts().size(), aborts_then + 1);  // the resend's exchange
  fdmi_isw_flush_pending();
  EXPECT_TRUE(stored_pending().empty());
}

// Repeats are safe: an announcement delivered twice (a lost lazy write, a
// resend after a switchover) is answered with ACCEPT both times and leaves
// the receiver as the first delivery did, so the sender releases its entry.
bytes isw_msg(uint16_t cmd, uint16_t client_cmd, const bytes& client_payload);
struct repeat_case {
  const char* name;
  std::function<void(IswStoredQueue&)> setup;
  bytes message;
};
void PrintTo(const repeat_case& c, std::ostream* os) { *os << c.name; }

bytes isw_msg(uint16_t cmd, uint16_t client_cmd, const bytes& client_payload) {
  return ct(cmd) + bytes{0x01, 0, 0, 0} + w(k_peer_wwn) + bytes(16, 0) + ct(client_cmd) + client_payload;
}
bytes port_block() { return block({attr(FDMI_PORT_ATTR_MAX_FRAME_SIZE, {0, 0, 0x08, 0x00})}); }

class IswRepeat : public IswStoredQueue, public ::testing::WithParamInterface<repeat_case> {};

TEST_P(IswRepeat, SecondDeliveryIsAcceptedAndChangesNothing) {
  const repeat_case& c = GetParam();
  if (c.setup) c.setup(*this);
  auto view = [] {
    return std::pair{persist_test::dump(persist_test::pg().runtime_db_hdl), fdmi_hba_find(k_vsan, k_other) != nullptr};
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto before = view();
    const answer a = ask(from_switch(k_silent), c.message, 2);
    EXPECT_EQ(bio::get_be16(a.ct, 8), FDMI_CMD_ACCEPT);
    if (i == 1) {
      EXPECT_EQ(view(), before) << "the repeat changed the receiver";
    }
  }
}

const repeat_case k_repeats[] = {
    {"frn_for_an_hba_that_exists", {}, isw_msg(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(k_other, {k_other}))},
    {"fun_already_applied",
     [](IswStoredQueue& t) {
       t.ask(from_switch(k_silent), isw_msg(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(k_other, {k_other})), 2);
     },
     isw_msg(FDMI_CMD_FUN, FDMI_CMD_RPA, w(k_other) + port_block())},
    {"fdrn_of_an_unknown_hba", {}, isw_msg(FDMI_CMD_FDRN, FDMI_CMD_DHBA, w(k_other))},
};
INSTANTIATE_TEST_SUITE_P(Peers, IswRepeat, ::testing::ValuesIn(k_repeats),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
