// The standby's life: its side of the mirror messages (through the message
// dispatcher), global synchronisation and its failure, switchover, and the
// active's snapshot for a new standby.
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/fake/fake_varn.h"
#include "platform/lumo.h"
#include "platform/varn.h"
#include "tests/support/store.h"
#include "tests/support/support.h"
#include "tests/unit/persist_test_util.h"

namespace {

using namespace persist_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// The type at the head of a key decides which runtime store a record belongs to: this one goes to
// the configuration store, the HBA key below to the database store.
const bytes k_snmp_key = key(FDMI_VARN_KEY_SNMP_NOTIF);
const bytes k_hba_key = key(FDMI_VARN_KEY_HBA_ENT, 3, 0x1000000000000001ULL);
const std::string k_active = "volatile:/active/";

class PersistHa : public fdmi_test::ServerTest {
 protected:
  void start_as(int handshake) {
    auto& c = fake::corvin();
    c.present = true;
    c.handshake = handshake;
    c.stateless = 1;
    c.startup_cfg_base = "nonvolatile:/cfg/";
    c.debug_cfg_base = "nonvolatile:/dbg/";
    c.running_cfg_base = "volatile:/run/";
    ASSERT_EQ(start(), 0);
    syslog_fac_LOG_FDMI.level = 7;
    fake::completions().clear();
  }
  // The active's stores, as its snapshot left them.
  void seed_active(bool with_dbg) {
    seed(k_active + "fdmi_runtime_cfg.varn", {{k_snmp_key, be32(1)}});
    seed(k_active + "fdmi_runtime_db.varn", {{k_hba_key, bytes(292, 0)}});
    if (with_dbg) seed(k_active + "fdmi_runtime_dbg.varn", {});
  }
  static bytes report(uint32_t failed, int err, uint32_t failing) {
    bytes out = be32(failed);
    for (const bytes& b : {be32(static_cast<uint32_t>(err)), be32(failing)}) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // The payloads of the 7806 reports sent, each to the system manager.
  static std::vector<bytes> status_reports() {
    std::vector<bytes> out;
    for (const auto& m : fake::sent_msgs()) {
      if (m.opcode != FDMI_OPC_STORE_STATUS) continue;
      EXPECT_EQ(m.dst.service, 1u);
      out.push_back(m.payload);
    }
    return out;
  }
  static std::vector<std::string> completion_ops() {
    std::vector<std::string> out;
    for (const auto& c : fake::completions()) out.push_back(c.op + ":" + std::to_string(c.status));
    return out;
  }
};

// ---- standby side of the mirror ---------------------------------------------

bytes mirror(const bytes& k, const bytes& v) {
  // Two big-endian 16-bit lengths, key then value, come ahead of the bytes themselves. The 20-byte
  // HBA key with a 3-byte value gives 00 14 00 03 and 23 more bytes, 27 in all.
  bytes p{static_cast<uint8_t>(k.size() >> 8), static_cast<uint8_t>(k.size()), static_cast<uint8_t>(v.size() >> 8),
          static_cast<uint8_t>(v.size())};
  p.insert(p.end(), k.begin(), k.end());
  p.insert(p.end(), v.begin(), v.end());
  return p;
}

// One pass is enough to dispatch the message, so callers can inspect the stores and traces as soon
// as this returns.
void deliver(uint32_t opcode, const bytes& payload) {
  fake::inject_msg({.opcode = opcode, .payload = payload});
  ASSERT_EQ(fdmi_test::run_passes(1), std::nullopt);
}

TEST_F(PersistHa, StandbyAppliesMirroredRecordsToTheStoreOfTheirType) {
  start_as(CORVIN_START_STANDBY);
  ASSERT_EQ(corvincb_gsync_failed(1), 0);  // empty stores to apply to
  const auto& g = pg();

  deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_hba_key, {1, 2, 3}));
  // The trace prints the whole key as lower-case hex without separators; the expected text is
  // built here from the same bytes.
  std::string key_hex;
  for (uint8_t b : k_hba_key) {
    static constexpr char digits[] = "0123456789abcdef";
    key_hex += digits[b >> 4];
    key_hex += digits[b & 0xF];
  }
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "VARN Add Sync: varn key (" + key_hex + "), val (010203)").size(), 1u);
  deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_snmp_key, be32(1)));
  EXPECT_EQ(dump(g.runtime_db_hdl), (records{{k_hba_key, {1, 2, 3}}}));
  EXPECT_EQ(dump(g.runtime_cfg_hdl), (records{{k_snmp_key, be32(1)}}));

  // A replacement, then a write without a value: the one-byte value 0.
  deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_hba_key, {9}));
  // The shorter value replaces the old one entirely: nothing of the three earlier bytes remains.
  EXPECT_EQ(dump(g.runtime_db_hdl), (records{{k_hba_key, {9}}}));
  deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_hba_key, {}));
  EXPECT_EQ(dump(g.runtime_db_hdl), (records{{k_hba_key, {0}}}));

  // A deletion names the key only; its value length is not looked at.
  bytes del = mirror(k_hba_key, {});
  // The header now claims 64 value bytes while none follow. An add with such a length would be
  // dropped.
  del[3] = 0x40;
  deliver(FDMI_OPC_VARN_DEL_SYNC, del);
  EXPECT_TRUE(dump(g.runtime_db_hdl).empty());
  // The deletion went to the store of its key's type, so the configuration record is still there.
  EXPECT_EQ(dump(g.runtime_cfg_hdl).size(), 1u);
  // The in-memory database of the standby is left alone.
  EXPECT_EQ(snmp_notif_enable, 0u);
  // Every message delivered above must have been released by the time its pass ended.
  EXPECT_EQ(fake::outstanding_msgs(), 0u);
}

