// What the database files share among themselves and nobody else uses: the
// sizes of lists and attribute blocks, the store writes of entries, the
// pre-image notes of the undo log, the port-list primitives, the attribute
// merge and the hook that releases a VSAN's transmission queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/byte_io.h"

namespace fdmi_db_int {

constexpr size_t PLIST_HDR = 4;
constexpr size_t WWN_LEN = 8;
constexpr size_t ATTR_HDR = 4;
constexpr size_t ATTR_COUNT = 4;
constexpr uint32_t ATTR_BLOCK_MAX = 0xFFFF;  // hba_attr_len is 16 bits
// What the stored records have room for after their fixed fields: a block
// accepted past these would be cut off at the next restore.
constexpr uint32_t HBA_ATTR_MAX = FDMI_VARN_VAL_MAX - FDMI_VARN_HBA_VAL_FIXED;
constexpr uint32_t PORT_ATTR_MAX = FDMI_VARN_VAL_MAX - 4;
static_assert(HBA_ATTR_MAX <= ATTR_BLOCK_MAX);

inline uint64_t wwn_u64(std::span<const uint8_t, 8> w) { return bio::get_be64(w, 0); }

inline bool wwn_eq(std::span<const uint8_t, 8> a, std::span<const uint8_t, 8> b) {
  return std::memcmp(a.data(), b.data(), WWN_LEN) == 0;
}

inline queue_head_t* bucket_of(std::span<const uint8_t, 8> wwn) {
  return &fdmi_port_attr_tbl[fdmi_get_hash_index(wwn)];
}

// ---- fdmi_db_hba.cpp: change stamps and store writes ---------------------------

// Raises the change counter into the entry (null: nothing).
void stamp(const hba_ent_t* e);
// Store writes of an entry and of a port: every change of an entry or of one
// of its ports passes here, so here it is stamped. A failure is traced under
// fn and the change stands; the record writer has logged it already, once.
void hba_write(const hba_ent_t* e, uint32_t op, const char* fn);

// ---- fdmi_db_ports.cpp: port lists and port entries ------------------------------

void port_write(const fdmi_port_attr_ent_t* p, uint32_t op, const char* fn);

uint32_t plist_count(const port_list_t& pl);
std::span<const uint8_t, 8> plist_at(const port_list_t& pl, uint32_t i);
// Removes element i; later ones move down, the allocation stays.
void plist_remove_at(port_list_t& pl, uint32_t i);

// The distinct names of a list, in the order of their first occurrence.
struct plist_names_t {
  std::array<fdmi_wwn_t, FDMI_HBA_PORTS_MAX> wwn{};
  uint32_t count = 0;
};
// A wire-form list as a request carries it: FDMI_PLIST_OK with its distinct
// names, or why it cannot be held.
int plist_check(std::span<const uint8_t> list, plist_names_t& out);

// Unlinks the entry, deletes its record and frees it. Its WWN has already
// left (or never was in) the list that is being changed.
void port_ent_destroy(fdmi_port_attr_ent_t* p, fdmi_port_attr_ent_t* pred);

// ---- fdmi_db_attr.cpp: attribute blocks -------------------------------------------

enum class merge_rc { ok, nomem, malformed, too_large };

// too_large: well formed, but above limit (the room of the record it goes to).
merge_rc attr_merge(std::span<const uint8_t> old_block, std::span<const uint8_t> new_block,
                    std::unique_ptr<uint8_t[]>& out, uint32_t& size, uint32_t limit = ATTR_BLOCK_MAX);

// ---- fdmi_db_undo.cpp: pre-images of one change -------------------------------------

// The state of (vsan, id) before its first change in this recording; nothing
// while no recording runs.
void note_hba(uint32_t vsan, std::span<const uint8_t, 8> id);
void note_hba_ent(const hba_ent_t* e);
void note_port(uint32_t vsan, std::span<const uint8_t, 8> wwn);
void note_port_ent(const fdmi_port_attr_ent_t* p);

// ---- fdmi_db_vsan.cpp: the transmission-queue hook -----------------------------------

// Calls the hook fdmi_db_set_tx_q_release installed, if any.
void release_tx_q(fdmi_vsan_info_t* v);

}  // namespace fdmi_db_int
