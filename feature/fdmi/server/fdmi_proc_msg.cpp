// Platform message dispatch: one message per readable endpoint, offered to
// the debug service and the system manager, paired with a pending request by
// token, or routed by opcode; each message is released exactly once here
// unless a handler takes it over. The handlers themselves live elsewhere.
#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/domain_mgr.h"
#include "platform/lumo.h"
#include "platform/name_server.h"
#include "platform/rendo.h"
#include "platform/routing.h"
#include "platform/vsan_mgr.h"
#include "platform/zuno.h"

namespace {

constexpr uint32_t k_opc_cmi = 7801;
constexpr uint32_t k_opc_varn_add_sync = 7802;
constexpr uint32_t k_opc_varn_del_sync = 7803;
constexpr uint32_t k_opc_snmp = 7804;

constexpr uint32_t k_ha_standby = 1;

std::string_view basename_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Releases m; a failure is reported, with the caller's position in the trace
// when with_trace is set. Called through DROP_MSG, which supplies the position.
void drop_msg_at(zuno_msg_t* m, bool with_trace, const char* at_file, int at_line) {
  if (zuno_drop(proc_get_global_db()->endpoint_hdl, m) == 0) return;
  const int err = errno;
  fdmi_syslog(syslog_msg_ZUNO_ERROR, err);
  if (with_trace) {
    const std::string file(basename_of(at_file));
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s:%d zuno_drop failed. err=%d", file.c_str(), at_line, err);
  }
}
#define DROP_MSG(m, with_trace) drop_msg_at((m), (with_trace), __FILE__, __LINE__)

void show_on_debug_output(uint32_t opcode, const zuno_msg_t* m) {
  if (lumo_chk_int(FDMI_TRC_HA) != 0)
    debug_print(1, lumo_dbg_modname, "rx zuno message opcode %u, %u bytes, response %d", opcode,
                zuno_payload_size(m), zuno_is_response(m) != 0 ? 1 : 0);
}

void handle_response(zuno_msg_t* m) {
  proc_global_db_t* db = proc_get_global_db();
  const uint32_t token = zuno_rr_token_get(m);
  proc_req_resp_ent_t* prev = nullptr;
  if (proc_req_resp_ent_t* found = proc_req_resp_matching_ent_find(token, &prev)) {
    // Out of the queue before the callback, which may add entries of its own.
    queue_unlink(&db->req_resp_q, prev != nullptr ? &prev->link : nullptr, &found->link);
    const std::unique_ptr<proc_req_resp_ent_t> ent(found);
    if (ent->callback != nullptr) ent->callback(m, ent->context);
  } else {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "rr (0x%x) entry not found", token);
  }
  DROP_MSG(m, true);
}

}  // namespace

void proc_msg_event_handler() {
  proc_global_db_t* db = proc_get_global_db();
  zuno_msg_t* m = nullptr;
  if (zuno_recv(db->endpoint_hdl, &m, nullptr) != 0 || m == nullptr) return;

  if (zuno_is_reject(m) == 1) {
    DROP_MSG(m, false);
    return;
  }
  if (lumo_process_msg(db->endpoint_hdl, m) == 0) {
    DROP_MSG(m, true);
    // The command may have changed a setting in the debug store, which the
    // debug service writes without us: the standby gets the store's records.
    if (db->ha_role == 0 && db->corvin_present != 0) static_cast<void>(fdmi_persist_dbg_sync_to_standby());
    return;
  }
  if (db->corvin_present != 0) {
    const int r = corvin_dispatch(m);
    if (r == 0) {
      DROP_MSG(m, true);
      return;
    }
    if (r > 0) return;  // the system manager keeps it
  }

  const uint32_t opcode = zuno_opc_get(m);
  lumo_hist_zuno_event(3, m, 0, 0);
  show_on_debug_output(opcode, m);

  if (db->ha_role == k_ha_standby) {
    // A standby serves the CLI and applies the mirror; responses are not matched.
    switch (opcode) {
      case k_opc_varn_add_sync: fdmi_varn_add_sync(m); break;
      case k_opc_varn_del_sync: fdmi_varn_del_sync(m); break;
      case k_opc_cmi: fdmi_cmi_handler(db->endpoint_hdl, m); break;
      default: fdmi_trace(FDMI_TRC_HA, 0, "rx zuno message %d", static_cast<int>(opcode)); break;
    }
    DROP_MSG(m, false);
    return;
  }

  if (zuno_is_response(m) != 0) {
    handle_response(m);
    return;
  }

  switch (opcode) {
    case VSAN_MGR_OPC_CFG_CHANGE: fdmi_vsan_cfg_change_handler(m); break;
    case DOMAIN_MGR_OPC_LOCAL_DM_VALID: fdmi_local_dm_valid_handler(m); break;
    case DOMAIN_MGR_OPC_LOCAL_DM_INVALID: fdmi_local_dm_invalid_handler(m); break;
    case ROUTING_OPC_ROUTE_UPDATE:
      if (fdmi_rib_update(m) == 0) return;  // now held by the wait queue
      break;
    case NAME_SERVER_OPC_DEREGISTER: fdmi_ns_deregister_notif_handler(m); break;
    case RENDO_OPC_CFG_REQ: fdmi_cfg_asciigen(m); break;
    case k_opc_cmi: fdmi_cmi_handler(db->endpoint_hdl, m); break;
    case k_opc_snmp: fdmi_snmp_handler(db->endpoint_hdl, m); break;
    default:
      fdmi_trace(FDMI_TRC_ERRORS, 0, "Unexpected opcode (%d) is received", static_cast<int>(opcode));
      fdmi_syslog(syslog_msg_UNEXPECTED_ZUNO_MSG, static_cast<int>(opcode));
      break;
  }
  DROP_MSG(m, false);
}