TEST_F(PersistHa, StandbyRefusesMirrorPayloadsItCannotHold) {
  start_as(CORVIN_START_STANDBY);
  ASSERT_EQ(corvincb_gsync_failed(1), 0);
  const bytes good = mirror(k_hba_key, {1, 2, 3});
  struct row {
    const char* name;
    bytes payload;
  };
  bytes key_past = good;
  // With the 4 length bytes this would need at least 259 bytes, and the payload has 27.
  key_past[1] = 0xFF;  // k = 255
  bytes val_past = good;
  // 4 + 20 + 4 is 28, one more than the 27 bytes present.
  val_past[3] = 4;  // one byte more than carried
  // The lengths fit these 5 bytes exactly, but a single key byte is too short to hold the type
  // that selects a store.
  bytes one_byte_key = {0, 1, 0, 0, 0x80};
  // "three bytes" ends inside the 4 length bytes, and "key cut" keeps 6 of the 20 key bytes its
  // header announces.
  const row rows[] = {
      {"three bytes", {0, 20, 0}},
      {"key past", key_past},
      {"value past", val_past},
      {"key cut", bytes(good.begin(), good.begin() + 10)},
      {"key without type", one_byte_key},
  };
  for (const auto& r : rows) {
    for (const uint32_t opcode : {FDMI_OPC_VARN_ADD_SYNC, FDMI_OPC_VARN_DEL_SYNC}) {
      deliver(opcode, r.payload);
      EXPECT_TRUE(dump(pg().runtime_db_hdl).empty()) << r.name;
    }
  }
  // A deletion does not read the value, so only "value past" is good for it.
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, ", dropped").size(), 2 * std::size(rows) - 1);
  // The lengths are read within the payload.
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "key length 255, value length 3 do not fit a payload of 27 bytes").size(), 2u);

  // Without a payload at all.
  fake::inject_msg({.opcode = FDMI_OPC_VARN_ADD_SYNC, .payload = {}});
  ASSERT_EQ(fdmi_test::run_passes(1), std::nullopt);
  EXPECT_TRUE(dump(pg().runtime_db_hdl).empty());
}

