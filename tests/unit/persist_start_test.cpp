// The stores at start-up (alone, and with a scripted system manager in each
// start kind), every start-up store failure by countdown, the save of the
// configuration and the shrink of the runtime stores.
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/fake/fake_varn.h"
#include "platform/varn.h"
#include "tests/support/support.h"
#include "tests/unit/persist_test_util.h"

namespace {

using namespace persist_test;
using fdmi_test::syslog_with;
using fdmi_test::traces_with;

// The four stores used when no system manager is present, written out as literals so that a
// changed location in the server shows up here. The startup store is nonvolatile and the runtime
// stores are volatile, so saved settings have to be copied from the first into the second.
const std::string k_alone_startup_cfg = "nonvolatile:/kolva/tmp/fdmi_startup_cfg.varn";
const std::string k_alone_runtime_cfg = "volatile:/kolva/tmp/fdmi_runtime_cfg.varn";
const std::string k_alone_runtime_db = "volatile:/kolva/tmp/fdmi_runtime_db.varn";
const std::string k_alone_runtime_dbg = "volatile:/kolva/tmp/fdmi_runtime_dbg.varn";

// Twenty bytes with the record type in the first two, high byte first. The vsan and name fields
// stay zero because this setting is not tied to either.
const bytes k_snmp_key = key(FDMI_VARN_KEY_SNMP_NOTIF);

// Tests arrange the fakes first and then call start(), because the server reads its start kind,
// locations and existing stores during that call. A store seeded or a fault set afterwards has no
// influence on how the server came up.
class PersistStart : public fdmi_test::ServerTest {
 protected:
  // A system manager with its three locations.
  void script_corvin(int handshake, int stateless) {
    // The fake is shared state, so this has to run before start(). The bases end in a slash
    // because the store name is appended as it stands: "volatile:/run/" gives
    // "volatile:/run/fdmi_runtime_cfg.varn".
    auto& c = fake::corvin();
    c.present = true;
    c.handshake = handshake;
    c.stateless = stateless;
    c.startup_cfg_base = "nonvolatile:/cfg/";
    c.debug_cfg_base = "nonvolatile:/dbg/";
    c.running_cfg_base = "volatile:/run/";
  }
  // Not the opposite of no_handles(): with one or two stores open both return false, so a
  // half-finished start fails whichever of them a test expects.
  bool handles_open() const {
    const auto& g = *proc_get_global_db();
    return g.runtime_cfg_hdl != 0 && g.runtime_db_hdl != 0 && g.runtime_dbg_hdl != 0;
  }
  bool no_handles() const {
    const auto& g = *proc_get_global_db();
    return g.runtime_cfg_hdl == 0 && g.runtime_db_hdl == 0 && g.runtime_dbg_hdl == 0;
  }
};

TEST_F(PersistStart, AloneStartsStatelessOnTheFixedStores) {
  // Left over from an earlier run: a stateless start forgets the database.
  seed(k_alone_runtime_db, {{key(FDMI_VARN_KEY_VSAN_INFO, 5), bytes(4820, 0)}});
  // The leftover says 1 while the checks below expect an empty store and a setting of 0, so
  // reusing the old runtime_cfg would be noticed.
  seed(k_alone_runtime_cfg, {{k_snmp_key, be32(1)}});

  ASSERT_EQ(start(), 0);
  const auto& g = pg();
  EXPECT_EQ(g.ha_role, 0u);
  EXPECT_EQ(g.stateless_restart, 1u);
  EXPECT_EQ(g.restore_in_progress, 0u);
  EXPECT_EQ(g.runtime_cfg_uri, k_alone_runtime_cfg);
  EXPECT_EQ(g.runtime_db_uri, k_alone_runtime_db);
  EXPECT_EQ(g.runtime_dbg_uri, k_alone_runtime_dbg);
  ASSERT_TRUE(handles_open());
  EXPECT_TRUE(dump(g.runtime_db_hdl).empty());
  EXPECT_TRUE(dump(g.runtime_cfg_hdl).empty());  // no startup_cfg: fresh and empty
  EXPECT_EQ(snmp_notif_enable, 0u);
  EXPECT_TRUE(syslog_with("FDMI_INIT_FAILED").empty());
}

TEST_F(PersistStart, StatelessCopiesTheSavedConfiguration) {
  bytes fdmi2(512, 0);
  fdmi2[1] = 0x02;  // VSAN 10
  const records saved{{k_snmp_key, be32(1)}, {key(FDMI_VARN_KEY_FDMI2), fdmi2}};
  seed(k_alone_startup_cfg, saved);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(dump(pg().runtime_cfg_hdl), saved);
  EXPECT_EQ(snmp_notif_enable, 1u);
  EXPECT_TRUE(fdmi_fdmi2_is_on(10));
  EXPECT_FALSE(fdmi_fdmi2_is_on(1));
  // The rebuild writes nothing back and mirrors nothing.
  EXPECT_TRUE(fake::sent_msgs().empty());
}

// The copy of an unreadable startup store fails: the start goes on with an
// empty runtime store instead of failing every start from then on.
TEST_F(PersistStart, FailedStartupSnapshotStartsEmpty) {
  seed(k_alone_startup_cfg, {{k_snmp_key, be32(1)}});
  // The first snapshot call after this line fails. At a stateless start that is the copy of
  // startup_cfg into runtime_cfg.
  varn_fault_set("snapshot", 1, VARN_ERR_IO);
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(handles_open());
  EXPECT_TRUE(dump(pg().runtime_cfg_hdl).empty());
  // The saved record held 1, so 0 here shows that nothing of it reached the running configuration.
  EXPECT_EQ(snmp_notif_enable, 0u);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_open_cfg: varn snapshot fail for runtime_cfg_uri, error=0x40480002").size(),
            1u);
}

