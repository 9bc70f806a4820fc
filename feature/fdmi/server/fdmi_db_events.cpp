// Database operations that tell the other switches what they change or ask
// them for what they hold: removal of the HBA a departed port registered,
// and the suppress-update list's two operations. The containers and the list
// itself are fdmi_db's; the inter-switch requests fdmi_isw's.
#include "feature/fdmi/server/fdmi_db_events.h"

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_base.h"

namespace {

// Walks start at the index's first entry rather than next-greater than the
// all-zero key, which would pass over an HBA whose identifier is zero.
hba_ent_t* first_hba(const fdmi_vsan_info_t* v) {
  return static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1));
}

hba_ent_t* next_hba(const fdmi_vsan_info_t* v, const fdmi_hba_key_t& key) {
  return static_cast<hba_ent_t*>(tavlo_find_nextgreater(&v->hba_dm_tavlo, key.data()));
}

void store_suppress_list(const char* who, const char* varn_text) {
  if (const int rc = fdmi_suppress_update_varn_update(suppress_update_info, FDMI_VARN_OP_ADD); rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: varn update of suppress_update_info FAIL\n", who);
    fdmi_syslog(syslog_msg_VARN_ERROR, varn_text, rc);
  }
}

// VSANs 1..4096 have a bit in the list.
bool has_suppress_bit(uint32_t vsan, const char* who) {
  if (vsan >= 1 && vsan <= FDMI_SUPPRESS_INFO_LEN * 8) return true;
  fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: vsan %u has no place in the suppress update list\n", who, vsan);
  return false;
}

}  // namespace

void fdmi_hba_ent_del_for_fcid(uint32_t vsan, uint32_t fcid) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan < FDMI_MAX_VSAN ? vsan : 0, "vsan %d entry not found\n", static_cast<int>(vsan));
    return;
  }
  hba_ent_t* e = first_hba(v);
  while (e != nullptr && e->fcid != fcid) e = next_hba(v, fdmi_db_hba_key_copy(e));
  if (e == nullptr) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "no more hba found\n");
    return;
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan, "hba %s found for fcid %s sending dereg notif and deleting hba\n",
             fdmi_db_wwn_text(e->hba_id).c_str(), fdmi_db_fcid_text(fcid).c_str());
  const fdmi_wwn_t id = e->hba_id;
  // Withdrawn from the other switches only once its deletion is stored.
  // Its withdrawal is stored with the deletion and leaves at the commit.
  fdmi_persist_txn txn;
  fdmi_hba_ent_del(vsan, e);
  (void)fdmi_send_dereg_notif_to_all(vsan, id);
  if (!txn.commit())
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s: deletion not stored; it stays\n", fdmi_db_wwn_text(id).c_str());
}

void fdmi_handle_suppress_update(uint32_t vsan) {
  static constexpr const char* k_fn = "fdmi_handle_suppress_update";
  if (!has_suppress_bit(vsan, k_fn)) return;
  if (fdmi_db_suppress_is_set(vsan)) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: vsan already in suppress update list, nothing to be done\n", k_fn);
    return;
  }
  // The list and the HBAs it drops are one change: stored together, or the
  // VSAN is not suppressed and keeps its HBAs.
  fdmi_persist_txn txn;
  fdmi_db_suppress_set(vsan);
  fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: updated suppress list, list (%s)\n", k_fn, fdmi_print_suppress_info_list());
  store_suppress_list(k_fn, "varn update of suppress_update_info fail in handle_suppress_update");
  const auto finish = [&] {
    if (txn.commit()) return;
    fdmi_db_suppress_clear(vsan);
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: not stored; the vsan is not suppressed\n", k_fn);
  };

  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: vsan %d entry not found\n", k_fn, static_cast<int>(vsan));
    finish();
    return;
  }
  // Only what was learned from other switches goes; HBAs registered here stay
  // even when another switch has become their principal.
  hba_ent_t* e = first_hba(v);
  while (e != nullptr) {
    const fdmi_hba_key_t key = fdmi_db_hba_key_copy(e);
    if (e->locally_registered != 1) {
      fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: hba %s found, deleting\n ", k_fn, fdmi_db_wwn_text(e->hba_id).c_str());
      fdmi_hba_ent_del(vsan, e);
    }
    e = next_hba(v, key);
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: no more hba found in vsan\n", k_fn);
  finish();
}

void fdmi_handle_no_suppress_update(uint32_t vsan) {
  static constexpr const char* k_fn = "fdmi_handle_no_suppress_update";
  fdmi_trace(FDMI_TRC_TRACE, vsan < FDMI_MAX_VSAN ? vsan : 0, "%s: check suppress_update_info\n", k_fn);
  if (!has_suppress_bit(vsan, k_fn) || !fdmi_db_suppress_is_set(vsan)) return;
  {
    fdmi_persist_txn txn;
    fdmi_db_suppress_clear(vsan);
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: updated suppress list list (%s)\n", k_fn, fdmi_print_suppress_info_list());
    store_suppress_list(k_fn, "varn update of suppress_update_info fail in handle_no_suppress_update");
    if (!txn.commit()) {
      // Still suppressed in the store, so still suppressed here: no FETCH.
      fdmi_db_suppress_set(vsan);
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: not stored; the vsan stays suppressed\n", k_fn);
      return;
    }
  }

  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: requested no-suppress vsan not in db\n", k_fn);
    return;
  }
  if (!fdmi_db_vsan_is_ready(v)) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: requested no-suppress vsan not active\n", k_fn);
    return;
  }
  // Each reachable switch sends back the HBAs it manages. Domain 0 is no
  // domain of the fabric.
  for (uint32_t d = 1; d < FDMI_MAX_DOMAINS; ++d) {
    const fdmi_vsan_info_t* cur = fdmi_vsan_info_get(vsan);
    if (cur == nullptr) break;
    if (cur->dm_info[d].reachable == 0) continue;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: sending fetch for domain %x\n", k_fn, d);
    (void)fdmi_send_fetch(vsan, static_cast<uint8_t>(d));
  }
}
