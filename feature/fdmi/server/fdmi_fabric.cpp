// Fabric events: learning each VSAN's local domain and switch WWN, the wait
// queue that holds frames and route updates back until then, the switch WWNs
// of remote domains, route updates and local domain loss, VSAN configuration
// changes and the blocking name-server query. The records are fdmi_db's; the
// inter-switch requests fdmi_isw's. Message layouts: docs/fabric-services.md.
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_wait_q.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_events.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "platform/bitset.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/domain_mgr.h"
#include "platform/name_server.h"
#include "platform/pelta.h"
#include "platform/plat.h"
#include "platform/timer.h"
#include "platform/vsan_mgr.h"
#include "platform/zuno.h"

namespace {

constexpr size_t k_rib_len = 68;          // VSAN, reachable set, unreachable set
constexpr size_t k_rib_set_len = 32;
constexpr size_t k_dm_valid_min_len = 6;  // VSAN, count, first domain
constexpr size_t k_dm_invalid_len = 4;
constexpr size_t k_ns_dereg_len = 14;
constexpr uint32_t k_ns_dereg_kind_port_left = 1;
constexpr uint32_t k_ns_recv_retries = 3;

int32_t endpoint() { return proc_get_global_db()->endpoint_hdl; }

std::span<const uint8_t> payload_of(const zuno_msg_t* m) {
  const uint8_t* p = zuno_payload_get(m);
  const uint32_t n = zuno_payload_size(m);
  if (p == nullptr || n == 0) return {};
  return {p, n};
}

bool wwn_is_zero(std::span<const uint8_t, 8> w) {
  for (uint8_t b : w)
    if (b != 0) return false;
  return true;
}

void drop(zuno_msg_t* m) {
  if (m == nullptr) return;
  if (zuno_drop(endpoint(), m) != 0) fdmi_syslog(syslog_msg_ZUNO_ERROR, errno);
}

void api_error(const char* operation, int err) { fdmi_syslog(syslog_msg_ZUNO_API_ERROR, operation, err); }

// After a request went out: pair its response with handler, release the copy.
void expect_response(zuno_msg_t* sent, proc_resp_cb_t handler, uint32_t context) {
  (void)proc_req_resp_matching_ent_add(zuno_rr_token_get(sent), handler, context);
  drop(sent);
}

// Identity responses and notifications may name any 16- or 32-bit VSAN; only
// 0..4095 have records, so the others can never become ready.
bool vsan_in_range(uint32_t vsan, const char* who) {
  if (vsan < FDMI_MAX_VSAN) return true;
  fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: vsan %u out of range, ignored\n", who, vsan);
  return false;
}

fdmi_vsan_info_t* record_or_create(uint32_t vsan, const fdmi_wwn_t* wwn, uint8_t local_dm_id) {
  if (fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan)) return v;
  fdmi_vsan_info_t* v = fdmi_vsan_db_init(vsan, wwn, local_dm_id, 0, 1);
  if (v == nullptr) proc_malloc_fail();
  return v;
}

// Writes the VSAN record after an identity change; a handler that released
// waiting traffic looks the record up again rather than trust its pointer.
void store_identity(uint32_t vsan, const char* handler, const char* varn_text) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return;
  const int rc = fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD);
  if (rc == 0) return;
  fdmi_trace(FDMI_TRC_VARN, vsan, "%s: varn update of vsan entry FAIL\n", handler);
  fdmi_syslog(syslog_msg_VARN_ERROR, varn_text, rc);
}

void store_vsan(const fdmi_vsan_info_t* v, const char* handler) {
  const int rc = fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD);
  if (rc == 0) return;
  fdmi_trace(FDMI_TRC_VARN, v->vsan, "%s: fdmi_vsan_info_varn_update FAIL\n", handler);
  fdmi_syslog(syslog_msg_VARN_ERROR, "fdmi_vsan_info_varn_update", rc);
}

}  // namespace

// ---- readiness and identity requests ----------------------------------------------