// One start kind: handshake and stateless go into the fake system manager, the remaining fields
// are what the server must make of them.
struct kind_case {
  const char* name;
  int handshake;
  int stateless;
  uint32_t ha_role;
  uint32_t stateless_flag;
  // True when the start must open all three runtime stores, false when it must open none.
  bool stores;
};

// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const kind_case& c, std::ostream* os) { *os << c.name; }

class PersistStartKind : public PersistStart, public ::testing::WithParamInterface<kind_case> {};

TEST_P(PersistStartKind, RoleFlagsAndStores) {
  const kind_case& c = GetParam();
  script_corvin(c.handshake, c.stateless);
  ASSERT_EQ(start(), 0);
  const auto& g = pg();
  EXPECT_EQ(g.ha_role, c.ha_role);
  EXPECT_EQ(g.stateless_restart, c.stateless_flag);
  EXPECT_EQ(g.restore_in_progress, 0u);
  EXPECT_EQ(g.runtime_cfg_uri, "volatile:/run/fdmi_runtime_cfg.varn");
  EXPECT_EQ(g.runtime_db_uri, "volatile:/run/fdmi_runtime_db.varn");
  EXPECT_EQ(g.runtime_dbg_uri, "volatile:/run/fdmi_runtime_dbg.varn");
  // The store locations are checked above for every kind, since a standby also fills them in; it
  // just leaves the stores unopened.
  if (c.stores) {
    EXPECT_TRUE(handles_open());
  } else {
    EXPECT_TRUE(no_handles());
    // The comparison covers the full list in order, so any further recorded call to the system
    // manager during a standby start fails the test.
    EXPECT_EQ(fake::corvin_calls(), (std::vector<std::string>{"seqno_table_alloc", "gsync_get"}));
  }
}

// The stateless flag survives only for an active start: "standby" and "other" both pass 1 and must
// end with 0. A handshake of 7, neither active nor standby, gives role 2 and still opens the
// stores.
const kind_case k_kinds[] = {
    {"active_stateless", CORVIN_START_ACTIVE, 1, 0, 1, true},
    {"active_stateful", CORVIN_START_ACTIVE, 0, 0, 0, true},
    {"standby", CORVIN_START_STANDBY, 1, 1, 0, false},
    {"other", 7, 1, 2, 0, true},
};
// The name becomes part of the test name, so it must be unique in the table and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, PersistStartKind, ::testing::ValuesIn(k_kinds),
                         [](const auto& pi) { return std::string(pi.param.name); });

