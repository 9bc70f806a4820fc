// FDMI database: the VSAN table and records, the HBA indexes and entries with
// principal-switch selection, port entries and port lists kept in step, the
// set queries and removal by domain, and the suppress-update bit map.
// Every change is written through the record writers of fdmi_persist; the
// record formats, the restore and the inter-switch announcements live there
// and in fdmi_isw.
#include "feature/fdmi/server/fdmi_db.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

std::array<std::unique_ptr<fdmi_vsan_info_t>, FDMI_MAX_VSAN> fdmi_vsan_info_tbl;
std::array<queue_head_t, FDMI_PORT_HASH_SIZE> fdmi_port_attr_tbl{};
queue_head_t switch_wwn_wait_q{};
uint8_t suppress_update_info[FDMI_SUPPRESS_INFO_LEN];

namespace {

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

uint64_t wwn_u64(std::span<const uint8_t, 8> w) { return bio::get_be64(w, 0); }

uint64_t key_u64(const void* key) {
  return wwn_u64(std::span<const uint8_t, 8>(static_cast<const uint8_t*>(key), 8));
}

uint8_t key_dm(const void* key, size_t at) { return static_cast<const uint8_t*>(key)[at]; }

const hba_ent_t* as_hba(const void* entry) { return static_cast<const hba_ent_t*>(entry); }

fdmi_port_attr_ent_t* as_port(queue_elem_t* e) { return queue_owner<fdmi_port_attr_ent_t>(e); }

queue_head_t* bucket_of(std::span<const uint8_t, 8> wwn) { return &fdmi_port_attr_tbl[fdmi_get_hash_index(wwn)]; }

void varn_error(const char* text, int rc) { fdmi_syslog(syslog_msg_VARN_ERROR, text, static_cast<unsigned>(rc)); }

uint64_t change_seq = 0;

void stamp(const hba_ent_t* e) {
  if (e != nullptr) e->change_stamp = ++change_seq;
}

// Store writes: a failure is traced and logged, and the change stands. Every
// change of an entry or of one of its ports passes here, so here it is
// stamped.
void hba_write(const hba_ent_t* e, uint32_t op, const char* fn, const char* err_text) {
  stamp(e);
  const int rc = fdmi_hba_ent_varn_update(e, op);
  if (rc == 0) return;
  fdmi_trace(FDMI_TRC_VARN, 0, "%s: varn update of hba entry FAIL\n", fn);
  varn_error(err_text, rc);
}

void port_write(const fdmi_port_attr_ent_t* p, uint32_t op, const char* fn, const char* err_text) {
  stamp(p->hba);
  const int rc = fdmi_port_ent_varn_update(p, op);
  if (rc == 0) return;
  fdmi_trace(FDMI_TRC_VARN, 0, "%s: varn update of port entry FAIL\n", fn);
  if (err_text != nullptr) varn_error(err_text, rc);
}

// ---- pre-images of one change ------------------------------------------------

struct vsan_pre_t {
  uint32_t vsan = 0;
  bool present = false;
  fdmi_wwn_t switch_wwn{};
  time_val_t isw_timeout{};
  uint8_t local_dm_id = 0;
  std::array<fdmi_dm_info_t, FDMI_MAX_DOMAINS> dm_info{};
  std::array<uint32_t, 7> stats{};
  uint8_t interop_mode = 0;
};

struct hba_pre_t {
  uint32_t vsan = 0;
  fdmi_wwn_t id{};
  bool present = false;
  fdmi_wwn_t principal_sw_wwn{};
  fdmi_wwn_t reg_port_wwn{};
  uint8_t principal_dm_id = 0;
  uint32_t fcid = 0;
  uint32_t locally_registered = 0;
  bool has_attr = false;
  std::vector<uint8_t> attr;
  bool has_list = false;
  std::vector<uint8_t> list;  // the wire bytes, allocation included
};

struct port_pre_t {
  uint32_t vsan = 0;
  fdmi_wwn_t wwn{};
  bool present = false;
  fdmi_wwn_t hba_id{};
  bool has_attr = false;
  std::vector<uint8_t> attr;
};

using name_key_t = std::pair<uint32_t, uint64_t>;

struct undo_log_t {
  bool active = false;
  std::vector<vsan_pre_t> vsans;
  std::vector<hba_pre_t> hbas;
  std::vector<port_pre_t> ports;
  std::set<uint32_t> seen_vsan;
  std::set<name_key_t> seen_hba;
  std::set<name_key_t> seen_port;
};

undo_log_t undo;

std::vector<uint8_t> copy_of(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// The state of (vsan, id) before its first change in this recording.
void note_hba(uint32_t vsan, std::span<const uint8_t, 8> id) {
  if (!undo.active || !undo.seen_hba.insert({vsan, wwn_u64(id)}).second) return;
  hba_pre_t pre;
  pre.vsan = vsan;
  std::memcpy(pre.id.data(), id.data(), WWN_LEN);
  if (const hba_ent_t* e = fdmi_hba_find(vsan, id)) {
    pre.present = true;
    pre.principal_sw_wwn = e->principal_sw_wwn;
    pre.reg_port_wwn = e->reg_port_wwn;
    pre.principal_dm_id = e->principal_dm_id;
    pre.fcid = e->fcid;
    pre.locally_registered = e->locally_registered;
    pre.has_attr = e->hba_attr != nullptr;
    pre.attr = copy_of(fdmi_hba_attr(e));
    pre.has_list = e->port_list != nullptr;
    if (pre.has_list) pre.list = e->port_list->wire;
  }
  undo.hbas.push_back(std::move(pre));
}

void note_hba_ent(const hba_ent_t* e) {
  if (undo.active && e != nullptr) note_hba(e->vsan, e->hba_id);
}

void note_port(uint32_t vsan, std::span<const uint8_t, 8> wwn) {
  if (!undo.active || !undo.seen_port.insert({vsan, wwn_u64(wwn)}).second) return;
  port_pre_t pre;
  pre.vsan = vsan;
  std::memcpy(pre.wwn.data(), wwn.data(), WWN_LEN);
  if (const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, wwn, nullptr)) {
    pre.present = true;
    pre.hba_id = p->hba->hba_id;
    pre.has_attr = p->port_attr != nullptr;
    pre.attr = copy_of(fdmi_port_attr(p));
  }
  undo.ports.push_back(std::move(pre));
}

void note_port_ent(const fdmi_port_attr_ent_t* p) {
  if (undo.active && p != nullptr && p->hba != nullptr) note_port(p->hba->vsan, p->port_wwn);
}

std::unique_ptr<uint8_t[]> block_or_null(bool has, const std::vector<uint8_t>& b) {
  if (!has || b.empty()) return nullptr;
  return fdmi_attr_block_copy(b);
}

void port_free(fdmi_port_attr_ent_t* p, fdmi_port_attr_ent_t* pred) {
  queue_unlink(bucket_of(p->port_wwn), pred != nullptr ? &pred->next : nullptr, &p->next);
  std::unique_ptr<fdmi_port_attr_ent_t> owned(p);
}

void restore_vsan_fields(fdmi_vsan_info_t* v, const vsan_pre_t& pre) {
  v->switch_wwn = pre.switch_wwn;
  v->isw_timeout = pre.isw_timeout;
  v->local_dm_id = pre.local_dm_id;
  v->dm_info = pre.dm_info;
  v->stats = pre.stats;
  v->interop_mode = pre.interop_mode;
}

// The entry of pre, found or rebuilt and indexed under its old key.
hba_ent_t* restore_hba(fdmi_vsan_info_t* v, const hba_pre_t& pre) {
  hba_ent_t* e = fdmi_hba_find(pre.vsan, pre.id);
  if (e == nullptr) {
    auto fresh = std::make_unique<hba_ent_t>();
    fresh->vsan = pre.vsan;
    fresh->hba_id = pre.id;
    fresh->principal_dm_id = pre.principal_dm_id;
    e = fdmi_hba_ent_insert(v, std::move(fresh), nullptr);
    if (e == nullptr) return nullptr;
  } else if (e->principal_dm_id != pre.principal_dm_id) {
    tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data());
    tavlo_remove(&v->dm_hba_tavlo, fdmi_hba_key_copy(e).data());
    e->principal_dm_id = pre.principal_dm_id;
    const bool first = tavlo_add(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data(), e) != 0;
    if (!first || tavlo_add(&v->dm_hba_tavlo, fdmi_hba_key_copy(e).data(), e) == 0) {
      if (first) tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data());
      return nullptr;  // unreachable through the indexes: taken apart below
    }
  }
  // Put back, it counts as changed: an answer asked for before the undo does
  // not speak for it.
  stamp(e);
  e->principal_sw_wwn = pre.principal_sw_wwn;
  e->reg_port_wwn = pre.reg_port_wwn;
  e->fcid = pre.fcid;
  e->locally_registered = pre.locally_registered;
  e->hba_attr = block_or_null(pre.has_attr, pre.attr);
  e->hba_attr_len = e->hba_attr != nullptr ? static_cast<uint16_t>(pre.attr.size()) : 0;
  e->port_list.reset();
  if (pre.has_list) {
    e->port_list = std::make_unique<port_list_t>();
    e->port_list->wire = pre.list;
  }
  return e;
}