void fdmi_req_switch_wwn_local_dmid(uint32_t vsan) {
  fdmi_req_switch_wwn(vsan);
  fdmi_req_local_dm_id(vsan);
}

void fdmi_req_switch_wwn(uint32_t vsan) {
  static constexpr const char* k_fn = "fdmi_req_switch_wwn";
  if (!vsan_in_range(vsan, k_fn)) return;
  const std::unique_ptr<vsan_set_t> set = pelta_vsan_bmp_new();
  if (set == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: pelta_vsan_bmp_new fail\n", k_fn);
    fdmi_syslog(syslog_msg_INTERNAL_ERROR, "pelta_vsan_bmp_new call in fdmi fdmi_req_switch_wwn fail");
    return;
  }
  vsan_set_clear(set.get());
  (void)vsan_set_add(set.get(), vsan);  // in range, checked above
  zuno_msg_t* sent = nullptr;
  const int rc = pelta_nbs_get_vsan_wwn(endpoint(), set.get(), &sent);
  if (rc != 0 || sent == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: pelta_nbs_get_vsan_wwn call fail, error %d\n", k_fn, rc);
    api_error("pelta_nbs_get_vsan_wwn", rc);
    return;
  }
  expect_response(sent, fdmi_vsan_switch_wwn_resp_handler, vsan);
}

void fdmi_req_local_dm_id(uint32_t vsan) {
  static constexpr const char* k_fn = "fdmi_req_local_dm_id";
  if (!vsan_in_range(vsan, k_fn)) return;
  zuno_msg_t* sent = nullptr;
  const int rc = domain_mgr_get_domain_ids(endpoint(), vsan, &sent);
  if (rc != 0 || sent == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: domain_mgr_get_domain_ids call fail, error 0x%x\n", k_fn, rc);
    api_error("domain_mgr_get_domain_ids", rc);
    return;
  }
  expect_response(sent, fdmi_local_dmid_resp_handler, vsan);
}

// ---- identity responses and the local-domain notification ---------------------------

void fdmi_vsan_switch_wwn_resp_handler(zuno_msg_t* resp, uint32_t context) {
  static constexpr const char* k_fn = "fdmi_vsan_switch_wwn_resp_handler";
  pelta_vsan_wwn_t out;
  const int rc = pelta_nbp_get_vsan_wwn(resp, &out);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_ERRORS, context < FDMI_MAX_VSAN ? context : 0, "%s: pelta_nbp_get_vsan_wwn call fail, error 0x%x\n",
               k_fn, rc);
    api_error("pelta_nbp_get_vsan_wwn", rc);
    return;
  }
  const uint32_t vsan = out.vsan;
  if (!vsan_in_range(vsan, k_fn)) return;
  const fdmi_wwn_t wwn = out.switch_wwn;
  fdmi_vsan_info_t* v = record_or_create(vsan, &wwn, 0);
  v->switch_wwn = wwn;
  if (v->local_dm_id != 0) fdmi_wait_q_release(vsan);
  store_identity(vsan, k_fn, "varn update(from fdmi_vsan_switch_wwn_resp_handler) of vsan entry fail");
}

