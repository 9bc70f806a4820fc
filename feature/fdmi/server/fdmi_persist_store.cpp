// The stores at start-up, save and shrink: creating a store with its
// limits, opening (stateless) or reopening and recovering (stateful) the
// runtime stores, the rebuild of the database at start, the startup
// snapshots of a configuration save, and compaction.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <string>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_persist_int.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/corvin.h"
#include "platform/lumo.h"
#include "platform/plat.h"
#include "platform/varn.h"

using namespace fdmi_persist_int;

namespace fdmi_persist_int {

varn_hdl_t open_store(const std::optional<std::string>& uri, int* err) {
  *err = 0;
  if (!uri) {
    *err = VARN_ERR_BAD_URI;
    return 0;
  }
  const varn_hdl_t h = varn_open(uri->c_str(), err);
  if (h == 0 && *err == 0) *err = VARN_ERR_OPEN;
  if (*err != 0 && h != 0) varn_close(h);
  return *err == 0 ? h : 0;
}

int create_empty(const std::optional<std::string>& uri, uint32_t max_key, uint32_t max_value) {
  varn_hdl_t h = 0;
  const int rc = fdmi_varn_create(c_str(uri), max_key, max_value, &h);
  if (rc == 0) varn_close(h);
  return rc;
}

std::optional<std::string> uri_under(const char* base, const char* name) {
  if (base == nullptr) return std::nullopt;
  const char* uri = corvin_uri_complete(base, corvin_file_prefix_get(), name);
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

uint32_t dbg_value_limit() { return lumo_get_max_varnvalue() & 0xFFFFu; }

}  // namespace fdmi_persist_int

namespace {

constexpr const char* k_open_cfg = "fdmi_open_cfg";
constexpr const char* k_read_cfg = "fdmi_read_cfg";

}  // namespace

// ---- creating a store --------------------------------------------------------

int fdmi_varn_create(const char* uri, uint32_t max_key, uint32_t max_value, varn_hdl_t* out) {
  *out = 0;
  int err = 0;
  const varn_hdl_t h = uri != nullptr ? varn_create(uri, &err) : 0;
  if (h == 0 && err == 0) err = VARN_ERR_BAD_URI;
  if (err != 0) {
    if (h != 0) varn_close(h);
    fdmi_trace(FDMI_TRC_VARN, 0, "varn create call from fdmi varn_create fail with err 0x%x", static_cast<unsigned>(err));
    varn_error("varn create", err);
    return err;
  }
  const char* step_trace = nullptr;
  const char* step_op = nullptr;
  int rc = varn_max_key(h, max_key);
  if (rc != 0) {
    step_trace = "varn max_key call from fdmi varn_create fail with err 0x%x";
    step_op = "varn max_key";
  } else if ((rc = varn_max_value(h, max_value)) != 0) {
    step_trace = "varn max_value call from fdmi varn_create fail with err 0x%x";
    step_op = "varn max_value";
  } else if ((rc = varn_version_set(h, 1, 1)) != 0) {
    step_trace = "varn version_set call from fdmi varn_create fail with err 0x%x";
    step_op = "varn version_set";
  }
  if (rc != 0) {
    // A store without its limits must not be mistaken for a good one later.
    varn_close(h);
    static_cast<void>(varn_destroy(uri));
    trace_code(FDMI_TRC_VARN, step_trace, rc);
    varn_error(step_op, rc);
    return rc;
  }
  *out = h;
  return 0;
}

// ---- start-up --------------------------------------------------------------

namespace {

struct startup_uris_t {
  std::optional<std::string> cfg;
  std::optional<std::string> dbg;
};

// Closes what this start opened so far; the process ends after a failed start.
int start_failed(int code) {
  auto& g = pg();
  for (varn_hdl_t* h : {&g.runtime_cfg_hdl, &g.runtime_db_hdl, &g.runtime_dbg_hdl}) {
    if (*h != 0) varn_close(*h);
    *h = 0;
  }
  return code;
}

// 0, or 1 after the allocation failure was reported.
int build_uris(startup_uris_t& su) {
  auto& g = pg();
  const char* which = "startup_cfg_uri";
  try {
    if (g.corvin_present == 0) {
      su.cfg = "nonvolatile:/kolva/tmp/fdmi_startup_cfg.varn";
      which = "startup_dbg_uri";
      su.dbg = "nonvolatile:/kolva/tmp/fdmi_startup_dbg.varn";
      which = "runtime_cfg_uri";
      g.runtime_cfg_uri = "volatile:/kolva/tmp/fdmi_runtime_cfg.varn";
      which = "runtime_db_uri";
      g.runtime_db_uri = "volatile:/kolva/tmp/fdmi_runtime_db.varn";
      which = "runtime_dbg_uri";
      g.runtime_dbg_uri = "volatile:/kolva/tmp/fdmi_runtime_dbg.varn";
    } else {
      su.cfg = uri_under(corvin_startup_cfg_uri_get(), "startup_cfg");
      which = "startup_dbg_uri";
      su.dbg = uri_under(corvin_debug_cfg_uri_get(), "startup_dbg");
      which = "runtime_cfg_uri";
      g.runtime_cfg_uri = uri_under(corvin_running_cfg_uri_get(), "runtime_cfg");
      which = "runtime_db_uri";
      g.runtime_db_uri = uri_under(corvin_running_cfg_uri_get(), "runtime_db");
      which = "runtime_dbg_uri";
      g.runtime_dbg_uri = uri_under(corvin_running_cfg_uri_get(), "runtime_dbg");
    }
  } catch (const std::bad_alloc&) {
    su = {};
    g.runtime_cfg_uri.reset();
    g.runtime_db_uri.reset();
    g.runtime_dbg_uri.reset();
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: malloc failure for %s\n", k_open_cfg, which);
    const std::string text = std::string("malloc failure for ") + which + ", in fdmi open_cfg api";
    internal_error(text.c_str());
    return 1;
  }
  return 0;
}

struct stateless_texts_t {
  const char* snap_trace;
  const char* snap_op;
  const char* open_startup_trace;
  const char* create_trace;
  const char* create_op_after_open;
  const char* create_op_no_uri;
  const char* open_trace;
  const char* open_op;
};

constexpr stateless_texts_t k_cfg_texts{
    "%s: varn snapshot fail for runtime_cfg_uri, error=0x%x\n",
    "varn snapshot call from fdmi open_cfg for runtime_cfg_uri",
    "%s: varn open for startup cfg fail, error=0x%x\n",
    "%s: fdmi varn_create fail for runtime_cfg_uri, error=0x%x\n",
    "fdmi varn_create call from fdmi open_cfg for runtime_cfg_uri FAIL",
    "fdmi varn_create call in fdmi open_cfg api fail for runtime_cfg_uri",
    "%s: varn_open fail for runtime_cfg_uri, error=0x%x\n",
    "varn_open call from fdmi open_cfg api fail for runtime_cfg_uri",
};

constexpr stateless_texts_t k_dbg_texts{
    "%s: varn snapshot fail for runtime_dbg_uri, error=0x%x\n",
    "varn snapshot call from fdmi open_cfg for runtime_dbg_uri",
    "%s: varn open for startup dbg fail, error=0x%x\n",
    "%s: fdmi varn_create fail for runtime_dbg_uri, error=0x%x\n",
    "fdmi varn_create call from fdmi open_cfg for runtime_dbg_uri FAIL",
    "fdmi varn_create call in fdmi open_cfg api fail for runtime_dbg_uri",
    "%s: varn_open fail for runtime_dbg_uri, error=0x%x\n",
    "varn_open call from fdmi open_cfg api fail for runtime_dbg_uri",
};

// A runtime store of a stateless start: a copy of its startup store when that
// can be read, else empty. 0 or the failing code (already reported).
int stateless_store(std::optional<std::string>& startup, const std::optional<std::string>& runtime,
                    varn_hdl_t* out, uint32_t max_key, uint32_t max_value, const stateless_texts_t& t) {
  bool need_empty = true;
  const char* create_op = t.create_op_no_uri;
  if (startup) {
    int err = 0;
    const varn_hdl_t src = open_store(startup, &err);
    if (err == 0) {
      const int rc = runtime ? varn_snapshot(src, 0, runtime->c_str()) : VARN_ERR_BAD_URI;
      varn_close(src);
      if (rc != 0) {
        trace_fail(t.snap_trace, k_open_cfg, rc);
        varn_error(t.snap_op, rc);
        // The copy may have left nothing, or half a store: start from empty
        // rather than fail every start while the startup store is unreadable.
        if (runtime) static_cast<void>(varn_destroy(runtime->c_str()));
        create_op = t.create_op_after_open;
      } else {
        need_empty = false;
      }
    } else {
      trace_fail(t.open_startup_trace, k_open_cfg, err);
      create_op = t.create_op_after_open;
    }
  }
  if (need_empty) {
    const int rc = create_empty(runtime, max_key, max_value);
    if (rc != 0) {
      trace_fail(t.create_trace, k_open_cfg, rc);
      varn_error(create_op, rc);
      return rc;
    }
  }
  startup.reset();
  int err = 0;
  *out = open_store(runtime, &err);
  if (err != 0) {
    trace_fail(t.open_trace, k_open_cfg, err);
    varn_error(t.open_op, err);
    return err;
  }
  return 0;
}

int stateless_start(startup_uris_t& su) {
  auto& g = pg();
  for (const auto* uri : {&g.runtime_cfg_uri, &g.runtime_db_uri, &g.runtime_dbg_uri}) {
    if (*uri) static_cast<void>(varn_destroy((*uri)->c_str()));
  }

  int rc = stateless_store(su.cfg, g.runtime_cfg_uri, &g.runtime_cfg_hdl, FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX,
                           k_cfg_texts);
  if (rc != 0) return rc;

  rc = create_empty(g.runtime_db_uri, FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX);
  if (rc != 0) {
    trace_fail("%s: fdmi varn_create fail for runtime_db_uri, error=0x%x\n", k_open_cfg, rc);
    varn_error("fdmi varn_create call in fdmi open_cfg api fail for runtime_db_uri", rc);
    return rc;
  }
  int err = 0;
  g.runtime_db_hdl = open_store(g.runtime_db_uri, &err);
  if (err != 0) {
    trace_fail("%s: varn_open fail for runtime_db_uri, error=0x%x\n", k_open_cfg, err);
    varn_error("varn_open call from fdmi open_cfg api fail for runtime_db_uri", err);
    return err;
  }

  rc = stateless_store(su.dbg, g.runtime_dbg_uri, &g.runtime_dbg_hdl, FDMI_VARN_DBG_KEY_MAX, dbg_value_limit(),
                       k_dbg_texts);
  if (rc != 0) return rc;

  // The saved system-log level is put in force, not only kept in the store.
  if (g.ha_role == 0 && proc_lumo_init(1, 1, 1) != 0) {
    fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "lumo failed during stateless restart");
    return 1;
  }
  return 0;
}

struct stateful_texts_t {
  const char* create_trace;
  const char* create_op;
  const char* open_trace;
  const char* open_op;
};

// A recovered store gets the limits of a new one.
int set_limits(varn_hdl_t h, uint32_t max_key, uint32_t max_value) {
  int rc = varn_max_key(h, max_key);
  if (rc == 0) rc = varn_max_value(h, max_value);
  if (rc == 0) rc = varn_version_set(h, 1, 1);
  return rc;
}

// A store that is there but does not open, or does not read whole: it is
// moved aside (never deleted), every record that still reads is copied into
// a fresh store, and that one is opened into *out. Losing some records beats
// failing every start on the same file. 0; VARN_ERR_NOT_FOUND when nothing
// is there; otherwise the failure, already reported.
int recover_store(const std::string& uri, varn_hdl_t* out, uint32_t max_key, uint32_t max_value) {
  *out = 0;
  varn_salvage_t info{};
  const int rc = varn_salvage(uri.c_str(), &info);
  if (rc == VARN_ERR_NOT_FOUND) return rc;
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: varn salvage fail for %s, error=0x%x\n", k_open_cfg, uri.c_str(),
               static_cast<unsigned>(rc));
    varn_error("varn salvage call in fdmi open_cfg api for a damaged store", rc);
    return rc;
  }
  fdmi_syslog(syslog_msg_VARN_STORE_DAMAGED, uri.c_str(), info.aside, info.kept, info.unreadable);
  fdmi_trace(FDMI_TRC_VARN, 0, "%s: %s damaged, moved aside to %s, %u records kept, %u places unreadable\n",
             k_open_cfg, uri.c_str(), info.aside, info.kept, info.unreadable);
  int err = 0;
  const varn_hdl_t h = varn_open(uri.c_str(), &err);
  if (h == 0 || err != 0) {
    if (err == 0) err = VARN_ERR_OPEN;
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: varn_open fail for recovered %s, error=0x%x\n", k_open_cfg, uri.c_str(),
               static_cast<unsigned>(err));
    varn_error("varn_open call in fdmi open_cfg api for a recovered store", err);
    return err;
  }
  if (const int lrc = set_limits(h, max_key, max_value); lrc != 0) {
    varn_close(h);
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: limits of recovered %s not set, error=0x%x\n", k_open_cfg, uri.c_str(),
               static_cast<unsigned>(lrc));
    varn_error("varn limits call in fdmi open_cfg api for a recovered store", lrc);
    return lrc;
  }
  *out = h;
  return 0;
}

