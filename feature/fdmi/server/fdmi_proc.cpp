// Process frame: start-up steps 1 to 9 (which fill the process record of
// fdmi_base.cpp), the descriptor registry, the two frame sockets, the
// heartbeat timer, one pass of the event loop and the SIGTERM shutdown.
// Message dispatch lives in fdmi_proc_msg.cpp, logging in fdmi_proc_log.cpp;
// the handlers the loop calls live elsewhere.
#include "feature/fdmi/server/fdmi_proc.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <new>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_wait_q.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/domain_mgr.h"
#include "platform/frame_sock.h"
#include "platform/name_server.h"
#include "platform/plat.h"
#include "platform/rendo.h"
#include "platform/routing.h"
#include "platform/vsan_mgr.h"
#include "platform/zuno.h"

uint32_t proc_corvin_present_default = 1;

// The platform calls this, possibly before main(), when no system manager runs.
void corvincb_no_corvin() { proc_corvin_present_default = 0; }

namespace {

// Set by the SIGTERM handler, acted on by the loop (see proc_sigterm_handler).
volatile sig_atomic_t sigterm_pending = 0;

constexpr uint32_t k_endpoint_param = 160;
constexpr uint32_t k_zuno_option = 17;
constexpr uint32_t k_subscriptions[] = {DOMAIN_MGR_OPC_LOCAL_DM_VALID, DOMAIN_MGR_OPC_LOCAL_DM_INVALID,
                                        ROUTING_OPC_ROUTE_UPDATE,      NAME_SERVER_OPC_DEREGISTER,
                                        RENDO_OPC_CFG_REQ,             VSAN_MGR_OPC_CFG_CHANGE};
constexpr int k_dc_rcvbuf = 65536;

constexpr uint32_t k_did_ms = 0xFFFFFA;
constexpr uint32_t k_did_dc = 0xFFFC00;

[[nodiscard]] int init_failed(const char* why) {
  fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, why);
  return FDMI_EXIT_INIT_FAILED;
}

std::array<uint8_t, FRAME_FILTER_LEN> frame_filter(uint32_t d_id, uint32_t d_id_mask) {
  std::array<uint8_t, FRAME_FILTER_LEN> f{};
  // The bytes the frame service does not match on keep the values it has
  // always been given.
  bio::writer w(f);
  w.be16(25);
  w.be16(0xFFFF);
  w.be32(0xFFFFFFFF);
  w.be32(0xFFFFFFFF);
  static_assert(FRAME_FILTER_DID_AT == 12 && FRAME_FILTER_DID_MASK_AT == FRAME_FILTER_DID_AT + 4);
  w.be32(d_id);
  w.be32(d_id_mask);
  static_assert(FRAME_FILTER_TYPE_AT == 20 && FRAME_FILTER_RCTL_AT == FRAME_FILTER_TYPE_AT + 2);
  w.u8(FDMI_FC4_TYPE_CT);
  w.u8(7);
  w.u8(FRAME_RCTL_UNSOL_CONTROL);
  w.u8(1);
  w.be16(0);
  w.be16(4);
  static_assert(FRAME_FILTER_GS_TYPE_AT == 28 && FRAME_FILTER_GS_SUBTYPE_AT == FRAME_FILTER_GS_TYPE_AT + 1);
  w.u8(FDMI_CT_GS_TYPE);
  w.u8(FDMI_CT_GS_SUBTYPE);
  return f;
}

fd_set* interest_set(proc_global_db_t& db, uint32_t interest) {
  if ((interest & 1) != 0) return &db.read_fds;
  if ((interest & 2) != 0) return &db.write_fds;
  if ((interest & 4) != 0) return &db.except_fds;
  return nullptr;
}

const fd_registry_ent_t* registry_find(const proc_global_db_t& db, int32_t fd) {
  for (const auto& slot : db.fd_registry)
    if (slot && slot->fd == fd) return slot.get();
  return nullptr;
}

[[noreturn]] void shutdown_on_sigterm() {
  proc_global_db_t& db = *proc_get_global_db();
  fdmi_isw_flush_pending();  // so a restart does not repeat what was answered
  (void)frame_sock_close(db.frame_sock_ms);
  (void)frame_sock_close(db.frame_sock_dc);
  for (varn_hdl_t h : {db.runtime_cfg_hdl, db.runtime_db_hdl, db.runtime_dbg_hdl})
    if (h != 0) (void)varn_close(h);
  plat_exit(FDMI_EXIT_SIGTERM);
}

}  // namespace