void fdmi_local_dmid_resp_handler(zuno_msg_t* resp, uint32_t context) {
  static constexpr const char* k_fn = "fdmi_local_dmid_resp_handler";
  const uint32_t asked = context < FDMI_MAX_VSAN ? context : 0;
  uint32_t vsan = 0;
  int rc = domain_mgr_parse_vsan(resp, &vsan);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_ERRORS, asked, "%s: domain_mgr_parse_vsan call fail, error 0x%x\n", k_fn, rc);
    api_error("domain_mgr_parse_vsan", rc);
    // The VSAN asked about is the only one this answer can concern.
    fdmi_wait_q_flush(asked);
    return;
  }
  if (!vsan_in_range(vsan, k_fn)) return;
  uint8_t count = 0;
  rc = domain_mgr_parse_num_domain_ids(resp, &count);
  if (rc != 0) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: domain_mgr_parse_num_domain_ids call fail, error 0x%x\n", k_fn, rc);
    api_error("domain_mgr_parse_num_domain_ids", rc);
    fdmi_wait_q_flush(vsan);
    return;
  }
  uint8_t domain = 0;
  if (count == 0) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: number of domain ids (%d) is not 1\n", k_fn, count);
  } else {
    rc = domain_mgr_parse_domain_id(resp, 0, &domain);
    if (rc != 0) {
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: domain_mgr_parse_domain_id call fail, error 0x%x\n", k_fn, rc);
      api_error("domain_mgr_parse_domain_id", rc);
      fdmi_wait_q_flush(vsan);
      return;
    }
  }
  fdmi_vsan_info_t* v = record_or_create(vsan, nullptr, domain);
  v->local_dm_id = domain;
  if (domain == 0)
    fdmi_wait_q_flush(vsan);
  else if (!wwn_is_zero(v->switch_wwn))
    fdmi_wait_q_release(vsan);
  store_identity(vsan, k_fn, " varn update(from fdmi_local_dmid_resp_handler) of vsan entry fail");
}

void fdmi_local_dm_valid_handler(zuno_msg_t* msg) {
  static constexpr const char* k_fn = "fdmi_local_dm_valid_handler";
  const std::span<const uint8_t> p = payload_of(msg);
  bio::reader r(p);
  const uint32_t vsan = r.be32();
  const uint8_t count = r.u8();
  if (r.failed()) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: notification of %zu bytes, shorter than its fields\n", k_fn, p.size());
    return;
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan < FDMI_MAX_VSAN ? vsan : 0, "received local domain valid notification\n");
  if (count != 1) {
    fdmi_trace(FDMI_TRC_TRACE, vsan < FDMI_MAX_VSAN ? vsan : 0,
               "%s: noti ZUNO_OPC_DM_LOCAL_DOM_IDS_VALID returned number of dm_ids != 1", k_fn);
    fdmi_syslog(syslog_msg_INTERNAL_ERROR,
                "fdmi_local_dm_valid_handler: noti ZUNO_OPC_DM_LOCAL_DOM_IDS_VALID returned number of dm_ids != 1");
  }
  // Without a domain ID there is nothing to go on with.
  if (count == 0 || p.size() < k_dm_valid_min_len) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: notification carries no domain id, ignored\n", k_fn);
    return;
  }
  if (!vsan_in_range(vsan, k_fn)) return;
  const uint8_t domain = r.u8();
  fdmi_vsan_info_t* v = record_or_create(vsan, nullptr, domain);
  v->local_dm_id = domain;
  if (wwn_is_zero(v->switch_wwn))
    fdmi_req_switch_wwn(vsan);
  else
    fdmi_wait_q_release(vsan);
  store_identity(vsan, k_fn, " varn update(from fdmi_local_dm_valid_handler) of vsan entry fail");
}

// ---- switch WWNs of remote domains ------------------------------------------------------

int fdmi_req_dmid_to_swwn(uint32_t vsan, uint8_t domain) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  // Domain 0 and domains above 239 have no entry in which an answer could go.
  if (domain == 0 || domain >= FDMI_MAX_DOMAINS) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "fdmi_req_dmid_to_swwn: domain 0x%x has no domain entry\n", domain);
    return static_cast<int>(FDMI_ERR_NOT_SENT);
  }
  if (!wwn_is_zero(v->dm_info[domain].switch_wwn)) return 0;
  zuno_msg_t* sent = nullptr;
  const int rc = domain_mgr_get_principal_info(endpoint(), vsan, &sent);
  if (rc != 0 || sent == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "Request to Domain mgr for remote dm id to switch WWN failed");
    fdmi_trace(FDMI_TRC_ISW, vsan, "Request to Domain mgr for remote dm id to switch WWN failed");
    api_error("domain_mgr_get_principal_info", rc);
    return static_cast<int>(FDMI_ERR_NOT_SENT);
  }
  expect_response(sent, fdmi_dmid_to_swwn_resp_handler, domain);
  return 0;
}

