// Changes under store faults: every kind of change (each HBA request, the
// three announcements, a FETCH answer, fabric events removing HBAs) is tried
// with the store failing at its 1st, 2nd, ... write, at its 1st deletion,
// ..., and at its commit, until it goes through. After each failed try the
// store holds what it held before, memory matches the store (a copy of the
// store is rebuilt from memory and compared), nothing was mirrored or
// announced, and the requester heard of the failure; the try that goes
// through is answered as a success and stored.
#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/fake/fake_fabric.h"
#include "tests/support/store.h"
#include "tests/unit/persist_test_util.h"
#include "tests/unit/req_test_util.h"
#include "platform/wire/wire.h"

namespace {

using namespace reqt;
using fdmi_test::run_passes;
using fdmi_test::syslog_with;
using persist_test::records;

constexpr uint8_t k_peer = 5;
// NAA 2 names with company id 00:00:00.
const fdmi_wwn_t k_peer_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05};
const fdmi_wwn_t k_h1{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01};
const fdmi_wwn_t k_h1p2{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02};
const fdmi_wwn_t k_h1p3{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03};
const fdmi_wwn_t k_h2{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01};
const fdmi_wwn_t k_h2p2{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02};
constexpr uint32_t k_h1_fcid = 0x010401;

bytes isw(uint16_t cmd, uint16_t client_cmd, const bytes& client_payload) {
  return ct(cmd) + bytes{0x01, 0, 0, 0} + w(k_peer_wwn) + bytes(16, 0) + ct(client_cmd) + client_payload;
}
bytes port_block(uint8_t v = 0x08) { return block({attr(FDMI_PORT_ATTR_MAX_FRAME_SIZE, {0, 0, v, 0})}); }

// Frames to the peer's domain controller other than answers: announcements,
// FETCHes and queries.
size_t to_peer() {
  size_t n = 0;
  for (const auto& f : fake::sent_frames()) {
    if (f.payload.size() < 16 || frame_desc_decode(f.desc).d_id != 0xFFFC00u + k_peer) continue;
    const uint16_t c = bio::get_be16(f.payload, 8);
    if (c != FDMI_CMD_ACCEPT && c != FDMI_CMD_REJECT) ++n;
  }
  return n;
}

// Database records of the store (the suppress list is not the database's).
records stored() {
  records out;
  for (auto& [k, v] : persist_test::dump(persist_test::pg().runtime_db_hdl))
    if (k.size() >= 2 && k[0] == 0x80 && k[1] <= 0x20) out[k] = v;
  return out;
}

// The records memory would write: every VSAN record, HBA and port entry is
// written into a scratch store through the record writers. Ports are taken
// from the hash table, so one that no HBA lists shows up; each must point at
// an HBA its VSAN can find.
records memory_records() {
  auto& g = persist_test::pg();
  const auto saved = fake::sent_msgs();
  int err = 0;
  const char* uri = "volatile:/compare/memory.varn";
  const varn_hdl_t scratch = varn_create(uri, &err);
  EXPECT_EQ(err, 0);
  const varn_hdl_t real = g.runtime_db_hdl;
  g.runtime_db_hdl = scratch;
  for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
    const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    if (v == nullptr) continue;
    EXPECT_EQ(fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD), 0);
    uint32_t counted = 0;
    for (auto* e = static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1)); e != nullptr;
         e = static_cast<hba_ent_t*>(tavlo_find_nextgreater(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data()))) {
      EXPECT_EQ(fdmi_hba_ent_varn_update(e, FDMI_VARN_OP_ADD), 0);
      ++counted;
    }
    EXPECT_EQ(v->hba_count, counted) << "vsan " << vsan;
  }
  for (auto& bucket : fdmi_port_attr_tbl) {
    for (queue_elem_t* q = queue_first(&bucket); q != nullptr; q = q->next) {
      const auto* p = queue_owner<fdmi_port_attr_ent_t>(q);
      EXPECT_EQ(fdmi_hba_find(p->hba->vsan, p->hba->hba_id), p->hba);
      EXPECT_TRUE(fdmi_db_port_list_has(p->hba->port_list.get(), p->port_wwn));
      EXPECT_EQ(fdmi_port_ent_varn_update(p, FDMI_VARN_OP_ADD), 0);
    }
  }
  g.runtime_db_hdl = real;
  records out = persist_test::dump(scratch);
  varn_close(scratch);
  static_cast<void>(varn_destroy(uri));
  fake::sent_msgs() = saved;
  return out;
}

// What the requester was told by a try: its change done, or refused as not
// stored; anything else is wrong.
enum class told { done, not_stored, other };

class TxnFault;
struct change_case {
  const char* name;
  std::function<void(TxnFault&)> setup;
  std::function<told(TxnFault&)> act;
};

