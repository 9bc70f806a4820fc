// Persistence and high availability: the store records of the database and
// the SNMP setting, write-through with mirroring to the standby, the
// standby's side of the mirror, the rebuild of the database from the stores,
// the stores at start-up, save and shrink, and the HA callbacks. The
// containers the restore fills belong to fdmi_db.cpp.
#include "feature/fdmi/server/fdmi_persist.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/lumo.h"
#include "platform/plat.h"
#include "platform/varn.h"
#include "platform/zuno.h"

static_assert(FDMI_VARN_DM_TABLE_LEN == FDMI_MAX_DOMAINS * 20);
static_assert(FDMI_VARN_VSAN_VAL_LEN == 20 + FDMI_VARN_DM_TABLE_LEN);
static_assert(FDMI_VARN_HBA_VAL_FIXED == 36 + 8 * FDMI_VARN_HBA_PORTS_MAX);
static_assert(FDMI_VARN_HBA_PORTS_MAX == FDMI_HBA_PORTS_MAX);
static_assert(FDMI_VARN_VSAN_VAL_LEN <= FDMI_VARN_VAL_MAX);

namespace {

constexpr const char* k_open_cfg = "fdmi_open_cfg";
constexpr const char* k_read_cfg = "fdmi_read_cfg";

proc_global_db_t& pg() { return *proc_get_global_db(); }

void varn_error(const char* op, int code) { fdmi_syslog(syslog_msg_VARN_ERROR, op, static_cast<unsigned>(code)); }
void internal_error(const char* text) { fdmi_syslog(syslog_msg_INTERNAL_ERROR, text); }

const char* c_str(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

// A store call with a missing URI fails like a URI the store refuses, so
// every path below reports it with its own failure text.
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

// The failure texts are fixed tables of formats taking (who, code).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void trace_fail(const char* fmt, const char* who, int code) {
  fdmi_trace(FDMI_TRC_VARN, 0, fmt, who, static_cast<unsigned>(code));
}
void trace_code(uint32_t category, const char* fmt, int code) {
  fdmi_trace(category, 0, fmt, static_cast<unsigned>(code));
}
void trace_text_code(uint32_t category, const char* fmt, const char* text, int code) {
  fdmi_trace(category, 0, fmt, text, static_cast<unsigned>(code));
}
#pragma GCC diagnostic pop

uint32_t dbg_value_limit() { return lumo_get_max_varnvalue() & 0xFFFFu; }

// Creates an empty store and closes it again, so that the caller's open is
// the only handle to it (nothing is left open when that open fails).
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

char key_text[2 * FDMI_VARN_KEY_LEN + 1];
char val_text[2 * FDMI_VARN_VAL_MAX + 1];

// Two lower-case hex digits a byte; the position after them.
char* put_hex(char* out, const uint8_t* b, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *out++ = digits[b[i] >> 4];
    *out++ = digits[b[i] & 0xF];
  }
  return out;
}

const char* hex_text(char* out, const void* p, uint32_t len, uint32_t max) {
  const auto* b = static_cast<const uint8_t*>(p);
  const uint32_t n = (b == nullptr) ? 0 : (len < max ? len : max);
  *put_hex(out, b, n) = '\0';
  return out;
}

// The trace of a store write, "<head>%s), val (%s)" with key and value in
// hex, made directly: it is written for every record, and printf of a few
// hundred hex digits costs more than the record's own store write. No more of
// the value is written than the trace keeps.
void trace_varn_write(std::string_view head, const void* key, uint32_t key_len, const void* val, uint32_t val_len) {
  const size_t kept = fdmi_trace_kept(FDMI_TRC_VARN, 0);
  // Two hex digits a byte: half the kept length always fills the kept text.
  const size_t val_max = std::min<size_t>(kept == SIZE_MAX ? FDMI_VARN_VAL_MAX : (kept + 1) / 2, FDMI_VARN_VAL_MAX);
  const auto* kb = static_cast<const uint8_t*>(key);
  const auto* vb = static_cast<const uint8_t*>(val);
  const size_t kn = kb == nullptr ? 0 : std::min<size_t>(key_len, FDMI_VARN_KEY_LEN);
  const size_t vn = vb == nullptr ? 0 : std::min<size_t>(val_len, val_max);
  static constexpr std::string_view k_mid = "), val (";
  static constexpr size_t k_head_max = 64;
  std::array<char, k_head_max + 2 * FDMI_VARN_KEY_LEN + k_mid.size() + 2 * FDMI_VARN_VAL_MAX + 1> text;
  head = head.substr(0, k_head_max);
  char* o = std::copy(head.begin(), head.end(), text.data());
  o = put_hex(o, kb, kn);
  o = std::copy(k_mid.begin(), k_mid.end(), o);
  o = put_hex(o, vb, vn);
  *o++ = ')';
  fdmi_trace_text(FDMI_TRC_VARN, 0, std::string_view(text.data(), static_cast<size_t>(o - text.data())));
}

}  // namespace

// ---- key and value text ----------------------------------------------------

const char* varn_key_to_char(const void* key, uint32_t len) { return hex_text(key_text, key, len, FDMI_VARN_KEY_LEN); }

const char* varn_val_to_char(const void* val, uint32_t len) { return hex_text(val_text, val, len, FDMI_VARN_VAL_MAX); }


// ---- keys ------------------------------------------------------------------

fdmi_varn_key_t fdmi_varn_key(uint16_t type, uint32_t vsan, std::span<const uint8_t, 8> name) {
  fdmi_varn_key_t k{};
  bio::writer w(k);
  w.be16(type);
  w.zeros(2);
  w.be32(vsan);
  w.bytes(name);
  w.zeros(4);
  return k;
}

fdmi_varn_key_t fdmi_varn_key(uint16_t type) {
  static constexpr std::array<uint8_t, 8> none{};
  return fdmi_varn_key(type, 0, none);
}

// ---- write-through and mirror ----------------------------------------------

