// Records and writers with the mirror: write-through of each record, one
// store transaction per change with its mirror messages held back until the
// commit, the standby's side of the mirror, and the record writers the
// database calls after each change. The layouts are in fdmi_records.h.
#include "feature/fdmi/server/fdmi_persist.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_persist_int.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/byte_io.h"
#include "platform/varn.h"
#include "platform/zuno.h"

// Keeps the in-memory database, the local varn store and the standby's copy in step. A record
// writer builds key and value and calls fdmi_varn_add or fdmi_varn_del. Outside a change the
// record is stored and then mirrored at once; inside an fdmi_txn a runtime_db write joins one
// store transaction and its mirror copy waits in txn_state. The outermost scope ends in
// txn_finish, which commits and then sends the copies, or rolls back and restores memory.
// txn_state is a single object, so nested scopes share it and one outermost scope is open at a
// time. The sync_apply functions write received records straight to the store.
static_assert(FDMI_VARN_DOMAINS == FDMI_MAX_DOMAINS);
// The record layouts and the database each have their own constant for these sizes, and the
// writers below copy from one to the other by index or by memcpy. A size changed on one side alone
// has to stop the build.
static_assert(FDMI_VARN_HBA_PORTS_MAX == FDMI_HBA_PORTS_MAX);
static_assert(FDMI_VARN_SUPPRESS_VAL_LEN == FDMI_SUPPRESS_INFO_LEN);

using namespace fdmi_persist_int;

namespace {

// Two digits a byte and the terminator. Key and value have separate buffers, so one trace call can
// show both texts; two keys in one call would overwrite each other.
char key_text[2 * FDMI_VARN_KEY_LEN + 1];
char val_text[2 * FDMI_VARN_VAL_MAX + 1];

// Two lower-case hex digits a byte; the position after them.
char* put_hex(char* out, const uint8_t* b, size_t n) {
  // High half first: 0x3A becomes "3a". No terminator is written, so a caller that needs a C
  // string adds it at the returned position.
  static constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    *out++ = digits[b[i] >> 4];
    *out++ = digits[b[i] & 0xF];
  }
  return out;
}

const char* hex_text(char* out, const void* p, uint32_t len, uint32_t max) {
  const auto* b = static_cast<const uint8_t*>(p);
  // A null pointer gives an empty string whatever len says, and a longer input is cut at max,
  // which is what keeps the text inside the static buffers.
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
  if (kept == 0) return;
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


// ---- write-through and mirror ----------------------------------------------

int fdmi_sync_to_standby(const varn_data_t* key, const varn_data_t* val, uint32_t op) {
  const uint32_t klen = key != nullptr ? key->len : 0;
  const uint32_t vlen = (val != nullptr && op != FDMI_VARN_OP_DEL) ? val->len : 0;
  std::array<uint8_t, FDMI_VARN_MIRROR_HEAD_LEN> head{};
  if (!fdmi_rec_mirror_head(klen, vlen, head)) return VARN_ERR_VALUE_SIZE;
  std::array<zuno_piece_t, 3> pieces{{{head.data(), head.size()},
                                      {key != nullptr ? key->data : nullptr, klen},
                                      {vlen != 0 ? val->data : nullptr, vlen}}};
  const size_t n = vlen != 0 ? 3 : 2;
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  const uint32_t opcode = op == FDMI_VARN_OP_DEL ? FDMI_OPC_VARN_DEL_SYNC : FDMI_OPC_VARN_ADD_SYNC;
  return zuno_send(pg().endpoint_hdl, &dst, opcode, std::span<const zuno_piece_t>(pieces.data(), n));
}

int fdmi_persist_dbg_sync_to_standby() {
  const varn_hdl_t h = pg().runtime_dbg_hdl;
  if (h == 0) return 0;
  int sent = 0;
  int err = 0;
  for (const varn_data_t* k = varn_move2location(h, VARN_MOVE_FIRST, &err); k != nullptr && err == 0;
       k = varn_move2location(h, VARN_MOVE_NEXT, &err)) {
    const varn_data_t* v = varn_getvalue(h, &err);
    if (v == nullptr || err != 0) break;
    const int rc = fdmi_sync_to_standby(k, v, FDMI_VARN_OP_ADD);
    if (rc != 0) {
      // The standby catches up at the next command or the next global
      // synchronisation.
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: fdmi sync_to_standby call fail, return err %d\n", "fdmi_dbg_store_sync", rc);
      fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "fdmi sync_to_standby from fdmi dbg_store_sync", static_cast<unsigned>(rc));
      return -1;
    }
    ++sent;
  }
  if (err != 0 && err != VARN_ERR_NOT_FOUND) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn walk of runtime_dbg for the standby failed with 0x%x", static_cast<unsigned>(err));
    varn_error("varn move2location called from fdmi dbg_store_sync", err);
    return -1;
  }
  return sent;
}