// An entry that is in no index any more: its ports and itself go.
void hba_free_unindexed(hba_ent_t* e) {
  for (uint32_t i = 0, n = fdmi_port_list_count(e->port_list.get()); i < n; ++i) {
    fdmi_port_attr_ent_t* pred = nullptr;
    fdmi_port_attr_ent_t* p = fdmi_db_port_find(e->vsan, fdmi_port_list_wwn(*e->port_list, i), &pred);
    if (p != nullptr && p->hba == e) port_free(p, pred);
  }
  std::unique_ptr<hba_ent_t> owned(e);
}

// ---- port lists --------------------------------------------------------------

uint32_t plist_count(const port_list_t& pl) {
  if (pl.wire.size() < PLIST_HDR) return 0;
  const uint32_t claimed = bio::get_be32(pl.wire, 0);
  const size_t room = (pl.wire.size() - PLIST_HDR) / WWN_LEN;
  return claimed < room ? claimed : static_cast<uint32_t>(room);
}

std::span<const uint8_t, 8> plist_at(const port_list_t& pl, uint32_t i) {
  return std::span<const uint8_t, 8>(pl.wire.data() + PLIST_HDR + WWN_LEN * i, WWN_LEN);
}

bool wwn_eq(std::span<const uint8_t, 8> a, std::span<const uint8_t, 8> b) {
  return std::memcmp(a.data(), b.data(), WWN_LEN) == 0;
}

// Removes element i; later ones move down, the allocation stays.
void plist_remove_at(port_list_t& pl, uint32_t i) {
  const uint32_t n = plist_count(pl);
  if (i >= n) return;
  uint8_t* base = pl.wire.data() + PLIST_HDR;
  std::memmove(base + WWN_LEN * i, base + WWN_LEN * (i + 1), WWN_LEN * (n - 1 - i));
  bio::put_be32(pl.wire, 0, n - 1);
}

void plist_remove_wwn(port_list_t* pl, std::span<const uint8_t, 8> wwn) {
  if (pl == nullptr) return;
  const uint32_t n = plist_count(*pl);
  for (uint32_t i = 0; i < n; ++i) {
    if (wwn_eq(plist_at(*pl, i), wwn)) {
      plist_remove_at(*pl, i);
      return;
    }
  }
}

enum class list_add_rc { present, added, nomem, full };

list_add_rc plist_add(hba_ent_t* hba, std::span<const uint8_t, 8> wwn) {
  const port_list_t* old = hba->port_list.get();
  if (fdmi_port_list_has(old, wwn)) return list_add_rc::present;
  const uint32_t n = fdmi_port_list_count(old);
  if (n >= FDMI_HBA_PORTS_MAX) return list_add_rc::full;
  try {
    auto fresh = fdmi_port_list_make(n + 1);
    for (uint32_t i = 0; i < n; ++i) fdmi_port_list_set_wwn(*fresh, i, plist_at(*old, i));
    fdmi_port_list_set_wwn(*fresh, n, wwn);
    hba->port_list = std::move(fresh);
  } catch (const std::bad_alloc&) {
    return list_add_rc::nomem;
  }
  return list_add_rc::added;
}

// The distinct names of a list, in the order of their first occurrence.
struct plist_names_t {
  std::array<fdmi_wwn_t, FDMI_HBA_PORTS_MAX> wwn{};
  uint32_t count = 0;
};

// A wire-form list as a request carries it: FDMI_PLIST_OK with its distinct
// names, or why it cannot be held. A WWN named again is taken once, at its
// first occurrence, so that each name of a list has exactly one port entry;
// the room of 32 counts distinct names.
int plist_check(std::span<const uint8_t> list, plist_names_t& out) {
  out.count = 0;
  if (list.size() < PLIST_HDR) return FDMI_PLIST_MALFORMED;
  const uint32_t n = bio::get_be32(list, 0);
  if (list.size() < PLIST_HDR + WWN_LEN * size_t{n})
    return n > FDMI_HBA_PORTS_MAX ? FDMI_PLIST_FULL : FDMI_PLIST_MALFORMED;
  for (uint32_t i = 0; i < n; ++i) {
    const std::span<const uint8_t, 8> w(list.data() + PLIST_HDR + WWN_LEN * i, WWN_LEN);
    bool seen = false;
    for (uint32_t j = 0; j < out.count && !seen; ++j) seen = wwn_eq(out.wwn[j], w);
    if (seen) continue;
    if (out.count == FDMI_HBA_PORTS_MAX) {
      out.count = 0;
      return FDMI_PLIST_FULL;
    }
    std::memcpy(out.wwn[out.count++].data(), w.data(), WWN_LEN);
  }
  return FDMI_PLIST_OK;
}