TEST_F(PersistHa, StandbyStoreFailureIsReported) {
  start_as(CORVIN_START_STANDBY);
  ASSERT_EQ(corvincb_gsync_failed(1), 0);
  fdmi_test::under_store_fault("store", 1, VARN_ERR_IO,
                               [&] { deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_hba_key, {1})); });
  EXPECT_EQ(syslog_with("VARN_ERROR"),
            std::vector<std::string>{"<<%FDMI-3-VARN_ERROR>> VARN operation varn_store call from fdmi varn_add_sync "
                                     "returned err: 0x40480002"});
  fdmi_test::under_store_fault("delete", 1, VARN_ERR_IO,
                               [&] { deliver(FDMI_OPC_VARN_DEL_SYNC, mirror(k_hba_key, {})); });
  EXPECT_EQ(syslog_with("varn_delete call from fdmi varn_del_sync").size(), 1u);
  // Deleting what is not there is not a failure on this side.
  deliver(FDMI_OPC_VARN_DEL_SYNC, mirror(k_snmp_key, {}));
  EXPECT_EQ(syslog_with("VARN_ERROR").size(), 2u);

  // Each refusal is reported to the system manager, the outage logged once.
  EXPECT_EQ(syslog_with("STANDBY_WRITES_FAILING"),
            std::vector<std::string>{"<<%FDMI-2-STANDBY_WRITES_FAILING>> Standby store refused a mirrored record, the "
                                     "pair is out of sync: varn_store returned err: 0x40480002"});
  EXPECT_EQ(status_reports(), (std::vector<bytes>{report(1, VARN_ERR_IO, 1), report(2, VARN_ERR_IO, 1)}));
  EXPECT_EQ(fdmi_persist_standby_status().failed_writes, 2u);
  // The active's own count is another one.
  EXPECT_EQ(fdmi_persist_status().failed_writes, 0u);

  // A global synchronisation makes the copy whole again: the count restarts.
  fake::sent_msgs().clear();
  seed_active(true);
  ASSERT_EQ(corvincb_gsync_ready(3, k_active.c_str()), 0);
  EXPECT_EQ(status_reports(), (std::vector<bytes>{report(0, 0, 0)}));
  fdmi_test::under_store_fault("store", 1, VARN_ERR_IO,
                               [&] { deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_hba_key, {1})); });
  EXPECT_EQ(status_reports().back(), report(1, VARN_ERR_IO, 1));
  EXPECT_EQ(syslog_with("STANDBY_WRITES_FAILING").size(), 2u);  // a new outage

  // A failed synchronisation leaves the pair out of sync: nothing is reset.
  fake::sent_msgs().clear();
  fdmi_test::under_store_fault("snapshot", 1, VARN_ERR_IO,
                               [&] { ASSERT_EQ(corvincb_gsync_ready(4, k_active.c_str()), 0); });
  EXPECT_TRUE(status_reports().empty());
  EXPECT_EQ(fdmi_persist_standby_status().failed_writes, 1u);
}

// ---- global synchronisation --------------------------------------------------

TEST_F(PersistHa, GsyncReadyCopiesTheActiveStores) {
  start_as(CORVIN_START_STANDBY);
  seed_active(true);
  EXPECT_EQ(corvincb_gsync_ready(9, k_active.c_str()), 0);
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"gsync_ready_done:0", "gsync_done:0"}));
  // The context given to the callback must come back with the completion.
  EXPECT_EQ(fake::completions()[0].context, 9u);
  const auto& g = pg();
  ASSERT_NE(g.runtime_dbg_hdl, 0u);
  EXPECT_EQ(dump(g.runtime_cfg_hdl), (records{{k_snmp_key, be32(1)}}));
  EXPECT_EQ(dump(g.runtime_db_hdl), (records{{k_hba_key, bytes(292, 0)}}));
  EXPECT_EQ(snmp_notif_enable, 0u);  // only the stores are filled
  EXPECT_EQ(traces_with(FDMI_TRC_HA, "Performing gsync to volatile:/run/fdmi_runtime_db.varn").size(), 1u);

  // A later failure report finds every store in place and changes nothing.
  const varn_hdl_t cfg = g.runtime_cfg_hdl;
  fake::completions().clear();
  EXPECT_EQ(corvincb_gsync_failed(2), 0);
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"gsync_ready_done:0"}));
  // An unchanged handle shows that the store was kept, not created anew over the copied records.
  EXPECT_EQ(g.runtime_cfg_hdl, cfg);
  EXPECT_EQ(dump(g.runtime_cfg_hdl).size(), 1u);
}

// The debug store is the one the standby can do without: its absence on the active still counts as
// a successful gsync, and the new store lies under the standby's own running base.
TEST_F(PersistHa, GsyncReadyWithoutActiveDebugStoreMakesAFreshOne) {
  start_as(CORVIN_START_STANDBY);
  seed_active(false);
  EXPECT_EQ(corvincb_gsync_ready(9, k_active.c_str()), 0);
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"gsync_ready_done:0", "gsync_done:0"}));
  EXPECT_NE(pg().runtime_dbg_hdl, 0u);
  EXPECT_EQ(pg().runtime_dbg_uri, "volatile:/run/fdmi_runtime_dbg.varn");
}