int fdmi_sync_to_standby(const varn_data_t* key, const varn_data_t* val, uint32_t op) {
  const uint32_t klen = key != nullptr ? key->len : 0;
  const uint32_t vlen = (val != nullptr && op != FDMI_VARN_OP_DEL) ? val->len : 0;
  // The header has 16 bits per length; a longer piece would be announced wrong.
  if (klen > 0xFFFF || vlen > 0xFFFF) return VARN_ERR_VALUE_SIZE;
  std::array<uint8_t, 4> head{};
  bio::put_be16(head, 0, klen);
  bio::put_be16(head, 2, vlen);
  std::array<zuno_piece_t, 3> pieces{{{head.data(), head.size()},
                                      {key != nullptr ? key->data : nullptr, klen},
                                      {vlen != 0 ? val->data : nullptr, vlen}}};
  const size_t n = vlen != 0 ? 3 : 2;
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  const uint32_t opcode = op == FDMI_VARN_OP_DEL ? FDMI_OPC_VARN_DEL_SYNC : FDMI_OPC_VARN_ADD_SYNC;
  return zuno_send(pg().endpoint_hdl, &dst, opcode, std::span<const zuno_piece_t>(pieces.data(), n));
}

// ---- one store transaction per change ----------------------------------------

#define FDMI_SYSLOG_MSG(NAME, SEV, TEXT) \
  const fdmi_syslog_msg_t syslog_msg_##NAME = {#NAME, &syslog_fac_LOG_FDMI, "<<%%%s-%d-" #NAME ">> " TEXT, SEV, {0, 0, 0}}
// Severity 2: seen at the default level, unlike VARN_ERROR (3), because
// changes are refused for as long as it lasts.
FDMI_SYSLOG_MSG(VARN_WRITES_FAILING, 2, "Store writes failing, changes are refused: %s returned err: 0x%x");
FDMI_SYSLOG_MSG(VARN_WRITES_RECOVERED, 2, "Store writes succeed again after %u failed, last err: 0x%x");
#undef FDMI_SYSLOG_MSG

namespace {

struct mirror_rec_t {
  std::vector<uint8_t> key;
  std::vector<uint8_t> val;  // empty for a deletion
  uint32_t op;
};

struct txn_state_t {
  int depth = 0;
  varn_hdl_t h = 0;    // store whose transaction is open; 0 = not begun yet
  int failed = 0;      // first failure of the change; 0 = none
  bool store_failed = false;  // the failure came from the store itself
  const char* failed_op = nullptr;
  std::vector<mirror_rec_t> mirrors;
};

txn_state_t txn_state;
bool last_not_stored = false;
fdmi_store_status_t store_status;
uint32_t failed_in_outage = 0;

void send_store_status() {
  std::array<uint8_t, 12> p{};
  bio::put_be32(p, 0, store_status.failed_writes);
  bio::put_be32(p, 4, static_cast<uint32_t>(store_status.last_error));
  bio::put_be32(p, 8, store_status.failing ? 1 : 0);
  const std::array<zuno_piece_t, 1> pieces{{{p.data(), p.size()}}};
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 1};  // the system manager
  // A lost report is replaced by the next one; the store's answer matters more.
  (void)zuno_send(pg().endpoint_hdl, &dst, FDMI_OPC_STORE_STATUS, pieces);
}

void store_write_failed(const char* op, int rc) {
  ++store_status.failed_writes;
  ++failed_in_outage;
  store_status.last_error = rc;
  if (!store_status.failing) {
    store_status.failing = true;
    fdmi_syslog(syslog_msg_VARN_WRITES_FAILING, op, static_cast<unsigned>(rc));
  }
  send_store_status();
}

void store_write_done() {
  if (!store_status.failing) return;
  store_status.failing = false;
  fdmi_syslog(syslog_msg_VARN_WRITES_RECOVERED, failed_in_outage, static_cast<unsigned>(store_status.last_error));
  failed_in_outage = 0;
  send_store_status();
}

void txn_mark_failed(const char* op, int rc, bool from_store) {
  auto& t = txn_state;
  if (t.failed != 0) return;
  t.failed = rc != 0 ? rc : VARN_ERR_IO;
  t.store_failed = from_store;
  t.failed_op = op;
}

// True when a write on h belongs to the open change: its records go to
// runtime_db; the configuration store keeps single writes.
bool joins_txn(varn_hdl_t h) { return txn_state.depth > 0 && h != 0 && h == pg().runtime_db_hdl; }

// Opens the store transaction at the change's first write. 0, or the code
// that failed the change.
int txn_ensure_begun(varn_hdl_t h) {
  auto& t = txn_state;
  if (t.failed != 0) return t.failed;
  if (t.h != 0) return 0;
  const int rc = varn_txn_begin(h);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn txn_begin called from fdmi varn_add failed with 0x%x", static_cast<unsigned>(rc));
    varn_error("varn_txn_begin from fdmi txn", rc);
    txn_mark_failed("varn_txn_begin", rc, true);
    return rc;
  }
  t.h = h;
  return 0;
}

void send_mirror(const mirror_rec_t& m) {
  const varn_data_t kd{m.key.data(), static_cast<uint32_t>(m.key.size())};
  const varn_data_t vd{m.val.data(), static_cast<uint32_t>(m.val.size())};
  const bool del = m.op == FDMI_VARN_OP_DEL;
  const int rc = fdmi_sync_to_standby(&kd, del ? nullptr : &vd, m.op);
  if (rc == 0) return;
  // The record is stored; the standby catches up at its next write or at
  // the next global synchronisation.
  if (del) {
    fdmi_trace(FDMI_TRC_VARN, 0, "fdmi sync_to_standby call from fdmi varn_del fail, return err %d\n", rc);
    fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "fdmi sync_to_standby from fdmi varn_del", static_cast<unsigned>(rc));
  } else {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: fdmi sync_to_standby call fail, return err %d\n", "fdmi_varn_add", rc);
    fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "fdmi sync_to_standby from fdmi varn_add", static_cast<unsigned>(rc));
  }
}

