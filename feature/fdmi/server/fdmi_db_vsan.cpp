// FDMI database, the VSAN table: the global tables (VSAN records, port
// buckets, the suppress-update bit map), VSAN records and their creation and
// removal, taking the whole database apart, the order of the two HBA indexes,
// and the suppress-update list.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_int.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

using namespace fdmi_db_int;

std::array<std::unique_ptr<fdmi_vsan_info_t>, FDMI_MAX_VSAN> fdmi_vsan_info_tbl;
std::array<queue_head_t, FDMI_PORT_HASH_SIZE> fdmi_port_attr_tbl{};
queue_head_t switch_wwn_wait_q{};
uint8_t suppress_update_info[FDMI_SUPPRESS_INFO_LEN];
uint8_t fdmi2_vsan_info[FDMI_SUPPRESS_INFO_LEN];

namespace {

uint64_t key_u64(const void* key) {
  return wwn_u64(std::span<const uint8_t, 8>(static_cast<const uint8_t*>(key), 8));
}

uint8_t key_dm(const void* key, size_t at) { return static_cast<const uint8_t*>(key)[at]; }

const hba_ent_t* as_hba(const void* entry) { return static_cast<const hba_ent_t*>(entry); }

fdmi_db_tx_q_release_fn tx_q_release = nullptr;

}  // namespace

void fdmi_db_int::release_tx_q(fdmi_vsan_info_t* v) {
  if (tx_q_release != nullptr) tx_q_release(v);
}

// ---- VSAN records ----------------------------------------------------------------

fdmi_vsan_info_t* fdmi_vsan_info_get(uint32_t vsan) {
  if (vsan >= FDMI_MAX_VSAN) return nullptr;
  return fdmi_vsan_info_tbl[vsan].get();
}

int fdmi_check_vsan_interop_mode4(uint32_t vsan) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v != nullptr && v->interop_mode == FDMI_INTEROP_MODE_4) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "In INTEROP_MODE_4\n");
    return 1;
  }
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "Not In INTEROP_MODE_4\n");
  return 0;
}

bool fdmi_db_vsan_is_ready(const fdmi_vsan_info_t* v) {
  return v != nullptr && v->local_dm_id != 0 &&
         std::any_of(v->switch_wwn.begin(), v->switch_wwn.end(), [](uint8_t b) { return b != 0; });
}

bool fdmi_db_vsan_is_ready(uint32_t vsan) { return fdmi_db_vsan_is_ready(fdmi_vsan_info_get(vsan)); }

uint32_t fdmi_db_desc_vsan(std::span<const uint8_t, 128> desc) { return frame_desc_decode(desc).vsan; }

int fdmi_vsan_get(uint32_t vsan, fdmi_vsan_info_t** out) {
  *out = nullptr;
  if (vsan >= FDMI_MAX_VSAN) return static_cast<int>(FDMI_ERR_VSAN_RANGE);
  *out = fdmi_vsan_info_tbl[vsan].get();
  return *out != nullptr ? 0 : static_cast<int>(FDMI_ERR_NO_VSAN);
}

int fdmi_vsan_getnext(uint32_t vsan, fdmi_vsan_info_t** out) {
  *out = nullptr;
  for (uint64_t v = uint64_t{vsan} + 1; v < FDMI_MAX_VSAN; ++v) {
    if (fdmi_vsan_info_tbl[v] != nullptr) {
      *out = fdmi_vsan_info_tbl[v].get();
      return 0;
    }
  }
  return static_cast<int>(FDMI_ERR_VSAN_RANGE);
}

fdmi_vsan_info_t* fdmi_vsan_db_init(uint32_t vsan, const fdmi_wwn_t* switch_wwn, uint8_t local_dm_id,
                                    uint8_t interop_mode, int persist) {
  // The table has 4096 slots; a VSAN that has a record keeps it.
  if (vsan >= FDMI_MAX_VSAN || fdmi_vsan_info_tbl[vsan] != nullptr) return nullptr;
  std::unique_ptr<fdmi_vsan_info_t> v;
  try {
    v = std::make_unique<fdmi_vsan_info_t>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  v->vsan = vsan;
  if (switch_wwn != nullptr) v->switch_wwn = *switch_wwn;
  v->local_dm_id = local_dm_id;
  v->interop_mode = interop_mode;
  if (tavlo_create(&v->hba_dm_tavlo, 512, 256, fdmi_cmp_hba_dm, 1) != 2) return nullptr;
  if (tavlo_create(&v->dm_hba_tavlo, 512, 256, fdmi_cmp_dm_hba, 1) != 2) {
    tavlo_destroy(&v->hba_dm_tavlo);
    return nullptr;
  }
  v->isw_timeout = {FDMI_ISW_TIMEOUT_SEC, 0};
  fdmi_vsan_info_t* rec = v.get();
  fdmi_db_undo_note_vsan(vsan);  // absent: an undo takes the new record away again
  fdmi_vsan_info_tbl[vsan] = std::move(v);
  if (persist != 0) {
    if (fdmi_vsan_info_varn_update(rec, FDMI_VARN_OP_ADD) != 0)
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: fdmi_vsan_info_varn_update FAIL\n", "fdmi_vsan_db_init");
  }
  return rec;
}

void fdmi_vsan_db_del(uint32_t vsan) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr || v->hba_count != 0) return;
  fdmi_db_undo_note_vsan(vsan);
  tavlo_destroy(&v->hba_dm_tavlo);
  tavlo_destroy(&v->dm_hba_tavlo);
  fdmi_vsan_info_tbl[vsan].reset();
}