TEST_F(PersistHa, GsyncReadyWithoutActiveStoresFails) {
  start_as(CORVIN_START_STANDBY);
  EXPECT_EQ(corvincb_gsync_ready(9, k_active.c_str()), 0);
  // The callback itself returns 0; the failure is carried by the status of gsync_ready_done, and
  // gsync_done still follows with 0.
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"gsync_ready_done:-1", "gsync_done:0"}));
  EXPECT_EQ(traces_with(FDMI_TRC_HA, "varn_open volatile:/active/fdmi_runtime_cfg.varn failed with").size(), 1u);
  // The configuration store is opened first, and its failure leaves the database store without a
  // handle.
  EXPECT_EQ(pg().runtime_db_hdl, 0u);

  // The failure report then gives the standby empty stores of its own.
  fake::completions().clear();
  EXPECT_EQ(corvincb_gsync_failed(2), 0);
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"gsync_ready_done:0"}));
  EXPECT_NE(pg().runtime_cfg_hdl, 0u);
  EXPECT_NE(pg().runtime_db_hdl, 0u);
  EXPECT_NE(pg().runtime_dbg_hdl, 0u);
  EXPECT_EQ(traces_with(FDMI_TRC_HA, "GSYNC failed").size(), 1u);
}

TEST_F(PersistHa, GsyncFailedReportsAStoreItCouldNotCreate) {
  start_as(CORVIN_START_STANDBY);
  // The second store created is the database one, so the fault hits it between the other two.
  varn_fault_set("create", 2, VARN_ERR_IO);
  EXPECT_EQ(corvincb_gsync_failed(2), 0);
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"gsync_ready_done:-1"}));
  EXPECT_EQ(syslog_with("gsync: varn_create for runtime db").size(), 1u);
  EXPECT_EQ(pg().runtime_db_hdl, 0u);
  EXPECT_NE(pg().runtime_dbg_hdl, 0u);  // the others were still made
}

TEST_F(PersistHa, SnapshotGoesOnPastAFailedStore) {
  start_as(CORVIN_START_ACTIVE);
  varn_fault_set("snapshot", 2, VARN_ERR_IO);
  EXPECT_EQ(corvincb_gsync_snapshot(4, "volatile:/snap/"), 0);  // the last snapshot's result
  // The failed store shows up in the status of gsync_snapshot_done alone; the return value and
  // varn_snapshot_done both say 0.
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"varn_snapshot_done:0", "gsync_snapshot_done:-1"}));
  EXPECT_EQ(traces_with(FDMI_TRC_HA,
                        "Failed to save runtime db to volatile:/snap/fdmi_runtime_db.varn with err code: 0x40480002")
                .size(),
            1u);
  records r;
  EXPECT_TRUE(dump_uri("volatile:/snap/fdmi_runtime_cfg.varn", &r));
  // Only the second of the three snapshots was made to fail, so the files before and after it must
  // exist.
  EXPECT_FALSE(dump_uri("volatile:/snap/fdmi_runtime_db.varn", &r));
  EXPECT_TRUE(dump_uri("volatile:/snap/fdmi_runtime_dbg.varn", &r));
}

// ---- switchover ----------------------------------------------------------------

TEST_F(PersistHa, SwitchoverRebuildsFromTheStoresAndBecomesActive) {
  start_as(CORVIN_START_STANDBY);
  seed_active(true);
  ASSERT_EQ(corvincb_gsync_ready(9, k_active.c_str()), 0);
  fake::completions().clear();
  fake::sent_msgs().clear();  // the store status a synchronisation starts afresh

  EXPECT_EQ(corvincb_switchover(11, 0, 0, 0, 1), 0);
  EXPECT_EQ(snmp_notif_enable, 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_HA, "Sequence number mismatch").size(), 1u);
  EXPECT_EQ(completion_ops(), (std::vector<std::string>{"switchover_done:0"}));
  EXPECT_EQ(fake::completions()[0].context, 11u);
  EXPECT_TRUE(fake::sent_msgs().empty());  // the rebuild wrote and mirrored nothing
  EXPECT_EQ(pg().ha_role, 1u);

  EXPECT_EQ(corvincb_switchover_done(), 0);
  EXPECT_EQ(syslog_with("HA_ACTIVE").size(), 0u);
  EXPECT_EQ(corvincb_switchover_active_marker(), 0);
  EXPECT_EQ(pg().ha_role, 0u);
  EXPECT_EQ(syslog_with("HA_ACTIVE"),
            std::vector<std::string>{"<<%FDMI-2-HA_ACTIVE>> Serving as the active after a switchover: the database was "
                                     "rebuilt from this card's stores and the peers are asked for their HBAs "
                                     "(inter-switch requests sent again: 0)"});
  // From now on changes are written and mirrored as usual.
  EXPECT_EQ(fdmi_cfg_snmp_notif_varn_update(0, FDMI_VARN_OP_ADD), 0);
  ASSERT_EQ(fake::sent_msgs().size(), 1u);
  EXPECT_EQ(fake::sent_msgs()[0].opcode, FDMI_OPC_VARN_ADD_SYNC);
}