// ---- one store transaction per change ----------------------------------------

#define FDMI_SYSLOG_MSG(NAME, SEV, TEXT) \
  const fdmi_syslog_msg_t syslog_msg_##NAME = {#NAME, &syslog_fac_LOG_FDMI, "<<%%%s-%d-" #NAME ">> " TEXT, SEV, {0, 0, 0}}
// Severity 2: seen at the default level, unlike VARN_ERROR (3), because
// changes are refused for as long as it lasts.
FDMI_SYSLOG_MSG(VARN_WRITES_FAILING, 2, "Store writes failing, changes are refused: %s returned err: 0x%x");
FDMI_SYSLOG_MSG(VARN_WRITES_RECOVERED, 2, "Store writes succeed again after %u failed, last err: 0x%x");
// The standby's copy is then behind the active's until the next global
// synchronisation: one line per outage.
FDMI_SYSLOG_MSG(STANDBY_WRITES_FAILING, 2,
                "Standby store refused a mirrored record, the pair is out of sync: %s returned err: 0x%x");
#undef FDMI_SYSLOG_MSG

namespace {

// A record held back until its change is stored: its key, then its value
// (none for a deletion), at `at` in the change's one byte buffer.
struct mirror_rec_t {
  size_t at;
  uint32_t key_len;
  uint32_t val_len;
  uint32_t op;
};

// The records a change holds back, in order. Kept from one change to the
// next, so a change allocates nothing to hold them.
struct held_mirrors_t {
  std::vector<mirror_rec_t> recs;
  std::vector<uint8_t> bytes;

  void add(const void* key, uint32_t key_len, const void* val, uint32_t val_len, uint32_t op) {
    const size_t at = bytes.size();
    bytes.resize(at + key_len + val_len);
    if (key_len != 0) std::memcpy(bytes.data() + at, key, key_len);
    if (val_len != 0) std::memcpy(bytes.data() + at + key_len, val, val_len);
    recs.push_back({at, key_len, val_len, op});
  }
  // Emptied; the room of a request's change is kept, not that of a big one.
  void clear() {
    if (recs.capacity() > 1024) recs = {};
    if (bytes.capacity() > 65536) bytes = {};
    recs.clear();
    bytes.clear();
  }
};

struct txn_state_t {
  int depth = 0;
  varn_hdl_t h = 0;    // store whose transaction is open; 0 = not begun yet
  int failed = 0;      // first failure of the change; 0 = none
  bool store_failed = false;  // the failure came from the store itself
  const char* failed_op = nullptr;
  held_mirrors_t mirrors;
};

txn_state_t txn_state;
fdmi_persist_txn_end_fn txn_end_hook = nullptr;
bool last_not_stored = false;
fdmi_persist_status_t store_status;
// Failures since writes last succeeded; set back to 0 at recovery, unlike
// store_status.failed_writes.
uint32_t failed_in_outage = 0;

// The standby's side: mirror records its store refused since its last
// global synchronisation.
fdmi_persist_status_t standby_status;

void send_status(const fdmi_persist_status_t& st) {
  std::array<uint8_t, 12> p{};
  bio::put_be32(p, 0, st.failed_writes);
  bio::put_be32(p, 4, static_cast<uint32_t>(st.last_error));
  bio::put_be32(p, 8, st.failing ? 1 : 0);
  const std::array<zuno_piece_t, 1> pieces{{{p.data(), p.size()}}};
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 1};  // the system manager
  (void)zuno_send(pg().endpoint_hdl, &dst, FDMI_OPC_STORE_STATUS, pieces);
}

void send_store_status() { send_status(store_status); }

void mirror_refused(const char* op, int rc) {
  ++standby_status.failed_writes;
  standby_status.last_error = rc;
  if (!standby_status.failing) {
    standby_status.failing = true;
    fdmi_syslog(syslog_msg_STANDBY_WRITES_FAILING, op, static_cast<unsigned>(rc));
  }
  send_status(standby_status);
}