// ---- port entries ------------------------------------------------------------

// Unlinks the entry, deletes its record and frees it. Its WWN has already
// left (or never was in) the list that is being changed.
void port_ent_destroy(fdmi_port_attr_ent_t* p, fdmi_port_attr_ent_t* pred) {
  note_port_ent(p);
  queue_unlink(bucket_of(p->port_wwn), pred != nullptr ? &pred->next : nullptr, &p->next);
  std::unique_ptr<fdmi_port_attr_ent_t> owned(p);
  port_write(p, FDMI_VARN_OP_DEL, "fdmi_port_attr_del", " varn update of port entry fail in fdmi port_attr_del");
}

// Deletes every port of the HBA's list. Each step takes the walked WWN out of
// this list, so the walk ends whatever the list holds (a WWN named twice, a
// port another HBA took over), and deletes the port entry only when it is
// this HBA's.
void hba_ports_clear(hba_ent_t* e) {
  note_hba_ent(e);
  while (e->port_list != nullptr && plist_count(*e->port_list) > 0) {
    const fdmi_wwn_t wwn = fdmi_port_list_wwn(*e->port_list, 0);
    plist_remove_at(*e->port_list, 0);
    fdmi_port_attr_ent_t* pred = nullptr;
    fdmi_port_attr_ent_t* p = fdmi_db_port_find(e->vsan, wwn, &pred);
    if (p == nullptr || p->hba != e) continue;
    port_ent_destroy(p, pred);
    hba_write(e, FDMI_VARN_OP_ADD, "fdmi_port_attr_del", "varn update of hba entry fail in fdmi port_attr_del");
  }
}

// Takes an entry apart once it is out of (or never reached) the indexes:
// its ports, its stored record, its count.
void hba_teardown(fdmi_vsan_info_t* v, hba_ent_t* e, bool indexed, const char* fn, const char* err_text) {
  note_hba_ent(e);
  hba_ports_clear(e);
  e->port_list.reset();
  if (indexed) {
    tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data());
    tavlo_remove(&v->dm_hba_tavlo, fdmi_hba_key_copy(e).data());
  }
  hba_write(e, FDMI_VARN_OP_DEL, fn, err_text);
  std::unique_ptr<hba_ent_t> owned(e);
  if (v->hba_count > 0) --v->hba_count;
}

// ---- attribute blocks --------------------------------------------------------

using merge_slots_t = std::array<std::span<const uint8_t>, FDMI_MERGE_SLOTS>;

// Fills the slots from one block; false when an entry runs past the block,
// its length is below 4 or its type has no slot.
bool merge_collect(std::span<const uint8_t> block, merge_slots_t& slots) {
  if (block.empty()) return true;
  bio::reader r(block);
  const uint32_t count = r.be32();
  if (r.failed()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.has(ATTR_HDR)) return false;
    const std::span<const uint8_t> at = r.rest();
    const uint16_t type = bio::get_be16(at, 0);
    const uint16_t len = bio::get_be16(at, 2);
    if (len < ATTR_HDR || len > r.left() || type >= FDMI_MERGE_SLOTS) return false;
    slots[type] = r.view(len);
  }
  return true;
}

enum class merge_rc { ok, nomem, malformed, too_large };

// too_large: well formed, but above limit (the room of the record it goes to).
merge_rc attr_merge(std::span<const uint8_t> old_block, std::span<const uint8_t> new_block,
                    std::unique_ptr<uint8_t[]>& out, uint32_t& size, uint32_t limit = ATTR_BLOCK_MAX) {
  size = 0;
  merge_slots_t slots{};
  if (!merge_collect(old_block, slots) || !merge_collect(new_block, slots)) return merge_rc::malformed;
  uint32_t filled = 0;
  size_t total = ATTR_COUNT;
  for (const auto& s : slots) {
    if (s.empty()) continue;
    ++filled;
    total += s.size();
  }
  if (total > ATTR_BLOCK_MAX) return merge_rc::malformed;
  if (total > limit) return merge_rc::too_large;
  try {
    out = std::make_unique<uint8_t[]>(total);
  } catch (const std::bad_alloc&) {
    return merge_rc::nomem;
  }
  bio::writer w(out.get(), total);
  w.be32(filled);
  for (const auto& s : slots) w.bytes(s);
  size = static_cast<uint32_t>(total);
  return merge_rc::ok;
}

// A merged block becomes the port's, and the port is written.
void port_attr_install(fdmi_port_attr_ent_t* p, std::unique_ptr<uint8_t[]> block, uint32_t len) {
  note_port_ent(p);
  p->port_attr = std::move(block);
  p->port_attr_len = len;
  port_write(p, FDMI_VARN_OP_ADD, "fdmi_port_attr_update", nullptr);
}

// ---- index walks ---------------------------------------------------------------

hba_ent_t* next_after(const tavlo_t& idx, const fdmi_hba_key_t& key) {
  return static_cast<hba_ent_t*>(tavlo_find_nextgreater(&idx, key.data()));
}

}  // namespace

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

bool fdmi_vsan_is_ready(const fdmi_vsan_info_t* v) {
  return v != nullptr && v->local_dm_id != 0 &&
         std::any_of(v->switch_wwn.begin(), v->switch_wwn.end(), [](uint8_t b) { return b != 0; });
}

bool fdmi_vsan_is_ready(uint32_t vsan) { return fdmi_vsan_is_ready(fdmi_vsan_info_get(vsan)); }

uint32_t fdmi_desc_vsan(std::span<const uint8_t, 128> desc) { return bio::get_be16(desc, FRAME_DESC_VSAN_AT); }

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
    const int rc = fdmi_vsan_info_varn_update(rec, FDMI_VARN_OP_ADD);
    if (rc != 0) {
      fdmi_trace(FDMI_TRC_VARN, 0, "%s: fdmi_vsan_info_varn_update FAIL\n", "fdmi_vsan_db_init");
      varn_error("fdmi_vsan_info_varn_update", rc);
    }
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

namespace {

fdmi_db_tx_q_release_fn tx_q_release = nullptr;

void release_tx_q(fdmi_vsan_info_t* v) {
  if (tx_q_release != nullptr) tx_q_release(v);
}

}  // namespace

void fdmi_db_set_tx_q_release(fdmi_db_tx_q_release_fn fn) { tx_q_release = fn; }

void fdmi_db_clear() {
  for (auto& slot : fdmi_vsan_info_tbl) {
    fdmi_vsan_info_t* v = slot.get();
    if (v == nullptr) continue;
    release_tx_q(v);
    while (auto* e = static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1))) {
      tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data());
      tavlo_remove(&v->dm_hba_tavlo, fdmi_hba_key_copy(e).data());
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