void fdmi_db_set_tx_q_release(fdmi_db_tx_q_release_fn fn) { tx_q_release = fn; }

void fdmi_db_clear() {
  for (auto& slot : fdmi_vsan_info_tbl) {
    fdmi_vsan_info_t* v = slot.get();
    if (v == nullptr) continue;
    release_tx_q(v);
    while (auto* e = static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1))) {
      tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data());
      tavlo_remove(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(e).data());
      std::unique_ptr<hba_ent_t> owned(e);
    }
    tavlo_destroy(&v->hba_dm_tavlo);
    tavlo_destroy(&v->dm_hba_tavlo);
    slot.reset();
  }
  for (auto& bucket : fdmi_port_attr_tbl)
    while (queue_elem_t* el = queue_pop_head(&bucket))
      std::unique_ptr<fdmi_port_attr_ent_t> owned(queue_owner<fdmi_port_attr_ent_t>(el));
}

namespace {
// Destroyed before the tables above (declared after them): takes the database
// apart at process end so nothing is left unreachable, and writes nothing.
struct db_clear_at_exit {
  ~db_clear_at_exit() { fdmi_db_clear(); }
} db_clear_guard;
}  // namespace

uint32_t fdmi_get_hash_index(std::span<const uint8_t, 8> wwn) { return bio::get_be32(wwn, 4) & 0x7FF; }

// ---- keys and order ----------------------------------------------------------------

int fdmi_cmp_hba_id(const void* entry, const void* key) {
  const uint64_t k = key_u64(key);
  const uint64_t e = wwn_u64(as_hba(entry)->hba_id);
  if (k == e) return 0;
  return k > e ? 1 : -1;
}

int fdmi_cmp_dm_id(const void* entry, const void* key) {
  return int{key_dm(key, 0)} - int{as_hba(entry)->principal_dm_id};
}

int fdmi_cmp_hba_dm(const void* entry, const void* key) {
  const int c = fdmi_cmp_hba_id(entry, key);
  if (c != 0) return c;
  return fdmi_cmp_dm_id(entry, static_cast<const uint8_t*>(key) + 8);
}

int fdmi_cmp_dm_hba(const void* entry, const void* key) {
  if (key_dm(key, 8) == as_hba(entry)->principal_dm_id) return fdmi_cmp_hba_id(entry, key);
  return fdmi_cmp_dm_id(entry, static_cast<const uint8_t*>(key) + 8);
}

// ---- suppress-update list --------------------------------------------------------------

bool fdmi_db_suppress_is_set(uint32_t vsan) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return false;
  return (suppress_update_info[(vsan - 1) / 8] & (1u << ((vsan - 1) % 8))) != 0;
}

void fdmi_db_suppress_set(uint32_t vsan) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return;
  suppress_update_info[(vsan - 1) / 8] = static_cast<uint8_t>(suppress_update_info[(vsan - 1) / 8] | (1u << ((vsan - 1) % 8)));
}

void fdmi_db_suppress_clear(uint32_t vsan) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return;
  suppress_update_info[(vsan - 1) / 8] =
      static_cast<uint8_t>(suppress_update_info[(vsan - 1) / 8] & ~(1u << ((vsan - 1) % 8)));
}

// ---- FDMI-2 VSANs ----------------------------------------------------------------------

bool fdmi_fdmi2_is_on(uint32_t vsan) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return false;
  return (fdmi2_vsan_info[(vsan - 1) / 8] & (1u << ((vsan - 1) % 8))) != 0;
}

void fdmi_fdmi2_set(uint32_t vsan, bool on) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return;
  uint8_t& byte = fdmi2_vsan_info[(vsan - 1) / 8];
  const auto bit = static_cast<uint8_t>(1u << ((vsan - 1) % 8));
  byte = static_cast<uint8_t>(on ? byte | bit : byte & ~bit);
}

fdmi_attr_level fdmi_fdmi2_level(uint32_t vsan) {
  return fdmi_fdmi2_is_on(vsan) ? fdmi_attr_level::fdmi2 : fdmi_attr_level::fdmi1;
}

const char* fdmi_print_suppress_info_list() {
  static char text[FDMI_SUPPRESS_INFO_LEN * 3 + 1];
  std::memset(text, 0, sizeof text);
  for (uint32_t i = 0; i < FDMI_SUPPRESS_INFO_LEN; ++i)
    std::snprintf(text + 3 * i, 4, "%02x ", unsigned{suppress_update_info[i]});
  return text;
}
