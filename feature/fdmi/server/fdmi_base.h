// Base of the server: error, event, timer and exit codes, the process
// record, the request record, the request/response matching that platform
// requests are answered through, the transmit buffer, system-log messages and
// debug traces.
// Everything in the server may include it; it includes nothing of the server.
// Its functions are defined on its own floor, in fdmi_base.cpp and
// fdmi_proc_log.cpp (the logging): through it no file calls a floor above
// its own. Grouped by the file that defines them.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/frame_sock.h"
#include "platform/lumo.h"
#include "platform/queue.h"
#include "platform/timer.h"
#include "platform/varn.h"

struct zuno_msg_t;

// ---- codes, the process record --------------------------------------------------

constexpr uint32_t FDMI_ERR_UNSUPPORTED = 0x408e0002;
constexpr uint32_t FDMI_ERR_SOCK = 0x408e0003;
constexpr uint32_t FDMI_ERR_TIMER = 0x408e0005;
constexpr uint32_t FDMI_ERR_REGISTRY = 0x408e0006;
constexpr uint32_t FDMI_ERR_NOT_SENT = 0x408e000a;
constexpr uint32_t FDMI_ERR_VSAN_RANGE = 0x408e000c;
constexpr uint32_t FDMI_ERR_NO_VSAN = 0x408e000d;

constexpr uint32_t FDMI_EVT_FRAME_SOCK = 0;
constexpr uint32_t FDMI_EVT_ENDPOINT = 1;
constexpr uint32_t FDMI_TIMER_HEARTBEAT = 0;
constexpr uint32_t FDMI_TIMER_ISW = 1;
// 2 is FDMI_TIMER_WAIT_Q (fdmi_wait_q.h), 3 FDMI_TIMER_ISW_FLUSH (fdmi_isw.h).
constexpr uint32_t FDMI_TIMER_RECON = 4;

constexpr int FDMI_EXIT_INIT_FAILED = 1;
constexpr int FDMI_EXIT_NO_MEMORY = 2;
constexpr int FDMI_EXIT_SIGTERM = 4;

struct fd_registry_ent_t {
  int32_t fd;
  uint32_t event_type;
  uint32_t context;
  uint32_t interest;
};

struct proc_global_db_t {
  int32_t max_fd;
  fd_set read_fds;
  fd_set write_fds;
  fd_set except_fds;
  std::unique_ptr<fd_registry_ent_t> fd_registry[3];
  int32_t endpoint_hdl;
  queue_head_t req_resp_q;
  uint32_t endpoint_param;
  uint32_t corvin_present;
  uint32_t ha_role;  // 0 active, 1 standby, 2 another start kind
  uint32_t stateless_restart;
  uint32_t restore_in_progress;
  std::optional<std::string> runtime_cfg_uri;
  std::optional<std::string> runtime_db_uri;
  std::optional<std::string> runtime_dbg_uri;
  varn_hdl_t runtime_cfg_hdl;
  varn_hdl_t runtime_db_hdl;
  varn_hdl_t runtime_dbg_hdl;
  int32_t frame_sock_ms;
  int32_t frame_sock_dc;
  timer_group_t timer_group;
  timer_hdl_t heartbeat_timer;
};

// ---- fdmi_base.cpp: the process record, the heartbeat ---------------------------

// The one process record; fdmi_proc_start (fdmi_proc.cpp) fills it.
proc_global_db_t* proc_get_global_db();

// Heartbeat interval from the system manager (ms, 0 = none) and as a time
// value; set at start-up.
extern uint32_t heart_beat_interval_ms;
extern time_val_t heart_beat_timeout;
// Tells the system manager this process is alive (management asks for one
// outside the timer).
int fdmi_send_heartbeat();
// Ends the process on a failed allocation.
[[noreturn]] void proc_malloc_fail();

// ---- the request record ----------------------------------------------------------
// One received FDMI request as every handler sees it: built once where the
// frame is received and checked (fdmi_req.cpp) and handed down by const
// reference, to the answers, the registration handlers and the inter-switch
// code alike. Its fields are read through desc; raw is kept for what needs
// the bytes themselves: the reply descriptor keeps those no field covers,
// and the wait queue and the transmission queue hold copies. The record
// views the receive buffer; it lasts as long as the call it is handed to.
struct fdmi_request {
  frame_desc_t desc;                             // the received descriptor, decoded
  std::span<const uint8_t, FRAME_DESC_LEN> raw;  // its 128 bytes as received
  std::span<const uint8_t, 16> ct;               // the CT header (FDMI_CT_HDR_LEN)
  std::span<const uint8_t> preamble;             // empty, or the 88-byte extended preamble
  std::span<const uint8_t> payload;              // the FDMI payload after the option blocks
};

