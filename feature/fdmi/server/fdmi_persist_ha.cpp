// The high-availability callbacks: the active's snapshots for a global
// synchronisation, the standby taking them over (or starting empty when it
// fails), and switchover.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_persist_int.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/corvin.h"
#include "platform/varn.h"
#include "platform/zuno.h"

using namespace fdmi_persist_int;

// ---- high availability -------------------------------------------------------

int corvincb_gsync_snapshot(uint32_t context, const char* base) {
  auto& g = pg();
  struct one_t {
    varn_hdl_t h;
    const char* name;
    // A format taking the URI as %s and then the code as 0x%x, the order trace_text_code passes
    // them in; that helper silences the compiler's format check, so a new text must keep the order
    // by hand.
    const char* fail;
  };
  const one_t stores[] = {
      {g.runtime_cfg_hdl, "runtime_cfg", "Failed to save runtime config to %s with err code: 0x%x"},
      {g.runtime_db_hdl, "runtime_db", "Failed to save runtime db to %s with err code: 0x%x"},
      {g.runtime_dbg_hdl, "runtime_dbg", "Failed to save runtime debug to %s with err code: 0x%x"},
  };
  // Becomes -1 at the first failure and stays there; the loop still goes on, so one bad store does
  // not keep the others from being saved.
  int status = 0;
  int last = 0;
  for (const auto& s : stores) {
    const auto uri = uri_under(base, s.name);
    // No URI means nothing to write to, so it counts as a failed snapshot and is reported with the
    // same text, "(none)" standing in for the path.
    last = uri ? varn_snapshot(s.h, 0, uri->c_str()) : VARN_ERR_BAD_URI;
    if (last != 0) {
      trace_text_code(FDMI_TRC_HA, s.fail, uri ? uri->c_str() : "(none)", last);
      status = -1;
    }
  }
  const uint32_t services[] = {ZUNO_SERVICE_FDMI};
  static_cast<void>(zuno_varn_snapshot_done(g.endpoint_hdl, 1, services));
  static_cast<void>(corvin_gsync_snapshot_done(context, status, 0));
  return last;
}

// Copies store name under base into destination through a short-lived handle. Returns 0, or 2 for
// either failure; the store's own code goes only to the trace.
int fdmi_gsync_store_copy(const char* base, const char* name, const char* destination) {
  const auto src_uri = uri_under(base, name);
  int err = 0;
  const varn_hdl_t src = open_store(src_uri, &err);
  // On an error open_store hands back 0 and has closed what it opened, so there is nothing to
  // close on this return.
  if (err != 0) {
    fdmi_trace(FDMI_TRC_HA, 0, "varn_open %s failed with 0x%x", src_uri ? src_uri->c_str() : "(none)",
               static_cast<unsigned>(err));
    return 2;
  }
  fdmi_trace(FDMI_TRC_HA, 0, "Performing gsync to %s", destination != nullptr ? destination : "(none)");
  // A null destination becomes an error code rather than an early return, so src is still closed
  // below.
  const int rc = destination != nullptr ? varn_snapshot(src, 0, destination) : VARN_ERR_BAD_URI;
  varn_close(src);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_HA, 0, "varn_snapshot %s failed with 0x%x", destination != nullptr ? destination : "(none)",
               static_cast<unsigned>(rc));
    return 2;
  }
  return 0;
}