TEST_F(PersistStart, StatefulReopensTheRuntimeStoresAsTheyWere) {
  script_corvin(CORVIN_START_ACTIVE, 0);
  // The two stores disagree on purpose: startup says 0 and runtime says 1. Ending with 1 proves
  // that a stateful start kept the runtime store and did not copy the startup store over it.
  seed("nonvolatile:/cfg/fdmi_startup_cfg.varn", {{k_snmp_key, be32(0)}});
  seed("volatile:/run/fdmi_runtime_cfg.varn", {{k_snmp_key, be32(1)}});
  // runtime_db and runtime_dbg are gone: created empty.
  ASSERT_EQ(start(), 0);
  ASSERT_TRUE(handles_open());
  EXPECT_EQ(snmp_notif_enable, 1u);
  EXPECT_EQ(dump(pg().runtime_cfg_hdl), (records{{k_snmp_key, be32(1)}}));
  EXPECT_TRUE(dump(pg().runtime_db_hdl).empty());
  EXPECT_TRUE(fake::sent_msgs().empty());
}

// The saved (stateless) or stored (stateful) system-log level is in force
// after the start, as the running configuration shows it.
class PersistStartLevel : public PersistStart, public ::testing::WithParamInterface<int> {};

TEST_P(PersistStartLevel, StoredLevelIsInForce) {
  const int stateless = GetParam();
  const bytes level6 = {0, 0, 0, 1, 0, 0, 0, 6};
  script_corvin(CORVIN_START_ACTIVE, stateless);
  seed(stateless != 0 ? "nonvolatile:/dbg/fdmi_startup_dbg.varn" : "volatile:/run/fdmi_runtime_dbg.varn",
       {{be32(2), level6}});
  syslog_fac_LOG_FDMI.level = 2;
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(syslog_fac_LOG_FDMI.level, 6);
  EXPECT_EQ(dump(pg().runtime_dbg_hdl), (records{{be32(2), level6}}));
}

INSTANTIATE_TEST_SUITE_P(Starts, PersistStartLevel, ::testing::Values(1, 0),
                         [](const auto& p) { return p.param != 0 ? "Stateless" : "Stateful"; });

TEST_F(PersistStart, StatelessWithSystemManagerUsesItsLocations) {
  script_corvin(CORVIN_START_ACTIVE, 1);
  seed("nonvolatile:/cfg/fdmi_startup_cfg.varn", {{k_snmp_key, be32(1)}});
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(snmp_notif_enable, 1u);
  records r;
  // Reads the store by its location and not through the server's handle, which proves that the
  // record landed under the system manager's base.
  ASSERT_TRUE(dump_uri("volatile:/run/fdmi_runtime_cfg.varn", &r));
  EXPECT_EQ(r, (records{{k_snmp_key, be32(1)}}));
}

TEST_F(PersistStart, FailedVerificationEndsTheProcess) {
  script_corvin(CORVIN_START_ACTIVE, 1);
  auto& c = fake::corvin();
  // For a conditional service whose handshake is not yet done, the start depends on
  // condition_verified: nonzero, as here, is a failure, and 0 lets the start go on.
  c.srv_type = CORVIN_SRV_CONDITIONAL;
  c.conditional_handshake_done = 0;
  c.condition_verified = 1;
  // start() does not return in this case, so the call is wrapped to catch the exit status, and the
  // result is cast away because there is none to look at.
  EXPECT_EQ(fdmi_test::exit_status_of([&] { static_cast<void>(start()); }), 1);
  EXPECT_EQ(syslog_with("FDMI_INIT_FAILED"),
            std::vector<std::string>{
                "<<%FDMI-2-FDMI_INIT_FAILED>> FDMI initialization failed : Verification with corvin failed !"});
}

TEST_F(PersistStart, ConditionalServiceThatPassesStarts) {
  script_corvin(CORVIN_START_ACTIVE, 1);
  fake::corvin().srv_type = CORVIN_SRV_CONDITIONAL;
  fake::corvin().conditional_handshake_done = 0;
  fake::corvin().condition_verified = 0;
  EXPECT_EQ(start(), 0);
}