// ---- fdmi_base.cpp: request/response matching ----------------------------------

using proc_resp_cb_t = void (*)(zuno_msg_t* msg, uint32_t context);

struct proc_req_resp_ent_t {
  queue_elem_t link;
  uint32_t token;
  proc_resp_cb_t callback;
  uint32_t context;
};

proc_req_resp_ent_t* proc_req_resp_matching_ent_add(uint32_t token, proc_resp_cb_t callback, uint32_t context);
proc_req_resp_ent_t* proc_req_resp_matching_ent_find(uint32_t token, proc_req_resp_ent_t** previous);

// ---- fdmi_base.cpp: the transmit buffer ----------------------------------------

constexpr size_t FDMI_TX_BUF_LEN = 65536;
// The one transmit buffer in which query answers, FETCH answers and
// management replies are built. Its contents last until the next answer.
std::span<uint8_t, FDMI_TX_BUF_LEN> fdmi_get_tx_buf();

// ---- fdmi_proc_log.cpp: system-log messages and debug traces ---------------

constexpr uint32_t FDMI_TRC_MSGS = 100;
constexpr uint32_t FDMI_TRC_TRACE = 101;
constexpr uint32_t FDMI_TRC_ERRORS = 102;
constexpr uint32_t FDMI_TRC_VARN = 103;
constexpr uint32_t FDMI_TRC_HA = 104;
constexpr uint32_t FDMI_TRC_ISW = 105;
constexpr uint32_t FDMI_HIST_EVENT_ID = 0x730000;

struct fdmi_syslog_msg_t {
  const char* name;
  lumo_syslog_fac_t* facility;
  const char* format;
  uint8_t severity;
  uint8_t pad[3];
};

extern lumo_syslog_fac_t syslog_fac_LOG_FDMI;
extern const fdmi_syslog_msg_t syslog_msg_FDMI_INIT_FAILED;
extern const fdmi_syslog_msg_t syslog_msg_DEBUG_INFO;
extern const fdmi_syslog_msg_t syslog_msg_BAD_RESPONSE;
extern const fdmi_syslog_msg_t syslog_msg_VARN_RTDB_RESTORE_ERROR;
extern const fdmi_syslog_msg_t syslog_msg_VARN_CFG_RESTORE_ERROR;
extern const fdmi_syslog_msg_t syslog_msg_ZUNO_API_ERROR;
extern const fdmi_syslog_msg_t syslog_msg_ZUNO_FORMAT_ERROR;
extern const fdmi_syslog_msg_t syslog_msg_ZUNO_ERROR;
extern const fdmi_syslog_msg_t syslog_msg_UNEXPECTED_ZUNO_MSG;
extern const fdmi_syslog_msg_t syslog_msg_VARN_ERROR;
extern const fdmi_syslog_msg_t syslog_msg_INTERNAL_ERROR;
extern const fdmi_syslog_msg_t syslog_msg_SW_REJ_RESPONSE;
extern const fdmi_syslog_msg_t syslog_msg_NO_RESPONSE;
extern const fdmi_syslog_msg_t syslog_msg_BAD_FRAME;
extern const fdmi_syslog_msg_t syslog_msg_VARN_STORE_DAMAGED;
extern const fdmi_syslog_msg_t syslog_msg_HA_ACTIVE;

// Writes one system-log message; the arguments follow the record's format
// after its leading facility name and severity. A template in front of the
// C variadic writer because va_start on a reference parameter is undefined.
void fdmi_syslog_write(const fdmi_syslog_msg_t* rec, ...);
template <typename... Args>
void fdmi_syslog(const fdmi_syslog_msg_t& rec, Args... args) {
  fdmi_syslog_write(&rec, args...);
}
// Writes one debug trace; vsan != 0 prefixes "vsan %d: ".
void fdmi_trace(uint32_t category, uint32_t vsan, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The same for a text made already (no "vsan %d: " prefix is added).
void fdmi_trace_text(uint32_t category, uint32_t vsan, std::string_view text);
// How many bytes of a trace text in this category are kept: SIZE_MAX when
// debug output is on for it, else the event history's 511 while the history
// is read, else 0. Callers with costly arguments format no more than that.
size_t fdmi_trace_kept(uint32_t category, uint32_t vsan);
int proc_lumo_init(int use_store, int restore, int from_store);

// Debug flags word and system-log setting word handed to the debug service.
extern uint32_t fdmi_debug_flags;
extern uint32_t fdmi_syslog_setting;
