// FDMI database: VSAN records with their domain tables and HBA indexes, HBA
// entries with principal-switch selection, port entries, set queries and
// bulk removal, and the suppress-update VSAN list. Record formats in the
// stores and the restore belong to fdmi_persist; the inter-switch
// announcements to fdmi_isw. One file per part, named in the headings below;
// what the parts share among themselves is in fdmi_db_int.h.
//
// For the restore (fdmi_persist_restore.cpp), which builds entries straight into
// these containers without writing the store:
//   - VSAN record: fdmi_vsan_db_init(vsan, nullptr, 0, 0, 0), then fill fields.
//   - HBA entry: std::make_unique<hba_ent_t>() (zero-filled), set vsan, hba_id
//     and principal_dm_id, then fdmi_db_hba_ent_insert(), which indexes and counts
//     it (or frees it and names the index that refused it).
//   - Port list: fdmi_db_port_list_make(count) (names zero), then
//     fdmi_db_port_list_set_wwn(); install it in hba->port_list.
//   - Port entry: look for an existing one first (fdmi_db_port_find: one entry
//     per VSAN and WWN, first record wins), std::make_unique<
//     fdmi_port_attr_ent_t>(), set port_wwn and hba, then fdmi_db_port_ent_link().
//   - Attribute blocks: fdmi_db_attr_block_copy() into hba_attr / port_attr with
//     the matching length.
// Never free an indexed HBA entry or a linked port entry directly:
// fdmi_hba_ent_del and fdmi_port_attr_del own those paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "feature/fdmi/common/fdmi_attr_table.h"
#include "platform/queue.h"
#include "platform/tavlo.h"
#include "platform/timer.h"

// ---- shared names ------------------------------------------------------------

// WWNs, HBA identifiers and port names: 8 bytes, big-endian, ordered as
// unsigned 64-bit numbers.
using fdmi_wwn_t = std::array<uint8_t, 8>;

constexpr uint32_t FDMI_MAX_VSAN = 4096;         // slots 0..4095
constexpr uint32_t FDMI_MAX_DOMAINS = 240;       // domains 0..239
constexpr uint32_t FDMI_PORT_HASH_SIZE = 2048;
constexpr uint32_t FDMI_HBA_KEY_LEN = 9;         // hba_id then principal_dm_id
// Longest port list an HBA may hold: what its stored record has room for, so
// nothing accepted is lost at a restore. Changes past it are refused.
constexpr uint32_t FDMI_HBA_PORTS_MAX = 32;
constexpr uint32_t FDMI_ISW_TIMEOUT_SEC = 5;

using fdmi_hba_key_t = std::array<uint8_t, FDMI_HBA_KEY_LEN>;

// ---- records -----------------------------------------------------------------

// Per-domain state; 20 bytes, the layout of the stored domain table.
struct fdmi_dm_info_t {
  uint32_t reachable = 0;
  uint32_t reserved = 0;
  fdmi_wwn_t switch_wwn{};
  uint32_t virtual_dm = 0;
};
static_assert(sizeof(fdmi_dm_info_t) == 20);

struct fdmi_vsan_info_t {
  uint32_t vsan = 0;
  fdmi_wwn_t switch_wwn{};  // this switch in the VSAN; zero until learned
  time_val_t isw_timeout{};
  uint8_t local_dm_id = 0;  // 0 = none or lost
  std::array<fdmi_dm_info_t, FDMI_MAX_DOMAINS> dm_info{};
  queue_head_t isw_tx_q{};
  uint32_t isw_tx_q_id = 0;  // names this record's queue to its entries; set when first used
  uint32_t hba_count = 0;   // entries held by both indexes
  tavlo_t hba_dm_tavlo;     // by (hba_id, principal_dm_id)
  tavlo_t dm_hba_tavlo;     // by (principal_dm_id, hba_id)
  std::array<uint32_t, 7> stats{};
  uint8_t interop_mode = 0;
};

// Registered port names in wire form: a big-endian u32 count, then count
// 8-byte names in registration order. `wire` may be longer than the count
// needs after a removal (the list keeps its allocation); read the count only
// through fdmi_db_port_list_count, which never reaches past `wire`.
struct port_list_t {
  std::vector<uint8_t> wire;
};

