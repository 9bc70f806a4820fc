// Logging: the system-log facility and its message records,
// fdmi_syslog (severity filter, upper-case facility name), fdmi_trace (event
// history and debug output) and the registration with the debug service.
// What the debug service does with the records is the platform's business.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "feature/fdmi/server/fdmi_base.h"
#include "platform/byte_io.h"
#include "platform/lumo.h"

lumo_syslog_fac_t syslog_fac_LOG_FDMI = {"fdmi", 0x470, 2, 2, {0, 0}};

#define FDMI_SYSLOG_MSG(NAME, SEV, TEXT) \
  const fdmi_syslog_msg_t syslog_msg_##NAME = {#NAME, &syslog_fac_LOG_FDMI, "<<%%%s-%d-" #NAME ">> " TEXT, SEV, {0, 0, 0}}

FDMI_SYSLOG_MSG(FDMI_INIT_FAILED, 2, "FDMI initialization failed : %s");
FDMI_SYSLOG_MSG(DEBUG_INFO, 6, "%s");
FDMI_SYSLOG_MSG(BAD_RESPONSE, 3, "Bad payload(%s) received in response with command code: 0x%x");
FDMI_SYSLOG_MSG(VARN_RTDB_RESTORE_ERROR, 2, "Runtime database restoration for %s failed with error 0x%x");
FDMI_SYSLOG_MSG(VARN_CFG_RESTORE_ERROR, 2,
                "Configuration restoration for %s failed with error 0x%x for key type %d");
FDMI_SYSLOG_MSG(ZUNO_API_ERROR, 3, "API, %s returned 0x%x");
FDMI_SYSLOG_MSG(ZUNO_FORMAT_ERROR, 3, "Unknown ZUNO message format in opcode %d from module %s");
FDMI_SYSLOG_MSG(ZUNO_ERROR, 2, "ZUNO message transmission failed with error %d");
FDMI_SYSLOG_MSG(UNEXPECTED_ZUNO_MSG, 3, "Unexpected ZUNO message, opcode %d, is received\n");
FDMI_SYSLOG_MSG(VARN_ERROR, 3, "VARN operation %s returned err: 0x%x");
FDMI_SYSLOG_MSG(INTERNAL_ERROR, 3, "Internal err: %s");
FDMI_SYSLOG_MSG(SW_REJ_RESPONSE, 4, "Reject response %s from switch whose domain id is %d");
FDMI_SYSLOG_MSG(NO_RESPONSE, 3, "No response from switch whose domain id is %d");
FDMI_SYSLOG_MSG(BAD_FRAME, 3, "Malformed frame received: %s");
// Beyond the fourteen: a damaged store found at a stateful start. Severity 2
// so that the default level shows it: records may have been lost.
FDMI_SYSLOG_MSG(VARN_STORE_DAMAGED, 2,
                "Store %s was damaged: it has been moved aside to %s, and the %u records of it that still read "
                "whole were kept (unreadable parts skipped: %u)");
// Which of the two ways back an active took after its card or its pair ended:
// the operator sees it at the default level.
FDMI_SYSLOG_MSG(HA_ACTIVE, 2,
                "Serving as the active after %s: the database was rebuilt from this card's stores and the peers "
                "are asked for their HBAs (inter-switch requests sent again: %u)");

#undef FDMI_SYSLOG_MSG

uint32_t fdmi_debug_flags = 1;
uint32_t fdmi_syslog_setting = 2;

namespace {

constexpr const char* k_module = "fdmi";
constexpr const char* k_module_desc = "Fabric Device Management Interface";
constexpr uint32_t k_categories = 6;
constexpr const char* k_category_names[] = {
    "fdmi msgs", "fdmi trace", "fdmi errors", "fdmi varn", "fdmi HA sync trace", "fdmi inter-switch msgs", "fdmi log",
};
constexpr size_t k_hist_text_max = 511;
constexpr uint32_t k_hist_bytes = 16384;

// Shared by every message and valid only during one fdmi_syslog call.
char upper_name[64];

// Handed to the system-log registration; its layout is the platform's.
uint8_t proc_data_area[256];

// Every record format starts with this; the name and severity it takes are
// filled here so the caller's own arguments can be forwarded as a va_list.
constexpr std::string_view k_fmt_head = "<<%%%s-%d";

}  // namespace

