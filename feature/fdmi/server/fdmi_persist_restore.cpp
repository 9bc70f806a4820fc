// The restore: the rebuild of the database from a store, one record at a
// time, each checked against its layout before anything is read from it.
// The containers it fills belong to the database (fdmi_db.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <vector>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_persist_int.h"
#include "feature/fdmi/server/fdmi_records.h"
#include "platform/byte_io.h"
#include "platform/varn.h"

using namespace fdmi_persist_int;

uint32_t snmp_notif_enable = 0;

void fdmi_set_enable_snmp_notif(uint32_t value) { snmp_notif_enable = value; }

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
  fdmi_port_attr_ent_t* e = fdmi_db_port_ent_link(std::move(p));
  auto& r = rebuild_ports();
  // An index missing one entry would answer wrongly: the chains take over.
  if (r.active() && e != nullptr && !r.add(e->hba->vsan, e->port_wwn, e)) r.drop();
}

}  // namespace

namespace {

// What a rebuild of the runtime database found torn: a change whose mirror
// records stopped part way (the active died while sending them) leaves the
// standby's store with an HBA record written before its ports, a port record
// without the HBA record that lists it, or an HBA record listing a port whose
// record never came.
struct torn_t {
  bool active = false;
  std::vector<std::vector<uint8_t>> orphan_port_keys;  // no restored HBA lists them
  // Port records seen, by VSAN and name: appended as the walk meets them,
  // which is already in that order (the keys sort so), sorted once before use.
  std::vector<std::pair<uint32_t, uint64_t>> port_records;
};
torn_t torn;

// Mends what the walk found torn, as one stored change: an HBA left without
// ports is deleted (an HBA lives only as long as it has a port; its manager
// gives it back whole when it answers the FETCH), a port record that no HBA
// lists goes, and a listed port without a record is written, so that the
// store holds exactly what is served.
void mend_torn(varn_hdl_t h) {
  std::vector<std::pair<uint32_t, fdmi_wwn_t>> portless;
  std::vector<const fdmi_port_attr_ent_t*> unrecorded;
  auto& seen = torn.port_records;
  if (!std::is_sorted(seen.begin(), seen.end())) std::sort(seen.begin(), seen.end());
  for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
    if (fdmi_vsan_info_get(vsan) == nullptr) continue;
    const hba_ent_t* e = fdmi_hba_find_next(vsan, fdmi_wwn_t{});
    for (; e != nullptr; e = fdmi_hba_find_next(vsan, e->hba_id)) {
      const uint32_t n = fdmi_db_port_list_count(e->port_list.get());
      if (n == 0) {
        portless.emplace_back(vsan, e->hba_id);
        continue;
      }
      for (uint32_t i = 0; i < n; ++i) {
        const fdmi_wwn_t w = fdmi_db_port_list_wwn(*e->port_list, i);
        if (std::binary_search(seen.begin(), seen.end(), std::pair{vsan, bio::get_be64(w, 0)})) continue;
        const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, w, nullptr);
        if (p != nullptr && p->hba == e) unrecorded.push_back(p);
      }
    }
  }
  if (portless.empty() && unrecorded.empty() && torn.orphan_port_keys.empty()) return;
  // The restore writes nothing of what it reads; the mend is a change of its
  // own and is written, also while a start's restore is still in progress.
  auto& g = pg();
  const uint32_t restoring = g.restore_in_progress;
  g.restore_in_progress = 0;
  fdmi_persist_txn txn;
  for (const auto& key : torn.orphan_port_keys) {
    fdmi_trace(FDMI_TRC_VARN, 0, "port record (%s) listed by no hba: deleted",
               varn_key_to_char(key.data(), static_cast<uint32_t>(key.size())));
    if (const int rc = fdmi_varn_del(h, key.data(), static_cast<uint32_t>(key.size())); rc != 0)
      varn_error("fdmi varn_del call in fdmi db_rebuild fail", rc);
  }
  for (const fdmi_port_attr_ent_t* p : unrecorded) {
    fdmi_trace(FDMI_TRC_VARN, p->hba->vsan, "port %s of hba %s had no record: written",
               fdmi_db_wwn_text(p->port_wwn).c_str(), fdmi_db_wwn_text(p->hba->hba_id).c_str());
    (void)fdmi_port_ent_varn_update(p, FDMI_VARN_OP_ADD);
  }
  for (const auto& [vsan, id] : portless) {
    fdmi_trace(FDMI_TRC_VARN, vsan, "hba %s restored without ports: deleted", fdmi_db_wwn_text(id).c_str());
    fdmi_hba_ent_del(vsan, fdmi_hba_find(vsan, id));
  }
  if (!txn.commit()) fdmi_trace(FDMI_TRC_VARN, 0, "torn records of the rebuild not mended: the store failed");
  g.restore_in_progress = restoring;
}