// Each store operation of the start failing in turn: the start fails with
// the text of the step that failed and leaves no store handle open.
struct fault_case {
  // One injected failure: which operation, which call of it, and the trace line the start must
  // leave behind.
  const char* name;
  bool stateful;
  const char* op;
  // Counts calls of op from 1, starting when the fault is set. With "open" and 3 in a stateless
  // start, startup_cfg and runtime_cfg open normally and runtime_db fails.
  uint32_t nth;
  const char* trace;  // "" = the start still succeeds
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class PersistStartFault : public PersistStart, public ::testing::WithParamInterface<fault_case> {};

TEST_P(PersistStartFault, ReportsTheStepAndClosesEverything) {
  const fault_case& c = GetParam();
  // Without this call no system manager is present and the start is stateless, which is why the
  // same operation and count can hit a different store in the two modes.
  if (c.stateful) script_corvin(CORVIN_START_ACTIVE, 0);
  varn_fault_set(c.op, c.nth, VARN_ERR_IO);
  // These are the startup stores failing to open: a missing saved configuration is normal, so the
  // start carries on and must still end with all three runtime stores open.
  if (std::string(c.trace).empty()) {
    EXPECT_EQ(start(), 0);
    EXPECT_TRUE(handles_open());
    return;
  }
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(syslog_with("configuration read failure").size(), 1u);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, c.trace).size(), 1u) << c.trace;
  // This looks at the handles in the global record, which could be zeroed without being closed;
  // the loop below asks the store layer itself.
  EXPECT_TRUE(no_handles());
  // The store refuses to remove a store that still has a handle open.
  const auto& g = pg();
  // A start that fails early may leave a location unset, so each one is tested before it is
  // dereferenced. Any result other than busy passes, including not found for a store that was
  // never created.
  for (const auto* uri : {&g.runtime_cfg_uri, &g.runtime_db_uri, &g.runtime_dbg_uri}) {
    if (*uri) {
      EXPECT_NE(varn_destroy((*uri)->c_str()), VARN_ERR_BUSY) << **uri;
    }
  }
}

// A store whose limits could not be set is closed and removed: no handle is
// handed out and none stays open.
TEST_F(PersistStart, HalfMadeStoreIsClosedAndRemoved) {
  // The three steps that follow the bare creation. A failure in any of them comes when the store
  // already exists and is open, so both have to be undone.
  for (const char* op : {"max_key", "max_value", "version_set"}) {
    varn_fault_set(op, 1, VARN_ERR_IO);
    // A nonzero start value makes the check for 0 meaningful: it passes only if the failing call
    // overwrites the handle.
    varn_hdl_t h = 77;
    EXPECT_EQ(fdmi_varn_create("volatile:/half.varn", 20, 5120, &h), VARN_ERR_IO) << op;
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(varn_destroy("volatile:/half.varn"), VARN_ERR_NOT_FOUND) << op;
  }
  varn_hdl_t h = 0;
  // Each fault fires once, so this call runs undisturbed and shows that the failed attempts left
  // nothing in the way of the same location.
  ASSERT_EQ(fdmi_varn_create("volatile:/half.varn", 20, 5120, &h), 0);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(varn_close(h), 0);
}