// Ends the outermost scope: commit (keep) or roll back, then either send the
// held mirror records or undo memory. True when the change is stored.
bool txn_finish(bool keep) {
  auto& t = txn_state;
  if (keep && t.failed == 0 && t.h != 0) {
    const int rc = varn_txn_commit(t.h);
    if (rc != 0) {
      fdmi_trace(FDMI_TRC_VARN, 0, "varn txn_commit called from fdmi txn failed with 0x%x", static_cast<unsigned>(rc));
      varn_error("varn_txn_commit from fdmi txn", rc);
      txn_mark_failed("varn_txn_commit", rc, true);
    } else {
      t.h = 0;
    }
  }
  const bool stored = keep && t.failed == 0;
  if (t.h != 0) static_cast<void>(varn_txn_rollback(t.h));
  std::vector<mirror_rec_t> mirrors = std::move(t.mirrors);
  const bool began = t.h != 0 || !mirrors.empty() || t.failed != 0;
  const int failed = t.failed;
  const bool store_failed = t.store_failed;
  const char* failed_op = t.failed_op;
  t = txn_state_t{};
  last_not_stored = !stored && failed != 0;

  if (stored) {
    fdmi_db_undo_discard();
    if (began) store_write_done();
    for (const auto& m : mirrors) send_mirror(m);
    return true;
  }
  fdmi_db_undo_restore();
  if (failed != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "change not stored (%s returned 0x%x): undone in memory, nothing mirrored",
               failed_op != nullptr ? failed_op : "store", static_cast<unsigned>(failed));
    if (store_failed) store_write_failed(failed_op != nullptr ? failed_op : "varn_store", failed);
  }
  return false;
}

}  // namespace

fdmi_txn::fdmi_txn() : outer_(txn_state.depth == 0) {
  if (outer_) {
    fdmi_db_undo_begin();
    last_not_stored = false;
  }
  ++txn_state.depth;
}

fdmi_txn::~fdmi_txn() {
  if (done_) return;
  --txn_state.depth;
  if (outer_) static_cast<void>(txn_finish(false));
}

bool fdmi_txn::commit() {
  if (done_) return false;
  done_ = true;
  --txn_state.depth;
  if (!outer_) return txn_state.failed == 0;
  return txn_finish(true);
}

bool fdmi_txn_open() { return txn_state.depth > 0; }

bool fdmi_txn_not_stored() { return last_not_stored; }

void fdmi_txn_fail(int code) {
  if (txn_state.depth > 0) txn_mark_failed("record writer", code, false);
}

const fdmi_store_status_t& fdmi_store_status() { return store_status; }

// ---- write-through -------------------------------------------------------------

int fdmi_varn_add(varn_hdl_t h, const void* key, uint32_t key_len, const void* val, uint32_t val_len) {
  if (pg().restore_in_progress != 0) return 0;

  static constexpr uint8_t dummy = 0;
  if (val == nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "Adding varn key (%s) with dummy_val", varn_key_to_char(key, key_len));
    val = &dummy;
    val_len = 1;
  } else {
    trace_varn_write("Adding varn key (", key, key_len, val, val_len);
  }

  const bool in_txn = joins_txn(h);
  // A change that failed already is undone whole: its later writes are not tried.
  if (in_txn) {
    if (const int rc = txn_ensure_begun(h); rc != 0) return rc;
  }
  const varn_data_t kd{key, key_len};
  const varn_data_t vd{val, val_len};
  int rc = varn_store(h, VARN_STORE_REPLACE, &kd, &vd);
  if (rc == VARN_ERR_NOT_FOUND) rc = varn_store(h, VARN_STORE_ADD, &kd, &vd);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn store called from fdmi varn_add failed with %d", rc);
    varn_error("varn_store from fdmi varn_add", rc);
    if (in_txn)
      txn_mark_failed("varn_store", rc, true);
    else
      store_write_failed("varn_store", rc);
    return rc;
  }
  if (in_txn) {
    const auto* k = static_cast<const uint8_t*>(key);
    const auto* v = static_cast<const uint8_t*>(val);
    txn_state.mirrors.push_back({{k, k + key_len}, {v, v + val_len}, FDMI_VARN_OP_ADD});
    return 0;
  }
  store_write_done();

  rc = fdmi_sync_to_standby(&kd, &vd, FDMI_VARN_OP_ADD);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: fdmi sync_to_standby call fail, return err %d\n", "fdmi_varn_add", rc);
    fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "fdmi sync_to_standby from fdmi varn_add", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}

int fdmi_varn_del(varn_hdl_t h, const void* key, uint32_t key_len) {
  fdmi_trace(FDMI_TRC_VARN, 0, "Deleting varn key (%s)", varn_key_to_char(key, key_len));
  const bool in_txn = joins_txn(h);
  if (in_txn) {
    if (const int rc = txn_ensure_begun(h); rc != 0) return rc;
  }
  const varn_data_t kd{key, key_len};
  int rc = varn_delete(h, &kd);
  if (rc != 0 && rc != VARN_ERR_NOT_FOUND) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn_delete call from fdmi varn_del failed with err: %d", rc);
    varn_error("varn_delete from fdmi varn_del", rc);
    // A record that was not there is gone all the same: only a store that
    // refused the deletion fails the change.
    if (in_txn)
      txn_mark_failed("varn_delete", rc, true);
    else
      store_write_failed("varn_delete", rc);
  }
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn delete called from fdmi varn_del failed with 0x%x", static_cast<unsigned>(rc));
    varn_error("varn_delete from fdmi varn_del", rc);
    return rc;
  }
  if (in_txn) {
    const auto* k = static_cast<const uint8_t*>(key);
    txn_state.mirrors.push_back({{k, k + key_len}, {}, FDMI_VARN_OP_DEL});
    return 0;
  }
  store_write_done();

  rc = fdmi_sync_to_standby(&kd, nullptr, FDMI_VARN_OP_DEL);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "fdmi sync_to_standby call from fdmi varn_del fail, return err %d\n", rc);
    fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "fdmi sync_to_standby from fdmi varn_del", static_cast<unsigned>(rc));
    return rc;
  }
  return 0;
}

// ---- standby side of the mirror --------------------------------------------

namespace {

struct mirror_t {
  std::span<const uint8_t> key;
  std::span<const uint8_t> val;  // empty when the record carries no value
};

// Reads {k, v, key, value} and refuses lengths that run past the payload; a
// key shorter than its type field cannot choose a store either.
std::optional<mirror_t> mirror_decode(const char* who, std::span<const uint8_t> payload, bool with_value) {
  bio::reader r(payload);
  const uint16_t klen = r.be16();
  const uint16_t vlen = r.be16();
  if (r.failed()) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: payload of %zu bytes has no lengths header, dropped", who, payload.size());
    return std::nullopt;
  }
  mirror_t m{};
  m.key = r.view(klen);
  if (with_value) m.val = r.view(vlen);
  if (r.failed()) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: key length %u, value length %u do not fit a payload of %zu bytes, dropped", who,
               klen, vlen, payload.size());
    return std::nullopt;
  }
  if (klen < 2) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: key of %u bytes has no key type, dropped", who, klen);
    return std::nullopt;
  }
  return m;
}