class torn_scope {
 public:
  explicit torn_scope(bool on) {
    torn = torn_t{};
    torn.active = on;
  }
  ~torn_scope() { torn = torn_t{}; }
  torn_scope(const torn_scope&) = delete;
  torn_scope& operator=(const torn_scope&) = delete;
};

int rebuild_walk(varn_hdl_t h, int restore_db);

}  // namespace

int fdmi_db_rebuild(varn_hdl_t h, int restore_db) {
  if (h == 0) return 0;
  // Only the runtime database's own store is mended: another store is read,
  // never written.
  const torn_scope scope(restore_db != 0 && h == pg().runtime_db_hdl);
  const int rc = rebuild_walk(h, restore_db);
  if (rc == 0 && torn.active) mend_torn(h);
  return rc;
}

namespace {

int rebuild_walk(varn_hdl_t h, int restore_db) {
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
    const uint16_t type = kb != nullptr ? fdmi_rec_key_type({kb, key->len}) : 0;
    int (*restore)(const varn_data_t*, const varn_data_t*) = nullptr;
    bool known = true;
    switch (type) {
      case FDMI_VARN_KEY_SNMP_NOTIF: restore = fdmi_cfg_snmp_notif_varn_restore; break;
      case FDMI_VARN_KEY_FDMI2: restore = fdmi_cfg_fdmi2_varn_restore; break;
      case FDMI_VARN_KEY_VSAN_INFO: restore = restore_db != 0 ? fdmi_vsan_info_varn_restore : nullptr; break;
      case FDMI_VARN_KEY_HBA_ENT: restore = restore_db != 0 ? fdmi_hba_ent_varn_restore : nullptr; break;
      case FDMI_VARN_KEY_PORT_ENT: restore = restore_db != 0 ? fdmi_port_ent_varn_restore : nullptr; break;
      case FDMI_VARN_KEY_SUPPRESS_UPDATE:
        restore = restore_db != 0 ? fdmi_suppress_update_info_varn_restore : nullptr;
        break;
      case FDMI_VARN_KEY_ISW_PENDING: restore = restore_db != 0 ? fdmi_isw_pending_varn_restore : nullptr; break;
      default: known = false; break;
    }
    if (known && restore == nullptr) {
      // A database record in a configuration-only walk: not ours to read.
    } else if (val->len > FDMI_VARN_VAL_MAX) {
      // The store takes no value above its limit, so this one was put there
      // from outside: nothing in it is trusted, and the record is skipped.
      const char* store = h == pg().runtime_cfg_hdl ? "runtime cfg" : "runtime db";
      fdmi_trace(FDMI_TRC_VARN, 0, "varn record of key type %d is %u bytes, above the store's limit of %u: skipped",
                 type, val->len, FDMI_VARN_VAL_MAX);
      fdmi_syslog(syslog_msg_VARN_CFG_RESTORE_ERROR, store, static_cast<unsigned>(VARN_ERR_VALUE_SIZE),
                  static_cast<int>(type));
    } else if (!known) {
      fdmi_trace(FDMI_TRC_VARN, 0, "unknown varn key type %d", type);
      fdmi_syslog(syslog_msg_VARN_CFG_RESTORE_ERROR, "unknown varn key type", 0u, static_cast<int>(type));
    } else {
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

int refuse(const char* what, uint32_t vsan, size_t have, const fdmi_rec_check_t& c) {
  if (c.fault == fdmi_rec_fault::too_many_ports) {
    fdmi_trace(FDMI_TRC_VARN, vsan, "hba record claims %u ports, room for 32, refused\n", c.ports);
    return -1;
  }
  return refuse_short(what, vsan, have, c.need);
}

// VSAN number and name of a database key; false for a key too short to hold them.
bool key_fields(const varn_data_t* key, uint32_t* vsan, fdmi_wwn_t* name) {
  fdmi_rec_key_t k{};
  if (!fdmi_rec_key_decode(bytes_of(key), &k)) return false;
  *vsan = k.vsan;
  *name = k.name;
  return true;
}

}  // namespace

int fdmi_cfg_snmp_notif_varn_restore(const varn_data_t*, const varn_data_t* val) {
  const auto v = bytes_of(val);
  uint32_t enable = 0;
  if (const auto c = fdmi_rec_snmp_decode(v, &enable); !c.ok()) return refuse("snmp notification", 0, v.size(), c);
  fdmi_set_enable_snmp_notif(enable);
  return 0;
}

int fdmi_suppress_update_info_varn_restore(const varn_data_t*, const varn_data_t* val) {
  const auto v = bytes_of(val);
  std::span<const uint8_t> bitmap;
  if (const auto c = fdmi_rec_suppress_decode(v, &bitmap); !c.ok()) return refuse("suppress update", 0, v.size(), c);
  std::memcpy(suppress_update_info, bitmap.data(), FDMI_SUPPRESS_INFO_LEN);
  fdmi_trace(FDMI_TRC_VARN, 0, "%s: restored suppress_update_info list: (%s)\n",
             "fdmi_suppress_update_info_varn_restore", fdmi_print_suppress_info_list());
  return 0;
}
int fdmi_cfg_fdmi2_varn_restore(const varn_data_t*, const varn_data_t* val) {
  const auto v = bytes_of(val);
  std::span<const uint8_t> bitmap;
  if (const auto c = fdmi_rec_fdmi2_decode(v, &bitmap); !c.ok()) return refuse("fdmi-2 vsans", 0, v.size(), c);
  std::memcpy(fdmi2_vsan_info, bitmap.data(), FDMI_SUPPRESS_INFO_LEN);
  return 0;
}

// ---- restore of the database records -----------------------------------------

int fdmi_vsan_info_varn_restore(const varn_data_t* key, const varn_data_t* val) {
  uint32_t vsan = 0;
  fdmi_wwn_t unused{};
  if (!key_fields(key, &vsan, &unused))
    return refuse_short("vsan key", 0, bytes_of(key).size(), FDMI_VARN_KEY_FIELDS_LEN);
  const auto v = bytes_of(val);
  fdmi_rec_vsan_t r{};
  if (const auto c = fdmi_rec_vsan_decode(v, &r); !c.ok()) return refuse("vsan", vsan, v.size(), c);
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
  rec->switch_wwn = r.switch_wwn;
  rec->isw_timeout.sec = r.isw_timeout_sec;
  rec->isw_timeout.usec = r.isw_timeout_usec;
  rec->local_dm_id = r.local_dm_id;
  rec->interop_mode = r.interop_mode;
  for (size_t i = 0; i < rec->dm_info.size(); ++i) {
    const auto& d = r.dm[i];
    rec->dm_info[i] = {d.reachable, d.reserved, d.switch_wwn, d.virtual_dm};
  }
  return 0;
}

int fdmi_hba_ent_varn_restore(const varn_data_t* key, const varn_data_t* val) {
  static constexpr const char* who = "fdmi_hba_ent_varn_restore";
  uint32_t vsan = 0;
  fdmi_wwn_t hba_id{};
  if (!key_fields(key, &vsan, &hba_id))
    return refuse_short("hba key", 0, bytes_of(key).size(), FDMI_VARN_KEY_FIELDS_LEN);
  const auto v = bytes_of(val);
  fdmi_rec_hba_t r{};
  if (const auto c = fdmi_rec_hba_decode(v, &r); !c.ok()) return refuse("hba", vsan, v.size(), c);
  const auto n = static_cast<uint16_t>(r.attr.size());
  const uint32_t m = r.port_count;

  fdmi_vsan_info_t* rec = fdmi_vsan_info_get(vsan);
  if (rec == nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "vsan %d not present for the hba being added FAIL\n", static_cast<int>(vsan));
    return -1;
  }
  if (fdmi_hba_find(vsan, hba_id) != nullptr) {
    fdmi_trace(FDMI_TRC_VARN, 0, "hba %s entry already present for vsan %d\n", fdmi_db_wwn_text(hba_id).c_str(),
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
  fresh->principal_dm_id = r.principal_dm_id;
  int failed_index = 0;
  hba_ent_t* e = fdmi_db_hba_ent_insert(rec, std::move(fresh), &failed_index);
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

  e->principal_sw_wwn = r.principal_sw_wwn;
  e->reg_port_wwn = r.reg_port_wwn;
  e->fcid = r.fcid;
  e->locally_registered = r.locally_registered;

  // The attribute block is restored even without ports: what was stored is
  // what was held.
  if (n != 0) {
    try {
      e->hba_attr = fdmi_db_attr_block_copy(r.attr);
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
    const fdmi_wwn_t& w = r.ports[i];
    const bool twice = std::find(names().begin(), names().end(), w) != names().end();
    if (twice || restore_port_find(vsan, w) != nullptr) {
      fdmi_trace(FDMI_TRC_VARN, vsan, "%s: port %s of hba %s already restored, left out\n", who,
                 fdmi_db_wwn_text(w).c_str(), fdmi_db_wwn_text(hba_id).c_str());
      continue;
    }
    kept[count++] = w;
  }
  if (count == 0) return 0;
  try {
    auto pl = fdmi_db_port_list_make(count);
    for (uint32_t i = 0; i < count; ++i) fdmi_db_port_list_set_wwn(*pl, i, kept[i]);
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
  if (!key_fields(key, &vsan, &name))
    return refuse_short("port key", 0, bytes_of(key).size(), FDMI_VARN_KEY_FIELDS_LEN);
  if (val == nullptr || val->data == nullptr) return 0;
  const auto v = bytes_of(val);
  fdmi_rec_port_t r{};
  if (const auto c = fdmi_rec_port_decode(v, &r); !c.ok()) return refuse("port", vsan, v.size(), c);
  const auto n = static_cast<uint32_t>(r.attr.size());

  fdmi_port_attr_ent_t* p = restore_port_find(vsan, name);
  if (p != nullptr && torn.active) torn.port_records.emplace_back(vsan, bio::get_be64(name, 0));
  if (p == nullptr) {
    if (torn.active) torn.orphan_port_keys.emplace_back(bytes_of(key).begin(), bytes_of(key).end());
    fdmi_trace(FDMI_TRC_VARN, 0, "port %s not present in any hba in vsan %d\n", fdmi_db_wwn_text(name).c_str(),
               static_cast<int>(vsan));
    return -1;
  }
  if (n == 0) return 0;
  try {
    p->port_attr = fdmi_db_attr_block_copy(r.attr);
    p->port_attr_len = n;
  } catch (const std::bad_alloc&) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: malloc fail for port_attr_len\n", "fdmi_port_ent_varn_restore");
    internal_error("malloc fail for port_attr_len in fdmi port_ent_varn_restore api\n");
    return 1;
  }
  return 0;
}

int fdmi_isw_pending_varn_restore(const varn_data_t* key, const varn_data_t* val) {
  fdmi_rec_key_t k{};
  if (!fdmi_rec_key_decode(bytes_of(key), &k))
    return refuse_short("pending announcement key", 0, bytes_of(key).size(), FDMI_VARN_KEY_FIELDS_LEN);
  const auto v = bytes_of(val);
  fdmi_rec_pending_t r{};
  if (const auto c = fdmi_rec_pending_decode(v, &r); !c.ok()) return refuse("pending announcement", k.vsan, v.size(), c);
  return fdmi_sw_iu_restore(k.vsan, bio::get_be64(k.name, 0), r);
}