void fdmi_dmid_to_swwn_resp_handler(zuno_msg_t* resp, uint32_t asked) {
  static constexpr const char* k_fn = "fdmi_dmid_to_swwn_resp_handler";
  uint32_t vsan = 0;
  if (const int rc = domain_mgr_parse_principal_vsan(resp, &vsan); rc != 0) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: domain_mgr_parse_principal_vsan call fail, error 0x%x, ignored\n", k_fn, rc);
    return;
  }
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    const uint32_t tv = vsan < FDMI_MAX_VSAN ? vsan : 0;
    fdmi_trace(FDMI_TRC_ERRORS, tv, "%s: vsan info not initialized yet\n", k_fn);
    fdmi_trace(FDMI_TRC_ISW, tv, "%s: vsan info not initialized yet\n", k_fn);
    return;
  }
  uint8_t count = 0;
  if (const int rc = domain_mgr_parse_num_assigned(resp, &count); rc != 0) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: domain_mgr_parse_num_assigned call fail, error 0x%x\n", k_fn, rc);
    fdmi_trace(FDMI_TRC_ISW, vsan, "%s: domain_mgr_parse_num_assigned call fail, error 0x%x\n", k_fn, rc);
    api_error("domain_mgr_parse_num_assigned", rc);
    return;
  }
  // The domain table is part of the stored VSAN record: what is learned here
  // is written as one change, or not kept, so that a rebuild finds what
  // memory holds. A domain left unlearned is asked about again by the next
  // FETCH to it.
  fdmi_persist_txn txn;
  fdmi_db_undo_note_vsan(vsan);
  bool changed = false;
  bool found = false;
  for (uint32_t i = 0; i < count; ++i) {
    domain_mgr_assigned_t e;
    if (const int rc = domain_mgr_parse_assigned_domain(resp, i, &e); rc != 0) {
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: reading assigned domain %u failed, error 0x%x\n", k_fn, i, rc);
      fdmi_trace(FDMI_TRC_ISW, vsan, "%s: reading assigned domain %u failed, error 0x%x\n", k_fn, i, rc);
      api_error("domain_mgr_parse_assigned_domain", rc);
      continue;
    }
    fdmi_trace(FDMI_TRC_TRACE, vsan, "swwn of dm id 0x%x: %s", e.domain, fdmi_db_wwn_text(e.switch_wwn).c_str());
    if (e.domain == 0 || e.domain >= FDMI_MAX_DOMAINS) continue;
    changed = changed || v->dm_info[e.domain].switch_wwn != e.switch_wwn;
    v->dm_info[e.domain].switch_wwn = e.switch_wwn;
    if (e.domain == asked) found = true;
  }
  const bool virtual_dm = !found && asked != 0 && asked < FDMI_MAX_DOMAINS;
  if (virtual_dm) {
    changed = changed || v->dm_info[asked].virtual_dm == 0;
    v->dm_info[asked].virtual_dm = 1;
  }
  if (changed) store_vsan(v, k_fn);
  if (!txn.commit()) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: domain table not stored; the switch wwns and virtual domains stay as they were\n",
               k_fn);
    return;
  }
  if (!virtual_dm) return;
  fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: req domain 0x%x, wwn not received, treating it as virtual domain", k_fn,
             asked);
  char text[40];
  std::snprintf(text, sizeof text, "domain 0x%x is virtual dm", asked);
  fdmi_syslog(syslog_msg_DEBUG_INFO, text);
}

// ---- route updates and local domain loss ----------------------------------------------------

