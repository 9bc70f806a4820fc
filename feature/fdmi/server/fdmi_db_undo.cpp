// FDMI database, undoing a change: while a change is recorded, each VSAN
// record, HBA entry and port entry is copied the first time the change is
// about to touch it (or noted as absent); a change the store does not take
// is put back from these pre-images without writing the store.
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_int.h"

using namespace fdmi_db_int;

namespace {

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

// The keys a change has noted. A request's change touches a few entries:
// those are looked up in a short list; a change of many goes to a set.
template <typename K>
struct seen_t {
  static constexpr size_t k_few = 16;
  std::vector<K> few;
  std::set<K> many;

  // True the first time k is seen.
  bool insert(const K& k) {
    if (!many.empty()) return many.insert(k).second;
    for (const K& f : few)
      if (f == k) return false;
    few.push_back(k);
    if (few.size() > k_few) many.insert(few.begin(), few.end());
    return true;
  }
  void clear() {
    few.clear();
    many.clear();
  }
};

struct undo_log_t {
  bool active = false;
  std::vector<vsan_pre_t> vsans;
  std::vector<hba_pre_t> hbas;
  std::vector<port_pre_t> ports;
  seen_t<uint32_t> seen_vsan;
  seen_t<name_key_t> seen_hba;
  seen_t<name_key_t> seen_port;

  // Empties the log; its lists keep the room a request's change needs for
  // the next one, and no more.
  void reset(bool now_active) {
    active = now_active;
    if (vsans.capacity() > 4) vsans = {};
    if (hbas.capacity() > 64) hbas = {};
    if (ports.capacity() > 256) ports = {};
    vsans.clear();
    hbas.clear();
    ports.clear();
    seen_vsan.clear();
    seen_hba.clear();
    seen_port.clear();
  }
};

undo_log_t undo;

std::vector<uint8_t> copy_of(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

std::unique_ptr<uint8_t[]> block_or_null(bool has, const std::vector<uint8_t>& b) {
  if (!has || b.empty()) return nullptr;
  return fdmi_db_attr_block_copy(b);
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
    e = fdmi_db_hba_ent_insert(v, std::move(fresh), nullptr);
    if (e == nullptr) return nullptr;
  } else if (e->principal_dm_id != pre.principal_dm_id) {
    tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data());
    tavlo_remove(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(e).data());
    e->principal_dm_id = pre.principal_dm_id;
    const bool first = tavlo_add(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data(), e) != 0;
    if (!first || tavlo_add(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(e).data(), e) == 0) {
      if (first) tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data());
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
  for (uint32_t i = 0, n = fdmi_db_port_list_count(e->port_list.get()); i < n; ++i) {
    fdmi_port_attr_ent_t* pred = nullptr;
    fdmi_port_attr_ent_t* p = fdmi_db_port_find(e->vsan, fdmi_db_port_list_wwn(*e->port_list, i), &pred);
    if (p != nullptr && p->hba == e) port_free(p, pred);
  }
  std::unique_ptr<hba_ent_t> owned(e);
}

}  // namespace

// ---- pre-images of one change ------------------------------------------------

// The state of (vsan, id) before its first change in this recording.
void fdmi_db_int::note_hba(uint32_t vsan, std::span<const uint8_t, 8> id) {
  if (!undo.active || !undo.seen_hba.insert({vsan, wwn_u64(id)})) return;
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
    pre.attr = copy_of(fdmi_db_hba_attr(e));
    pre.has_list = e->port_list != nullptr;
    if (pre.has_list) pre.list = e->port_list->wire;
  }
  undo.hbas.push_back(std::move(pre));
}

void fdmi_db_int::note_hba_ent(const hba_ent_t* e) {
  if (undo.active && e != nullptr) note_hba(e->vsan, e->hba_id);
}

void fdmi_db_int::note_port(uint32_t vsan, std::span<const uint8_t, 8> wwn) {
  if (!undo.active || !undo.seen_port.insert({vsan, wwn_u64(wwn)})) return;
  port_pre_t pre;
  pre.vsan = vsan;
  std::memcpy(pre.wwn.data(), wwn.data(), WWN_LEN);
  if (const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, wwn, nullptr)) {
    pre.present = true;
    pre.hba_id = p->hba->hba_id;
    pre.has_attr = p->port_attr != nullptr;
    pre.attr = copy_of(fdmi_db_port_attr(p));
  }
  undo.ports.push_back(std::move(pre));
}

void fdmi_db_int::note_port_ent(const fdmi_port_attr_ent_t* p) {
  if (undo.active && p != nullptr && p->hba != nullptr) note_port(p->hba->vsan, p->port_wwn);
}

// ---- pre-images for undoing a change -------------------------------------------------

void fdmi_db_undo_begin() { undo.reset(true); }

void fdmi_db_undo_discard() { undo.reset(false); }

void fdmi_db_undo_note_vsan(uint32_t vsan) {
  if (!undo.active || vsan >= FDMI_MAX_VSAN || !undo.seen_vsan.insert(vsan)) return;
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
                 fdmi_db_wwn_text(pre.id).c_str());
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
      p = fdmi_db_port_ent_link(std::move(fresh));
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
    tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data());
    tavlo_remove(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(e).data());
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