int fdmi_proc_start() {
  // 1. SIGTERM
  if (plat_sigaction(SIGTERM, proc_sigterm_handler) != 0) return init_failed("Failed to install SIGTERM handler.");

  // 2. process state
  std::memset(suppress_update_info, 0, sizeof suppress_update_info);
  std::memset(fdmi2_vsan_info, 0, sizeof fdmi2_vsan_info);
  proc_global_db_t& db = *proc_get_global_db();
  db = proc_global_db_t{};
  db.endpoint_param = k_endpoint_param;
  db.corvin_present = proc_corvin_present_default;
  fdmi_isw_stored_reset();

  // 3. timer group
  if (timer_group_create("FDMI Timers", &db.timer_group) != 0) return init_failed("Failed to create timer group.");

  // 4. heartbeat
  const int interval = corvin_heartbeat_timeout_get();
  if (interval <= 0) {
    heart_beat_interval_ms = 0;
  } else {
    heart_beat_interval_ms = static_cast<uint32_t>(interval);
    db.heartbeat_timer = timer_create(db.timer_group, FDMI_TIMER_HEARTBEAT, 0, 1);
    if (db.heartbeat_timer == 0) return init_failed("Heartbeat timer creation failed.");
    heart_beat_timeout = {heart_beat_interval_ms / 1000, (heart_beat_interval_ms % 1000) * 1000};
    if (timer_start(db.heartbeat_timer, &heart_beat_timeout) != 1) return init_failed("Failed to start heartbeat timer.");
  }

  // 5. message-transport endpoint
  const uint32_t params[6] = {1, 0x00010000, 1024, db.endpoint_param, 0, 15};
  db.endpoint_hdl = zuno_bind(1, ZUNO_SERVICE_FDMI, params, "FDMI ZUNO-Q");
  if (db.endpoint_hdl < 0 || fdmi_fd_id_register(db.endpoint_hdl, FDMI_EVT_ENDPOINT, 0, 1) != 0)
    return init_failed("fdmi_init failed.");

  // 6. notifications
  for (uint32_t opcode : k_subscriptions)
    if (zuno_options_set(db.endpoint_hdl, opcode, k_zuno_option) < 0) return init_failed("ZUNO registration failed.");

  // 7. debug service
  if (proc_lumo_init(0, 0, 0) != 0) return init_failed("lumo init failed.");

  // 8. frame sockets
  if (fdmi_sock_init() != 0) return init_failed("socket initialization failure");

  // 9. handshake, stores, restore
  if (fdmi_read_cfg() != 0) return init_failed("configuration read failure");
  // A stateful start resends what the last run had not delivered; a standby
  // does so when it becomes active.
  if (db.ha_role == 0) fdmi_isw_resume_restored();
  if (db.ha_role == 0 && db.stateless_restart == 0)
    fdmi_syslog(syslog_msg_HA_ACTIVE, "a stateful restart", static_cast<unsigned>(fdmi_sw_iu_count()));
  return 0;
}

