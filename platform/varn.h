// Persistent key/value store. A store is named by a URI ("volatile:/path" or
// "nonvolatile:/path", each below a base folder chosen by the environment)
// and used through a handle. Every write is committed before it returns,
// unless a transaction is open on the handle (varn_txn_begin): then the
// writes become durable together at varn_txn_commit, or not at all.
// Keys walk in ascending unsigned byte order.
#pragma once

#include <cstdint>

using varn_hdl_t = uint32_t;  // 0 = none

constexpr int VARN_OK = 0;
constexpr int VARN_ERR_NOT_FOUND = 0x40480003;   // no such record; also ends a walk
constexpr int VARN_ERR_OPEN = 0x40480001;        // the store cannot be opened or created
constexpr int VARN_ERR_IO = 0x40480002;          // the file system or database failed
constexpr int VARN_ERR_BAD_HANDLE = 0x40480004;  // no open store has this handle
constexpr int VARN_ERR_KEY_SIZE = 0x40480005;    // key empty or above the store's limit
constexpr int VARN_ERR_VALUE_SIZE = 0x40480006;  // value above the store's limit
constexpr int VARN_ERR_EXISTS = 0x40480007;      // add of a key that already exists
constexpr int VARN_ERR_BAD_URI = 0x40480008;     // unknown scheme, or a path leaving its base
constexpr int VARN_ERR_BAD_ARG = 0x40480009;     // null descriptor, unknown mode/where/flags, or
                                                 // a walk moved on before it was started
constexpr int VARN_ERR_BUSY = 0x4048000a;        // destroy or salvage of a store that has an open
                                                 // handle, or a store another process holds
constexpr int VARN_ERR_DAMAGED = 0x4048000b;     // the file is there but is not a whole store of ours
constexpr int VARN_ERR_FULL = 0x4048000c;        // the file system has no room for the write
constexpr int VARN_ERR_READ_ONLY = 0x4048000d;   // the store's files cannot be written
constexpr int VARN_ERR_TXN = 0x4048000e;         // begin with a transaction open, commit or
                                                 // rollback without one, or a write into a
                                                 // transaction the store already gave up

constexpr int VARN_STORE_ADD = 0;
constexpr int VARN_STORE_REPLACE = 1;
constexpr int VARN_STORE_PUT = 2;  // add, or replace what is there: one statement
constexpr int VARN_MOVE_FIRST = 1;
constexpr int VARN_MOVE_NEXT = 3;

// A handle folds its -wal file into the database file (a passive
// checkpoint) after this many committed writes; a transaction counts as one.
constexpr uint32_t VARN_CHECKPOINT_EVERY = 16;

// {pointer, length}; the store copies what it is given. Descriptors it hands
// out are owned by the store and valid until the next call on that handle.
struct varn_data_t {
  const void* data;
  uint32_t len;
};

varn_hdl_t varn_create(const char* uri, int* err);
int varn_max_key(varn_hdl_t h, uint32_t n);
int varn_max_value(varn_hdl_t h, uint32_t n);
int varn_version_set(varn_hdl_t h, uint32_t major, uint32_t minor);
varn_hdl_t varn_open(const char* uri, int* err);
int varn_close(varn_hdl_t h);
int varn_destroy(const char* uri);
// mode VARN_STORE_REPLACE answers VARN_ERR_NOT_FOUND for an absent key.
int varn_store(varn_hdl_t h, int mode, const varn_data_t* key, const varn_data_t* value);
int varn_delete(varn_hdl_t h, const varn_data_t* key);
// Walk: VARN_MOVE_FIRST, then VARN_MOVE_NEXT; null with err
// VARN_ERR_NOT_FOUND after the last record. NEXT hands out the first record
// after the last key returned as the store holds it now: writes, deletes,
// snapshots and shrinks through any handle of this process between two moves
// never break or skip the walk. (Commits by another process on the same file
// show from the next such change here, or the next FIRST.) A failed move
// keeps the position, so it can be retried.
const varn_data_t* varn_move2location(varn_hdl_t h, int where, int* err);
const varn_data_t* varn_getvalue(varn_hdl_t h, int* err);
const varn_data_t* varn2_fetch(varn_hdl_t h, const varn_data_t* key, int* err);
// Copies the whole store to uri, created or replaced.
int varn_snapshot(varn_hdl_t h, int flags, const char* uri);
int varn_free_space(varn_hdl_t h, int32_t* bytes);
// Compacts the store; on status 0 the returned handle replaces h.
varn_hdl_t varn_shrink(varn_hdl_t h, int* status);

// Transactions. Between varn_txn_begin and varn_txn_commit the writes on h
// (varn_store, varn_delete) are held in one transaction, and commit makes all
// of them durable at once. A failed commit, varn_txn_rollback, closing h (or
// the process ending) drops them all and leaves the
// store as it was at begin. A write that fails inside a transaction may end
// it (the file system refused a page): later writes then answer VARN_ERR_TXN
// and only rollback is left. The transaction is the file's: the handles of
// this process on one file share its connection, so they read the held
// writes and their own writes join it; a second begin on the file fails.
int varn_txn_begin(varn_hdl_t h);
int varn_txn_commit(varn_hdl_t h);
int varn_txn_rollback(varn_hdl_t h);

// Reads the whole store once: VARN_OK when its file is sound (what its -wal
// file holds is then folded into it), VARN_ERR_DAMAGED when any page of it
// does not read whole or its index and table disagree (nothing is written,
// and closing the handle leaves the -wal file as it is).
int varn_check(varn_hdl_t h);

// Folds what the store's -wal file holds into its database file: for a store
// a walk has just read whole, so that the log is no longer the only copy of
// its last writes. VARN_OK; VARN_ERR_IO or VARN_ERR_BUSY leave the records in
// the log, where they are not lost.
int varn_checkpoint(varn_hdl_t h);

// What varn_salvage did with a damaged store.
struct varn_salvage_t {
  uint32_t kept;        // records that read whole and were copied into the fresh store
  uint32_t unreadable;  // places where reading failed, each losing one record or more
  char aside[1024];     // the path the damaged file now has ("" when it was not moved)
};

// Recovers the store at uri when it does not open or does not read whole. The
// file (or whatever is in its place, a folder included) is renamed, with its
// -wal, -shm and -journal companions, to "<file>.damaged-<UTC yyyymmddThhmmssZ>"
// and never deleted. A fresh store is then made at uri holding every record
// of the damaged one that still reads whole; the damaged file itself is only
// read through a scratch copy, so it stays as it was found. The fresh store
// has no limits: callers set them as after varn_create.
// VARN_OK; VARN_ERR_NOT_FOUND when nothing is at uri; VARN_ERR_BUSY when a
// handle of this process has the store open; VARN_ERR_IO when it cannot be
// moved aside (nothing changed) or the fresh store cannot be made (the damaged
// file is then aside all the same and out->aside names it).
int varn_salvage(const char* uri, varn_salvage_t* out);
