// What the persistence files share among themselves and nobody else uses:
// the process record, their failure reports and the store helpers of
// start-up and high availability (defined in fdmi_persist_store.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "feature/fdmi/server/fdmi_base.h"
#include "platform/varn.h"

namespace fdmi_persist_int {

inline proc_global_db_t& pg() { return *proc_get_global_db(); }

inline void varn_error(const char* op, int code) {
  fdmi_syslog(syslog_msg_VARN_ERROR, op, static_cast<unsigned>(code));
}
inline void internal_error(const char* text) { fdmi_syslog(syslog_msg_INTERNAL_ERROR, text); }

// The failure texts are fixed tables of formats taking (who, code).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
inline void trace_fail(const char* fmt, const char* who, int code) {
  fdmi_trace(FDMI_TRC_VARN, 0, fmt, who, static_cast<unsigned>(code));
}
inline void trace_code(uint32_t category, const char* fmt, int code) {
  fdmi_trace(category, 0, fmt, static_cast<unsigned>(code));
}
inline void trace_text_code(uint32_t category, const char* fmt, const char* text, int code) {
  fdmi_trace(category, 0, fmt, text, static_cast<unsigned>(code));
}
#pragma GCC diagnostic pop

inline const char* c_str(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// A store call with a missing URI fails like a URI the store refuses, so
// every path reports it with its own failure text.
varn_hdl_t open_store(const std::optional<std::string>& uri, int* err);
// Creates an empty store and closes it again, so that the caller's open is
// the only handle to it (nothing is left open when that open fails).
int create_empty(const std::optional<std::string>& uri, uint32_t max_key, uint32_t max_value);
// The URI of store name under base; none without a base or a URI.
std::optional<std::string> uri_under(const char* base, const char* name);
// Value limit of the debug store, as the debug service keeps it.
uint32_t dbg_value_limit();

}  // namespace fdmi_persist_int