fdmi_hba_key_t fdmi_hba_key_copy(const hba_ent_t* e) { return fdmi_hba_key_make(e->hba_id, e->principal_dm_id); }

fdmi_hba_key_t fdmi_hba_key_make(std::span<const uint8_t, 8> hba_id, uint8_t dm_id) {
  fdmi_hba_key_t k{};
  std::memcpy(k.data(), hba_id.data(), WWN_LEN);
  k[8] = dm_id;
  return k;
}

// ---- HBA entries ---------------------------------------------------------------------

hba_ent_t* fdmi_hba_find(uint32_t vsan, std::span<const uint8_t, 8> hba_id) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return nullptr;
  return static_cast<hba_ent_t*>(tavlo_find(&v->hba_dm_tavlo, hba_id.data(), fdmi_cmp_hba_id));
}

hba_ent_t* fdmi_hba_find_next(uint32_t vsan, std::span<const uint8_t, 8> hba_id) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return nullptr;
  const uint64_t after = wwn_u64(hba_id);
  if (after == 0) return static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1));
  fdmi_hba_key_t key = fdmi_hba_key_make(hba_id, 0);
  for (hba_ent_t* e = next_after(v->hba_dm_tavlo, key); e != nullptr; e = next_after(v->hba_dm_tavlo, key)) {
    if (wwn_u64(e->hba_id) > after) return e;
    key = fdmi_hba_key_copy(e);
  }
  return nullptr;
}

hba_ent_t* fdmi_hba_ent_insert(fdmi_vsan_info_t* v, std::unique_ptr<hba_ent_t> e, int* failed_index) {
  if (failed_index != nullptr) *failed_index = 0;
  if (v == nullptr || e == nullptr) return nullptr;
  hba_ent_t* raw = e.get();
  if (tavlo_add(&v->hba_dm_tavlo, fdmi_hba_key_copy(raw).data(), raw) == 0) {
    if (failed_index != nullptr) *failed_index = 1;
    return nullptr;
  }
  if (tavlo_add(&v->dm_hba_tavlo, fdmi_hba_key_copy(raw).data(), raw) == 0) {
    tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(raw).data());
    if (failed_index != nullptr) *failed_index = 2;
    return nullptr;
  }
  ++v->hba_count;
  return e.release();
}

hba_ent_t* fdmi_hba_ent_add(std::span<const uint8_t> desc, std::span<const uint8_t, 8> hba_id,
                            const fdmi_wwn_t* source_sw_wwn, uint8_t principal_dm_id,
                            std::span<const uint8_t> port_list, std::span<const uint8_t> attr) {
  if (desc.size() < FRAME_DESC_SID_AT + 4) return nullptr;
  const uint32_t vsan = bio::get_be16(desc, FRAME_DESC_VSAN_AT);
  const uint32_t s_id = bio::get_be32(desc, FRAME_DESC_SID_AT);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "vsan %d not present\n", vsan);
    return nullptr;
  }
  // Refused before anything changes: a list that the stored record could not
  // hold would lose ports at the next restore.
  if (!port_list.empty()) {
    plist_names_t names;
    const int rc = plist_check(port_list, names);
    if (rc != FDMI_PLIST_OK) {
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s port list refused: %s\n", fdmi_wwn_text(hba_id).c_str(),
                 rc == FDMI_PLIST_FULL ? "more than 32 ports" : "count runs past the list");
      return nullptr;
    }
  }
  if (attr.size() > HBA_ATTR_MAX) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s attribute block of %zu bytes refused\n", fdmi_wwn_text(hba_id).c_str(),
               attr.size());
    return nullptr;
  }

  note_hba(vsan, hba_id);
  hba_ent_t* e = fdmi_hba_find(vsan, hba_id);
  if (e == nullptr) {
    std::unique_ptr<hba_ent_t> fresh;
    try {
      fresh = std::make_unique<hba_ent_t>();
    } catch (const std::bad_alloc&) {
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "malloc failure\n");
      return nullptr;
    }
    fresh->vsan = vsan;
    std::memcpy(fresh->hba_id.data(), hba_id.data(), WWN_LEN);
    fresh->principal_dm_id = principal_dm_id;
    e = fdmi_hba_ent_insert(v, std::move(fresh), nullptr);
    if (e == nullptr) return nullptr;
    e->locally_registered = principal_dm_id == 0 ? 1 : 0;
    if (source_sw_wwn != nullptr) e->principal_sw_wwn = *source_sw_wwn;
    e->fcid = s_id;
  } else if (source_sw_wwn != nullptr) {
    fdmi_trace(FDMI_TRC_TRACE, v->vsan, "doing principal sw selection; source_sw_wwn=%s, this_sw_wwn=%s\n",
               fdmi_wwn_text(*source_sw_wwn).c_str(), fdmi_wwn_text(v->switch_wwn).c_str());
    // Only a switch with a lower WWN than this one takes the HBA over.
    if (wwn_u64(v->switch_wwn) > wwn_u64(*source_sw_wwn)) {
      e->principal_sw_wwn = *source_sw_wwn;
      fdmi_trace(FDMI_TRC_TRACE, vsan, "changing the principal sw for hba %s\n", fdmi_wwn_text(e->hba_id).c_str());
      tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data());
      tavlo_remove(&v->dm_hba_tavlo, fdmi_hba_key_copy(e).data());
      e->principal_dm_id = principal_dm_id;
      const std::string id = fdmi_wwn_text(e->hba_id);
      // The system-log record has one text field: the line is filled here.
      char text[160];
      if (tavlo_add(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data(), e) == 0) {
        std::snprintf(text, sizeof text,
                      "hba_dm tavlo_add fail after prin sw select processfor vsan=%u;hba:%s; dm_id=%u", vsan,
                      id.c_str(), unsigned{principal_dm_id});
        fdmi_syslog(syslog_msg_INTERNAL_ERROR, text);
        fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba_dm tavlo_add fail after prin sw select processfor hba:%s; dm_id=%d",
                   id.c_str(), principal_dm_id);
        hba_teardown(v, e, false, "fdmi_hba_ent_add", "varn update of hba entry fail in fdmi hba_ent_add");
        return nullptr;
      }
      if (tavlo_add(&v->dm_hba_tavlo, fdmi_hba_key_copy(e).data(), e) == 0) {
        std::snprintf(text, sizeof text,
                      "dm_hba tavlo_add fail after prin sw select processfor vsan=%u;hba:%s; dm_id=%u", vsan,
                      id.c_str(), unsigned{principal_dm_id});
        fdmi_syslog(syslog_msg_INTERNAL_ERROR, text);
        fdmi_trace(FDMI_TRC_ERRORS, vsan, "dm_hba tavlo_add fail after prin sw select processfor hba:%s; dm_id=%d",
                   id.c_str(), principal_dm_id);
        tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data());
        hba_teardown(v, e, false, "fdmi_hba_ent_add", "varn update of hba entry fail in fdmi hba_ent_add");
        return nullptr;
      }
    }
  }

  if (!attr.empty()) {
    // The length goes with the block, so a failed copy leaves nothing that
    // claims attribute bytes.
    e->hba_attr.reset();
    e->hba_attr_len = 0;
    try {
      e->hba_attr = fdmi_attr_block_copy(attr);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    e->hba_attr_len = static_cast<uint16_t>(attr.size());
  }
  hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_ent_add", "varn update of hba entry fail in fdmi hba_ent_add");
  if (!port_list.empty()) {
    (void)fdmi_port_list_replace(e, port_list);
    hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_ent_add", "varn update of hba entry fail in fdmi hba_ent_add");
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan,
             "HBA: %s info: locally_registered=%d;principal_dm_id=%d; principal_sw_wwn=%s; fcid=%s\n",
             fdmi_wwn_text(e->hba_id).c_str(), e->locally_registered, e->principal_dm_id,
             fdmi_wwn_text(e->principal_sw_wwn).c_str(), fdmi_fcid_text(e->fcid).c_str());
  return e;
}