namespace {

// Copies one of the active's stores over ours and opens the copy. A handle
// still open on the old copy is closed first, so a repeated gsync leaks none.
bool gsync_take(const char* base, const char* name, const std::optional<std::string>& uri, varn_hdl_t* h) {
  if (*h != 0) {
    varn_close(*h);
    *h = 0;
  }
  // From here every false return leaves *h at 0. corvincb_gsync_failed relies on that: it replaces
  // only the stores whose handle is 0.
  if (fdmi_gsync_store_copy(base, name, c_str(uri)) != 0) return false;
  int err = 0;
  *h = open_store(uri, &err);
  if (err != 0) {
    fdmi_trace(FDMI_TRC_HA, 0, "varn_open %s failed with 0x%x", c_str(uri), static_cast<unsigned>(err));
    return false;
  }
  return true;
}

// The active had no debug store to give: make a fresh one here.
int gsync_fresh_dbg() {
  auto& g = pg();
  try {
    // Building the string may throw. Without a running base the URI is empty instead, and
    // create_empty then reports it as VARN_ERR_BAD_URI.
    g.runtime_dbg_uri = uri_under(corvin_running_cfg_uri_get(), "runtime_dbg");
  } catch (const std::bad_alloc&) {
    fdmi_trace(FDMI_TRC_HA, 0, "%s: malloc failure for runtime_dbg_uri\n", "corvincb_gsync_ready");
    internal_error("malloc failure for runtime_dbg_uri, in gsync_ready");
    return -1;
  }
  int rc = create_empty(g.runtime_dbg_uri, FDMI_VARN_DBG_KEY_MAX, dbg_value_limit());
  if (rc != 0) {
    trace_fail("%s: fdmi varn_create fail for runtime_dbg_uri, error=0x%x\n", "corvincb_gsync_ready", rc);
    varn_error("fdmi varn_create call in gsync_ready  fail for runtime_dbg_uri", rc);
    return -1;
  }
  int err = 0;
  g.runtime_dbg_hdl = open_store(g.runtime_dbg_uri, &err);
  if (err != 0) {
    trace_fail("%s: varn_open fail for runtime_dbg_uri, error=0x%x\n", "corvincb_gsync_ready", err);
    varn_error("varn_open call in gsync_ready fail for runtime_dbg_uri", err);
    return -1;
  }
  if (proc_lumo_init(1, 0, 1) != 0) {
    // Saved at once, since the calls that follow may change errno.
    const int e = errno;
    char op[64];
    std::snprintf(op, sizeof op, "lumo failed in gsync_readyerrno:%d", e);
    varn_error(op, e);
    return -1;
  }
  return 0;
}

int gsync_ready_steps(const char* base) {
  auto& g = pg();
  if (!gsync_take(base, "runtime_cfg", g.runtime_cfg_uri, &g.runtime_cfg_hdl)) return -1;
  if (!gsync_take(base, "runtime_db", g.runtime_db_uri, &g.runtime_db_hdl)) return -1;
  if (g.runtime_dbg_hdl != 0) {
    varn_close(g.runtime_dbg_hdl);
    g.runtime_dbg_hdl = 0;
  }
  if (fdmi_gsync_store_copy(base, "runtime_dbg", c_str(g.runtime_dbg_uri)) != 0) return gsync_fresh_dbg();
  int err = 0;
  g.runtime_dbg_hdl = open_store(g.runtime_dbg_uri, &err);
  if (err != 0) {
    fdmi_trace(FDMI_TRC_HA, 0, "varn_open %s failed with 0x%x", c_str(g.runtime_dbg_uri), static_cast<unsigned>(err));
    return -1;
  }
  // The copy's debug settings are the active's: taken as they are (from the
  // store), not overwritten with this card's own.
  if (proc_lumo_init(1, 1, 1) != 0) {
    internal_error("proc_lumo_init failed");
    fdmi_trace(FDMI_TRC_ERRORS, 0, "proc_lumo_init failed");
    return -1;
  }
  return 0;
}

}  // namespace

int corvincb_gsync_ready(uint32_t context, const char* base) {
  const int status = gsync_ready_steps(base);
  static_cast<void>(corvin_gsync_ready_done(context, status));
  // The copy is the active's again: what the mirror lost before is in it.
  if (status == 0) fdmi_persist_standby_status_reset();
  const uint32_t services[] = {ZUNO_SERVICE_FDMI};
  static_cast<void>(zuno_gsync_done(pg().endpoint_hdl, 1, services));
  return 0;
}