int fdmi_rib_update(zuno_msg_t* msg) {
  static constexpr const char* k_fn = "fdmi_rib_update";
  const std::span<const uint8_t> p = payload_of(msg);
  if (p.size() < k_rib_len) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: route update of %zu bytes, shorter than its fields\n", k_fn, p.size());
    return 1;
  }
  const uint32_t vsan = bio::get_be32(p, 0);
  if (!vsan_in_range(vsan, k_fn)) return 1;
  if (!fdmi_db_vsan_is_ready(vsan)) {
    fdmi_req_switch_wwn_local_dmid(vsan);
    return fdmi_wait_q_ent_add(vsan, msg, fdmi_rib_update) != nullptr ? 0 : 1;
  }
  const std::span<const uint8_t> reachable = p.subspan(4, k_rib_set_len);
  const std::span<const uint8_t> unreachable = p.subspan(4 + k_rib_set_len, k_rib_set_len);

  // One change: the domain table and the HBAs of the domains that went are
  // stored together, or the update is not taken at all (and the FETCHes for
  // the domains that came are not sent). The queue follows what was stored:
  // a domain that went loses its destinations only once that is stored, for
  // a domain still reachable must still get what is owed to it.
  fdmi_persist_txn txn;
  std::vector<uint8_t> lost;
  fdmi_db_undo_note_vsan(vsan);
  std::vector<uint8_t> fetch_from;
  // Domain 0 is no domain ("principal 0" means this switch), and above 239
  // there is no entry: both are passed over.
  const uint8_t local = fdmi_vsan_info_get(vsan)->local_dm_id;
  for (int d = bitmap_next_set(reachable, 0); d >= 0; d = bitmap_next_set(reachable, static_cast<size_t>(d) + 1)) {
    const auto dm = static_cast<uint8_t>(d);
    if (d == 0 || d >= static_cast<int>(FDMI_MAX_DOMAINS) || dm == local) continue;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "domain 0x%x reachable", d);
    fetch_from.push_back(dm);
    if (fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan)) v->dm_info[dm].reachable = 1;
  }
  if (const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan)) store_vsan(v, k_fn);

  for (int d = bitmap_next_set(unreachable, 0); d >= 0;
       d = bitmap_next_set(unreachable, static_cast<size_t>(d) + 1)) {
    const auto dm = static_cast<uint8_t>(d);
    if (d == 0 || d >= static_cast<int>(FDMI_MAX_DOMAINS)) continue;
    fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    if (v == nullptr || v->dm_info[dm].reachable == 0) continue;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "domain 0x%x unreachable", d);
    lost.push_back(dm);
    fdmi_hba_ent_del_for_dmid(vsan, dm);
    if (fdmi_vsan_info_t* after = fdmi_vsan_info_get(vsan)) after->dm_info[dm].reachable = 0;
  }
  if (const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan)) store_vsan(v, k_fn);
  if (!txn.commit()) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: route update not stored; the domain table and hbas stay as they were\n",
               k_fn);
    return 1;
  }
  for (uint8_t dm : lost) fdmi_sw_iu_dest_del(vsan, dm);
  // A domain named in both sets ended unreachable: nothing to fetch from it.
  for (uint8_t dm : fetch_from) {
    const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    if (v != nullptr && v->dm_info[dm].reachable != 0) (void)fdmi_send_fetch(vsan, dm);
  }
  return 1;
}

namespace {
// Deletes e; false when the index did not shrink, so it was not removed.
// Judged by the count: e is freed once it is removed.
bool delete_counted(fdmi_vsan_info_t* v, hba_ent_t* e) {
  const uint32_t vsan = v->vsan;
  const uint32_t before = tavlo_count(&v->hba_dm_tavlo);
  const std::string id = fdmi_db_wwn_text(e->hba_id);
  fdmi_hba_ent_del(vsan, e);
  if (tavlo_count(&v->hba_dm_tavlo) < before) return true;
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s could not be deleted; the rest of the vsan's hbas are left\n", id.c_str());
  return false;
}

// Deletes every HBA of the VSAN and the VSAN's stored record as one change;
// managed gets the HBAs this switch managed, to be withdrawn from the other
// switches once the change is stored. The record keeps its local domain until
// it is freed: the withdrawals go out from it, the domain the other switches
// know these HBAs by. False when it is not: then everything is as it was. The first HBA
// is taken by index position, not by a next-greater walk from the zero key,
// which would never return an HBA whose identifier is zero.
bool delete_hbas_and_record(fdmi_vsan_info_t* v, const char* fn, const char* varn_text,
                            std::vector<fdmi_wwn_t>& managed) {
  const uint32_t vsan = v->vsan;
  fdmi_persist_txn txn;
  fdmi_db_undo_note_vsan(vsan);
  while (auto* e = static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1))) {
    if (e->principal_dm_id == 0) {
      fdmi_trace(FDMI_TRC_TRACE, vsan, "hba %s found sending dereg notif and deleting hba\n",
                 fdmi_db_wwn_text(e->hba_id).c_str());
      managed.push_back(e->hba_id);
    }
    if (!delete_counted(v, e)) break;  // could not be removed: do not spin
  }
  v->hba_count = 0;  // an HBA that could not be removed does not keep the record
  if (const int rc = fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_DEL); rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, vsan, "%s: fdmi_vsan_info_varn_update FAIL\n", fn);
    fdmi_syslog(syslog_msg_VARN_ERROR, varn_text, rc);
  }
  if (txn.commit()) return true;
  managed.clear();
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: deletion not stored; the vsan keeps its record and hbas\n", fn);
  return false;
}