varn_hdl_t store_for_key(std::span<const uint8_t> key) {
  // Key types with the high bit set are database records.
  return (key[0] & 0x80) != 0 ? pg().runtime_db_hdl : pg().runtime_cfg_hdl;
}

std::span<const uint8_t> payload_of(zuno_msg_t* msg) {
  const uint8_t* p = msg != nullptr ? zuno_payload_get(msg) : nullptr;
  const uint32_t n = msg != nullptr ? zuno_payload_size(msg) : 0;
  if (p == nullptr || n == 0) return {};
  return {p, n};
}

}  // namespace

int fdmi_varn_add_sync_apply(zuno_msg_t* msg) {
  const auto payload = payload_of(msg);
  if (payload.empty()) return 2;
  const auto m = mirror_decode("fdmi_varn_add_sync", payload, true);
  if (!m) return 2;

  static constexpr uint8_t dummy = 0;
  const varn_data_t kd{m->key.data(), static_cast<uint32_t>(m->key.size())};
  const varn_data_t vd = m->val.empty() ? varn_data_t{&dummy, 1}
                                        : varn_data_t{m->val.data(), static_cast<uint32_t>(m->val.size())};
  trace_varn_write("VARN Add Sync: varn key (", kd.data, kd.len, vd.data, vd.len);

  const varn_hdl_t h = store_for_key(m->key);
  int rc = varn_store(h, VARN_STORE_REPLACE, &kd, &vd);
  if (rc == VARN_ERR_NOT_FOUND) rc = varn_store(h, VARN_STORE_ADD, &kd, &vd);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn_store call from fdmi varn_add_sync fail return err: 0x%x\n",
               static_cast<unsigned>(rc));
    varn_error("varn_store call from fdmi varn_add_sync", rc);
  }
  return rc;
}

int fdmi_varn_del_sync_apply(zuno_msg_t* msg) {
  const auto payload = payload_of(msg);
  if (payload.empty()) return 2;
  const auto m = mirror_decode("fdmi_varn_del_sync", payload, false);
  if (!m) return 2;

  const varn_data_t kd{m->key.data(), static_cast<uint32_t>(m->key.size())};
  fdmi_trace(FDMI_TRC_VARN, 0, "VARN Del sync: varn key (%s)", varn_key_to_char(kd.data, kd.len));
  const int rc = varn_delete(store_for_key(m->key), &kd);
  if (rc != 0 && rc != VARN_ERR_NOT_FOUND) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn_delete call from fdmi varn_del_sync failed with err: 0x%x\n",
               static_cast<unsigned>(rc));
    varn_error("varn_delete call from fdmi varn_del_sync", rc);
  }
  return rc;
}