uint64_t fdmi_hba_change_seq() { return change_seq; }

void fdmi_hba_touch(hba_ent_t* e) { stamp(e); }

void fdmi_hba_ent_del(uint32_t vsan, hba_ent_t* e) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr || e == nullptr || e->vsan != vsan) return;
  fdmi_trace(FDMI_TRC_TRACE, vsan, "deleting hba %s\n", fdmi_wwn_text(e->hba_id).c_str());
  hba_teardown(v, e, true, "fdmi_hba_ent_del", "varn update of hba entry fail in fdmi hba_ent_del");
}

std::unique_ptr<uint8_t[]> fdmi_attr_merge(std::span<const uint8_t> old_block, std::span<const uint8_t> new_block,
                                           uint32_t& size) {
  std::unique_ptr<uint8_t[]> out;
  if (attr_merge(old_block, new_block, out, size) != merge_rc::ok) return nullptr;
  return out;
}

int fdmi_hba_attr_update(hba_ent_t* e, std::span<const uint8_t> attr) {
  if (e == nullptr) return 1;
  if (attr.empty()) {
    fdmi_trace(FDMI_TRC_TRACE, e->vsan, "attribute not present in request");
    return 0;
  }
  std::unique_ptr<uint8_t[]> merged;
  uint32_t size = 0;
  const merge_rc rc = attr_merge(fdmi_hba_attr(e), attr, merged, size, HBA_ATTR_MAX);
  if (rc == merge_rc::nomem) {
    fdmi_trace(FDMI_TRC_ERRORS, e->vsan, "fdmi_attr_merge call fail: no memory");
    return 1;
  }
  if (rc == merge_rc::malformed) {
    fdmi_trace(FDMI_TRC_ERRORS, e->vsan, "fdmi_attr_merge call fail: malformed attribute block");
    return 1;
  }
  if (rc == merge_rc::too_large) {
    fdmi_trace(FDMI_TRC_ERRORS, e->vsan, "fdmi_attr_merge call fail: merged block larger than %u bytes",
               HBA_ATTR_MAX);
    return 1;
  }
  note_hba_ent(e);
  e->hba_attr = std::move(merged);
  e->hba_attr_len = static_cast<uint16_t>(size);
  hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_attr_update", " varn update of hba entry fail in fdmi hba_attr_update");
  return 0;
}

void fdmi_hba_attr_del(hba_ent_t* e) {
  if (e == nullptr) return;
  note_hba_ent(e);
  // Cleared together, so the stored record claims no attribute bytes.
  e->hba_attr.reset();
  e->hba_attr_len = 0;
  hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_attr_del", " varn update of hba entry fail in fdmi hba_attr_del");
}

std::unique_ptr<uint8_t[]> fdmi_attr_block_copy(std::span<const uint8_t> block) {
  if (block.empty()) return nullptr;
  auto out = std::make_unique<uint8_t[]>(block.size());
  std::memcpy(out.get(), block.data(), block.size());
  return out;
}

std::span<const uint8_t> fdmi_hba_attr(const hba_ent_t* e) {
  if (e == nullptr || e->hba_attr == nullptr) return {};
  return {e->hba_attr.get(), e->hba_attr_len};
}

// ---- port entries and port lists -------------------------------------------------------

fdmi_port_attr_ent_t* fdmi_db_port_find(uint32_t vsan, std::span<const uint8_t, 8> wwn,
                                        fdmi_port_attr_ent_t** pred) {
  fdmi_port_attr_ent_t* prev = nullptr;
  for (queue_elem_t* q = queue_first(bucket_of(wwn)); q != nullptr; q = q->next) {
    fdmi_port_attr_ent_t* p = as_port(q);
    if (wwn_eq(p->port_wwn, wwn) && p->hba != nullptr && p->hba->vsan == vsan) {
      if (pred != nullptr) *pred = prev;
      return p;
    }
    prev = p;
  }
  if (pred != nullptr) *pred = prev;
  return nullptr;
}

int fdmi_port_list_prepend(hba_ent_t* hba, std::span<const uint8_t, 8> wwn) {
  if (hba == nullptr) return FDMI_PLIST_NOMEM;
  switch (plist_add(hba, wwn)) {
    case list_add_rc::present:
    case list_add_rc::added: return FDMI_PLIST_OK;
    case list_add_rc::full: return FDMI_PLIST_FULL;
    case list_add_rc::nomem: break;
  }
  return FDMI_PLIST_NOMEM;
}

