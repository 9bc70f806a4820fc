// Debug and event-history service, and the platform system log.
// Traces go to an event history and, per category, to the debug output.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "platform/varn.h"

struct zuno_msg_t;

// The facility record a program hands to the system log.
struct lumo_syslog_fac_t {
  const char* name;
  uint32_t number;
  uint8_t level_default;
  uint8_t level;  // messages of a severity above it are not written
  uint8_t pad[2];
};

struct lumo_block_t {
  void* addr;
  uint32_t len;
};

extern lumo_syslog_fac_t* lumo_sys_facility;
extern const char* lumo_dbg_modname;

int lumo_dbg_init(int32_t endpoint, const char* name, const char* desc, uint32_t ncat,
                  const char* const* cat_names, int from_store, varn_hdl_t store, const lumo_block_t* flags);
int lumo_sys_init_helper(int32_t endpoint, const char* name, const char* desc, uint32_t facility, int use_store,
                         varn_hdl_t store, const lumo_block_t* setting, void* data_area);
int lumo_dbg_varn_save(const lumo_block_t* flags, varn_hdl_t store);
int lumo_config_varn(int on, varn_hdl_t store, const lumo_block_t* flags);
int lumo_sys_varn_restore(varn_hdl_t store, const lumo_block_t* setting);
int lumo_hist_init(uint32_t bytes);
// Whether the event history is kept: only while something reads it (the test
// backend's inspection turns it on). Off at process start, so writers of a
// history that nobody reads need not even make their records.
void lumo_hist_read(bool on);
// 0 when events of this subtype are recorded.
int lumo_hist_event_subtype_check(uint32_t event_id, uint32_t subtype);
int lumo_hist_event(uint32_t event_id, uint32_t len, const void* record);
// Nonzero when debug output of category (for vsan) is switched on.
int lumo_chk_int_all(uint32_t category, uint32_t vsan, uint32_t a, uint32_t* flags, uint32_t b);
int lumo_chk_int(uint32_t category);
// 0 when the message was a debug-service command and was consumed.
int lumo_process_msg(int32_t endpoint, zuno_msg_t* m);
void lumo_hist_zuno_event(uint32_t kind, const zuno_msg_t* m, uint32_t a, uint32_t b);
uint32_t lumo_get_max_varnvalue();
void debug_print(uint32_t level, const char* modname, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The platform system log.
void kolva_syslog(uint32_t severity, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kolva_vsyslog(uint32_t severity, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// Debug-service commands arrive as platform messages of this opcode and are
// consumed by lumo_process_msg. Payload: u32 command, u32 argument
// (docs/platform-messages.md).
constexpr uint32_t LUMO_OPC_CMD = 7690;
constexpr uint32_t LUMO_CMD_DEBUG_ON = 1;   // argument: category, 0 = all
constexpr uint32_t LUMO_CMD_DEBUG_OFF = 2;  // argument: category, 0 = all
constexpr uint32_t LUMO_CMD_SYSLOG_LEVEL = 3;  // argument: facility level

// Event-history records in the order written (oldest first), for inspection.
struct lumo_hist_rec_t {
  uint32_t event_id;
  uint32_t len;
  const uint8_t* data;
};
uint32_t lumo_hist_count();
bool lumo_hist_get(uint32_t i, lumo_hist_rec_t* out);

// Returns the service to its state at process start (history, switches,
// stored-settings targets, module name); lumo_sys_facility is left alone.
// For test backends that reuse one process for several cases.
void lumo_reset();