void fdmi_varn_add_sync(zuno_msg_t* msg) { static_cast<void>(fdmi_varn_add_sync_apply(msg)); }
void fdmi_varn_del_sync(zuno_msg_t* msg) { static_cast<void>(fdmi_varn_del_sync_apply(msg)); }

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

  if (g.ha_role == 0 && proc_lumo_init(1, 0, 1) != 0) {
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
    if (g.ha_role == 0 && proc_lumo_init(1, 0, 1) != 0) {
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

// ---- high availability -------------------------------------------------------

int corvincb_gsync_snapshot(uint32_t context, const char* base) {
  auto& g = pg();
  struct one_t {
    varn_hdl_t h;
    const char* name;
    const char* fail;
  };
  const one_t stores[] = {
      {g.runtime_cfg_hdl, "runtime_cfg", "Failed to save runtime config to %s with err code: 0x%x"},
      {g.runtime_db_hdl, "runtime_db", "Failed to save runtime db to %s with err code: 0x%x"},
      {g.runtime_dbg_hdl, "runtime_dbg", "Failed to save runtime debug to %s with err code: 0x%x"},
  };
  int status = 0;
  int last = 0;
  for (const auto& s : stores) {
    const auto uri = uri_under(base, s.name);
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

int fdmi_gsync_store_copy(const char* base, const char* name, const char* destination) {
  const auto src_uri = uri_under(base, name);
  int err = 0;
  const varn_hdl_t src = open_store(src_uri, &err);
  if (err != 0) {
    fdmi_trace(FDMI_TRC_HA, 0, "varn_open %s failed with 0x%x", src_uri ? src_uri->c_str() : "(none)",
               static_cast<unsigned>(err));
    return 2;
  }
  fdmi_trace(FDMI_TRC_HA, 0, "Performing gsync to %s", destination != nullptr ? destination : "(none)");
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
  if (proc_lumo_init(1, 1, 0) != 0) {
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
  const uint32_t services[] = {ZUNO_SERVICE_FDMI};
  static_cast<void>(zuno_gsync_done(pg().endpoint_hdl, 1, services));
  return 0;
}

int corvincb_gsync_failed(uint32_t context) {
  auto& g = pg();
  fdmi_trace(FDMI_TRC_HA, 0, "GSYNC failed");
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
    if (*s.h != 0) continue;
    const int rc = create_empty(*s.uri, s.max_key, s.max_value);
    if (rc != 0) {
      varn_error(s.create_op, rc);
      status = -1;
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
  return 0;
}

// ---- rebuild -----------------------------------------------------------------

namespace {

// Port entries by VSAN and name while a rebuild runs that began with no port
// entry anywhere: every entry there is then one this rebuild made and keeps
// here, so finding one is a probe or two in one flat table instead of a walk
// along one of the 2048 chains all ports share (some 16 entries each at 32k
// ports, which made those walks the rebuild's largest cost). Restore
// operations outside such a rebuild, or a rebuild over a database that
// holds ports, use the chains.
class rebuild_port_index {
 public:
  bool active() const { return active_; }
  void start(bool active) {
    drop();
    active_ = active;
  }
  // Gives the memory back and leaves the lookups to the chains.
  void drop() {
    active_ = false;
    used_ = 0;
    std::vector<slot>().swap(slots_);
  }
  fdmi_port_attr_ent_t* find(uint32_t vsan, const fdmi_wwn_t& wwn) const {
    if (slots_.empty()) return nullptr;
    const uint64_t name = bio::get_be64(wwn, 0);
    for (size_t i = home(vsan, name);; i = (i + 1) & (slots_.size() - 1)) {
      const slot& s = slots_[i];
      if (s.entry == nullptr) return nullptr;
      if (s.name == name && s.vsan == vsan) return s.entry;
    }
  }
  // False when the table could not grow.
  bool add(uint32_t vsan, const fdmi_wwn_t& wwn, fdmi_port_attr_ent_t* e) {
    if (2 * (used_ + 1) > slots_.size()) {
      try {
        std::vector<slot> old(std::max<size_t>(1024, 2 * slots_.size()));
        old.swap(slots_);
        for (const slot& s : old)
          if (s.entry != nullptr) place(s);
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    place(slot{bio::get_be64(wwn, 0), vsan, e});
    ++used_;
    return true;
  }

 private:
  struct slot {
    uint64_t name = 0;
    uint32_t vsan = 0;
    fdmi_port_attr_ent_t* entry = nullptr;  // null: free
  };
  size_t home(uint32_t vsan, uint64_t name) const {
    const uint64_t h = (name ^ (uint64_t{vsan} << 40)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> 32) & (slots_.size() - 1);
  }
  void place(const slot& s) {
    size_t i = home(s.vsan, s.name);
    while (slots_[i].entry != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }

  bool active_ = false;
  size_t used_ = 0;
  std::vector<slot> slots_;  // a power of two long, at most half used
};

rebuild_port_index& rebuild_ports() {
  static rebuild_port_index r;
  return r;
}

// Holds the index for the length of one rebuild.
class rebuild_port_scope {
 public:
  rebuild_port_scope() {
    rebuild_ports().start(std::all_of(fdmi_port_attr_tbl.begin(), fdmi_port_attr_tbl.end(),
                                      [](const queue_head_t& q) { return queue_first(&q) == nullptr; }));
  }
  ~rebuild_port_scope() { rebuild_ports().drop(); }
  rebuild_port_scope(const rebuild_port_scope&) = delete;
  rebuild_port_scope& operator=(const rebuild_port_scope&) = delete;
};

fdmi_port_attr_ent_t* restore_port_find(uint32_t vsan, const fdmi_wwn_t& wwn) {
  const auto& r = rebuild_ports();
  return r.active() ? r.find(vsan, wwn) : fdmi_db_port_find(vsan, wwn, nullptr);
}

void restore_port_link(std::unique_ptr<fdmi_port_attr_ent_t> p) {
  fdmi_port_attr_ent_t* e = fdmi_port_ent_link(std::move(p));
  auto& r = rebuild_ports();
  // An index missing one entry would answer wrongly: the chains take over.
  if (r.active() && e != nullptr && !r.add(e->hba->vsan, e->port_wwn, e)) r.drop();
}

}  // namespace

int fdmi_db_rebuild(varn_hdl_t h, int restore_db) {
  if (h == 0) return 0;
  const rebuild_port_scope ports;
  int err = 0;
  const varn_data_t* key = varn_move2location(h, VARN_MOVE_FIRST, &err);
  for (;;) {
    // A failing store also answers with no record: its error decides, so a
    // failure is not taken for the end of the walk.
    if (err == VARN_ERR_NOT_FOUND || (err == 0 && key == nullptr)) return 0;
    if (err != 0) {
      trace_code(FDMI_TRC_VARN, "varn move2location called from fdmi db_rebuild failed with 0x%x", err);
      varn_error("varn move2location called from fdmi db_rebuild", err);
      return 2;
    }
    const varn_data_t* val = varn_getvalue(h, &err);
    if (err != 0) {
      trace_code(FDMI_TRC_VARN, "varn getvalue called from fdmi db_rebuild failed with 0x%x", err);
      varn_error("varn getvalue called from fdmi db_rebuild", err);
      return 2;
    }
    if (val == nullptr) {
      fdmi_trace(FDMI_TRC_VARN, 0, "varn getvalue called from fdmi db_rebuild failed. val_p == NULL");
      return 2;
    }

    const auto* kb = static_cast<const uint8_t*>(key->data);
    const uint16_t type = (kb != nullptr && key->len >= 2) ? bio::get_be16({kb, key->len}, 0) : 0;
    int (*restore)(const varn_data_t*, const varn_data_t*) = nullptr;
    bool known = true;
    switch (type) {
      case FDMI_VARN_KEY_SNMP_NOTIF: restore = fdmi_cfg_snmp_notif_varn_restore; break;
      case FDMI_VARN_KEY_VSAN_INFO: restore = restore_db != 0 ? fdmi_vsan_info_varn_restore : nullptr; break;
      case FDMI_VARN_KEY_HBA_ENT: restore = restore_db != 0 ? fdmi_hba_ent_varn_restore : nullptr; break;
      case FDMI_VARN_KEY_PORT_ENT: restore = restore_db != 0 ? fdmi_port_ent_varn_restore : nullptr; break;
      case FDMI_VARN_KEY_SUPPRESS_UPDATE:
        restore = restore_db != 0 ? fdmi_suppress_update_info_varn_restore : nullptr;
        break;
      default: known = false; break;
    }
    if (!known) {
      fdmi_trace(FDMI_TRC_VARN, 0, "unknown varn key type %d", type);
      fdmi_syslog(syslog_msg_VARN_CFG_RESTORE_ERROR, "unknown varn key type", 0u, static_cast<int>(type));
    } else if (restore != nullptr) {
      const int rc = restore(key, val);
      if (rc != 0) {
        fdmi_trace(FDMI_TRC_VARN, 0, "api call for varn key type %d fail with err = 0x%x", type,
                   static_cast<unsigned>(rc));
        fdmi_syslog(syslog_msg_VARN_CFG_RESTORE_ERROR, "runtime db", static_cast<unsigned>(rc), static_cast<int>(type));
      }
    }
    key = varn_move2location(h, VARN_MOVE_NEXT, &err);
  }
}

namespace {

std::span<const uint8_t> bytes_of(const varn_data_t* d) {
  if (d == nullptr || d->data == nullptr) return {};
  return {static_cast<const uint8_t*>(d->data), d->len};
}

// A record whose fields do not fit its bytes is refused before anything is
// read from it.
int refuse_short(const char* what, uint32_t vsan, size_t have, size_t need) {
  fdmi_trace(FDMI_TRC_VARN, vsan, "%s record of %zu bytes needs %zu, refused\n", what, have, need);
  return -1;
}

}  // namespace

int fdmi_cfg_snmp_notif_varn_restore(const varn_data_t*, const varn_data_t* val) {
  const auto v = bytes_of(val);
  if (v.size() < 4) return refuse_short("snmp notification", 0, v.size(), 4);
  fdmi_set_enable_snmp_notif(bio::get_be32(v, 0));
  return 0;
}

int fdmi_suppress_update_info_varn_restore(const varn_data_t*, const varn_data_t* val) {
  const auto v = bytes_of(val);
  if (v.size() < FDMI_SUPPRESS_INFO_LEN) return refuse_short("suppress update", 0, v.size(), FDMI_SUPPRESS_INFO_LEN);
  std::memcpy(suppress_update_info, v.data(), FDMI_SUPPRESS_INFO_LEN);
  fdmi_trace(FDMI_TRC_VARN, 0, "%s: restored suppress_update_info list: (%s)\n",
             "fdmi_suppress_update_info_varn_restore", fdmi_print_suppress_info_list());
  return 0;
}

// ---- record writers ------------------------------------------------------------

int fdmi_cfg_snmp_notif_varn_update(uint32_t enable, uint32_t op) {
  std::array<uint8_t, 4> val{};
  bio::put_be32(val, 0, enable);
  if (op == FDMI_VARN_OP_DEL) return 0;
  const auto key = fdmi_varn_key(FDMI_VARN_KEY_SNMP_NOTIF);
  const int rc = fdmi_varn_add(pg().runtime_cfg_hdl, key.data(), FDMI_VARN_KEY_LEN, val.data(), 4);
  if (rc != 0) {
    trace_text_code(FDMI_TRC_VARN, "%s: fdmi varn_add failed error=0x%x\n", "fdmi_cfg_snmp_notif_varn_update", rc);
    varn_error("fdmi varn_add call in fdmi fdmi_cfg_snmp_notif_varn_update fail", rc);
  }
  return rc;
}

int fdmi_suppress_update_varn_update(const uint8_t* bitmap, uint32_t op) {
  const auto key = fdmi_varn_key(FDMI_VARN_KEY_SUPPRESS_UPDATE);
  const auto h = pg().runtime_db_hdl;
  if (op == FDMI_VARN_OP_DEL) {
    const int rc = fdmi_varn_del(h, key.data(), FDMI_VARN_KEY_LEN);
    if (rc != 0) varn_error("fdmi varn_del call in fdmi suppress_update_varn_update fail", rc);
    return rc;
  }
  std::array<uint8_t, FDMI_SUPPRESS_INFO_LEN> val{};
  if (bitmap != nullptr) std::memcpy(val.data(), bitmap, val.size());
  const int rc = fdmi_varn_add(h, key.data(), FDMI_VARN_KEY_LEN, val.data(), FDMI_SUPPRESS_INFO_LEN);
  if (rc != 0) varn_error("fdmi varn_add call in fdmi suppress_update_varn_update fail", rc);
  return rc;
}


namespace {

// The writers' common tail: delete, or write the value, in runtime_db, and
// report a failure with the writer's own texts.
int write_db_record(const char* who, const fdmi_varn_key_t& key, uint32_t op, std::span<const uint8_t> val,
                    uint32_t vsan, const char* del_text, const char* add_text) {
  const varn_hdl_t h = pg().runtime_db_hdl;
  if (op == FDMI_VARN_OP_DEL) {
    const int rc = fdmi_varn_del(h, key.data(), FDMI_VARN_KEY_LEN);
    if (rc != 0) {
      fdmi_trace(FDMI_TRC_VARN, vsan, "%s: fdmi varn_del failed error=0x%x\n", who, static_cast<unsigned>(rc));
      varn_error(del_text, rc);
    }
    return rc;
  }
  const int rc = fdmi_varn_add(h, key.data(), FDMI_VARN_KEY_LEN, val.data(), static_cast<uint32_t>(val.size()));
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, vsan, "%s: fdmi varn_add failed error=0x%x\n", who, static_cast<unsigned>(rc));
    varn_error(add_text, rc);
  }
  return rc;
}

// A value that cannot be built faithfully is not written: the store keeps
// its last good record and the caller hears of the failure.
int refuse_value(const char* who, uint32_t vsan, const char* why, const char* add_text) {
  fdmi_txn_fail(VARN_ERR_VALUE_SIZE);
  fdmi_trace(FDMI_TRC_VARN, vsan, "%s: %s\n", who, why);
  fdmi_trace(FDMI_TRC_VARN, vsan, "%s: fdmi varn_add failed error=0x%x\n", who,
             static_cast<unsigned>(VARN_ERR_VALUE_SIZE));
  varn_error(add_text, VARN_ERR_VALUE_SIZE);
  return VARN_ERR_VALUE_SIZE;
}

}  // namespace

int fdmi_vsan_info_varn_update(const fdmi_vsan_info_t* vsan, uint32_t op) {
  if (vsan == nullptr) return VARN_ERR_BAD_ARG;
  const auto key = fdmi_varn_key(FDMI_VARN_KEY_VSAN_INFO, vsan->vsan, fdmi_wwn_t{});
  std::array<uint8_t, FDMI_VARN_VSAN_VAL_LEN> val{};
  if (op != FDMI_VARN_OP_DEL) {
    bio::writer w(val);
    w.bytes(vsan->switch_wwn);
    w.be32(vsan->isw_timeout.sec);
    w.be32(vsan->isw_timeout.usec);
    w.u8(vsan->local_dm_id);
    w.u8(vsan->interop_mode);
    w.zeros(2);
    for (const auto& d : vsan->dm_info) {
      w.be32(d.reachable);
      w.be32(d.reserved);
      w.bytes(d.switch_wwn);
      w.be32(d.virtual_dm);
    }
  }
  return write_db_record("fdmi_vsan_info_varn_update", key, op, val, vsan->vsan,
                         "fdmi varn_del call in fdmi vsan_info_varn_update fail",
                         "fdmi varn_add call in fdmi vsan_info_varn_update fail");
}

int fdmi_hba_ent_varn_update(const hba_ent_t* hba, uint32_t op) {
  if (hba == nullptr) return VARN_ERR_BAD_ARG;
  static constexpr const char* who = "fdmi_hba_ent_varn_update";
  static constexpr const char* add_text = "fdmi varn_add call in fdmi hba_ent_varn_update fail";
  const auto key = fdmi_varn_key(FDMI_VARN_KEY_HBA_ENT, hba->vsan, hba->hba_id);
  std::array<uint8_t, FDMI_VARN_VAL_MAX> val{};
  size_t len = 0;
  if (op != FDMI_VARN_OP_DEL) {
    // The block actually held, whatever the length field says.
    const auto attr = fdmi_hba_attr(hba);
    const uint32_t m = fdmi_port_list_count(hba->port_list.get());
    if (m > FDMI_VARN_HBA_PORTS_MAX) return refuse_value(who, hba->vsan, "port list longer than 32", add_text);
    if (attr.size() > FDMI_VARN_VAL_MAX - FDMI_VARN_HBA_VAL_FIXED || attr.size() > 0xFFFF)
      return refuse_value(who, hba->vsan, "attribute block larger than the record", add_text);
    bio::writer w(val);
    w.bytes(hba->principal_sw_wwn);
    w.bytes(hba->reg_port_wwn);
    w.u8(hba->principal_dm_id);
    w.zeros(3);
    w.be32(hba->fcid);
    w.be16(static_cast<uint32_t>(attr.size()));
    w.zeros(2);
    w.be32(hba->locally_registered);
    w.be32(m);
    for (uint32_t i = 0; i < m; ++i) w.bytes(fdmi_port_list_wwn(*hba->port_list, i));
    w.zeros(8 * (FDMI_VARN_HBA_PORTS_MAX - m));
    w.bytes(attr);
    len = w.size();
  }
  return write_db_record(who, key, op, std::span<const uint8_t>(val.data(), len), hba->vsan,
                         "fdmi varn_del call in fdmi hba_ent_varn_update fail", add_text);
}

int fdmi_port_ent_varn_update(const fdmi_port_attr_ent_t* port, uint32_t op) {
  if (port == nullptr || port->hba == nullptr) return VARN_ERR_BAD_ARG;
  static constexpr const char* who = "fdmi_port_ent_varn_update";
  static constexpr const char* add_text = "fdmi varn_add call in fdmi port_ent_varn_update fail";
  const uint32_t vsan = port->hba->vsan;
  const auto key = fdmi_varn_key(FDMI_VARN_KEY_PORT_ENT, vsan, port->port_wwn);
  std::array<uint8_t, FDMI_VARN_VAL_MAX> val{};
  size_t len = 0;
  if (op != FDMI_VARN_OP_DEL) {
    const auto attr = fdmi_port_attr(port);
    if (attr.size() > FDMI_VARN_VAL_MAX - 4)
      return refuse_value(who, vsan, "attribute block larger than the record", add_text);
    bio::writer w(val);
    w.be32(static_cast<uint32_t>(attr.size()));
    w.bytes(attr);
    len = w.size();
  }
  return write_db_record(who, key, op, std::span<const uint8_t>(val.data(), len), vsan,
                         "fdmi varn_del call in fdmi port_ent_varn_update fail", add_text);
}

// ---- restore of the database records -----------------------------------------

namespace {

// VSAN number and name of a database key; false for a key too short to hold them.
bool key_fields(const varn_data_t* key, uint32_t* vsan, fdmi_wwn_t* name) {
  const auto k = bytes_of(key);
  if (k.size() < 16) return false;
  *vsan = bio::get_be32(k, 4);
  std::memcpy(name->data(), k.data() + 8, 8);
  return true;
}

}  // namespace

int fdmi_vsan_info_varn_restore(const varn_data_t* key, const varn_data_t* val) {
  uint32_t vsan = 0;
  fdmi_wwn_t unused{};
  if (!key_fields(key, &vsan, &unused)) return refuse_short("vsan key", 0, bytes_of(key).size(), 16);
  const auto v = bytes_of(val);
  if (v.size() < FDMI_VARN_VSAN_VAL_LEN) return refuse_short("vsan", vsan, v.size(), FDMI_VARN_VSAN_VAL_LEN);
  if (fdmi_vsan_info_get(vsan) != nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "vsan %d already present, FAIL\n", static_cast<int>(vsan));
    return 0;
  }
  fdmi_vsan_info_t* rec = fdmi_vsan_db_init(vsan, nullptr, 0, 0, 0);
  if (rec == nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "fdmi vsan_db_init fail for vsan %d\n", static_cast<int>(vsan));
    internal_error("fdmi vsan_db_init fail");
    return -1;
  }
  bio::reader r(v);
  r.bytes(rec->switch_wwn);
  rec->isw_timeout.sec = r.be32();
  rec->isw_timeout.usec = r.be32();
  rec->local_dm_id = r.u8();
  rec->interop_mode = r.u8();
  r.skip(2);
  for (auto& d : rec->dm_info) {
    d.reachable = r.be32();
    d.reserved = r.be32();
    r.bytes(d.switch_wwn);
    d.virtual_dm = r.be32();
  }
  return 0;
}

int fdmi_hba_ent_varn_restore(const varn_data_t* key, const varn_data_t* val) {
  static constexpr const char* who = "fdmi_hba_ent_varn_restore";
  uint32_t vsan = 0;
  fdmi_wwn_t hba_id{};
  if (!key_fields(key, &vsan, &hba_id)) return refuse_short("hba key", 0, bytes_of(key).size(), 16);
  const auto v = bytes_of(val);
  if (v.size() < FDMI_VARN_HBA_VAL_FIXED) return refuse_short("hba", vsan, v.size(), FDMI_VARN_HBA_VAL_FIXED);
  const uint16_t n = bio::get_be16(v, 24);
  const uint32_t m = bio::get_be32(v, 32);
  if (m > FDMI_VARN_HBA_PORTS_MAX) {
    fdmi_trace(FDMI_TRC_VARN, vsan, "hba record claims %u ports, room for 32, refused\n", m);
    return -1;
  }
  if (v.size() < size_t{FDMI_VARN_HBA_VAL_FIXED} + n)
    return refuse_short("hba", vsan, v.size(), size_t{FDMI_VARN_HBA_VAL_FIXED} + n);

  fdmi_vsan_info_t* rec = fdmi_vsan_info_get(vsan);
  if (rec == nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "vsan %d not present for the hba being added FAIL\n", static_cast<int>(vsan));
    return -1;
  }
  if (fdmi_hba_find(vsan, hba_id) != nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "hba %s entry already present for vsan %d\n", fdmi_wwn_text(hba_id).c_str(),
               static_cast<int>(vsan));
    return 0;
  }

  std::unique_ptr<hba_ent_t> fresh;
  try {
    fresh = std::make_unique<hba_ent_t>();
  } catch (const std::bad_alloc&) {
    internal_error("malloc fail for fdmi hba_ent_t in fdmi hba_ent_varn_restore api\n");
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: malloc fail for fdmi hba_ent_t\n", who);
    return 1;
  }
  fresh->vsan = vsan;
  fresh->hba_id = hba_id;
  fresh->principal_dm_id = v[16];
  int failed_index = 0;
  hba_ent_t* e = fdmi_hba_ent_insert(rec, std::move(fresh), &failed_index);
  if (e == nullptr) {
    if (failed_index == 2) {
      internal_error("tavlo_add fail for dm_hba_tavlo in fdmi hba_ent_varn_restore api\n");
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: tavlo_add fail for dm_hba_tavlo\n", who);
    } else {
      internal_error("tavlo_add fail for hba_dm_tavlo in fdmi hba_ent_varn_restore api\n");
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: tavlo_add fail for hba_dm_tavlo\n", who);
    }
    return -1;
  }

  bio::reader r(v);
  r.bytes(e->principal_sw_wwn);
  r.bytes(e->reg_port_wwn);
  r.skip(4);  // principal domain, already set, and padding
  e->fcid = r.be32();
  r.skip(4);  // attribute length and padding, read above
  e->locally_registered = r.be32();

  // The attribute block is restored even without ports: what was stored is
  // what was held.
  if (n != 0) {
    try {
      e->hba_attr = fdmi_attr_block_copy(v.subspan(FDMI_VARN_HBA_VAL_FIXED, n));
      e->hba_attr_len = n;
    } catch (const std::bad_alloc&) {
      internal_error("malloc fail for hba_attr_len in fdmi hba_ent_varn_restore api\n");
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: malloc fail for hba_attr_len\n", who);
      return 1;
    }
  }
  if (m == 0) return 0;

  // One port entry per VSAN and WWN: a name another HBA restored first, or
  // one named twice, stays with its first owner and leaves this list.
  std::array<fdmi_wwn_t, FDMI_VARN_HBA_PORTS_MAX> kept{};
  uint32_t count = 0;
  const auto names = [&] { return std::span<const fdmi_wwn_t>(kept).first(count); };
  for (uint32_t i = 0; i < m; ++i) {
    fdmi_wwn_t w{};
    std::memcpy(w.data(), v.data() + 36 + 8 * i, 8);
    const bool twice = std::find(names().begin(), names().end(), w) != names().end();
    if (twice || restore_port_find(vsan, w) != nullptr) {
      fdmi_trace(FDMI_TRC_VARN, vsan, "%s: port %s of hba %s already restored, left out\n", who,
                 fdmi_wwn_text(w).c_str(), fdmi_wwn_text(hba_id).c_str());
      continue;
    }
    kept[count++] = w;
  }
  if (count == 0) return 0;
  try {
    auto pl = fdmi_port_list_make(count);
    for (uint32_t i = 0; i < count; ++i) fdmi_port_list_set_wwn(*pl, i, kept[i]);
    e->port_list = std::move(pl);
  } catch (const std::bad_alloc&) {
    internal_error("malloc fail for port_list_t in fdmi hba_ent_varn_restore api\n");
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: malloc fail for port_list_t\n", who);
    return 1;
  }
  for (const auto& w : names()) {
    std::unique_ptr<fdmi_port_attr_ent_t> p;
    try {
      p = std::make_unique<fdmi_port_attr_ent_t>();
    } catch (const std::bad_alloc&) {
      internal_error("malloc fail for fdmi_port_attr_ent_t in fdmi hba_ent_varn_restore api\n");
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: malloc fail for fdmi_port_attr_ent_t\n", who);
      return 1;
    }
    p->port_wwn = w;
    p->hba = e;
    restore_port_link(std::move(p));
  }
  return 0;
}

int fdmi_port_ent_varn_restore(const varn_data_t* key, const varn_data_t* val) {
  uint32_t vsan = 0;
  fdmi_wwn_t name{};
  if (!key_fields(key, &vsan, &name)) return refuse_short("port key", 0, bytes_of(key).size(), 16);
  if (val == nullptr || val->data == nullptr) return 0;
  const auto v = bytes_of(val);
  if (v.size() < 4) return refuse_short("port", vsan, v.size(), 4);
  const uint32_t n = bio::get_be32(v, 0);
  if (v.size() - 4 < n) return refuse_short("port", vsan, v.size(), size_t{4} + n);

  fdmi_port_attr_ent_t* p = restore_port_find(vsan, name);
  if (p == nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "port %s not present in any hba in vsan %d\n", fdmi_wwn_text(name).c_str(),
               static_cast<int>(vsan));
    return -1;
  }
  if (n == 0) return 0;
  try {
    p->port_attr = fdmi_attr_block_copy(v.subspan(4, n));
    p->port_attr_len = n;
  } catch (const std::bad_alloc&) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: malloc fail for port_attr_len\n", "fdmi_port_ent_varn_restore");
    internal_error("malloc fail for port_attr_len in fdmi port_ent_varn_restore api\n");
    return 1;
  }
  return 0;
}