void withdraw(uint32_t vsan, const std::vector<fdmi_wwn_t>& managed) {
  for (const fdmi_wwn_t& id : managed) (void)fdmi_send_dereg_notif_to_all(vsan, id);
}

// Frees the record with the requests it still has queued. Their one
// transmission is left standing, not aborted: the withdrawals just queued
// must reach the other switches.
void free_vsan_record(fdmi_vsan_info_t* v) {
  const uint32_t vsan = v->vsan;
  v->local_dm_id = 0;
  fdmi_sw_iu_release_all(v, false);
  fdmi_vsan_db_del(vsan);
}
}  // namespace

void fdmi_local_dm_invalid_handler(zuno_msg_t* msg) {
  static constexpr const char* k_fn = "fdmi_local_dm_invalid_handler";
  const std::span<const uint8_t> p = payload_of(msg);
  if (p.size() < k_dm_invalid_len) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: notification of %zu bytes, shorter than its fields\n", k_fn, p.size());
    return;
  }
  const uint32_t vsan = bio::get_be32(p, 0);
  if (!vsan_in_range(vsan, k_fn)) return;
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return;

  std::vector<fdmi_wwn_t> managed;
  if (!delete_hbas_and_record(v, k_fn, "fdmi_vsan_info_varn_update", managed)) return;
  withdraw(vsan, managed);
  fdmi_trace(FDMI_TRC_TRACE, vsan, "Deleting vsan info entry for vsan %d from db\n", static_cast<int>(vsan));
  free_vsan_record(fdmi_vsan_info_get(vsan));
}

// ---- VSAN configuration and name-server deregistration ---------------------------------------

void fdmi_vsan_delete(uint32_t vsan) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return;
  std::vector<fdmi_wwn_t> managed;
  if (!delete_hbas_and_record(v, "fdmi_vsan_delete", "fdmi_vsan_info_varn_update(DELETE)", managed)) return;
  withdraw(vsan, managed);
  fdmi_trace(FDMI_TRC_TRACE, vsan, "Deleting vsan info entry for vsan %d from db\n", static_cast<int>(vsan));
  free_vsan_record(fdmi_vsan_info_get(vsan));
}

