// Debug and event-history service and the platform system log, shared by
// both backends. Owns the event-history ring, the per-category debug
// switches, the system-log level commands and their records in the debug
// store. Where a line finally goes is the backend's plat_log_write.
//
// Debug-service command (platform message of opcode LUMO_OPC_CMD), payload
// big-endian: u32 command, u32 argument.
//   LUMO_CMD_DEBUG_ON / LUMO_CMD_DEBUG_OFF: argument = category, 0 = all.
//   LUMO_CMD_SYSLOG_LEVEL: argument = facility level, 0..7.
// Shorter payloads, unknown commands and out-of-range arguments are consumed
// and ignored.
//
// Records in the debug store: key 1 the debug switches, key 2 the
// system-log level (layouts in platform/lumo_records.h).
// Settings blocks are read and written as one native u32 word (their first
// four bytes); a block shorter than that is left alone.
#include "platform/lumo.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "platform/byte_io.h"
#include "platform/lumo_records.h"
#include "platform/plat.h"
#include "platform/zuno.h"

lumo_syslog_fac_t* lumo_sys_facility = nullptr;
const char* lumo_dbg_modname = "lumo";

namespace {

constexpr uint32_t k_cat_base = LUMO_REC_CAT_BASE;
constexpr uint32_t k_cat_max = 32;  // switches live in one 32-bit mask
constexpr uint32_t k_hist_default_bytes = 16384;
constexpr uint32_t k_zuno_event_id = 0x7F0000;
constexpr uint32_t k_max_varn_value = LUMO_MAX_VARN_VALUE;
constexpr uint32_t k_key_dbg = LUMO_REC_KEY_DBG;
constexpr uint32_t k_key_sys = LUMO_REC_KEY_SYS;
constexpr uint32_t k_rec_format = LUMO_REC_FORMAT;
constexpr uint32_t k_level_max = LUMO_LEVEL_MAX;
constexpr size_t k_line_max = 2048;

struct hist_rec {
  uint32_t event_id;
  std::vector<uint8_t> data;
};

struct lumo_state {
  std::string modname = "lumo";
  uint32_t ncat = 0;
  uint32_t switches = 0;
  lumo_block_t dbg_flags{nullptr, 0};
  varn_hdl_t dbg_store = 0;  // where switch changes are saved; 0 = nowhere
  lumo_block_t sys_setting{nullptr, 0};
  varn_hdl_t sys_store = 0;  // where level changes are saved; 0 = nowhere
  bool hist_read = false;
  uint32_t hist_limit = k_hist_default_bytes;
  size_t hist_bytes = 0;
  std::deque<hist_rec> hist;
};

lumo_state& st() {
  static lumo_state s;
  return s;
}

// Blocks are copied by value: callers hand us blocks that live on their stack.
lumo_block_t copy_block(const lumo_block_t* b) { return b != nullptr ? *b : lumo_block_t{nullptr, 0}; }

bool block_get(const lumo_block_t& b, uint32_t* out) {
  if (b.addr == nullptr || b.len < 4) return false;
  std::memcpy(out, b.addr, 4);
  return true;
}

void block_put(const lumo_block_t& b, uint32_t v) {
  if (b.addr != nullptr && b.len >= 4) std::memcpy(b.addr, &v, 4);
}

// Formats into buf, never past it; a cut line does not end inside a UTF-8
// sequence.
void format_bounded(char* buf, size_t cap, const char* fmt, va_list ap) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::vsnprintf(buf, cap, fmt != nullptr ? fmt : "", ap);
#pragma GCC diagnostic pop
  if (n < 0) {
    buf[0] = '\0';
    return;
  }
  if (static_cast<size_t>(n) < cap || cap < 2) return;
  // Cut: the last kept byte is buf[cap - 2]. Drop a multi-byte sequence that
  // the cut left incomplete.
  const size_t last = cap - 2;
  size_t lead = last;
  while (lead > 0 && (static_cast<unsigned char>(buf[lead]) & 0xC0u) == 0x80u) --lead;
  const auto c = static_cast<unsigned char>(buf[lead]);
  const size_t need = c >= 0xF0u ? 4 : c >= 0xE0u ? 3 : c >= 0xC0u ? 2 : 1;
  if (lead + need - 1 > last) buf[lead] = '\0';
}

int store_put(varn_hdl_t store, uint32_t key, std::span<const uint8_t> value) {
  const auto kb = lumo_rec_key(key);
  const varn_data_t kd{kb.data(), 4};
  const varn_data_t vd{value.data(), static_cast<uint32_t>(value.size())};
  return varn_store(store, VARN_STORE_PUT, &kd, &vd);
}