struct hba_ent_t {
  uint32_t vsan = 0;
  fdmi_wwn_t principal_sw_wwn{};
  fdmi_wwn_t reg_port_wwn{};  // never set; keeps its place in the stored record
  // hba_id and principal_dm_id are the 9-byte key of both indexes
  // (fdmi_db_hba_key_copy). They must not change while the entry is indexed.
  fdmi_wwn_t hba_id{};
  uint8_t principal_dm_id = 0;  // 0 = this switch
  uint32_t fcid = 0;
  uint16_t hba_attr_len = 0;    // 0 exactly when hba_attr is null
  uint32_t locally_registered = 0;
  std::unique_ptr<uint8_t[]> hba_attr;
  std::unique_ptr<port_list_t> port_list;
  // In memory only: fdmi_db_hba_change_seq() when the entry was last learned,
  // changed or announced again by its managing switch (0 = restored and not
  // touched since). Answers from that switch that are older than this do
  // not speak for the entry.
  mutable uint64_t change_stamp = 0;  // bookkeeping, raised through const paths too
};

struct fdmi_port_attr_ent_t {
  queue_link_t<fdmi_port_attr_ent_t> next{this};  // bucket link
  hba_ent_t* hba = nullptr;     // never null while linked
  fdmi_wwn_t port_wwn{};
  uint32_t port_attr_len = 0;   // 0 exactly when port_attr is null
  std::unique_ptr<uint8_t[]> port_attr;
};

// ---- fdmi_db_vsan.cpp: global tables -----------------------------------------

// Owns the VSAN records; slot n is VSAN n.
extern std::array<std::unique_ptr<fdmi_vsan_info_t>, FDMI_MAX_VSAN> fdmi_vsan_info_tbl;
// Buckets of port entries (all VSANs); linked entries are owned here.
extern std::array<queue_head_t, FDMI_PORT_HASH_SIZE> fdmi_port_attr_tbl;
// Frames waiting for their VSAN's local domain and switch WWN.
extern queue_head_t switch_wwn_wait_q;

// One bit per VSAN 1..4096; a set bit suppresses the VSAN's inter-switch
// updates. Cleared at start-up.
constexpr uint32_t FDMI_SUPPRESS_INFO_LEN = 512;
extern uint8_t suppress_update_info[FDMI_SUPPRESS_INFO_LEN];
// One bit per VSAN 1..4096, laid out as the suppress list; a set bit lets
// the VSAN's HBAs register FDMI-2 attributes and use its registration
// rules. Cleared at start-up, restored from the configuration store.
extern uint8_t fdmi2_vsan_info[FDMI_SUPPRESS_INFO_LEN];

// ---- fdmi_db_vsan.cpp: VSAN records, index order -----------------------------

// Null when the VSAN has no record or vsan >= 4096.
fdmi_vsan_info_t* fdmi_vsan_info_get(uint32_t vsan);
// 1 when the VSAN has a record in interop mode 4, else 0. Its domains are
// then addressed FDMI_INTEROP4_SHIFT higher on the wire.
int fdmi_check_vsan_interop_mode4(uint32_t vsan);
constexpr uint8_t FDMI_INTEROP_MODE_4 = 4;
constexpr uint8_t FDMI_INTEROP4_SHIFT = 0x40;
// Record, local domain and switch WWN all known: inter-switch traffic and
// FDMI requests of the VSAN may go ahead.
bool fdmi_db_vsan_is_ready(uint32_t vsan);
bool fdmi_db_vsan_is_ready(const fdmi_vsan_info_t* v);
// The VSAN named by a frame descriptor.
uint32_t fdmi_db_desc_vsan(std::span<const uint8_t, 128> desc);
// 0 with the record; FDMI_ERR_NO_VSAN (no record) or FDMI_ERR_VSAN_RANGE
// (vsan >= 4096) with null.
int fdmi_vsan_get(uint32_t vsan, fdmi_vsan_info_t** out);
// The lowest VSAN above vsan with a record; FDMI_ERR_VSAN_RANGE with null
// when there is none below 4096.
int fdmi_vsan_getnext(uint32_t vsan, fdmi_vsan_info_t** out);
// Creates the record of a VSAN that has none (switch_wwn may be null). Null
// when vsan >= 4096, the VSAN already has a record, or memory or an index
// failed. persist != 0 writes the record to the store.
fdmi_vsan_info_t* fdmi_vsan_db_init(uint32_t vsan, const fdmi_wwn_t* switch_wwn, uint8_t local_dm_id,
                                    uint8_t interop_mode, int persist);