// Counts one failed write. The system log gets a line only when the state turns to failing, while
// the report goes out each time: three failures in a row make one log line and three reports, and
// the recovery line then says 3.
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
  // Reached after successful writes, so with a healthy store it must cost nothing and send
  // nothing.
  if (!store_status.failing) return;
  store_status.failing = false;
  // Logged before the counter is cleared, as the line reports it. last_error is not cleared: the
  // status goes on showing the last failure after recovery.
  fdmi_syslog(syslog_msg_VARN_WRITES_RECOVERED, failed_in_outage, static_cast<unsigned>(store_status.last_error));
  failed_in_outage = 0;
  send_store_status();
}

void txn_mark_failed(const char* op, int rc, bool from_store) {
  auto& t = txn_state;
  // The first failure is the cause; what follows from it must not replace it.
  if (t.failed != 0) return;
  // 0 means "no failure" in this field, so a failure reported with code 0 is recorded as
  // VARN_ERR_IO and still undoes the change.
  t.failed = rc != 0 ? rc : VARN_ERR_IO;
  t.store_failed = from_store;
  // Only the pointer is kept, until txn_finish has logged it, so op has to be a string literal or
  // live as long.
  t.failed_op = op;
}

// True when a write on h belongs to the open change: its records go to
// runtime_db; the configuration store keeps single writes.
bool joins_txn(varn_hdl_t h) { return txn_state.depth > 0 && h != 0 && h == pg().runtime_db_hdl; }

// Opens the store transaction at the change's first write. 0, or the code
// that failed the change.
int txn_ensure_begun(varn_hdl_t h) {
  auto& t = txn_state;
  // Tested before the handle: once a change has failed, later writes get the first code back and
  // do not reach the store, even with the transaction still open.
  if (t.failed != 0) return t.failed;
  if (t.h != 0) return 0;
  const int rc = varn_txn_begin(h);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn txn_begin called from fdmi varn_add failed with 0x%x", static_cast<unsigned>(rc));
    varn_error("varn_txn_begin from fdmi txn", rc);
    txn_mark_failed("varn_txn_begin", rc, true);
    return rc;
  }
  // Set only after a successful begin, so that txn_finish does not roll back a transaction that
  // was never opened.
  t.h = h;
  return 0;
}

// What a mirror record that could not be sent leaves in the logs.
void mirror_not_sent(const mirror_rec_t& m, int rc) {
  // The record is stored; the standby catches up at its next write or at
  // the next global synchronisation.
  if (m.op == FDMI_VARN_OP_DEL) {
    fdmi_trace(FDMI_TRC_VARN, 0, "fdmi sync_to_standby call from fdmi varn_del fail, return err %d\n", rc);
    fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "fdmi sync_to_standby from fdmi varn_del", static_cast<unsigned>(rc));
  } else {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: fdmi sync_to_standby call fail, return err %d\n", "fdmi_varn_add", rc);
    fdmi_syslog(syslog_msg_ZUNO_API_ERROR, "fdmi sync_to_standby from fdmi varn_add", static_cast<unsigned>(rc));
  }
}