// A damaged store (not busy) replaced by what could be salvaged of it, or by
// an empty one when nothing is there any more; opened into *out.
int replace_store(const std::optional<std::string>& uri, varn_hdl_t* out, uint32_t max_key, uint32_t max_value,
                  const stateful_texts_t& t) {
  if (uri) {
    const int rrc = recover_store(*uri, out, max_key, max_value);
    if (rrc != VARN_ERR_NOT_FOUND) return rrc;
  }
  const int rc = create_empty(uri, max_key, max_value);
  if (rc != 0) {
    trace_fail(t.create_trace, k_open_cfg, rc);
    varn_error(t.create_op, rc);
    return rc;
  }
  int err = 0;
  *out = open_store(uri, &err);
  if (err != 0) {
    trace_fail(t.open_trace, k_open_cfg, err);
    varn_error(t.open_op, err);
    return err;
  }
  return 0;
}

// Reopens a runtime store as it was, recovers what it can of a damaged one,
// or creates it empty when it is gone. check reads the store whole first;
// without it, the rebuild's walk is what finds damage (rebuild_runtime_db).
int stateful_store(const std::optional<std::string>& uri, varn_hdl_t* out, uint32_t max_key, uint32_t max_value,
                   const stateful_texts_t& t, bool check) {
  int err = 0;
  *out = open_store(uri, &err);
  if (err == 0) {
    if (!check || varn_check(*out) == 0) return 0;
    varn_close(*out);
    *out = 0;
    err = VARN_ERR_DAMAGED;
  }
  if (err == VARN_ERR_BUSY) {
    // Another process holds it: not ours to replace. A later start retries.
    trace_fail(t.open_trace, k_open_cfg, err);
    varn_error(t.open_op, err);
    return err;
  }
  return replace_store(uri, out, max_key, max_value, t);
}