// Frees the record when it holds no HBA entry; otherwise nothing happens.
void fdmi_vsan_db_del(uint32_t vsan);
// Frees every VSAN record, HBA entry and port entry without writing the
// stores (process end, or a fresh database in a test).
void fdmi_db_clear();

// Releases the inter-switch transmission queue of a record about to be
// freed. Installed by the inter-switch code, which owns the queue's entries,
// when it makes its first one; with none installed there is nothing queued.
using fdmi_db_tx_q_release_fn = void (*)(fdmi_vsan_info_t* record);
void fdmi_db_set_tx_q_release(fdmi_db_tx_q_release_fn fn);

// Bucket 0..2047 of a port WWN: the low 11 bits of its last four bytes.
uint32_t fdmi_get_hash_index(std::span<const uint8_t, 8> wwn);

// Compare functions: entry is a hba_ent_t*, key points to 8 (fdmi_cmp_hba_id)
// or 9 (the others) key bytes, or only its first byte (fdmi_cmp_dm_id).
// > 0 when the key sorts after the entry, 0 equal, < 0 before.
int fdmi_cmp_hba_id(const void* entry, const void* key);
int fdmi_cmp_dm_id(const void* entry, const void* key);
int fdmi_cmp_hba_dm(const void* entry, const void* key);  // hba_dm_tavlo
int fdmi_cmp_dm_hba(const void* entry, const void* key);  // dm_hba_tavlo

// ---- fdmi_db_hba.cpp: HBA entries --------------------------------------------

// The entry's 9 key bytes, hba_id then principal_dm_id: what tavlo_add and
// tavlo_remove get (the indexes, fdmi_db_vsan.cpp, keep no key, so a copy
// serves), and what walks that may delete the entry they stand on carry on
// from.
fdmi_hba_key_t fdmi_db_hba_key_copy(const hba_ent_t* e);
fdmi_hba_key_t fdmi_db_hba_key_make(std::span<const uint8_t, 8> hba_id, uint8_t dm_id);

hba_ent_t* fdmi_hba_find(uint32_t vsan, std::span<const uint8_t, 8> hba_id);
// The entry with the smallest identifier above hba_id (all zero: the first).
hba_ent_t* fdmi_hba_find_next(uint32_t vsan, std::span<const uint8_t, 8> hba_id);

// Adds or refreshes an HBA. desc is the frame descriptor of the registration
// (its VSAN and S_ID are read). source_sw_wwn null: registered at this switch or
// no principal selection. port_list: a wire-form list as it lies in the
// request, empty for none. attr: the attribute block, empty for none.
// Null on failure, also when port_list holds more than FDMI_HBA_PORTS_MAX
// distinct names or runs past its bytes, or attr is larger than the stored
// record has room for (FDMI_VARN_VAL_MAX - FDMI_VARN_HBA_VAL_FIXED bytes);
// then nothing changes. A WWN named twice in port_list is listed once.
hba_ent_t* fdmi_hba_ent_add(std::span<const uint8_t, 128> desc, std::span<const uint8_t, 8> hba_id,
                            const fdmi_wwn_t* source_sw_wwn, uint8_t principal_dm_id,
                            std::span<const uint8_t> port_list, std::span<const uint8_t> attr);
// The change counter: raised each time an HBA entry is created, changed or
// touched, whose new value the entry keeps in change_stamp.
uint64_t fdmi_db_hba_change_seq();
// Marks the entry as current without changing it (its managing switch has
// just announced it again).
void fdmi_db_hba_touch(hba_ent_t* e);
// Removes the entry with its ports and its stored records. Null entry or no
// VSAN record: nothing.
void fdmi_hba_ent_del(uint32_t vsan, hba_ent_t* e);

// Indexes a new entry in its VSAN record (vsan, hba_id, principal_dm_id set)
// and counts it; returns it, now owned by the indexes. Null when it could not
// be indexed: it is freed and *failed_index says which index refused it
// (1 hba_dm_tavlo, 2 dm_hba_tavlo). Writes nothing to the store.
hba_ent_t* fdmi_db_hba_ent_insert(fdmi_vsan_info_t* v, std::unique_ptr<hba_ent_t> e, int* failed_index);