// The change's mirror records, in order, in one pass of the transport.
void send_mirrors(const held_mirrors_t& held) {
  const std::vector<mirror_rec_t>& mirrors = held.recs;
  // Kept from one change to the next: a change allocates nothing to send.
  struct outgoing {
    std::array<uint8_t, FDMI_VARN_MIRROR_HEAD_LEN> head;
    std::array<zuno_piece_t, 3> pieces;
  };
  static std::vector<outgoing> bufs;
  static std::vector<zuno_out_t> out;
  static std::vector<size_t> which;  // mirrors[which[k]] is out[k]
  static std::vector<int> sent;
  bufs.resize(mirrors.size());
  out.clear();
  which.clear();
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  for (size_t i = 0; i < mirrors.size(); ++i) {
    const mirror_rec_t& m = mirrors[i];
    const bool del = m.op == FDMI_VARN_OP_DEL;
    const uint32_t vlen = del ? 0 : m.val_len;
    const uint8_t* bytes = held.bytes.data() + m.at;
    outgoing& b = bufs[i];
    if (!fdmi_rec_mirror_head(m.key_len, vlen, b.head)) {
      mirror_not_sent(m, VARN_ERR_VALUE_SIZE);
      continue;
    }
    b.pieces = {{{b.head.data(), b.head.size()},
                 {bytes, m.key_len},
                 {vlen != 0 ? bytes + m.key_len : nullptr, vlen}}};
    out.push_back({dst, del ? FDMI_OPC_VARN_DEL_SYNC : FDMI_OPC_VARN_ADD_SYNC,
                   std::span<const zuno_piece_t>(b.pieces.data(), vlen != 0 ? 3 : 2)});
    which.push_back(i);
  }
  if (out.empty()) return;
  sent.assign(out.size(), 0);
  if (zuno_send_all(pg().endpoint_hdl, out, sent) == 0) return;
  for (size_t k = 0; k < out.size(); ++k)
    if (sent[k] != 0) mirror_not_sent(mirrors[which[k]], sent[k]);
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
  // The held records leave the state (which is left as new, ready for a
  // change begun from here on); their buffers come back emptied.
  held_mirrors_t mirrors;
  std::swap(mirrors, t.mirrors);
  const bool began = t.h != 0 || !mirrors.recs.empty() || t.failed != 0;
  const int failed = t.failed;
  const bool store_failed = t.store_failed;
  const char* failed_op = t.failed_op;
  t.depth = 0;
  t.h = 0;
  t.failed = 0;
  t.store_failed = false;
  t.failed_op = nullptr;
  struct give_back {
    held_mirrors_t& held;
    ~give_back() {
      held.clear();
      if (txn_state.mirrors.recs.empty()) std::swap(held, txn_state.mirrors);
    }
  } give_back_at_end{mirrors};
  last_not_stored = !stored && failed != 0;

  if (stored) {
    fdmi_db_undo_discard();
    if (began) store_write_done();
    send_mirrors(mirrors);
    if (txn_end_hook != nullptr) txn_end_hook(true);
    return true;
  }
  fdmi_db_undo_restore();
  if (failed != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "change not stored (%s returned 0x%x): undone in memory, nothing mirrored",
               failed_op != nullptr ? failed_op : "store", static_cast<unsigned>(failed));
    if (store_failed) store_write_failed(failed_op != nullptr ? failed_op : "varn_store", failed);
  }
  if (txn_end_hook != nullptr) txn_end_hook(false);
  return false;
}

}  // namespace

fdmi_persist_txn::fdmi_persist_txn() : outer_(txn_state.depth == 0) {
  if (outer_) {
    fdmi_db_undo_begin();
    last_not_stored = false;
  }
  ++txn_state.depth;
}

fdmi_persist_txn::~fdmi_persist_txn() {
  if (done_) return;
  --txn_state.depth;
  if (outer_) static_cast<void>(txn_finish(false));
}

bool fdmi_persist_txn::commit() {
  if (done_) return false;
  done_ = true;
  --txn_state.depth;
  if (!outer_) return txn_state.failed == 0;
  return txn_finish(true);
}

bool fdmi_persist_txn_open() { return txn_state.depth > 0; }

void fdmi_persist_txn_set_end_hook(fdmi_persist_txn_end_fn fn) { txn_end_hook = fn; }

bool fdmi_persist_txn_not_stored() { return last_not_stored; }

void fdmi_persist_txn_fail(int code) {
  if (txn_state.depth > 0) txn_mark_failed("record writer", code, false);
}

const fdmi_persist_status_t& fdmi_persist_status() { return store_status; }

const fdmi_persist_status_t& fdmi_persist_standby_status() { return standby_status; }