constexpr stateful_texts_t k_stateful_cfg_texts{
    "%s: fdmi varn_create fail for runtime_cfg_uri in stateful restart, error=0x%x\n",
    "fdmi varn_create call in fdmi open_cfg api fail for runtime_cfg_uri in stateful restart",
    "%s: varn_open fail for runtime_cfg_uri in stateful restart, error=0x%x\n",
    "varn_open call in fdmi open_cfg api fail for runtime cfg in stateful restart"};
constexpr stateful_texts_t k_stateful_db_texts{
    "%s: fdmi varn_create fail for runtime_db_uri in stateful restart, error=0x%x\n",
    "fdmi varn_create fail for runtime db in stateful restart",
    "%s: varn_open fail for runtime_db_uri in stateful restart, error=0x%x\n",
    "varn_open call in fdmi open_cfg api fail for runtime db in stateful restart"};
constexpr stateful_texts_t k_stateful_dbg_texts{
    "%s: fdmi varn_create fail for runtime_dbg_uri in stateful restart, error=0x%x\n",
    "fdmi varn_create fail for runtime dbg in stateful restart",
    "%s: varn_open fail for runtime_dbg_uri in stateful restart, error=0x%x\n",
    "varn_open call in fdmi open_cfg api fail for runtime dbg in stateful restart"};