class TxnFault : public ReqTest {
 protected:
  void SetUp() override {
    ReqTest::SetUp();
    fdmi_vsan_info_t* v = ready_vsan();
    v->dm_info[k_peer].reachable = 1;
    v->dm_info[k_peer].switch_wwn = k_peer_wwn;
    ASSERT_EQ(fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD), 0);
  }

 public:
  // A request from an HBA port: accepted, or rejected with reason 9 and
  // explanation 0, the answer to a change that was not stored.
  told hba(uint16_t cmd, const bytes& payload, const fdmi_wwn_t& sender = k_h1) {
    const answer a = hba_asks(ct(cmd) + payload, sender, k_h1_fcid);
    if (a.code() == FDMI_CMD_ACCEPT) return told::done;
    return a.code() == FDMI_CMD_REJECT && a.reason() == 9 && a.expl() == 0 ? told::not_stored : told::other;
  }
  void hba_ok(uint16_t cmd, const bytes& payload, const fdmi_wwn_t& sender = k_h1) {
    ASSERT_EQ(hba(cmd, payload, sender), told::done);
  }
  // An announcement from the peer: accepted, or "logical busy" to have it again.
  told peer(const bytes& frame) {
    const answer a = ask(from_switch(k_peer), frame, 2);
    if (a.code() == FDMI_CMD_ACCEPT) return told::done;
    return a.code() == FDMI_CMD_REJECT && a.reason() == FDMI_RSN_LOGICAL_BUSY ? told::not_stored : told::other;
  }
  void deliver(const fake::msg_in& m) {
    fake::inject_msg(m);
    ASSERT_FALSE(run_passes(1));
  }

  // Answers the FETCH sent at the next expiry (the first one or its resend)
  // with two HBAs of one and two ports: done when their two GHAT and three
  // GPAT queries were queued, not stored when the FETCH is still waiting.
  told fetch_answered() {
    // A fresh FETCH each try: a stored-nothing answer leaves its FETCH to be
    // sent again, and the 11 sends it has would not last this many tries.
    fdmi_sw_iu_release_all(fdmi_vsan_info_get(k_vsan));
    frame_desc_t fields;
    fields.vsan = k_vsan;
    const std::array<uint8_t, FRAME_DESC_LEN> origin = wire::frame_desc_bytes(fields);
    EXPECT_EQ(fdmi_forward_to_dmid(origin, {}, {}, {}, FDMI_CMD_FETCH, k_peer), 0);
    const size_t queued = fdmi_sw_iu_count();
    EXPECT_FALSE(run_passes(1));
    const fake::frame_out* req = nullptr;
    for (const auto& f : fake::sent_frames())
      if (f.payload.size() >= 16 && bio::get_be16(f.payload, 8) == FDMI_CMD_FETCH) req = &f;
    if (req == nullptr) return told::other;
    fdmi_test::rx_desc d;
    d.vsan = k_vsan;
    d.s_id = frame_desc_decode(req->desc).d_id;
    d.d_id = frame_desc_decode(req->desc).s_id;
    d.exchange = static_cast<uint32_t>(128 + req->payload.size());
    d.context = frame_desc_decode(req->desc).context;
    d.r_ctl = 3;
    const bytes list = be32(2) + w(k_h2) + port_list({k_h2}) + w(k_h1) + port_list({k_h1, k_h1p2});
    fake::inject_frame(2, fdmi_test::make_desc(d), ct(FDMI_CMD_ACCEPT) + list);
    EXPECT_FALSE(run_passes(1));
    // Done: the FETCH is complete and gone, five queries wait in its place.
    if (fdmi_sw_iu_count() == queued - 1 + 5) return told::done;
    return fdmi_sw_iu_count() == queued ? told::not_stored : told::other;
  }

  // An HBA the peer manages, as its announcement left it.
  void learned(const fdmi_wwn_t& id, std::initializer_list<fdmi_wwn_t> ports) {
    ASSERT_EQ(peer(isw(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(id, ports))), told::done);
  }
};

told gone_if(bool gone) { return gone ? told::done : told::not_stored; }