fdmi_port_attr_ent_t* fdmi_port_attr_add(hba_ent_t* hba, std::span<const uint8_t, 8> wwn,
                                         std::span<const uint8_t> attr) {
  if (hba == nullptr) return nullptr;
  auto prepend_failed = [&] {
    fdmi_trace(FDMI_TRC_ERRORS, hba->vsan, "port %s prepend to hba %s port list fail\n", fdmi_wwn_text(wwn).c_str(),
               fdmi_wwn_text(hba->hba_id).c_str());
  };
  bool gained = false;
  note_hba_ent(hba);
  note_port(hba->vsan, wwn);
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(hba->vsan, wwn, nullptr);
  // The attributes are merged before anything changes: a block that cannot
  // be taken fails the add and leaves the port, its list and its records as
  // they were (a new port is not created), so a refused RPRT leaves nothing.
  std::unique_ptr<uint8_t[]> merged;
  uint32_t merged_len = 0;
  if (!attr.empty() && attr_merge(fdmi_port_attr(p), attr, merged, merged_len, PORT_ATTR_MAX) != merge_rc::ok) {
    fdmi_trace(FDMI_TRC_ERRORS, hba->vsan, "port %s attributes refused: malformed, too large or no memory\n",
               fdmi_wwn_text(wwn).c_str());
    return nullptr;
  }
  if (p == nullptr) {
    std::unique_ptr<fdmi_port_attr_ent_t> fresh;
    try {
      fresh = std::make_unique<fdmi_port_attr_ent_t>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    std::memcpy(fresh->port_wwn.data(), wwn.data(), WWN_LEN);
    const list_add_rc rc = plist_add(hba, wwn);
    if (rc == list_add_rc::nomem || rc == list_add_rc::full) {
      prepend_failed();
      return nullptr;
    }
    gained = rc == list_add_rc::added;
    fresh->hba = hba;
    p = fdmi_port_ent_link(std::move(fresh));
  } else if (p->hba != hba) {
    // Taken over from another HBA. The port must be in the list of the HBA it
    // now points to, or deleting that HBA would leave the entry pointing at
    // freed memory; and it leaves the old HBA's list, or a restore, which
    // gives a WWN to the first stored HBA that lists it, could hand it back.
    const list_add_rc rc = plist_add(hba, wwn);
    if (rc == list_add_rc::nomem || rc == list_add_rc::full) {
      prepend_failed();
      return nullptr;
    }
    gained = rc == list_add_rc::added;
    hba_ent_t* old = p->hba;
    note_hba_ent(old);
    while (fdmi_port_list_has(old->port_list.get(), wwn)) plist_remove_wwn(old->port_list.get(), wwn);
    p->hba = hba;
    // An HBA lives only as long as it has a port: one whose last port was
    // taken goes, as after DPRT of it. Every switch that applies the same
    // registration takes the same port, so each deletes it alike.
    if (fdmi_port_list_count(old->port_list.get()) == 0) {
      fdmi_trace(FDMI_TRC_TRACE, old->vsan, "hba %s lost its last port %s to hba %s: deleted\n",
                 fdmi_wwn_text(old->hba_id).c_str(), fdmi_wwn_text(wwn).c_str(), fdmi_wwn_text(hba->hba_id).c_str());
      fdmi_hba_ent_del(old->vsan, old);
    } else {
      hba_write(old, FDMI_VARN_OP_ADD, "fdmi_port_attr_add", "varn update of hba entry fail in fdmi port_attr_add");
    }
  }
  p->hba = hba;
  if (merged != nullptr)
    port_attr_install(p, std::move(merged), merged_len);
  else
    port_write(p, FDMI_VARN_OP_ADD, "fdmi_port_attr_add", "varn update of port entry fail in fdmi port_attr_add");
  // The stored HBA record must list the new port too, or the port is lost at
  // the next restore.
  if (gained)
    hba_write(hba, FDMI_VARN_OP_ADD, "fdmi_port_attr_add", "varn update of hba entry fail in fdmi port_attr_add");
  return p;
}

int fdmi_port_attr_update(fdmi_port_attr_ent_t* p, std::span<const uint8_t> attr) {
  if (p == nullptr) return 1;
  if (attr.empty()) return 0;
  std::unique_ptr<uint8_t[]> merged;
  uint32_t size = 0;
  if (attr_merge(fdmi_port_attr(p), attr, merged, size, PORT_ATTR_MAX) != merge_rc::ok) return 1;
  port_attr_install(p, std::move(merged), size);
  return 0;
}

void fdmi_port_attr_del(uint32_t vsan, std::span<const uint8_t, 8> wwn, int attr_only) {
  fdmi_port_attr_ent_t* pred = nullptr;
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, wwn, &pred);
  if (p == nullptr) return;
  note_port_ent(p);
  note_hba_ent(p->hba);
  if (attr_only != 0) {
    // Cleared together, so the stored record claims no attribute bytes.
    p->port_attr.reset();
    p->port_attr_len = 0;
    port_write(p, FDMI_VARN_OP_ADD, "fdmi_port_attr_del", "varn update of port entry fail in fdmi port_attr_del");
    return;
  }
  hba_ent_t* hba = p->hba;
  plist_remove_wwn(hba->port_list.get(), wwn);
  port_ent_destroy(p, pred);
  hba_write(hba, FDMI_VARN_OP_ADD, "fdmi_port_attr_del", "varn update of hba entry fail in fdmi port_attr_del");
}

int fdmi_port_list_replace(hba_ent_t* hba, std::span<const uint8_t> new_list) {
  if (hba == nullptr) return FDMI_PLIST_MALFORMED;
  plist_names_t names;
  const int rc = plist_check(new_list, names);
  if (rc != FDMI_PLIST_OK) return rc;
  const uint32_t n = names.count;
  if (n == 0) return FDMI_PLIST_OK;
  note_hba_ent(hba);
  // Ports that stay keep their entries and attributes; those the new list
  // leaves out go.
  if (hba->port_list != nullptr) {
    for (uint32_t i = 0, held = plist_count(*hba->port_list); i < held; ++i) {
      const fdmi_wwn_t wwn = fdmi_port_list_wwn(*hba->port_list, i);
      const bool stays = std::any_of(names.wwn.begin(), names.wwn.begin() + n, [&](const auto& x) {
        return wwn_eq(x, wwn);
      });
      if (stays) continue;
      fdmi_port_attr_ent_t* pred = nullptr;
      fdmi_port_attr_ent_t* p = fdmi_db_port_find(hba->vsan, wwn, &pred);
      if (p != nullptr && p->hba == hba) port_ent_destroy(p, pred);
    }
  }
  hba->port_list.reset();
  // The list is installed in its order with each WWN once, at its first
  // occurrence; a later copy would have no port entry of its own.
  try {
    auto fresh = fdmi_port_list_make(n);
    for (uint32_t i = 0; i < n; ++i) fdmi_port_list_set_wwn(*fresh, i, names.wwn[i]);
    hba->port_list = std::move(fresh);
  } catch (const std::bad_alloc&) {
    return FDMI_PLIST_NOMEM;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t wwn = fdmi_port_list_wwn(*hba->port_list, i);
    (void)fdmi_port_attr_add(hba, wwn, {});
  }
  hba_write(hba, FDMI_VARN_OP_ADD, "fdmi_port_list_replace", "varn update of hba entry fail in fdmi port_list_replace");
  return FDMI_PLIST_OK;
}

fdmi_port_attr_ent_t* fdmi_port_ent_link(std::unique_ptr<fdmi_port_attr_ent_t> p) {
  if (p == nullptr) return nullptr;
  fdmi_port_attr_ent_t* raw = p.release();
  queue_push_head(bucket_of(raw->port_wwn), &raw->next);
  return raw;
}

std::span<const uint8_t> fdmi_port_attr(const fdmi_port_attr_ent_t* p) {
  if (p == nullptr || p->port_attr == nullptr) return {};
  return {p->port_attr.get(), p->port_attr_len};
}

