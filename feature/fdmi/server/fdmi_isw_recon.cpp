// Inter-switch distribution, reconciliation with a managing switch after a
// FETCH: the HBAs held for domain d that d's answer leaves out are asked
// after one by one (GRPL), and those d no longer holds are deleted here, as
// its FDRN would have done had it not been lost with a card, a partition or
// a restart. The same answers put a held port list right where d's differs.
#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_isw_int.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"
#include "platform/timer.h"

using namespace fdmi_isw_int;

namespace {

uint64_t id_u64(std::span<const uint8_t, 8> id) { return bio::get_be64(id, 0); }

// Checks of the HBAs past a cut answer's last record, held back until d's
// follow-up FRNs (which touch every HBA they name) have stopped.
struct deferred_t {
  uint32_t vsan = 0;
  uint8_t domain = 0;
  uint64_t fetch_seq = 0;  // the FETCH's last transmission
  uint64_t after = 0;      // identifiers above this one were left out
  bool from_start = false;  // nothing was listed: all of them
  timer_group_t group = 0;
  timer_hdl_t timer = 0;
};
std::map<uint32_t, deferred_t> deferred;  // by timer context
uint32_t next_context = 0;

const time_val_t k_quiet{FDMI_ISW_RECON_QUIET_SEC, 0};

void ask(uint32_t vsan, uint8_t d, std::span<const uint8_t, 8> id) {
  (void)fdmi_forward_to_dmid(own_origin(vsan), {}, {}, id, FDMI_CMD_GRPL, d);
}

// Asks d after each HBA held for it with an identifier in (from, to] that is
// not listed and has not changed since fetch_seq; the number asked after.
uint32_t check_range(uint32_t vsan, uint8_t d, uint64_t fetch_seq, const std::vector<uint64_t>& listed, uint64_t from,
                     bool from_start, uint64_t to) {
  std::vector<fdmi_wwn_t> ask_for;
  fdmi_hba_key_t key = fdmi_db_hba_key_make(fdmi_wwn_t{}, d);
  for (const hba_ent_t* e = fdmi_db_hba_next_of_dmid(vsan, d, key); e != nullptr;
       e = fdmi_db_hba_next_of_dmid(vsan, d, key)) {
    key = fdmi_db_hba_key_copy(e);
    const uint64_t id = id_u64(e->hba_id);
    if (id > to) break;
    if ((!from_start && id <= from) || e->change_stamp > fetch_seq) continue;
    if (std::binary_search(listed.begin(), listed.end(), id)) continue;
    ask_for.push_back(e->hba_id);
  }
  // Queued after the walk: queuing writes nothing, but the walk stays clear
  // of whatever the sends may do.
  for (const fdmi_wwn_t& id : ask_for) ask(vsan, d, id);
  if (!ask_for.empty())
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%zu hbas of domain 0x%x not in its FETCH answer; asking it after each",
               ask_for.size(), unsigned{d});
  return static_cast<uint32_t>(ask_for.size());
}

std::map<uint32_t, deferred_t>::iterator find_deferred(uint32_t vsan, uint8_t d) {
  return std::find_if(deferred.begin(), deferred.end(),
                      [&](const auto& kv) { return kv.second.vsan == vsan && kv.second.domain == d; });
}

void drop(std::map<uint32_t, deferred_t>::iterator it) {
  const timer_group_t g = proc_get_global_db()->timer_group;
  if (it->second.timer != 0 && it->second.group == g) timer_destroy(it->second.timer);
  deferred.erase(it);
}

bool defer(uint32_t vsan, uint8_t d, uint64_t fetch_seq, uint64_t after, bool from_start) {
  if (auto old = find_deferred(vsan, d); old != deferred.end()) drop(old);
  const timer_group_t g = proc_get_global_db()->timer_group;
  if (g == 0) return false;
  uint32_t context = ++next_context;
  if (context == 0) context = ++next_context;
  const timer_hdl_t t = timer_create(g, FDMI_TIMER_RECON, context, 0);
  if (t == 0) return false;
  if (timer_start(t, &k_quiet) != 1) {
    timer_destroy(t);
    return false;
  }
  deferred[context] = deferred_t{vsan, d, fetch_seq, after, from_start, g, t};
  return true;
}

// What d has no more (or holds without ports): gone here too, in one stored
// change, not announced (d manages it and told the others itself). False
// when the deletion could not be stored: the question goes again.
bool delete_gone(uint32_t vsan, hba_ent_t* hba, uint8_t d) {
  const fdmi_wwn_t id = hba->hba_id;
  fdmi_persist_txn txn;
  fdmi_hba_ent_del(vsan, hba);
  if (!txn.commit()) {
    trace_err(vsan, "hba %s of domain 0x%x: deletion not stored; asked again", fdmi_db_wwn_text(id).c_str(),
              unsigned{d});
    return false;
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan, "hba %s is held by domain 0x%x no more; deleted", fdmi_db_wwn_text(id).c_str(),
             unsigned{d});
  return true;
}

// The HBA a question was about, when d still manages it here and nothing
// newer than the question's last transmission changed it.
hba_ent_t* asked_hba(const inter_sw_iu_t* e, const sw_iu_dest_t& node) {
  if (e->payload_len != FDMI_WWN_LEN) return nullptr;
  const uint32_t vsan = entry_vsan(e);
  hba_ent_t* hba = fdmi_hba_find(vsan, std::span<const uint8_t, 8>(e->payload.get(), FDMI_WWN_LEN));
  if (hba == nullptr || hba->principal_dm_id != node.domain) return nullptr;
  if (hba->change_stamp > node.sent_seq) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "hba %s changed since domain 0x%x was asked; its answer is not applied",
               fdmi_db_wwn_text(hba->hba_id).c_str(), unsigned{node.domain});
    return nullptr;
  }
  return hba;
}