const change_case k_cases[] = {
    {"rhba", {}, [](TxnFault& t) { return t.hba(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2, k_h1p3})); }},
    {"rhat", [](TxnFault& t) { t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1})); },
     [](TxnFault& t) { return t.hba(FDMI_CMD_RHAT, w(k_h1) + block({attr(2, {'m', 'k', 'r', 0}), node_name(7)})); }},
    {"rprt", [](TxnFault& t) { t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2})); },
     [](TxnFault& t) { return t.hba(FDMI_CMD_RPRT, w(k_h1) + w(k_h1p3) + port_block()); }},
    {"rpa",
     [](TxnFault& t) {
       t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2}));
       t.hba_ok(FDMI_CMD_RPA, w(k_h1p2) + port_block(0x04));
     },
     [](TxnFault& t) { return t.hba(FDMI_CMD_RPA, w(k_h1p2) + port_block(0x08)); }},
    {"dhba",
     [](TxnFault& t) {
       t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2, k_h1p3}));
       t.hba_ok(FDMI_CMD_RPA, w(k_h1p3) + port_block());
     },
     [](TxnFault& t) { return t.hba(FDMI_CMD_DHBA, w(k_h1)); }},
    {"dhat", [](TxnFault& t) { t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1})); },
     [](TxnFault& t) { return t.hba(FDMI_CMD_DHAT, w(k_h1)); }},
    {"dprt_middle", [](TxnFault& t) { t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2, k_h1p3})); },
     [](TxnFault& t) { return t.hba(FDMI_CMD_DPRT, w(k_h1p2)); }},
    {"dprt_last_port_takes_the_hba", [](TxnFault& t) { t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1})); },
     [](TxnFault& t) { return t.hba(FDMI_CMD_DPRT, w(k_h1)); }},
    {"dpa",
     [](TxnFault& t) {
       t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2}));
       t.hba_ok(FDMI_CMD_RPA, w(k_h1p2) + port_block());
     },
     [](TxnFault& t) { return t.hba(FDMI_CMD_DPA, w(k_h1p2)); }},
    {"frn", {}, [](TxnFault& t) { return t.peer(isw(FDMI_CMD_FRN, FDMI_CMD_RHBA, rhba(k_h2, {k_h2, k_h2p2}))); }},
    {"fdrn", [](TxnFault& t) { t.learned(k_h2, {k_h2, k_h2p2}); },
     [](TxnFault& t) { return t.peer(isw(FDMI_CMD_FDRN, FDMI_CMD_DHBA, w(k_h2))); }},
    {"fun_rprt", [](TxnFault& t) { t.learned(k_h2, {k_h2}); },
     [](TxnFault& t) { return t.peer(isw(FDMI_CMD_FUN, FDMI_CMD_RPRT, w(k_h2) + w(k_h2p2) + port_block())); }},
    {"fetch_answer",
     [](TxnFault& t) {
       // One HBA of the answer is known already, with another list.
       t.learned(k_h1, {k_h1, k_h1p3});
     },
     [](TxnFault& t) { return t.fetch_answered(); }},
    {"ns_deregistration",
     [](TxnFault& t) {
       t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2}));
       t.hba_ok(FDMI_CMD_RPA, w(k_h1p2) + port_block());
     },
     [](TxnFault& t) {
       const size_t before = to_peer();
       t.deliver(fake::ns_dereg_notif(1, k_vsan, k_h1_fcid));
       const bool gone = fdmi_hba_find(k_vsan, k_h1) == nullptr;
       if (gone != (to_peer() == before + 1)) return told::other;  // withdrawn exactly when deleted
       return gone_if(gone);
     }},
    {"route_update_loses_the_peer",
     [](TxnFault& t) {
       t.learned(k_h2, {k_h2, k_h2p2});
       t.hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1}));
     },
     [](TxnFault& t) {
       t.deliver(fake::route_update_notif(k_vsan, {}, {k_peer}));
       return gone_if(fdmi_hba_find(k_vsan, k_h2) == nullptr);
     }},
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

struct fault_kind {
  const char* op;
  bool countdown;  // the n-th call of op in the n-th try; else only the first try fails
};
void PrintTo(const fault_kind& f, std::ostream* os) { *os << f.op; }
const fault_kind k_faults[] = {{"store", true}, {"delete", true}, {"txn_commit", false}};

class StoreFaults : public TxnFault, public ::testing::WithParamInterface<std::tuple<change_case, fault_kind>> {};

