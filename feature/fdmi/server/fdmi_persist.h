// Persistence and high availability: write-through and mirroring, restore,
// the stores at start-up, save and shrink, and the high-availability
// callbacks. The record layouts and their codec are in fdmi_records.h.
// Grouped by the file that defines them.
#pragma once

#include <cstdint>

#include "feature/fdmi/server/fdmi_records.h"
#include "platform/varn.h"

struct zuno_msg_t;
struct fdmi_syslog_msg_t;

// ---- fdmi_persist.cpp: records and writers with the mirror -------------------

// Standby side of the mirror messages 7802 / 7803.
void fdmi_varn_add_sync(zuno_msg_t* msg);
void fdmi_varn_del_sync(zuno_msg_t* msg);

struct fdmi_vsan_info_t;
struct hba_ent_t;
struct fdmi_port_attr_ent_t;

// Record writers the database calls after each change; 0 or the store's
// error. Inside an fdmi_persist_txn a failure fails the whole change, which is then
// undone in memory; outside one the in-memory change stands.
int fdmi_cfg_snmp_notif_varn_update(uint32_t enable, uint32_t op);
int fdmi_vsan_info_varn_update(const fdmi_vsan_info_t* vsan, uint32_t op);
int fdmi_hba_ent_varn_update(const hba_ent_t* hba, uint32_t op);
int fdmi_port_ent_varn_update(const fdmi_port_attr_ent_t* port, uint32_t op);
int fdmi_suppress_update_varn_update(const uint8_t* bitmap, uint32_t op);
// The FDMI-2 VSAN bitmap, whole, in runtime_cfg.
int fdmi_cfg_fdmi2_varn_update(const uint8_t* bitmap);
// The pending announcement seq of vsan (rec unused for FDMI_VARN_OP_DEL).
int fdmi_isw_pending_varn_update(uint32_t vsan, uint64_t seq, const fdmi_rec_pending_t* rec, uint32_t op);

// ---- one store transaction per change ----------------------------------------

// Scope of one change of the database (a request, an announcement, an
// answer, a fabric event). The runtime_db records it writes go into one store
// transaction, begun at its first write; their mirror records are held back
// and sent, in the order written, once the transaction is committed. A scope
// that is not committed, or whose commit or any write fails, is rolled back
// in the store and undone in memory from the pre-images fdmi_db keeps
// (fdmi_db_undo_*), and nothing of it is mirrored. Scopes nest: an inner
// scope joins the outer one, and only the outermost commits or undoes.
// Callers announce a change or answer for it only after commit() is true.
class fdmi_persist_txn {
 public:
  fdmi_persist_txn();
  // Not committed: rolled back and undone (a refused change leaves nothing).
  ~fdmi_persist_txn();
  fdmi_persist_txn(const fdmi_persist_txn&) = delete;
  fdmi_persist_txn& operator=(const fdmi_persist_txn&) = delete;
  // true: stored (outermost) or nothing has failed so far (inner). false:
  // rolled back and undone, VARN_ERROR raised. Once per scope.
  [[nodiscard]] bool commit();

 private:
  bool outer_;
  bool done_ = false;
};

// True while a scope is open.
bool fdmi_persist_txn_open();
// Called at the end of every outermost scope: after its mirror records were
// sent (stored true) or after it was rolled back and undone (false). The
// transmission queue sends what the change announced only once it is stored.
using fdmi_persist_txn_end_fn = void (*)(bool stored);
void fdmi_persist_txn_set_end_hook(fdmi_persist_txn_end_fn fn);
// True when the last outermost scope ended undone because the store failed
// (not because its change was refused): the caller may ask to be sent again.
bool fdmi_persist_txn_not_stored();
// Fails the open scope with code: a change whose record cannot be written.
void fdmi_persist_txn_fail(int code);

// What an operator is shown of the store's health. A failed write is a change
// (or a single write outside a change) that did not reach the store.
struct fdmi_persist_status_t {
  uint32_t failed_writes = 0;  // since the process started
  int last_error = 0;          // of the last failed write; 0 = none yet
  bool failing = false;        // the last write failed
};
const fdmi_persist_status_t& fdmi_persist_status();
// One-way report to the system manager each time the status changes:
// u32 failed writes, u32 last error, u32 failing (docs/platform-messages.md).
constexpr uint32_t FDMI_OPC_STORE_STATUS = 7806;
// Written at level 2 when writes start failing and when they succeed again.
extern const fdmi_syslog_msg_t syslog_msg_VARN_WRITES_FAILING;
extern const fdmi_syslog_msg_t syslog_msg_VARN_WRITES_RECOVERED;
// The standby's report, sent as 7806 too: failed_writes = mirror records
// (7802/7803) its store refused since its last global synchronisation,
// last_error = the store's error, failing = 1. Each refusal sends one; the
// first of an outage also writes STANDBY_WRITES_FAILING (level 2).
const fdmi_persist_status_t& fdmi_persist_standby_status();
extern const fdmi_syslog_msg_t syslog_msg_STANDBY_WRITES_FAILING;
// After a successful global synchronisation: the counts start again from
// zero, and 7806 reports so.
void fdmi_persist_standby_status_reset();