// The value of key, or an empty span with the store's code in *err.
std::span<const uint8_t> store_get(varn_hdl_t store, uint32_t key, int* err) {
  const auto kb = lumo_rec_key(key);
  const varn_data_t kd{kb.data(), 4};
  *err = 0;
  const varn_data_t* v = varn2_fetch(store, &kd, err);
  if (*err != 0 || v == nullptr || v->data == nullptr) {
    if (*err == 0) *err = VARN_ERR_NOT_FOUND;
    return {};
  }
  return {static_cast<const uint8_t*>(v->data), v->len};
}

int save_dbg_record(varn_hdl_t store, const lumo_block_t& flags) {
  if (store == 0) return VARN_ERR_BAD_HANDLE;
  uint32_t word = 0;
  (void)block_get(flags, &word);
  return store_put(store, k_key_dbg, lumo_rec_dbg_encode({k_rec_format, st().switches, word}));
}

void save_level(uint32_t level) {
  if (st().sys_store == 0) return;
  (void)store_put(st().sys_store, k_key_sys, lumo_rec_sys_encode({k_rec_format, level}));
}

uint32_t all_mask() { return st().ncat >= 32 ? 0xFFFFFFFFu : (1u << st().ncat) - 1u; }

bool category_bit(uint32_t category, uint32_t* bit) {
  if (category < k_cat_base || category - k_cat_base >= st().ncat) return false;
  *bit = 1u << (category - k_cat_base);
  return true;
}

void switch_debug(uint32_t category, bool on) {
  uint32_t bit = 0;
  if (category == 0) {
    bit = all_mask();
  } else if (!category_bit(category, &bit)) {
    return;
  }
  st().switches = on ? (st().switches | bit) : (st().switches & ~bit);
  if (st().dbg_store != 0) (void)save_dbg_record(st().dbg_store, st().dbg_flags);
}

void set_level(uint32_t level) {
  if (level > k_level_max || lumo_sys_facility == nullptr) return;
  lumo_sys_facility->level = static_cast<uint8_t>(level);
  block_put(st().sys_setting, level);
  save_level(level);
}

void hist_trim() {
  lumo_state& s = st();
  while (s.hist_bytes > s.hist_limit && !s.hist.empty()) {
    s.hist_bytes -= s.hist.front().data.size();
    s.hist.pop_front();
  }
}

}  // namespace

// ---- system log and debug output --------------------------------------------

void kolva_vsyslog(uint32_t severity, const char* fmt, va_list ap) {
  char line[k_line_max];
  format_bounded(line, sizeof line, fmt, ap);
  plat_log_write(0, severity, line);
}

void kolva_syslog(uint32_t severity, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  kolva_vsyslog(severity, fmt, ap);
  va_end(ap);
}

void debug_print(uint32_t level, const char* modname, const char* fmt, ...) {
  char body[k_line_max];
  va_list ap;
  va_start(ap, fmt);
  format_bounded(body, sizeof body, fmt, ap);
  va_end(ap);
  std::string line = modname != nullptr ? modname : lumo_dbg_modname;
  line += ": ";
  line += body;
  plat_log_write(1, level, line.c_str());
}

// ---- registration and stored settings ---------------------------------------

int lumo_dbg_init(int32_t /*endpoint*/, const char* name, const char* /*desc*/, uint32_t ncat,
                  const char* const* /*cat_names*/, int from_store, varn_hdl_t store, const lumo_block_t* flags) {
  if (ncat > k_cat_max) return -1;
  lumo_state& s = st();
  s.modname = name != nullptr ? name : "lumo";
  lumo_dbg_modname = s.modname.c_str();
  s.ncat = ncat;
  s.switches &= all_mask();
  s.dbg_flags = copy_block(flags);
  // A store given here is also where later switch changes go, so settings
  // restored from it stay in step with it.
  s.dbg_store = store;
  if (from_store == 0 || store == 0) return 0;

  int err = 0;
  const std::span<const uint8_t> v = store_get(store, k_key_dbg, &err);
  if (err != 0) return 0;  // nothing saved yet: keep what we have
  lumo_rec_dbg_t rec{};
  if (!lumo_rec_dbg_decode(v, &rec) || rec.format != k_rec_format) return 0;
  s.switches = rec.switches & all_mask();
  block_put(s.dbg_flags, rec.flags);
  return 0;
}

int lumo_sys_init_helper(int32_t /*endpoint*/, const char* /*name*/, const char* /*desc*/, uint32_t /*facility*/,
                         int use_store, varn_hdl_t store, const lumo_block_t* setting, void* /*data_area*/) {
  lumo_state& s = st();
  s.sys_store = use_store != 0 ? store : 0;
  s.sys_setting = use_store != 0 ? copy_block(setting) : lumo_block_t{nullptr, 0};
  return 0;
}