// ---- the debug service's settings across the pair -------------------------------

// The debug service's records: key u32 1 (debug switches), u32 2 (level).
const bytes k_dbg_switches_key = be32(1);
const bytes k_dbg_level_key = be32(2);
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}
bytes level_rec(uint32_t level) { return cat({be32(1), be32(level)}); }
// Switch mask of category 101 alone ("fdmi trace"), flags word 1.
const bytes k_trace_on = cat({be32(1), be32(2), be32(1)});

// The 7802 records sent, as key -> value.
records mirrored() {
  records out;
  for (const auto& m : fake::sent_msgs()) {
    if (m.opcode != FDMI_OPC_VARN_ADD_SYNC) continue;
    const auto d = fdmi_rec_mirror_decode(m.payload, true);
    EXPECT_EQ(d.fault, fdmi_rec_mirror_fault::none);
    out[bytes(d.key.begin(), d.key.end())] = bytes(d.value.begin(), d.value.end());
  }
  return out;
}

void debug_cmd(uint32_t cmd, uint32_t arg) { deliver(LUMO_OPC_CMD, cat({be32(cmd), be32(arg)})); }

TEST_F(PersistHa, ActiveSendsItsDebugStoreAfterEachDebugCommand) {
  start_as(CORVIN_START_ACTIVE);
  fake::sent_msgs().clear();
  debug_cmd(LUMO_CMD_SYSLOG_LEVEL, 5);
  EXPECT_EQ(mirrored(), (records{{k_dbg_level_key, level_rec(5)}}));
  // Every record of the store each time: what the command changed among them.
  fake::sent_msgs().clear();
  debug_cmd(LUMO_CMD_DEBUG_ON, 101);
  EXPECT_EQ(mirrored(), dump(pg().runtime_dbg_hdl));
  EXPECT_EQ(mirrored(), (records{{k_dbg_switches_key, k_trace_on}, {k_dbg_level_key, level_rec(5)}}));
}

TEST_F(PersistHa, StandbyRunsWithTheActivesDebugSettingsAfterSwitchover) {
  start_as(CORVIN_START_STANDBY);
  seed_active(false);
  seed(k_active + "fdmi_runtime_dbg.varn", {{k_dbg_switches_key, k_trace_on}, {k_dbg_level_key, level_rec(3)}});
  ASSERT_EQ(corvincb_gsync_ready(9, k_active.c_str()), 0);
  // The copy stays the active's, and is what this card runs with.
  EXPECT_EQ(dump(pg().runtime_dbg_hdl),
            (records{{k_dbg_switches_key, k_trace_on}, {k_dbg_level_key, level_rec(3)}}));
  EXPECT_EQ(syslog_fac_LOG_FDMI.level, 3);
  EXPECT_EQ(lumo_chk_int(FDMI_TRC_TRACE), 1);

  // A mirrored debug record (its key is not one of ours) goes to the debug
  // store; then the active switches the trace off and sets level 5.
  deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_dbg_level_key, level_rec(5)));
  deliver(FDMI_OPC_VARN_ADD_SYNC, mirror(k_dbg_switches_key, cat({be32(1), be32(0), be32(1)})));
  EXPECT_EQ(dump(pg().runtime_dbg_hdl).at(k_dbg_level_key), level_rec(5));
  EXPECT_EQ(dump(pg().runtime_cfg_hdl), (records{{k_snmp_key, be32(1)}}));

  EXPECT_EQ(corvincb_switchover(11, 0, 0, 0, 0), 0);
  EXPECT_EQ(syslog_fac_LOG_FDMI.level, 5);
  EXPECT_EQ(lumo_chk_int(FDMI_TRC_TRACE), 0);
  EXPECT_EQ(snmp_notif_enable, 1u);
}

}  // namespace