// 0 (done, or nothing given) or 1 (the merge failed, or its result is larger
// than the stored record has room for; the entry is unchanged).
int fdmi_hba_attr_update(hba_ent_t* e, std::span<const uint8_t> attr);
// Drops the block and its length.
void fdmi_hba_attr_del(hba_ent_t* e);
std::span<const uint8_t> fdmi_db_hba_attr(const hba_ent_t* e);

// ---- fdmi_db_attr.cpp: attribute blocks ---------------------------------------

// Merges two attribute blocks: attributes of new_block replace those of the
// same type in old_block (empty = none), the result is ordered by type. Null
// with size 0 when memory fails, when either block is malformed (an entry
// running past its block, a length below 4, a type of 12 or more) or when
// the result would exceed 65535 bytes.
std::unique_ptr<uint8_t[]> fdmi_attr_merge(std::span<const uint8_t> old_block, std::span<const uint8_t> new_block,
                                           uint32_t& size);
// Owned copy of a block; throws std::bad_alloc.
std::unique_ptr<uint8_t[]> fdmi_db_attr_block_copy(std::span<const uint8_t> block);

// ---- fdmi_db_ports.cpp: port entries and port lists --------------------------

// The entry of that WWN in that VSAN. pred (optional) gets its predecessor in
// the bucket (null when first), or the bucket's last entry when none matches.
fdmi_port_attr_ent_t* fdmi_db_port_find(uint32_t vsan, std::span<const uint8_t, 8> wwn,
                                        fdmi_port_attr_ent_t** pred);

constexpr int FDMI_PLIST_OK = 0;
constexpr int FDMI_PLIST_NOMEM = 1;
constexpr int FDMI_PLIST_FULL = 2;       // would hold more than FDMI_HBA_PORTS_MAX names
constexpr int FDMI_PLIST_MALFORMED = 3;  // the count runs past the list's bytes

// Appends wwn unless the list holds it already: FDMI_PLIST_OK (it is in the
// list), FDMI_PLIST_NOMEM or FDMI_PLIST_FULL (the list is unchanged).
int fdmi_port_list_prepend(hba_ent_t* hba, std::span<const uint8_t, 8> wwn);
// Adds a port to hba, or takes it over from another HBA of the VSAN (the
// WWN then moves from that HBA's list to this one's, both records written).
// Null when hba is null, memory fails, the port list is full, or attr cannot
// be merged into the port's block (malformed, or the result larger than
// FDMI_VARN_VAL_MAX - 4 bytes): then nothing changes, and a port that was not
// registered is not created.
fdmi_port_attr_ent_t* fdmi_port_attr_add(hba_ent_t* hba, std::span<const uint8_t, 8> wwn,
                                         std::span<const uint8_t> attr);
// 0 (done, or nothing given) or 1 (the merge failed, or its result is larger
// than FDMI_VARN_VAL_MAX - 4 bytes; the entry is unchanged).
int fdmi_port_attr_update(fdmi_port_attr_ent_t* p, std::span<const uint8_t> attr);
// attr_only 0: deletes the port; nonzero: drops only its attributes.
void fdmi_port_attr_del(uint32_t vsan, std::span<const uint8_t, 8> wwn, int attr_only);
// Replaces the HBA's list with a wire-form list, each WWN once at its first
// occurrence (later copies are skipped); a list with count 0 changes
// nothing. FDMI_PLIST_OK, FDMI_PLIST_NOMEM (the HBA is left without a list),
// FDMI_PLIST_FULL or FDMI_PLIST_MALFORMED (nothing changed).
int fdmi_port_list_replace(hba_ent_t* hba, std::span<const uint8_t> new_list);

// Takes a new port entry (port_wwn and hba set) into its bucket.
fdmi_port_attr_ent_t* fdmi_db_port_ent_link(std::unique_ptr<fdmi_port_attr_ent_t> p);
std::span<const uint8_t> fdmi_db_port_attr(const fdmi_port_attr_ent_t* p);

// Port list access; a null list has count 0. The count never claims more
// names than the list's bytes hold.
uint32_t fdmi_db_port_list_count(const port_list_t* pl);
fdmi_wwn_t fdmi_db_port_list_wwn(const port_list_t& pl, uint32_t i);
bool fdmi_db_port_list_has(const port_list_t* pl, std::span<const uint8_t, 8> wwn);
// A list of count names, all zero; throws std::bad_alloc.
std::unique_ptr<port_list_t> fdmi_db_port_list_make(uint32_t count);
void fdmi_db_port_list_set_wwn(port_list_t& pl, uint32_t i, std::span<const uint8_t, 8> wwn);