int fdmi_fd_id_register(int32_t fd, uint32_t event_type, uint32_t context, uint32_t interest) {
  proc_global_db_t& db = *proc_get_global_db();
  // A descriptor outside the sets cannot be watched; FD_SET on it would
  // write past the set.
  if (fd < 0 || fd >= FD_SETSIZE) return static_cast<int>(FDMI_ERR_REGISTRY);
  if (registry_find(db, fd) != nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  auto slot = std::find_if(std::begin(db.fd_registry), std::end(db.fd_registry), [](const auto& s) { return !s; });
  if (slot == std::end(db.fd_registry)) return static_cast<int>(FDMI_ERR_REGISTRY);
  try {
    *slot = std::make_unique<fd_registry_ent_t>(fd_registry_ent_t{fd, event_type, context, interest});
  } catch (const std::bad_alloc&) {
    return 1;
  }
  if (fd_set* set = interest_set(db, interest)) FD_SET(fd, set);
  db.max_fd = std::max(db.max_fd, fd);
  return 0;
}

int fdmi_fd_id_deregister(int32_t fd) {
  proc_global_db_t& db = *proc_get_global_db();
  if (fd > db.max_fd) return static_cast<int>(FDMI_ERR_REGISTRY);
  auto slot = std::find_if(std::begin(db.fd_registry), std::end(db.fd_registry),
                           [fd](const auto& s) { return s && s->fd == fd; });
  if (slot == std::end(db.fd_registry)) return static_cast<int>(FDMI_ERR_REGISTRY);
  if (fd_set* set = interest_set(db, (*slot)->interest)) FD_CLR(fd, set);
  slot->reset();
  db.max_fd = 0;
  for (const auto& s : db.fd_registry)
    if (s) db.max_fd = std::max(db.max_fd, s->fd);
  return 0;
}

int fdmi_sock_init() {
  proc_global_db_t& db = *proc_get_global_db();

  const int ms = frame_sock_create(0);
  if (ms < 0) return static_cast<int>(FDMI_ERR_SOCK);
  if (frame_sock_bind(ms, frame_filter(k_did_ms, 0xFFFFFF)) < 0) {
    // Not named by the unwinding rules, but a socket we created is ours to close.
    (void)frame_sock_close(ms);
    return static_cast<int>(FDMI_ERR_SOCK);
  }
  if (fdmi_fd_id_register(ms, FDMI_EVT_FRAME_SOCK, 0, 1) != 0) {
    (void)frame_sock_close(ms);
    return 1;
  }
  db.frame_sock_ms = ms;

  const auto drop_ms = [&] {
    (void)fdmi_fd_id_deregister(ms);
    (void)frame_sock_close(ms);
    db.frame_sock_ms = 0;
  };
  const int dc = frame_sock_create(0);
  if (dc < 0) {
    drop_ms();
    return static_cast<int>(FDMI_ERR_SOCK);
  }
  if (frame_sock_bind(dc, frame_filter(k_did_dc, 0xFFFF00)) < 0) {
    drop_ms();
    (void)frame_sock_close(dc);
    return static_cast<int>(FDMI_ERR_SOCK);
  }
  const int rcvbuf = k_dc_rcvbuf;
  (void)frame_sock_setsockopt(dc, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (fdmi_fd_id_register(dc, FDMI_EVT_FRAME_SOCK, 0, 1) != 0) {
    drop_ms();
    (void)frame_sock_close(dc);
    return 1;
  }
  db.frame_sock_dc = dc;
  return 0;
}

// Closing an SQLite store is not async-signal-safe, so the handler only
// records the signal; the loop, whose wait the signal interrupts, closes the
// sockets and stores and exits with status 4.
void proc_sigterm_handler(int sig) {
  if (sig == SIGTERM) sigterm_pending = 1;
}

void fdmi_proc_loop_pass() {
  proc_global_db_t& db = *proc_get_global_db();
  if (sigterm_pending != 0) shutdown_on_sigterm();

  fd_set rd = db.read_fds;
  fd_set wr = db.write_fds;
  fd_set ex = db.except_fds;
  time_val_t timeout{};
  const bool bounded = timer_group_next_expiry(db.timer_group, &timeout) != 0;

  const int n = db.max_fd + 1;
  const int ready = plat_select(n, &rd, &wr, &ex, bounded ? &timeout : nullptr);
  if (sigterm_pending != 0) shutdown_on_sigterm();
  if (ready < 0) return;

  uint32_t type = 0;
  uint32_t context = 0;
  while (timer_group_first_expired(db.timer_group, &type, &context) != 0) {
    if (type == FDMI_TIMER_HEARTBEAT)
      (void)corvin_heartbeat(0);
    else if (type == FDMI_TIMER_ISW)
      fdmi_resend_switch_request(context);
    else if (type == FDMI_TIMER_WAIT_Q)
      fdmi_wait_q_ent_timeout();
    else if (type == FDMI_TIMER_ISW_FLUSH)
      fdmi_isw_flush_pending();
    else if (type == FDMI_TIMER_RECON)
      fdmi_isw_recon_timeout(context);
  }

  for (int i = 0; i < n; ++i) {
    (void)fdmi_send_heartbeat();
    if (FD_ISSET(i, &rd)) {
      const fd_registry_ent_t* ent = i > db.max_fd ? nullptr : registry_find(db, i);
      if (ent == nullptr) continue;
      // The handler may deregister this very entry: take what we need first.
      const uint32_t ev = ent->event_type;
      const uint32_t ctx = ent->context;
      if (ev == FDMI_EVT_FRAME_SOCK)
        proc_net_event_handler(i, ctx);
      else if (ev == FDMI_EVT_ENDPOINT)
        proc_msg_event_handler();
      else
        fdmi_syslog(syslog_msg_INTERNAL_ERROR, "Unexpected event type is encountered");
    }
    if (FD_ISSET(i, &ex)) fdmi_syslog(syslog_msg_INTERNAL_ERROR, "error fd is set");
  }
}