int corvincb_gsync_failed(uint32_t context) {
  auto& g = pg();
  fdmi_trace(FDMI_TRC_HA, 0, "GSYNC failed");
  // Points into the process record, so the loop below stores each new handle directly where the
  // rest of the server reads it.
  struct one_t {
    const std::optional<std::string>* uri;
    varn_hdl_t* h;
    uint32_t max_key;
    uint32_t max_value;
    const char* create_op;
    const char* open_op;
  };
  const one_t stores[] = {
      {&g.runtime_cfg_uri, &g.runtime_cfg_hdl, FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX, "gsync: varn_create for runtime cfg",
       "gsync: varn_open for runtime cfg"},
      {&g.runtime_db_uri, &g.runtime_db_hdl, FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX, "gsync: varn_create for runtime db",
       "gsync: varn_open for runtime db"},
      {&g.runtime_dbg_uri, &g.runtime_dbg_hdl, FDMI_VARN_DBG_KEY_MAX, dbg_value_limit(),
       "gsync: varn_create for runtime dbg", "gsync: varn_open for runtime dbg"},
  };
  int status = 0;
  for (const auto& s : stores) {
    // A store already open keeps its contents. With runtime_cfg open and the other two handles at
    // 0, only runtime_db and runtime_dbg are created empty.
    if (*s.h != 0) continue;
    const int rc = create_empty(*s.uri, s.max_key, s.max_value);
    if (rc != 0) {
      varn_error(s.create_op, rc);
      status = -1;
      // The handle stays 0 and the remaining stores still get their turn; the -1 is kept for the
      // report to corvin.
      continue;
    }
    int err = 0;
    *s.h = open_store(*s.uri, &err);
    if (err != 0) {
      varn_error(s.open_op, err);
      status = -1;
    }
  }
  static_cast<void>(corvin_gsync_ready_done(context, status));
  return 0;
}

int corvincb_switchover(uint32_t context, uint32_t, uint32_t, uint32_t, uint32_t mismatch) {
  auto& g = pg();
  fdmi_trace(FDMI_TRC_HA, 0, "Received Switchover message");
  if (fdmi_db_rebuild(g.runtime_cfg_hdl, 1) != 0) fdmi_trace(FDMI_TRC_HA, 0, "Run-time config restoration failed");
  if (fdmi_db_rebuild(g.runtime_cfg_hdl, 0) != 0)
    fdmi_trace(FDMI_TRC_HA, 0, "Run-time config restoration for snmp-notif failed");
  if (fdmi_db_rebuild(g.runtime_db_hdl, 1) != 0) fdmi_trace(FDMI_TRC_HA, 0, "Run-time database restoration failed");
  // The system-log level and debug switches in force become the ones the
  // active last mirrored into the debug store.
  if (g.runtime_dbg_hdl != 0 && proc_lumo_init(1, 1, 1) != 0)
    fdmi_trace(FDMI_TRC_HA, 0, "Run-time debug settings restoration failed");
  if (mismatch != 0) fdmi_trace(FDMI_TRC_HA, 0, "Sequence number mismatch");
  fdmi_trace(FDMI_TRC_HA, 0, "Sending switchover done message \n");
  static_cast<void>(corvin_switchover_done(context, 0));
  return 0;
}

int corvincb_switchover_done() {
  fdmi_trace(FDMI_TRC_HA, 0, "Received Switchover_done message");
  return 0;
}

int corvincb_switchover_active_marker() {
  fdmi_trace(FDMI_TRC_HA, 0, "switchover active marker");
  pg().ha_role = 0;
  // Frames sent before the marker are dropped: the rebuilt queue leaves now.
  fdmi_isw_resume_restored();
  const auto resent = static_cast<unsigned>(fdmi_sw_iu_count());
  // Announcements that reached the old active but were never handled are
  // lost with it: every peer is asked again for what it manages.
  fdmi_isw_fetch_from_all_reachable();
  fdmi_syslog(syslog_msg_HA_ACTIVE, "a switchover", resent);
  return 0;
}