void fdmi_persist_standby_status_reset() {
  standby_status = fdmi_persist_status_t{};
  send_status(standby_status);
}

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
  int rc = varn_store(h, VARN_STORE_PUT, &kd, &vd);
  if (rc != 0) {
    // Traced only: the caller's VARN_ERROR names the record that failed.
    fdmi_trace(FDMI_TRC_VARN, 0, "varn store called from fdmi varn_add failed with %d", rc);
    if (in_txn)
      txn_mark_failed("varn_store", rc, true);
    else
      store_write_failed("varn_store", rc);
    return rc;
  }
  if (in_txn) {
    txn_state.mirrors.add(key, key_len, val, val_len, FDMI_VARN_OP_ADD);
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
    // A record that was not there is gone all the same: only a store that
    // refused the deletion fails the change. The caller's VARN_ERROR names
    // the record, for both.
    if (in_txn)
      txn_mark_failed("varn_delete", rc, true);
    else
      store_write_failed("varn_delete", rc);
  }
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn delete called from fdmi varn_del failed with 0x%x", static_cast<unsigned>(rc));
    return rc;
  }
  if (in_txn) {
    txn_state.mirrors.add(key, key_len, nullptr, 0, FDMI_VARN_OP_DEL);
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

// Refuses lengths that run past the payload; a key shorter than its type
// field cannot choose a store either.
std::optional<fdmi_rec_mirror_t> mirror_decode(const char* who, std::span<const uint8_t> payload, bool with_value) {
  const fdmi_rec_mirror_t m = fdmi_rec_mirror_decode(payload, with_value);
  // Each fault is traced with its own lengths and then falls out to the empty result, so a bad
  // message never reaches the store.
  switch (m.fault) {
    case fdmi_rec_mirror_fault::none: return m;
    case fdmi_rec_mirror_fault::no_header:
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: payload of %zu bytes has no lengths header, dropped", who, payload.size());
      break;
    case fdmi_rec_mirror_fault::overrun:
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: key length %u, value length %u do not fit a payload of %zu bytes, dropped",
                 who, m.key_len, m.value_len, payload.size());
      break;
    case fdmi_rec_mirror_fault::no_type:
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: key of %u bytes has no key type, dropped", who, m.key_len);
      break;
  }
  return std::nullopt;
}

// Our records have 20-byte keys and go by their type; any other key is one of
// the debug service's records (a 4-byte key), which live in runtime_dbg.
varn_hdl_t store_for_key(std::span<const uint8_t> key) {
  if (key.size() != FDMI_VARN_KEY_LEN) return pg().runtime_dbg_hdl;
  return fdmi_rec_is_db_type(fdmi_rec_key_type(key)) ? pg().runtime_db_hdl : pg().runtime_cfg_hdl;
}

std::span<const uint8_t> payload_of(zuno_msg_t* msg) {
  const uint8_t* p = msg != nullptr ? zuno_payload_get(msg) : nullptr;
  const uint32_t n = msg != nullptr ? zuno_payload_size(msg) : 0;
  // A missing message, a missing payload and an empty one all become an empty span, which the
  // callers answer with 2.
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
  const varn_data_t vd = m->value.empty() ? varn_data_t{&dummy, 1}
                                          : varn_data_t{m->value.data(), static_cast<uint32_t>(m->value.size())};
  trace_varn_write("VARN Add Sync: varn key (", kd.data, kd.len, vd.data, vd.len);

  const varn_hdl_t h = store_for_key(m->key);
  const int rc = varn_store(h, VARN_STORE_PUT, &kd, &vd);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "varn_store call from fdmi varn_add_sync fail return err: 0x%x\n",
               static_cast<unsigned>(rc));
    varn_error("varn_store call from fdmi varn_add_sync", rc);
    mirror_refused("varn_store", rc);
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
    mirror_refused("varn_delete", rc);
  }
  return rc;
}

// The message entry points drop the result; a failure shows only in the trace and the log of the
// apply functions.
void fdmi_varn_add_sync(zuno_msg_t* msg) { static_cast<void>(fdmi_varn_add_sync_apply(msg)); }
void fdmi_varn_del_sync(zuno_msg_t* msg) { static_cast<void>(fdmi_varn_del_sync_apply(msg)); }

// ---- record writers ------------------------------------------------------------

int fdmi_cfg_snmp_notif_varn_update(uint32_t enable, uint32_t op) {
  if (op == FDMI_VARN_OP_DEL) return 0;
  std::array<uint8_t, FDMI_VARN_SNMP_VAL_LEN> val{};
  const size_t len = fdmi_rec_snmp_encode(enable, val);
  const auto key = fdmi_rec_key_encode(FDMI_VARN_KEY_SNMP_NOTIF);
  const int rc = fdmi_varn_add(pg().runtime_cfg_hdl, key.data(), FDMI_VARN_KEY_LEN, val.data(),
                               static_cast<uint32_t>(len));
  if (rc != 0) {
    trace_text_code(FDMI_TRC_VARN, "%s: fdmi varn_add failed error=0x%x\n", "fdmi_cfg_snmp_notif_varn_update", rc);
    varn_error("fdmi varn_add call in fdmi fdmi_cfg_snmp_notif_varn_update fail", rc);
  }
  return rc;
}