void fdmi_syslog_write(const fdmi_syslog_msg_t* recp, ...) {
  if (recp == nullptr) return;
  const fdmi_syslog_msg_t& rec = *recp;
  const lumo_syslog_fac_t* fac = rec.facility;
  if (fac == nullptr || fac->level < rec.severity) return;

  size_t i = 0;
  for (; fac->name[i] != '\0' && i + 1 < sizeof upper_name; ++i) {
    const auto c = static_cast<unsigned char>(fac->name[i]);
    upper_name[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  }
  upper_name[i] = '\0';

  // Same text kolva_syslog(sev, format, NAME, sev, args...) would write: the
  // head's "%%%s-%d" is expanded here, the rest of the format stays a format.
  const std::string_view format = rec.format;
  std::string fmt = "<<%%";
  for (const char* p = upper_name; *p != '\0'; ++p) {
    if (*p == '%') fmt += '%';
    fmt += *p;
  }
  fmt += '-';
  fmt += std::to_string(rec.severity);
  if (format.starts_with(k_fmt_head)) {
    fmt += format.substr(k_fmt_head.size());
  } else {
    fmt += format;  // not one of our records; write it as it stands
  }

  va_list ap;
  va_start(ap, recp);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  kolva_vsyslog(rec.severity, fmt.c_str(), ap);
#pragma GCC diagnostic pop
  va_end(ap);
}

void fdmi_trace_text(uint32_t category, uint32_t vsan, std::string_view text) {
  if (lumo_hist_event_subtype_check(FDMI_HIST_EVENT_ID, category) == 0) {
    const size_t len = std::min(text.size(), k_hist_text_max);
    std::array<uint8_t, 4 + k_hist_text_max + 1> rec;
    bio::put_be32(rec, 0, category);
    std::memcpy(rec.data() + 4, text.data(), len);
    rec[4 + len] = 0;
    lumo_hist_event(FDMI_HIST_EVENT_ID, static_cast<uint32_t>(len + 5), rec.data());
  }

  uint32_t flags = 0;
  // Like "%s" of the text: it ends at the first NUL.
  if (lumo_chk_int_all(category, vsan, 0, &flags, 0) != 0)
    debug_print(1, lumo_dbg_modname, "%.*s", static_cast<int>(std::min<size_t>(text.size(), INT_MAX)), text.data());
}

void fdmi_trace(uint32_t category, uint32_t vsan, const char* fmt, ...) {
  // Not formatted at all when neither the history nor the debug output keeps it.
  if (fdmi_trace_kept(category, vsan) == 0) return;
  // Formatted once, on the stack; only a longer text goes to the heap.
  std::array<char, 1024> buf;
  size_t head = 0;
  if (vsan != 0) {
    constexpr std::string_view k_vsan = "vsan ";
    std::memcpy(buf.data(), k_vsan.data(), k_vsan.size());
    head = k_vsan.size();
    head = static_cast<size_t>(std::to_chars(buf.data() + head, buf.data() + 32, vsan).ptr - buf.data());
    buf[head++] = ':';
    buf[head++] = ' ';
  }

  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::vsnprintf(buf.data() + head, buf.size() - head, fmt, ap);
  std::string big;
  std::string_view text(buf.data(), head);
  if (n > 0 && head + static_cast<size_t>(n) < buf.size()) {
    text = std::string_view(buf.data(), head + static_cast<size_t>(n));
  } else if (n > 0) {
    big.assign(buf.data(), head);
    big.resize(head + static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data() + head, static_cast<size_t>(n) + 1, fmt, ap2);
    big.resize(head + static_cast<size_t>(n));
    text = big;
  }
#pragma GCC diagnostic pop
  va_end(ap2);
  va_end(ap);

  fdmi_trace_text(category, vsan, text);
}

size_t fdmi_trace_kept(uint32_t category, uint32_t vsan) {
  uint32_t flags = 0;
  if (lumo_chk_int_all(category, vsan, 0, &flags, 0) != 0) return SIZE_MAX;
  return lumo_hist_event_subtype_check(FDMI_HIST_EVENT_ID, category) == 0 ? k_hist_text_max : 0;
}

int proc_lumo_init(int use_store, int restore, int from_store) {
  proc_global_db_t* db = proc_get_global_db();
  lumo_block_t flags_block{&fdmi_debug_flags, 4};
  lumo_block_t setting_block{&fdmi_syslog_setting, 4};
  const varn_hdl_t store = use_store != 0 ? db->runtime_dbg_hdl : 0;
  const lumo_block_t* flags = use_store != 0 ? &flags_block : nullptr;

  if (lumo_dbg_init(db->endpoint_hdl, k_module, k_module_desc, k_categories, k_category_names, from_store, store,
                    flags) != 0) {
    fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "lumo_dbg_init failed");
    fdmi_trace(FDMI_TRC_ERRORS, 0, "lumo_dbg_init failed");
    return 1;
  }
  if (use_store != 0 && from_store == 0) {
    (void)lumo_dbg_varn_save(flags, store);
    (void)lumo_config_varn(1, store, flags);
  }

  const lumo_block_t* setting = use_store != 0 ? &setting_block : nullptr;
  lumo_sys_facility = &syslog_fac_LOG_FDMI;
  if (lumo_sys_init_helper(db->endpoint_hdl, k_module, k_module_desc, syslog_fac_LOG_FDMI.number, use_store, store,
                           setting, proc_data_area) != 0) {
    fdmi_syslog(syslog_msg_FDMI_INIT_FAILED, "lumo_sys_init failed");
    fdmi_trace(FDMI_TRC_ERRORS, 0, "lumo_sys_init failed");
    return 1;
  }
  if (restore != 0 && store != 0) (void)lumo_sys_varn_restore(store, setting);

  (void)lumo_hist_init(k_hist_bytes);
  return 0;
}