uint32_t fdmi_port_list_count(const port_list_t* pl) { return pl != nullptr ? plist_count(*pl) : 0; }

fdmi_wwn_t fdmi_port_list_wwn(const port_list_t& pl, uint32_t i) {
  fdmi_wwn_t w{};
  if (i < plist_count(pl)) std::memcpy(w.data(), plist_at(pl, i).data(), WWN_LEN);
  return w;
}

bool fdmi_port_list_has(const port_list_t* pl, std::span<const uint8_t, 8> wwn) {
  const uint32_t n = fdmi_port_list_count(pl);
  for (uint32_t i = 0; i < n; ++i)
    if (wwn_eq(plist_at(*pl, i), wwn)) return true;
  return false;
}

std::unique_ptr<port_list_t> fdmi_port_list_make(uint32_t count) {
  auto pl = std::make_unique<port_list_t>();
  pl->wire.assign(PLIST_HDR + WWN_LEN * size_t{count}, 0);
  bio::put_be32(pl->wire, 0, count);
  return pl;
}

void fdmi_port_list_set_wwn(port_list_t& pl, uint32_t i, std::span<const uint8_t, 8> wwn) {
  if (i >= plist_count(pl)) return;
  std::memcpy(pl.wire.data() + PLIST_HDR + WWN_LEN * i, wwn.data(), WWN_LEN);
}

// ---- HBA set queries and bulk removal ---------------------------------------------------

uint32_t fdmi_get_hba_list_for(uint32_t vsan, std::span<uint8_t> buf) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return 0;
  // Every entry sorts above the all-zero key but the one that is that key,
  // which no walk from it returns: the count needs no walk.
  const fdmi_hba_key_t zero{};
  const uint32_t count =
      tavlo_count(&v->hba_dm_tavlo) - (tavlo_find(&v->hba_dm_tavlo, zero.data(), fdmi_cmp_hba_dm) != nullptr ? 1 : 0);
  // Identifier i is written only while 12 + 8i is below the buffer length;
  // the walk ends at the first that is not.
  uint32_t i = 0;
  tavlo_cursor_t c;
  for (auto* e = static_cast<hba_ent_t*>(tavlo_cursor_after(&c, &v->hba_dm_tavlo, zero.data()));
       e != nullptr && PLIST_HDR + WWN_LEN * size_t{i} + WWN_LEN < buf.size();
       e = static_cast<hba_ent_t*>(tavlo_cursor_next(&c)), ++i)
    std::memcpy(buf.data() + PLIST_HDR + WWN_LEN * size_t{i}, e->hba_id.data(), WWN_LEN);
  if (buf.size() >= 4) bio::put_be32(buf, 0, count);
  return static_cast<uint32_t>(4 + WWN_LEN * size_t{count});
}

namespace {

// The domain's HBAs in dm_hba_tavlo order, stepped without a search each.
struct dm_walk {
  tavlo_cursor_t c;
  uint8_t domain;
  hba_ent_t* first(const fdmi_vsan_info_t* v, const fdmi_hba_key_t& from) {
    return of_domain(tavlo_cursor_after(&c, &v->dm_hba_tavlo, from.data()));
  }
  hba_ent_t* next() { return of_domain(tavlo_cursor_next(&c)); }
  // The index is ordered by domain first: the first entry of another domain
  // ends the walk.
  hba_ent_t* of_domain(void* o) const {
    auto* e = static_cast<hba_ent_t*>(o);
    return e != nullptr && e->principal_dm_id == domain ? e : nullptr;
  }
};

size_t hba_port_record_len(const hba_ent_t* e) {
  return static_cast<size_t>(fdmi_hba_plist_len(fdmi_port_list_count(e->port_list.get())));
}

// Identifier, port count and ports at pos; the caller has checked the room.
void put_hba_port_record(std::span<uint8_t> buf, size_t pos, const hba_ent_t* e) {
  const uint32_t n = fdmi_port_list_count(e->port_list.get());
  bio::writer w(buf.subspan(pos, hba_port_record_len(e)));
  w.bytes(e->hba_id);
  w.be32(n);
  for (uint32_t i = 0; i < n; ++i) w.bytes(plist_at(*e->port_list, i));
}

}  // namespace

uint32_t fdmi_get_hba_port_list_for_dmid(uint32_t vsan, uint8_t domain, std::span<uint8_t> buf) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return 0;
  uint32_t count = 0;
  size_t pos = 4;
  dm_walk w{{}, domain};
  for (hba_ent_t* e = w.first(v, fdmi_hba_key_make(fdmi_wwn_t{}, domain)); e != nullptr; e = w.next()) {
    ++count;
    const size_t need = hba_port_record_len(e);
    if (pos + need <= buf.size())
      put_hba_port_record(buf, pos, e);
    else if (pos + WWN_LEN < buf.size())
      std::memcpy(buf.data() + pos, e->hba_id.data(), WWN_LEN);
    pos += need;
  }
  if (buf.size() >= 4) bio::put_be32(buf, 0, count);
  return static_cast<uint32_t>(pos);
}

fdmi_hba_port_fill_t fdmi_fill_hba_port_list_for_dmid(uint32_t vsan, uint8_t domain, std::span<uint8_t> buf) {
  fdmi_hba_port_fill_t f;
  f.last = fdmi_hba_key_make(fdmi_wwn_t{}, domain);
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return f;
  if (buf.size() < 4) {
    f.complete = fdmi_hba_next_of_dmid(vsan, domain, f.last) == nullptr;
    return f;
  }
  size_t pos = 4;
  dm_walk w{{}, domain};
  for (hba_ent_t* e = w.first(v, f.last); e != nullptr; e = w.next()) {
    const size_t need = hba_port_record_len(e);
    if (need > buf.size() - pos) {
      f.complete = false;
      break;
    }
    put_hba_port_record(buf, pos, e);
    pos += need;
    ++f.count;
    f.last = fdmi_hba_key_copy(e);
  }
  bio::put_be32(buf, 0, f.count);
  f.len = static_cast<uint32_t>(pos);
  return f;
}

hba_ent_t* fdmi_hba_next_of_dmid(uint32_t vsan, uint8_t domain, const fdmi_hba_key_t& key) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return nullptr;
  hba_ent_t* e = next_after(v->dm_hba_tavlo, key);
  return e != nullptr && e->principal_dm_id == domain ? e : nullptr;
}

void fdmi_hba_ent_del_for_dmid(uint32_t vsan, uint8_t domain) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "vsan %d entry not found\n", vsan);
    return;
  }
  // The index is ordered by domain first, so the walk ends at the first
  // entry of another domain.
  fdmi_hba_key_t key = fdmi_hba_key_make(fdmi_wwn_t{}, domain);
  for (hba_ent_t* e = next_after(v->dm_hba_tavlo, key); e != nullptr && e->principal_dm_id == domain;
       e = next_after(v->dm_hba_tavlo, key)) {
    key = fdmi_hba_key_copy(e);
    fdmi_hba_ent_del(vsan, e);
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan, "no more hba found for domain %d\n", domain);
}