int fdmi_suppress_update_varn_update(const uint8_t* bitmap, uint32_t op) {
  const auto key = fdmi_rec_key_encode(FDMI_VARN_KEY_SUPPRESS_UPDATE);
  const auto h = pg().runtime_db_hdl;
  if (op == FDMI_VARN_OP_DEL) {
    const int rc = fdmi_varn_del(h, key.data(), FDMI_VARN_KEY_LEN);
    if (rc != 0) varn_error("fdmi varn_del call in fdmi suppress_update_varn_update fail", rc);
    return rc;
  }
  // The bitmap is the value as it is held.
  std::array<uint8_t, FDMI_VARN_SUPPRESS_VAL_LEN> val{};
  if (bitmap != nullptr) std::memcpy(val.data(), bitmap, val.size());
  const int rc = fdmi_varn_add(h, key.data(), FDMI_VARN_KEY_LEN, val.data(), FDMI_VARN_SUPPRESS_VAL_LEN);
  if (rc != 0) varn_error("fdmi varn_add call in fdmi suppress_update_varn_update fail", rc);
  return rc;
}

int fdmi_cfg_fdmi2_varn_update(const uint8_t* bitmap) {
  const auto key = fdmi_rec_key_encode(FDMI_VARN_KEY_FDMI2);
  std::array<uint8_t, FDMI_VARN_SUPPRESS_VAL_LEN> val{};
  if (bitmap != nullptr) std::memcpy(val.data(), bitmap, val.size());
  const int rc = fdmi_varn_add(pg().runtime_cfg_hdl, key.data(), FDMI_VARN_KEY_LEN, val.data(),
                               FDMI_VARN_SUPPRESS_VAL_LEN);
  if (rc != 0) {
    trace_text_code(FDMI_TRC_VARN, "%s: fdmi varn_add failed error=0x%x\n", "fdmi_cfg_fdmi2_varn_update", rc);
    varn_error("fdmi varn_add call in fdmi fdmi_cfg_fdmi2_varn_update fail", rc);
  }
  return rc;
}

namespace {

// The writers' common tail: delete, or write the value, in runtime_db, and
// report a failure with the writer's own texts.
int write_db_record(const char* who, const fdmi_varn_key_t& key, uint32_t op, std::span<const uint8_t> val,
                    uint32_t vsan, const char* del_text, const char* add_text) {
  const varn_hdl_t h = pg().runtime_db_hdl;
  // val is not looked at for a deletion, which is why the writers skip building it. Any other op
  // writes the record.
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
  fdmi_persist_txn_fail(VARN_ERR_VALUE_SIZE);
  fdmi_trace(FDMI_TRC_VARN, vsan, "%s: %s\n", who, why);
  fdmi_trace(FDMI_TRC_VARN, vsan, "%s: fdmi varn_add failed error=0x%x\n", who,
             static_cast<unsigned>(VARN_ERR_VALUE_SIZE));
  varn_error(add_text, VARN_ERR_VALUE_SIZE);
  return VARN_ERR_VALUE_SIZE;
}

}  // namespace

int fdmi_vsan_info_varn_update(const fdmi_vsan_info_t* vsan, uint32_t op) {
  if (vsan == nullptr) return VARN_ERR_BAD_ARG;
  const auto key = fdmi_rec_key_encode(FDMI_VARN_KEY_VSAN_INFO, vsan->vsan, fdmi_wwn_t{});
  std::array<uint8_t, FDMI_VARN_VSAN_VAL_LEN> val{};
  if (op != FDMI_VARN_OP_DEL) {
    fdmi_rec_vsan_t r{};
    r.switch_wwn = vsan->switch_wwn;
    r.isw_timeout_sec = vsan->isw_timeout.sec;
    r.isw_timeout_usec = vsan->isw_timeout.usec;
    r.local_dm_id = vsan->local_dm_id;
    r.interop_mode = vsan->interop_mode;
    for (size_t i = 0; i < r.dm.size(); ++i) {
      const auto& d = vsan->dm_info[i];
      r.dm[i] = {d.reachable, d.reserved, d.switch_wwn, d.virtual_dm};
    }
    static_cast<void>(fdmi_rec_vsan_encode(r, val));
  }
  return write_db_record("fdmi_vsan_info_varn_update", key, op, val, vsan->vsan,
                         "fdmi varn_del call in fdmi vsan_info_varn_update fail",
                         "fdmi varn_add call in fdmi vsan_info_varn_update fail");
}