// The small stores are read whole before anything uses them; runtime_db,
// the large one, is read once, by its rebuild.
int stateful_start(startup_uris_t& su) {
  auto& g = pg();
  su.cfg.reset();
  int rc = stateful_store(g.runtime_cfg_uri, &g.runtime_cfg_hdl, FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX,
                          k_stateful_cfg_texts, true);
  if (rc != 0) return rc;
  rc = stateful_store(g.runtime_db_uri, &g.runtime_db_hdl, FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX,
                      k_stateful_db_texts, false);
  if (rc != 0) return rc;
  return stateful_store(g.runtime_dbg_uri, &g.runtime_dbg_hdl, FDMI_VARN_DBG_KEY_MAX, dbg_value_limit(),
                        k_stateful_dbg_texts, true);
}

// Rebuilds the database from runtime_db at a stateful start; the walk is the
// store's one full read. A walk that fails on a damaged file leaves half a
// database: it is taken apart, the store salvaged (moved aside untouched,
// what reads whole kept) and the database rebuilt from what was kept. Only
// after a walk that read the store whole is its log folded into the file.
// 0, or the failing code (already reported).
int rebuild_runtime_db() {
  auto& g = pg();
  int rc = fdmi_db_rebuild(g.runtime_db_hdl, 1);
  // A walk can also fail on a sound file (the file system, memory): such a
  // store is not moved aside, and the start fails as on any store failure.
  if (rc != 0 && g.runtime_db_hdl != 0 && varn_check(g.runtime_db_hdl) == VARN_ERR_DAMAGED) {
    // Nothing but the database refers to its entries yet: no request has
    // been served, and the restore queues nothing and starts no timer.
    fdmi_db_clear();
    std::fill(std::begin(suppress_update_info), std::end(suppress_update_info), uint8_t{0});
    varn_close(g.runtime_db_hdl);  // the check keeps the log out of the file
    g.runtime_db_hdl = 0;
    const int src = replace_store(g.runtime_db_uri, &g.runtime_db_hdl, FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX,
                                  k_stateful_db_texts);
    if (src != 0) return src;
    rc = fdmi_db_rebuild(g.runtime_db_hdl, 1);
  }
  if (rc != 0) {
    trace_fail("%s: fdmi db_rebuild fail for runtime_db, error=0x%x\n", k_read_cfg, rc);
    fdmi_syslog(syslog_msg_VARN_RTDB_RESTORE_ERROR, "fdmi db_rebuild call in fdmi read_cfg api fail for runtime db",
                static_cast<unsigned>(rc));
    return rc;
  }
  // A failure leaves the last writes in the log, where the next start finds them.
  if (g.runtime_db_hdl != 0) static_cast<void>(varn_checkpoint(g.runtime_db_hdl));
  return 0;
}