bool same_list(const port_list_t* held, std::span<const uint8_t> list) {
  const uint32_t n = bio::get_be32(list, 0);
  if (fdmi_db_port_list_count(held) != n) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const auto name = std::span<const uint8_t, 8>(list.data() + fdmi_ct_plist_len(i), FDMI_WWN_LEN);
    if (!fdmi_db_port_list_has(held, name)) return false;
  }
  return true;
}

}  // namespace

void fdmi_isw_int::recon_after_fetch(uint32_t vsan, uint8_t d, uint64_t fetch_seq, std::vector<uint64_t> listed,
                                     bool possibly_cut) {
  std::sort(listed.begin(), listed.end());
  if (auto old = find_deferred(vsan, d); old != deferred.end()) drop(old);
  if (!possibly_cut) {
    (void)check_range(vsan, d, fetch_seq, listed, 0, true, UINT64_MAX);
    return;
  }
  // A cut answer lists the lowest identifiers of d and leaves out those above
  // its last record, which d then announces by FRN; below that record the
  // answer is complete.
  const bool none = listed.empty();
  const uint64_t last = none ? 0 : listed.back();
  if (!none) (void)check_range(vsan, d, fetch_seq, listed, 0, true, last);
  if (!defer(vsan, d, fetch_seq, last, none)) {
    (void)check_range(vsan, d, fetch_seq, listed, last, none, UINT64_MAX);
    return;
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan,
             "FETCH answer of domain 0x%x may be cut; its hbas past the last record are checked once its FRNs stop",
             unsigned{d});
}

void fdmi_isw_int::recon_frn_seen(uint32_t vsan, uint8_t d, std::span<const uint8_t> hba_id) {
  if (hba_id.size() >= FDMI_WWN_LEN) {
    hba_ent_t* hba = fdmi_hba_find(vsan, hba_id.first<FDMI_WWN_LEN>());
    if (hba != nullptr && hba->principal_dm_id == d) fdmi_db_hba_touch(hba);
  }
  const auto it = find_deferred(vsan, d);
  if (it == deferred.end()) return;
  if (it->second.group != proc_get_global_db()->timer_group || timer_start(it->second.timer, &k_quiet) != 1) {
    // No timer to wait on: check now rather than never.
    const deferred_t w = it->second;
    drop(it);
    (void)check_range(w.vsan, w.domain, w.fetch_seq, {}, w.after, w.from_start, UINT64_MAX);
  }
}

void fdmi_isw_recon_timeout(uint32_t context) {
  const auto it = deferred.find(context);
  if (it == deferred.end()) return;
  const deferred_t w = it->second;
  drop(it);
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(w.vsan);
  if (v == nullptr || w.domain >= FDMI_MAX_DOMAINS || v->dm_info[w.domain].reachable == 0) return;
  (void)check_range(w.vsan, w.domain, w.fetch_seq, {}, w.after, w.from_start, UINT64_MAX);
}

size_t fdmi_isw_recon_deferred_count() { return deferred.size(); }

bool fdmi_isw_int::recon_answer(const inter_sw_iu_t* e, const sw_iu_dest_t& node, std::span<const uint8_t> payload) {
  const uint32_t vsan = entry_vsan(e);
  hba_ent_t* hba = asked_hba(e, node);
  if (hba == nullptr) return true;
  const uint64_t n = payload.size() >= 4 ? bio::get_be32(payload, 0) : 0;
  if (n == 0) return delete_gone(vsan, hba, node.domain);
  if (fdmi_ct_plist_len(n) > payload.size()) {
    trace_err(vsan, "GRPL answer from domain 0x%x runs past its %zu bytes", unsigned{node.domain}, payload.size());
    return true;
  }
  const std::span<const uint8_t> list = payload.first(static_cast<size_t>(fdmi_ct_plist_len(n)));
  if (same_list(hba->port_list.get(), list)) return true;
  // d manages the HBA: its list is the one.
  const fdmi_wwn_t id = hba->hba_id;
  fdmi_persist_txn txn;
  const int rc = fdmi_port_list_replace(hba, list);
  if (rc != FDMI_PLIST_OK || !txn.commit()) {
    trace_err(vsan, "hba %s: port list of domain 0x%x not taken", fdmi_db_wwn_text(id).c_str(), unsigned{node.domain});
    return !fdmi_persist_txn_not_stored();
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan, "hba %s: port list set as domain 0x%x holds it", fdmi_db_wwn_text(id).c_str(),
             unsigned{node.domain});
  return true;
}

bool fdmi_isw_int::recon_reject(const inter_sw_iu_t* e, const sw_iu_dest_t& node, uint8_t reason,
                                uint8_t explanation, bool& handled) {
  handled = false;
  if (reason != FDMI_RSN_UNABLE_TO_PERFORM || explanation != FDMI_EXPL_PORT_NOT_REG) return true;
  handled = true;
  hba_ent_t* hba = asked_hba(e, node);
  if (hba == nullptr) return true;
  return delete_gone(entry_vsan(e), hba, node.domain);
}