void fdmi_vsan_cfg_change_handler(zuno_msg_t* msg) {
  static constexpr const char* k_fn = "fdmi_vsan_cfg_change_handler";
  const std::span<const uint8_t> p = payload_of(msg);
  if (p.empty()) return;

  int32_t range_flag = 1;
  int32_t single = 0;
  uint32_t word = 0;
  uint32_t deleted = 0;
  vsan_set_t configure;
  vsan_set_t second;
  vsan_set_t del;
  vsan_set_clear(&configure);
  vsan_set_clear(&second);
  vsan_set_clear(&del);
  if (vsan_change_parse(p, &range_flag, &configure, &single, &word, &deleted, &second, &del) != 0) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "vsan range configuration change: vsan mgr call failed\n");
    // As if the notification named no VSAN (the outputs are untouched).
    range_flag = 1;
    single = 0;
  }
  const bool one_vsan = range_flag == 0 && single >= 0 && static_cast<uint32_t>(single) < FDMI_MAX_VSAN;
  fdmi_trace(FDMI_TRC_TRACE, one_vsan ? static_cast<uint32_t>(single) : 0,
             "received vsan range config change notification\n");
  if (one_vsan && deleted != 0) (void)vsan_set_add(&del, static_cast<uint32_t>(single));

  for (int32_t v = vsan_set_next(&del, 0); v >= 0; v = vsan_set_next(&del, static_cast<uint32_t>(v) + 1)) {
    fdmi_trace(FDMI_TRC_VARN, 0, "Deleting vsan info entry for vsan %d\n", v);
    fdmi_vsan_delete(static_cast<uint32_t>(v));
  }

  uint32_t value = 0;
  uint32_t word2 = 0;
  if (const int rc = vsan_change_attr_get(p, VSAN_MGR_ATTR_INTEROP_MODE, &value, &word2); rc != 0) {
    fdmi_trace(FDMI_TRC_VARN, 0, "%s: vsan_change_attr_get of attribute %u (interop mode) failed, result 0x%x\n", k_fn,
               VSAN_MGR_ATTR_INTEROP_MODE, rc);
    return;
  }
  const auto interop = static_cast<uint8_t>(value & 0xFF);
  // Also when this notification deleted it: a deletion that still reports the
  // interop mode makes a fresh, empty record (the VSAN manager reports no
  // attributes for a VSAN that is gone, and the read above then ends here).
  if (one_vsan) (void)vsan_set_add(&configure, static_cast<uint32_t>(single));

  for (int32_t v = vsan_set_next(&configure, 0); v >= 0;
       v = vsan_set_next(&configure, static_cast<uint32_t>(v) + 1)) {
    const auto vsan = static_cast<uint32_t>(v);
    // Each VSAN's record is one change: a record the store does not take
    // is not kept (or not created) in memory either.
    fdmi_persist_txn txn;
    if (fdmi_vsan_info_t* rec = fdmi_vsan_info_get(vsan)) {
      fdmi_db_undo_note_vsan(vsan);
      rec->interop_mode = interop;
      if (const int rc = fdmi_vsan_info_varn_update(rec, FDMI_VARN_OP_ADD); rc != 0) {
        fdmi_trace(FDMI_TRC_VARN, 0, "%s:varn update for interop value FAIL\n", k_fn);
        fdmi_syslog(syslog_msg_VARN_ERROR, "fdmi_vsan_info_varn_update", rc);
      } else {
        fdmi_trace(FDMI_TRC_ERRORS, 0, "VARN_Update_Successful\n");
      }
    } else if (fdmi_vsan_db_init(vsan, nullptr, 0, interop, 1) == nullptr) {
      proc_malloc_fail();
    }
    if (!txn.commit())
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: vsan record not stored; left as it was\n", k_fn);
  }
}

void fdmi_ns_deregister_notif_handler(zuno_msg_t* msg) {
  const std::span<const uint8_t> p = payload_of(msg);
  // Too short to hold even the kind: traced below like any cut notification.
  if (p.size() >= 4 && bio::get_be32(p, 0) != k_ns_dereg_kind_port_left) return;
  if (p.size() < k_ns_dereg_len) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "fdmi_ns_deregister_notif_handler: notification of %zu bytes, shorter than its fields\n",
               p.size());
    return;
  }
  fdmi_hba_ent_del_for_fcid(bio::get_be32(p, 6), bio::get_be32(p, 10));
}

// ---- FCID to port WWN ---------------------------------------------------------------------