// Stateless alone, no startup stores: opens are startup_cfg, runtime_cfg,
// runtime_db, startup_dbg, runtime_dbg; creates are runtime_cfg, _db, _dbg.
// Stateful, no stores yet: each store is opened, created, opened again.
const fault_case k_faults[] = {
    {"open_startup_cfg", false, "open", 1, ""},
    {"open_runtime_cfg", false, "open", 2, "fdmi_open_cfg: varn_open fail for runtime_cfg_uri, error=0x40480002"},
    {"open_runtime_db", false, "open", 3, "fdmi_open_cfg: varn_open fail for runtime_db_uri, error=0x40480002"},
    {"open_startup_dbg", false, "open", 4, ""},
    {"open_runtime_dbg", false, "open", 5, "fdmi_open_cfg: varn_open fail for runtime_dbg_uri, error=0x40480002"},
    {"create_runtime_cfg", false, "create", 1,
     "fdmi_open_cfg: fdmi varn_create fail for runtime_cfg_uri, error=0x40480002"},
    {"create_runtime_db", false, "create", 2,
     "fdmi_open_cfg: fdmi varn_create fail for runtime_db_uri, error=0x40480002"},
    {"create_runtime_dbg", false, "create", 3,
     "fdmi_open_cfg: fdmi varn_create fail for runtime_dbg_uri, error=0x40480002"},
    {"max_key", false, "max_key", 2, "varn max_key call from fdmi varn_create fail with err 0x40480002"},
    {"max_value", false, "max_value", 3, "varn max_value call from fdmi varn_create fail with err 0x40480002"},
    {"version_set", false, "version_set", 1, "varn version_set call from fdmi varn_create fail with err 0x40480002"},
    {"rebuild_cfg", false, "move2location", 1,
     "fdmi_read_cfg: fdmi db_rebuild fail for runtime_cfg, error=0x2"},
    {"stateful_create_cfg", true, "create", 1,
     "fdmi_open_cfg: fdmi varn_create fail for runtime_cfg_uri in stateful restart, error=0x40480002"},
    {"stateful_reopen_cfg", true, "open", 2,
     "fdmi_open_cfg: varn_open fail for runtime_cfg_uri in stateful restart, error=0x40480002"},
    {"stateful_create_db", true, "create", 2,
     "fdmi_open_cfg: fdmi varn_create fail for runtime_db_uri in stateful restart, error=0x40480002"},
    {"stateful_reopen_db", true, "open", 4,
     "fdmi_open_cfg: varn_open fail for runtime_db_uri in stateful restart, error=0x40480002"},
    {"stateful_create_dbg", true, "create", 3,
     "fdmi_open_cfg: fdmi varn_create fail for runtime_dbg_uri in stateful restart, error=0x40480002"},
    {"stateful_reopen_dbg", true, "open", 6,
     "fdmi_open_cfg: varn_open fail for runtime_dbg_uri in stateful restart, error=0x40480002"},
    {"stateful_rebuild_db", true, "move2location", 1,
     "fdmi_read_cfg: fdmi db_rebuild fail for runtime_db, error=0x2"},
};
// Counts in the table follow the order of the stores. In a stateful start each store takes two
// opens, so opens 1 and 2 belong to runtime_cfg, 3 and 4 to runtime_db, 5 and 6 to runtime_dbg.
// Likewise the second max_key call falls in the creation of runtime_db. The first move2location
// hits the rebuild of runtime_cfg when stateless, but that of runtime_db when stateful. Rebuild
// failures report 0x2, not the store's own error code.
INSTANTIATE_TEST_SUITE_P(Countdown, PersistStartFault, ::testing::ValuesIn(k_faults),
                         [](const auto& pi) { return std::string(pi.param.name); });

TEST_F(PersistStart, FailedRebuildsWriteTheirRestoreErrorLines) {
  script_corvin(CORVIN_START_ACTIVE, 0);
  // The stores are empty here, but the rebuild still has to ask for a first record, so the fault
  // is reached.
  varn_fault_set("move2location", 1, VARN_ERR_IO);
  EXPECT_EQ(start(), 1);
  EXPECT_EQ(syslog_with("VARN_RTDB_RESTORE_ERROR"),
            std::vector<std::string>{"<<%FDMI-2-VARN_RTDB_RESTORE_ERROR>> Runtime database restoration for fdmi "
                                     "db_rebuild call in fdmi read_cfg api fail for runtime db failed with error 0x2"});
  // It stays set: the process ends after a failed start.
  EXPECT_EQ(pg().restore_in_progress, 1u);
}

// ---- save ------------------------------------------------------------------

class PersistSave : public PersistStart {};

TEST_F(PersistSave, SnapshotsBothStoresAndReportsSuccess) {
  ASSERT_EQ(start(), 0);
  // Gives the running configuration a record to save; on an empty store a snapshot of the wrong
  // one could pass unnoticed.
  ASSERT_EQ(fdmi_cfg_snmp_notif_varn_update(1, FDMI_VARN_OP_ADD), 0);
  EXPECT_EQ(corvincb_cfg_write(7, "nonvolatile:/save/", "nonvolatile:/save/"), 0);
  ASSERT_EQ(fake::completions().size(), 1u);
  EXPECT_EQ(fake::completions()[0].op, "cfg_action_done");
  // The context passed in the request comes back unchanged, which is how the completion is matched
  // to its save.
  EXPECT_EQ(fake::completions()[0].context, 7u);
  EXPECT_EQ(fake::completions()[0].status, 0);
  records r;
  ASSERT_TRUE(dump_uri("nonvolatile:/save/fdmi_startup_cfg.varn", &r));
  // Has to come before the next read, which replaces the contents of r. For the debug store just
  // its existence is checked.
  EXPECT_EQ(r, (records{{k_snmp_key, be32(1)}}));
  EXPECT_TRUE(dump_uri("nonvolatile:/save/fdmi_startup_dbg.varn", &r));
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "Saving startup cfg to nonvolatile:/save/fdmi_startup_cfg.varn").size(), 1u);
}