// ---- fdmi_db_hba.cpp: HBA set queries and bulk removal -----------------------

// Writes {count, identifiers ascending} into buf as far as it fits; returns
// the bytes the whole list takes (4 + 8 × HBAs), 0 without a VSAN record.
// The walk stops where buf is full: the count comes from the index.
uint32_t fdmi_get_hba_list_for(uint32_t vsan, std::span<uint8_t> buf);
// Writes {count, then per HBA of the domain: identifier, port count, ports}
// as far as it fits; returns the bytes the whole list takes, 0 without a
// VSAN record.
uint32_t fdmi_get_hba_port_list_for_dmid(uint32_t vsan, uint8_t domain, std::span<uint8_t> buf);

// The HBA and port list of a domain cut to whole records: those that fit buf,
// in index order, up to the first that does not; the count at offset 0 says
// how many were written. The walk stops there.
struct fdmi_db_hba_port_fill_t {
  uint32_t len = 0;    // bytes written; 0 without a VSAN record, or when buf is below 4 bytes
  uint32_t count = 0;  // records written
  bool complete = true;  // false: HBAs of the domain were left out
  // Key of the last record written (the domain's start key when none was):
  // the left-out HBAs are those fdmi_db_hba_next_of_dmid finds from it.
  fdmi_hba_key_t last{};
};
fdmi_db_hba_port_fill_t fdmi_db_hba_fill_port_list_for_dmid(uint32_t vsan, uint8_t domain, std::span<uint8_t> buf);
// The HBA of the domain with the smallest identifier above the key's
// (a key from fdmi_db_hba_key_copy, or the domain's all-zero start key), or null.
hba_ent_t* fdmi_db_hba_next_of_dmid(uint32_t vsan, uint8_t domain, const fdmi_hba_key_t& key);
// Deletes every HBA whose principal domain is domain; nothing is announced.
void fdmi_hba_ent_del_for_dmid(uint32_t vsan, uint8_t domain);

// ---- fdmi_db_vsan.cpp: suppress-update list ----------------------------------

// VSANs 1..4096 only: outside them a VSAN is never suppressed, and setting
// or clearing does nothing.
bool fdmi_db_suppress_is_set(uint32_t vsan);
void fdmi_db_suppress_set(uint32_t vsan);
void fdmi_db_suppress_clear(uint32_t vsan);
// The 512 bytes as "%02x " each (1536 characters); a static text that the
// next call overwrites.
const char* fdmi_print_suppress_info_list();

// ---- fdmi_db_vsan.cpp: FDMI-2 VSANs ------------------------------------------

// VSANs 1..4096 only, as the suppress list; off everywhere else.
bool fdmi_fdmi2_is_on(uint32_t vsan);
void fdmi_fdmi2_set(uint32_t vsan, bool on);
// The attribute level an HBA's registration in the VSAN is held to.
fdmi_attr_level fdmi_fdmi2_level(uint32_t vsan);

// ---- fdmi_db_undo.cpp: pre-images for undoing a change -----------------------

// While recording (begin .. restore or discard), each VSAN record, HBA entry
// and port entry is copied the first time an operation of the database is about
// to change it, or noted as absent when it is about to be created. restore
// puts every noted one back as it was at begin (created ones are freed,
// deleted ones rebuilt, counters recounted) without writing the store, and
// ends the recording; discard ends it. Changes made by code outside the database
// are noted by it first (fdmi_db_undo_note_vsan). Pointers to entries taken
// before a restore are not valid after it. fdmi_persist_txn drives these.
void fdmi_db_undo_begin();
void fdmi_db_undo_restore();
void fdmi_db_undo_discard();
void fdmi_db_undo_note_vsan(uint32_t vsan);

// ---- fdmi_db_text.cpp: text forms for traces ---------------------------------

// "xx:xx:xx:xx:xx:xx:xx:xx", lower case.
std::string fdmi_db_wwn_text(std::span<const uint8_t, 8> wwn);
// "0x%06x".
std::string fdmi_db_fcid_text(uint32_t fcid);