int rebuild_at_start() {
  auto& g = pg();
  g.restore_in_progress = g.stateless_restart == 0 ? 1 : 0;
  if (g.stateless_restart == 0) {
    // The level in force is the stored one, as the running configuration shows.
    if (g.ha_role == 0 && proc_lumo_init(1, 1, 1) != 0) {
      fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "lumo failed during stateful restart");
      return 1;
    }
    if (const int rc = rebuild_runtime_db(); rc != 0) return rc;
  }
  const int rc = fdmi_db_rebuild(g.runtime_cfg_hdl, 0);
  if (rc != 0) {
    trace_fail("%s: fdmi db_rebuild fail for runtime_cfg, error=0x%x\n", k_read_cfg, rc);
    // The configuration walk restores only the SNMP setting: name its type.
    fdmi_syslog(syslog_msg_VARN_CFG_RESTORE_ERROR, "fdmi db_rebuild call in fdmi read_cfg api fail for runtime cfg",
                static_cast<unsigned>(rc), static_cast<int>(FDMI_VARN_KEY_SNMP_NOTIF));
    return rc;
  }
  g.restore_in_progress = 0;
  return 0;
}

}  // namespace

int fdmi_read_cfg() {
  auto& g = pg();
  startup_uris_t su;
  if (build_uris(su) != 0) return 1;

  if (g.corvin_present == 0) {
    g.ha_role = 0;
    g.stateless_restart = 1;
  } else {
    const int kind = corvin_handshake(g.endpoint_hdl, g.endpoint_param);
    if (corvin_srv_type_get() == CORVIN_SRV_CONDITIONAL && corvin_conditional_srv_was_handshake_done() != 1 &&
        corvin_condition_verified(0, 0) != 0) {
      fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "Verification with corvin failed !");
      plat_exit(FDMI_EXIT_INIT_FAILED);
    }
    if (kind == CORVIN_START_ACTIVE) {
      g.ha_role = 0;
      g.stateless_restart = corvin_is_stateless_restart() != 0 ? 1 : 0;
    } else if (kind == CORVIN_START_STANDBY) {
      // The standby's stores arrive by global synchronisation.
      g.ha_role = 1;
      g.stateless_restart = 0;
      static_cast<void>(corvin_seqno_table_alloc(1));
      static_cast<void>(corvin_gsync_get(0));
      su = {};
    } else {
      g.ha_role = 2;
      g.stateless_restart = 0;
    }
  }

  int rc = 0;
  if (g.ha_role != 1) {
    rc = g.stateless_restart != 0 ? stateless_start(su) : stateful_start(su);
    if (rc != 0) return start_failed(rc);
  }
  // A standby has no store open yet, so its rebuild finds nothing to do.
  rc = rebuild_at_start();
  if (rc != 0) return start_failed(rc);
  return 0;
}