// Either snapshot failing makes the save a failure; the first one used to be
// reported as success whenever the second worked.
TEST_F(PersistSave, EitherFailedSnapshotFailsTheSave) {
  ASSERT_EQ(start(), 0);
  for (const uint32_t nth : {1u, 2u}) {
    // Completions pile up across calls, so without this the second pass would find two.
    fake::completions().clear();
    varn_fault_set("snapshot", nth, VARN_ERR_IO);
    // The callback returns 0 even when the save fails; the outcome travels in the completion's
    // status.
    EXPECT_EQ(corvincb_cfg_write(3, "nonvolatile:/save/", "nonvolatile:/save/"), 0);
    ASSERT_EQ(fake::completions().size(), 1u);
    EXPECT_EQ(fake::completions()[0].status, VARN_ERR_IO) << nth;
  }
  // One line per store over both passes shows that the first snapshot is runtime_cfg and the
  // second runtime_dbg.
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "corvincb_cfg_write: varn snapshot fail for runtime_cfg , error=0x40480002")
                .size(),
            1u);
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "corvincb_cfg_write: varn snapshot fail for runtime_dbg , error=0x40480002")
                .size(),
            1u);
}

// ---- shrink ----------------------------------------------------------------

TEST_F(PersistSave, ShrinkBelowAndAboveTheThreshold) {
  ASSERT_EQ(start(), 0);
  // Free space is never negative: a threshold at or above it does nothing.
  EXPECT_EQ(corvincb_varn_shrink(1, INT32_MAX), 0);
  // Any free space is above -1, so this call really shrinks, while the one before it must leave
  // the stores alone. Both complete with status 0.
  EXPECT_EQ(corvincb_varn_shrink(2, -1), 0);
  ASSERT_EQ(fake::completions().size(), 2u);
  EXPECT_EQ(fake::completions()[0].op, "varn_shrink_done");
  EXPECT_EQ(fake::completions()[0].status, 0);
  EXPECT_EQ(fake::completions()[1].context, 2u);
  EXPECT_EQ(fake::completions()[1].status, 0);
  // The shrunk store is still usable through the handle in the record.
  EXPECT_NE(pg().runtime_db_hdl, 0u);
  // Writes through the handle the server holds now. Shrinking takes the handle by pointer and may
  // replace it, so a stale one in the record would make this fail.
  EXPECT_EQ(fdmi_suppress_update_varn_update(suppress_update_info, FDMI_VARN_OP_ADD), 0);
  EXPECT_EQ(dump(pg().runtime_db_hdl).size(), 1u);
}

TEST_F(PersistSave, ShrinkStopsAtTheFirstFailure) {
  ASSERT_EQ(start(), 0);
  // Stores are asked in the order runtime_cfg, runtime_db, runtime_dbg, so the second query is the
  // one for runtime_db. Its trace line is written although the query fails, hence two lines below.
  varn_fault_set("free_space", 2, VARN_ERR_IO);
  EXPECT_EQ(corvincb_varn_shrink(4, -1), 0);
  ASSERT_EQ(fake::completions().size(), 1u);
  EXPECT_EQ(fake::completions()[0].status, VARN_ERR_IO);
  // runtime_dbg was not asked after runtime_db failed.
  EXPECT_EQ(traces_with(FDMI_TRC_VARN, "fdmi_varn_shrink: Free space").size(), 2u);

  varn_hdl_t none = 0;
  // A zero handle is refused with -1, which is distinct from the store error codes.
  EXPECT_EQ(fdmi_varn_shrink(&none, 0), -1);
  varn_fault_set("shrink", 1, VARN_ERR_IO);
  varn_hdl_t h = pg().runtime_cfg_hdl;
  // The threshold of -1 makes sure the shrink is attempted, otherwise the fault would never be
  // reached.
  EXPECT_EQ(fdmi_varn_shrink(&h, -1), VARN_ERR_IO);
  EXPECT_EQ(h, pg().runtime_cfg_hdl);  // a failed shrink keeps the handle
}

}  // namespace