TEST_P(StoreFaults, ChangeIsStoredWholeOrUndone) {
  const auto& [c, fault] = GetParam();
  if (c.setup) {
    c.setup(*this);
    if (HasFatalFailure()) return;
  }
  // The set-up's announcements go, with their stored records: releasing them
  // during a try would be a lazy write of its own, after the change.
  fdmi_sw_iu_release_all(fdmi_vsan_info_get(k_vsan));
  fdmi_isw_flush_pending();
  ASSERT_EQ(fdmi_isw_pending_unflushed(), 0u);
  const records before = stored();
  ASSERT_EQ(memory_records(), before) << "set-up left memory and store apart";

  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE("try " + std::to_string(n));
    ASSERT_LT(n, 40u) << "never went through";
    fake::sent_msgs().clear();
    const size_t peer_before = to_peer();
    const size_t errors_before = syslog_with("VARN_ERROR").size();
    const told said = [&] {
      fdmi_test::store_fault armed;
      if (fault.countdown || n == 1) armed.also(fault.op, n, VARN_ERR_IO);
      return c.act(*this);
    }();
    // Read before the comparison, whose own writes succeed.
    const fdmi_persist_status_t status = fdmi_persist_status();
    const records after = stored();
    EXPECT_EQ(memory_records(), after);

    if (after == before) {
      EXPECT_EQ(said, told::not_stored);
      EXPECT_EQ(persist_test::mirrors_sent(), 0u);
      if (std::string(c.name) != "fetch_answer") {
        EXPECT_EQ(to_peer(), peer_before) << "announced";
      }
      EXPECT_GT(syslog_with("VARN_ERROR").size(), errors_before);
      EXPECT_TRUE(status.failing);
      if (said != told::not_stored) return;
      continue;
    }
    // Gone through: answered as done, mirrored, and the status recovered.
    EXPECT_EQ(said, told::done);
    EXPECT_GT(persist_test::mirrors_sent(), 0u);
    EXPECT_FALSE(status.failing);
    EXPECT_EQ(status.failed_writes, n - 1);
    return;
  }
}

// At the default level (2) the operator sees the outage begin and end, and
// the system manager hears of every failed write; VARN_ERROR (3) stays out.
TEST_F(TxnFault, OutageIsLoggedAtTheDefaultLevelAndReported) {
  syslog_fac_LOG_FDMI.level = 2;
  fake::sent_msgs().clear();
  EXPECT_EQ(fdmi_test::under_store_fault("txn_commit", 1, VARN_ERR_FULL,
                                         [&] { return hba(FDMI_CMD_RHBA, rhba(k_h1, {k_h1})); }),
            told::not_stored);
  EXPECT_EQ(fdmi_test::under_store_fault("store", 1, VARN_ERR_READ_ONLY,
                                         [&] { return hba(FDMI_CMD_RHBA, rhba(k_h2, {k_h2}), k_h2); }),
            told::not_stored);
  EXPECT_EQ(syslog_with("VARN_WRITES"),
            std::vector<std::string>{"<<%FDMI-2-VARN_WRITES_FAILING>> Store writes failing, changes are refused: "
                                     "varn_txn_commit returned err: 0x4048000c"});
  EXPECT_TRUE(syslog_with("VARN_ERROR").empty());
  EXPECT_EQ(fdmi_persist_status().failed_writes, 2u);
  EXPECT_EQ(fdmi_persist_status().last_error, VARN_ERR_READ_ONLY);

  EXPECT_EQ(hba(FDMI_CMD_RHBA, rhba(k_h1, {k_h1})), told::done);
  EXPECT_EQ(syslog_with("VARN_WRITES_RECOVERED"),
            std::vector<std::string>{
                "<<%FDMI-2-VARN_WRITES_RECOVERED>> Store writes succeed again after 2 failed, last err: 0x4048000d"});
  std::vector<bytes> reports;
  for (const auto& m : fake::sent_msgs()) {
    if (m.opcode != FDMI_OPC_STORE_STATUS) continue;
    EXPECT_EQ(m.dst.node, ZUNO_NODE_LOCAL);
    EXPECT_EQ(m.dst.service, 1u);
    reports.push_back(m.payload);
  }
  EXPECT_EQ(reports, (std::vector<bytes>{be32(1) + be32(0x4048000c) + be32(1), be32(2) + be32(0x4048000d) + be32(1),
                                         be32(2) + be32(0x4048000d) + be32(0)}));
  // A second success is no news.
  EXPECT_EQ(hba(FDMI_CMD_RHBA, rhba(k_h2, {k_h2}), k_h2), told::done);
  EXPECT_EQ(syslog_with("VARN_WRITES").size(), 2u);
}

// One transaction per registration, however many records it writes.
TEST_F(TxnFault, RegistrationIsOneCommit) {
  const fdmi_test::store_fault fault("txn_commit", 2, VARN_ERR_IO);  // the second commit from here
  hba_ok(FDMI_CMD_RHBA, rhba(k_h1, {k_h1, k_h1p2, k_h1p3}));
  EXPECT_EQ(hba(FDMI_CMD_RPA, w(k_h1p2) + port_block()), told::not_stored);
}

INSTANTIATE_TEST_SUITE_P(Changes, StoreFaults, ::testing::Combine(::testing::ValuesIn(k_cases), ::testing::ValuesIn(k_faults)),
                         [](const auto& pi) {
                           return std::string(std::get<0>(pi.param).name) + "_" + std::get<1>(pi.param).op;
                         });

}  // namespace