// ---- write-through and the mirror --------------------------------------------

// Writes (replaces or adds) one record and mirrors it. A null value is the
// one-byte value 0. While restore_in_progress is set nothing is written.
// A store failure is traced here and logged (VARN_ERROR) by the caller, which
// knows the record: one line per failed write.
[[nodiscard]] int fdmi_varn_add(varn_hdl_t h, const void* key, uint32_t key_len, const void* val, uint32_t val_len);
[[nodiscard]] int fdmi_varn_del(varn_hdl_t h, const void* key, uint32_t key_len);
// Sends the record as 7802 (write) or 7803 (FDMI_VARN_OP_DEL); the send result.
int fdmi_sync_to_standby(const varn_data_t* key, const varn_data_t* val, uint32_t op);
// The debug service writes its settings (system-log level, debug switches)
// to runtime_dbg by itself: after each of its commands the active sends the
// standby every record of that store as 7802, so the standby's copy is the
// active's. The standby stores a record whose key is not 20 bytes long in
// its runtime_dbg. The number of records sent, or -1 when a send or the walk
// failed (reported).
int fdmi_persist_dbg_sync_to_standby();
// What fdmi_varn_add_sync / fdmi_varn_del_sync do, with their result: 0, 2
// for a payload that is missing or whose lengths run past it, or the store's
// error.
int fdmi_varn_add_sync_apply(zuno_msg_t* msg);
int fdmi_varn_del_sync_apply(zuno_msg_t* msg);

// Hex text of the first 20 key / 5120 value bytes; static, overwritten by
// the next call.
const char* varn_key_to_char(const void* key, uint32_t len);
const char* varn_val_to_char(const void* val, uint32_t len);

// ---- fdmi_persist_restore.cpp: the restore ---------------------------------

// The SNMP notification setting: restored from its record here, read and set
// by management, which writes the record.
extern uint32_t snmp_notif_enable;
void fdmi_set_enable_snmp_notif(uint32_t value);

// Walks a store and restores each record; 0 at the end (or for handle 0), 2
// when the store failed. restore_db 0 restores the configuration type only.
int fdmi_db_rebuild(varn_hdl_t h, int restore_db);
int fdmi_cfg_snmp_notif_varn_restore(const varn_data_t* key, const varn_data_t* val);
int fdmi_vsan_info_varn_restore(const varn_data_t* key, const varn_data_t* val);
int fdmi_hba_ent_varn_restore(const varn_data_t* key, const varn_data_t* val);
int fdmi_port_ent_varn_restore(const varn_data_t* key, const varn_data_t* val);
int fdmi_suppress_update_info_varn_restore(const varn_data_t* key, const varn_data_t* val);
int fdmi_cfg_fdmi2_varn_restore(const varn_data_t* key, const varn_data_t* val);
// Requeues the announcement (fdmi_sw_iu_restore): 0, -1 (refused) or 1.
int fdmi_isw_pending_varn_restore(const varn_data_t* key, const varn_data_t* val);

// ---- fdmi_persist_store.cpp: the stores at start-up, save and shrink ----------

// Start-up: handshake, stores, rebuild. 0, or a code that fails the start.
int fdmi_read_cfg();

// Creates an empty store with its limits and version 1.1; the handle only on
// success (a half-made store is closed and removed).
[[nodiscard]] int fdmi_varn_create(const char* uri, uint32_t max_key, uint32_t max_value, varn_hdl_t* out);
// Compacts *h when its free space exceeds threshold; -1 for no store.
int fdmi_varn_shrink(varn_hdl_t* h, int32_t threshold);

// ---- fdmi_persist_ha.cpp: the high-availability callbacks ---------------------

// Copies the store name under base to destination; 0 or 2.
int fdmi_gsync_store_copy(const char* base, const char* name, const char* destination);