// ---- suppress-update list --------------------------------------------------------------

bool fdmi_suppress_update_is_set(uint32_t vsan) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return false;
  return (suppress_update_info[(vsan - 1) / 8] & (1u << ((vsan - 1) % 8))) != 0;
}

void fdmi_suppress_update_set(uint32_t vsan) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return;
  suppress_update_info[(vsan - 1) / 8] = static_cast<uint8_t>(suppress_update_info[(vsan - 1) / 8] | (1u << ((vsan - 1) % 8)));
}

void fdmi_suppress_update_clear(uint32_t vsan) {
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) return;
  suppress_update_info[(vsan - 1) / 8] =
      static_cast<uint8_t>(suppress_update_info[(vsan - 1) / 8] & ~(1u << ((vsan - 1) % 8)));
}

const char* fdmi_print_suppress_info_list() {
  static char text[FDMI_SUPPRESS_INFO_LEN * 3 + 1];
  std::memset(text, 0, sizeof text);
  for (uint32_t i = 0; i < FDMI_SUPPRESS_INFO_LEN; ++i)
    std::snprintf(text + 3 * i, 4, "%02x ", unsigned{suppress_update_info[i]});
  return text;
}

// ---- pre-images for undoing a change -------------------------------------------------

void fdmi_db_undo_begin() {
  undo = undo_log_t{};
  undo.active = true;
}

void fdmi_db_undo_discard() { undo = undo_log_t{}; }

void fdmi_db_undo_note_vsan(uint32_t vsan) {
  if (!undo.active || vsan >= FDMI_MAX_VSAN || !undo.seen_vsan.insert(vsan).second) return;
  vsan_pre_t pre;
  pre.vsan = vsan;
  if (const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan)) {
    pre.present = true;
    pre.switch_wwn = v->switch_wwn;
    pre.isw_timeout = v->isw_timeout;
    pre.local_dm_id = v->local_dm_id;
    pre.dm_info = v->dm_info;
    pre.stats = v->stats;
    pre.interop_mode = v->interop_mode;
  }
  undo.vsans.push_back(std::move(pre));
}

// Order matters: records and entries that existed come back first, so that
// ports find their HBA; what did not exist goes last, once no port of an
// old HBA can point at it.
void fdmi_db_undo_restore() {
  if (!undo.active) return;
  undo_log_t log = std::move(undo);
  undo = undo_log_t{};  // inactive: nothing below is noted
  std::set<uint32_t> recount;

  for (const auto& pre : log.vsans) {
    if (!pre.present) continue;
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(pre.vsan);
    if (v == nullptr) v = fdmi_vsan_db_init(pre.vsan, nullptr, 0, 0, 0);
    if (v == nullptr) proc_malloc_fail();
    restore_vsan_fields(v, pre);
  }
  for (const auto& pre : log.hbas) {
    if (!pre.present) continue;
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(pre.vsan);
    if (v == nullptr) continue;
    recount.insert(pre.vsan);
    if (restore_hba(v, pre) == nullptr)
      fdmi_trace(FDMI_TRC_ERRORS, pre.vsan, "hba %s could not be put back after a failed change\n",
                 fdmi_wwn_text(pre.id).c_str());
  }
  for (const auto& pre : log.ports) {
    fdmi_port_attr_ent_t* pred = nullptr;
    fdmi_port_attr_ent_t* p = fdmi_db_port_find(pre.vsan, pre.wwn, &pred);
    hba_ent_t* owner = pre.present ? fdmi_hba_find(pre.vsan, pre.hba_id) : nullptr;
    if (owner == nullptr) {
      if (p != nullptr) port_free(p, pred);
      continue;
    }
    if (p == nullptr) {
      auto fresh = std::make_unique<fdmi_port_attr_ent_t>();
      fresh->port_wwn = pre.wwn;
      fresh->hba = owner;
      p = fdmi_port_ent_link(std::move(fresh));
    }
    p->hba = owner;
    p->port_attr = block_or_null(pre.has_attr, pre.attr);
    p->port_attr_len = p->port_attr != nullptr ? static_cast<uint32_t>(pre.attr.size()) : 0;
  }
  for (const auto& pre : log.hbas) {
    if (pre.present) continue;
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(pre.vsan);
    hba_ent_t* e = v != nullptr ? fdmi_hba_find(pre.vsan, pre.id) : nullptr;
    if (e == nullptr) continue;
    recount.insert(pre.vsan);
    tavlo_remove(&v->hba_dm_tavlo, fdmi_hba_key_copy(e).data());
    tavlo_remove(&v->dm_hba_tavlo, fdmi_hba_key_copy(e).data());
    hba_free_unindexed(e);
  }
  for (uint32_t vsan : recount)
    if (fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan)) v->hba_count = tavlo_count(&v->hba_dm_tavlo);
  for (const auto& pre : log.vsans) {
    if (pre.present) continue;
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(pre.vsan);
    if (v == nullptr) continue;
    v->hba_count = tavlo_count(&v->hba_dm_tavlo);
    release_tx_q(v);
    fdmi_vsan_db_del(pre.vsan);
  }
  // A record that was there keeps the count of what it holds now.
  for (const auto& pre : log.vsans)
    if (pre.present)
      if (fdmi_vsan_info_t* v = fdmi_vsan_info_get(pre.vsan)) v->hba_count = tavlo_count(&v->hba_dm_tavlo);
}

// ---- text forms ----------------------------------------------------------------------

// Both texts are written by hand: they go into traces on every request,
// where snprintf costs more than the rest of the trace.
namespace {
constexpr char k_hex_digits[] = "0123456789abcdef";
}  // namespace

std::string fdmi_wwn_text(std::span<const uint8_t, 8> wwn) {
  // "%02x:" eight times, without the last colon.
  std::string text(23, ':');
  for (size_t i = 0; i < wwn.size(); ++i) {
    text[3 * i] = k_hex_digits[wwn[i] >> 4];
    text[3 * i + 1] = k_hex_digits[wwn[i] & 0xF];
  }
  return text;
}

std::string fdmi_fcid_text(uint32_t fcid) {
  // "0x%06x": at least six digits, more when the value needs them.
  int digits = 6;
  while (digits < 8 && (fcid >> (4 * digits)) != 0) ++digits;
  std::string text(2 + static_cast<size_t>(digits), '0');
  text[1] = 'x';
  for (int i = 0; i < digits; ++i) text[static_cast<size_t>(1 + digits - i)] = k_hex_digits[(fcid >> (4 * i)) & 0xF];
  return text;
}