int lumo_dbg_varn_save(const lumo_block_t* flags, varn_hdl_t store) {
  return save_dbg_record(store, copy_block(flags));
}

int lumo_config_varn(int on, varn_hdl_t store, const lumo_block_t* flags) {
  lumo_state& s = st();
  if (on != 0) {
    s.dbg_store = store;
    s.dbg_flags = copy_block(flags);
  } else {
    s.dbg_store = 0;
  }
  return 0;
}

int lumo_sys_varn_restore(varn_hdl_t store, const lumo_block_t* setting) {
  int err = 0;
  const std::span<const uint8_t> v = store_get(store, k_key_sys, &err);
  if (err != 0) return err;
  lumo_rec_sys_t rec{};
  if (!lumo_rec_sys_decode(v, &rec) || rec.format != k_rec_format || rec.level > k_level_max) return -1;
  const uint32_t level = rec.level;
  if (lumo_sys_facility != nullptr) lumo_sys_facility->level = static_cast<uint8_t>(level);
  if (setting != nullptr) block_put(*setting, level);
  block_put(st().sys_setting, level);
  return 0;
}

uint32_t lumo_get_max_varnvalue() { return k_max_varn_value; }

// ---- event history ----------------------------------------------------------

int lumo_hist_init(uint32_t bytes) {
  // Called again on every re-registration: keep what fits, lose no more.
  st().hist_limit = bytes;
  hist_trim();
  return 0;
}

void lumo_hist_read(bool on) {
  lumo_state& s = st();
  s.hist_read = on;
  if (on) return;
  s.hist.clear();
  s.hist_bytes = 0;
}

int lumo_hist_event_subtype_check(uint32_t /*event_id*/, uint32_t /*subtype*/) { return st().hist_read ? 0 : 1; }

int lumo_hist_event(uint32_t event_id, uint32_t len, const void* record) {
  lumo_state& s = st();
  if (!s.hist_read) return 0;  // nobody would read it
  if (record == nullptr && len != 0) return -1;
  if (len > s.hist_limit) return -1;  // could never fit; keep the older records
  const auto* p = static_cast<const uint8_t*>(record);
  s.hist.push_back({event_id, std::vector<uint8_t>(p, p + len)});
  s.hist_bytes += len;
  hist_trim();
  return 0;
}

void lumo_hist_zuno_event(uint32_t kind, const zuno_msg_t* m, uint32_t /*a*/, uint32_t /*b*/) {
  if (!st().hist_read) return;
  std::array<uint8_t, 8> rec{};
  bio::put_be32(rec, 0, kind);
  bio::put_be32(rec, 4, m != nullptr ? zuno_opc_get(m) : 0);
  (void)lumo_hist_event(k_zuno_event_id, static_cast<uint32_t>(rec.size()), rec.data());
}

uint32_t lumo_hist_count() { return static_cast<uint32_t>(st().hist.size()); }

bool lumo_hist_get(uint32_t i, lumo_hist_rec_t* out) {
  const lumo_state& s = st();
  if (out == nullptr || i >= s.hist.size()) return false;
  const hist_rec& r = s.hist[i];
  *out = {r.event_id, static_cast<uint32_t>(r.data.size()), r.data.data()};
  return true;
}

// ---- debug switches and commands --------------------------------------------

int lumo_chk_int_all(uint32_t category, uint32_t /*vsan*/, uint32_t /*a*/, uint32_t* /*flags*/, uint32_t /*b*/) {
  return lumo_chk_int(category);
}

int lumo_chk_int(uint32_t category) {
  uint32_t bit = 0;
  return category_bit(category, &bit) && (st().switches & bit) != 0 ? 1 : 0;
}

int lumo_process_msg(int32_t /*endpoint*/, zuno_msg_t* m) {
  if (m == nullptr || zuno_opc_get(m) != LUMO_OPC_CMD) return -1;
  const uint8_t* p = zuno_payload_get(m);
  bio::reader r(p, p != nullptr ? zuno_payload_size(m) : 0);
  const uint32_t cmd = r.be32();
  const uint32_t arg = r.be32();
  if (r.failed()) return 0;
  switch (cmd) {
    case LUMO_CMD_DEBUG_ON:
      switch_debug(arg, true);
      break;
    case LUMO_CMD_DEBUG_OFF:
      switch_debug(arg, false);
      break;
    case LUMO_CMD_SYSLOG_LEVEL:
      set_level(arg);
      break;
    default:
      break;
  }
  return 0;
}

void lumo_reset() {
  st() = lumo_state{};
  lumo_dbg_modname = st().modname.c_str();
}