int fdmi_hba_ent_varn_update(const hba_ent_t* hba, uint32_t op) {
  if (hba == nullptr) return VARN_ERR_BAD_ARG;
  static constexpr const char* who = "fdmi_hba_ent_varn_update";
  static constexpr const char* add_text = "fdmi varn_add call in fdmi hba_ent_varn_update fail";
  const auto key = fdmi_rec_key_encode(FDMI_VARN_KEY_HBA_ENT, hba->vsan, hba->hba_id);
  // Not cleared: the encoder writes every byte up to the length it returns.
  std::array<uint8_t, FDMI_VARN_VAL_MAX> val;
  size_t len = 0;
  if (op != FDMI_VARN_OP_DEL) {
    // The block actually held, whatever the length field says.
    const auto attr = fdmi_db_hba_attr(hba);
    const uint32_t m = fdmi_db_port_list_count(hba->port_list.get());
    if (m > FDMI_VARN_HBA_PORTS_MAX) return refuse_value(who, hba->vsan, "port list longer than 32", add_text);
    if (attr.size() > FDMI_VARN_VAL_MAX - FDMI_VARN_HBA_VAL_FIXED || attr.size() > 0xFFFF)
      return refuse_value(who, hba->vsan, "attribute block larger than the record", add_text);
    fdmi_rec_hba_t r{};
    r.principal_sw_wwn = hba->principal_sw_wwn;
    r.reg_port_wwn = hba->reg_port_wwn;
    r.principal_dm_id = hba->principal_dm_id;
    r.fcid = hba->fcid;
    r.locally_registered = hba->locally_registered;
    r.port_count = m;
    for (uint32_t i = 0; i < m; ++i) r.ports[i] = fdmi_db_port_list_wwn(*hba->port_list, i);
    r.attr = attr;
    len = fdmi_rec_hba_encode(r, val);
  }
  return write_db_record(who, key, op, std::span<const uint8_t>(val.data(), len), hba->vsan,
                         "fdmi varn_del call in fdmi hba_ent_varn_update fail", add_text);
}

int fdmi_port_ent_varn_update(const fdmi_port_attr_ent_t* port, uint32_t op) {
  if (port == nullptr || port->hba == nullptr) return VARN_ERR_BAD_ARG;
  static constexpr const char* who = "fdmi_port_ent_varn_update";
  static constexpr const char* add_text = "fdmi varn_add call in fdmi port_ent_varn_update fail";
  const uint32_t vsan = port->hba->vsan;
  const auto key = fdmi_rec_key_encode(FDMI_VARN_KEY_PORT_ENT, vsan, port->port_wwn);
  // Not cleared: the encoder writes every byte up to the length it returns.
  std::array<uint8_t, FDMI_VARN_VAL_MAX> val;
  size_t len = 0;
  if (op != FDMI_VARN_OP_DEL) {
    const auto attr = fdmi_db_port_attr(port);
    if (attr.size() > FDMI_VARN_VAL_MAX - 4)
      return refuse_value(who, vsan, "attribute block larger than the record", add_text);
    len = fdmi_rec_port_encode(fdmi_rec_port_t{attr, 0}, val);
  }
  return write_db_record(who, key, op, std::span<const uint8_t>(val.data(), len), vsan,
                         "fdmi varn_del call in fdmi port_ent_varn_update fail", add_text);
}

int fdmi_isw_pending_varn_update(uint32_t vsan, uint64_t seq, const fdmi_rec_pending_t* rec, uint32_t op) {
  static constexpr const char* who = "fdmi_isw_pending_varn_update";
  static constexpr const char* add_text = "fdmi varn_add call in fdmi isw_pending_varn_update fail";
  fdmi_rec_wwn_t name{};
  bio::put_be64(name, 0, seq);
  const auto key = fdmi_rec_key_encode(FDMI_VARN_KEY_ISW_PENDING, vsan, name);
  // Not cleared: the encoder writes every byte up to the length it returns.
  std::array<uint8_t, FDMI_VARN_VAL_MAX> val;
  size_t len = 0;
  if (op != FDMI_VARN_OP_DEL) {
    if (rec == nullptr) return VARN_ERR_BAD_ARG;
    len = fdmi_rec_pending_encode(*rec, val);
    if (len == 0) return refuse_value(who, vsan, "announcement larger than the record", add_text);
  }
  return write_db_record(who, key, op, std::span<const uint8_t>(val.data(), len), vsan,
                         "fdmi varn_del call in fdmi isw_pending_varn_update fail", add_text);
}