// ---- save and shrink ---------------------------------------------------------

namespace {

// One startup snapshot of corvincb_cfg_write; 0 or the failing code.
int save_startup(varn_hdl_t h, const char* base, const char* name, const char* saving, const char* fail_trace,
                 const char* fail_op, const char* ok_trace) {
  const auto uri = uri_under(base, name);
  trace_text_code(FDMI_TRC_VARN, saving, uri ? uri->c_str() : "(none)", 0);
  const int rc = uri ? varn_snapshot(h, 0, uri->c_str()) : VARN_ERR_BAD_URI;
  if (rc != 0) {
    trace_fail(fail_trace, "corvincb_cfg_write", rc);
    varn_error(fail_op, rc);
  } else {
    trace_text_code(FDMI_TRC_VARN, ok_trace, "corvincb_cfg_write", 0);
  }
  return rc;
}

}  // namespace

int corvincb_cfg_write(uint32_t context, const char* startup_cfg_base, const char* startup_dbg_base) {
  auto& g = pg();
  const int cfg_rc = save_startup(g.runtime_cfg_hdl, startup_cfg_base, "startup_cfg", "Saving startup cfg to %s... ",
                                  "%s: varn snapshot fail for runtime_cfg , error=0x%x\n",
                                  "varn snapshot call in corvincb cfg_action fail for runtime cfg",
                                  "%s: Succeed in taking snapshot of runtime_cfg to startup cfg\n");
  const int dbg_rc = save_startup(g.runtime_dbg_hdl, startup_dbg_base, "startup_dbg", "Saving startup dbg to %s... ",
                                  "%s: varn snapshot fail for runtime_dbg , error=0x%x\n",
                                  "varn snapshot call in corvincb cfg_action fail for runtime dbg",
                                  "%s: Succeed in taking snapshot of runtime_dbg to startup dbg\n");
  // A save is good only when both stores were saved.
  const int status = cfg_rc != 0 ? cfg_rc : dbg_rc;
  const int rc = corvin_cfg_action_done(context, status);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: corvin_cfg_action_done failed error=0x%x, status=0x%x\n", "corvincb_cfg_write",
               static_cast<unsigned>(rc), static_cast<unsigned>(status));
    varn_error("corvin cfg_action_done call in corvincb cfg_action fail", rc);
  }
  return 0;
}

int fdmi_varn_shrink(varn_hdl_t* h, int32_t threshold) {
  if (h == nullptr || *h == 0) return -1;
  int32_t free_bytes = 0;
  const int status = varn_free_space(*h, &free_bytes);
  fdmi_trace(FDMI_TRC_VARN, 0, "%s: Free space %d, status 0x%x\n", "fdmi_varn_shrink", free_bytes,
             static_cast<unsigned>(status));
  if (status != 0) return status;
  if (free_bytes > threshold) {
    int st = 0;
    const varn_hdl_t nh = varn_shrink(*h, &st);
    if (st == 0) *h = nh;
    return st;
  }
  return 0;
}

int corvincb_varn_shrink(uint32_t context, int32_t threshold) {
  auto& g = pg();
  fdmi_trace(FDMI_TRC_VARN, 0, "%s: Threshold bytes %d", "corvincb_varn_shrink", threshold);
  int rc = fdmi_varn_shrink(&g.runtime_cfg_hdl, threshold);
  if (rc == 0) rc = fdmi_varn_shrink(&g.runtime_db_hdl, threshold);
  if (rc == 0) rc = fdmi_varn_shrink(&g.runtime_dbg_hdl, threshold);
  static_cast<void>(corvin_varn_shrink_done(context, rc));
  return 0;
}