namespace {

// A name-server reply that cannot be read: the same words go to the errors
// trace and to the system log.
__attribute__((format(printf, 2, 3))) void ns_reply_failed(uint32_t vsan, const char* fmt, ...) {
  char text[192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s\n", text);
  fdmi_syslog(syslog_msg_INTERNAL_ERROR, text);
}

}  // namespace

int fdmi_get_port_wwn_for_fcid(uint32_t vsan, uint32_t fcid, std::span<uint8_t, 8> out) {
  static constexpr const char* k_fn = "fdmi_get_port_wwn_for_fcid";
  if (vsan == 0) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: vsan not given", k_fn);
    return -1;
  }
  // A query a request: its texts are only made for a line that is kept.
  const auto port_id = [fcid] { return fdmi_db_fcid_text(fcid); };
  const bool traced = fdmi_trace_kept(FDMI_TRC_TRACE, vsan) != 0;
  ns_query_desc_t query;
  query.vsan = vsan;
  query.kind = NS_QUERY_KIND_FCID;
  if (traced)
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: sending name server query for port_id %s\n", k_fn, port_id().c_str());

  zuno_msg_t* sent = nullptr;
  const int rc = name_server_query_fcid(endpoint(), fcid, &query, &sent);
  if (rc != 0 || sent == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: name_server_query_fcid for fcid %s failed, err=0x%x\n", k_fn,
               port_id().c_str(), rc);
    char text[128];
    std::snprintf(text, sizeof text, "%s: name_server_query_fcid for fcid %s failed, vsan %u, err=0x%x", k_fn,
                  port_id().c_str(), vsan, rc);
    fdmi_syslog(syslog_msg_INTERNAL_ERROR, text);
    return -1;
  }
  const zuno_selector_t selector{{1, 0, 4, zuno_rr_token_get(sent)}};
  drop(sent);

  // The process blocks here: tell the system manager, so it does not take
  // the silence for a hang.
  (void)corvin_heartbeat(1);
  zuno_msg_t* reply = nullptr;
  uint32_t count = 0;
  int result = 0;
  int err = 0;
  for (;;) {
    errno = 0;
    result = zuno_recv(endpoint(), &reply, &selector);
    err = errno;
    if (result == -1 && err == EINTR && count < k_ns_recv_retries) {
      ++count;
      continue;
    }
    break;
  }
  (void)corvin_heartbeat(0);

  if (result != 0 || reply == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: zuno_recv fail for fcid %s, count = %d, err=%d, errno=%d\n", k_fn,
               port_id().c_str(), static_cast<int>(count), result, err);
    char text[160];
    std::snprintf(text, sizeof text, "%s: zuno_recv fail for fcid %s, count=%d, vsan %d, err=%d, errno=%d\n", k_fn,
                  port_id().c_str(), static_cast<int>(count), static_cast<int>(vsan), result, err);
    fdmi_syslog(syslog_msg_INTERNAL_ERROR, text);
    return -1;
  }
  if (zuno_is_reject(reply) == 1) {
    drop(reply);
    return -1;
  }

  uint32_t status = 0;
  uint32_t partial = 0;
  uint32_t cursor = 0;
  if (const int r = name_server_reply_status(reply, &status, &partial, &cursor); r != 0) {
    ns_reply_failed(vsan, "%s: name_server_reply_status for fcid %s failed, err=0x%x", k_fn, port_id().c_str(), r);
    drop(reply);
    return r;
  }
  if (partial != 0) {
    ns_reply_failed(vsan, "%s: name_server_reply_status for fcid %s failed, err=0x0, partial=%u", k_fn,
                    port_id().c_str(), partial);
    drop(reply);
    return -1;
  }
  ns_entry_t entry;
  if (const int r = name_server_reply_entry(reply, cursor, &entry); r != 0) {
    ns_reply_failed(vsan, "%s: name_server_reply_entry for fcid %s failed, err=0x%x", k_fn, port_id().c_str(), r);
    drop(reply);
    return r;
  }
  std::copy(entry.port_wwn.begin(), entry.port_wwn.end(), out.begin());
  if (traced)
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: recvd response, port_id %s, port_wwn %s\n", k_fn, port_id().c_str(),
               fdmi_db_wwn_text(entry.port_wwn).c_str());
  drop(reply);
  return 0;
}
