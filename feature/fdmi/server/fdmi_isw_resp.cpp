// Inter-switch distribution, the answers other switches give to our
// requests: each destination completed, forwarded requests answered to
// their HBA, and a FETCH answer checked and registered.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_isw_int.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_req_answer.h"
#include "feature/fdmi/server/fdmi_req_reg.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

using namespace fdmi_isw_int;


namespace {

void bad_response(uint32_t vsan, const char* text, const char* trace_text = nullptr) {
  fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s", trace_text != nullptr ? trace_text : text);
  fdmi_syslog(syslog_msg_BAD_RESPONSE, text, unsigned{FDMI_CMD_FETCH});
}

// The node is answered: it goes, and the entry with it when it was the last.
void complete(inter_sw_iu_t* e, sw_iu_dest_t* node, sw_iu_dest_t* pred) {
  queue_unlink(&e->dests, pred != nullptr ? &pred->link : nullptr, &node->link);
  const uint32_t vsan = entry_vsan(e);
  drop_dest(vsan, node);
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (in_queue(v, e))
    fdmi_sw_iu_release(v, e);
  else if (e->dests.count == 0)
    free_entry(std::unique_ptr<inter_sw_iu_t>(e));  // its record went without it
}

// An attribute block from a peer meets the checks a registration meets, at
// every level whatever the local setting; the part that the walk covers, or
// none.
std::optional<std::span<const uint8_t>> checked_block(bool is_port, std::span<const uint8_t> block) {
  uint32_t len = 0;
  const int walk = fdmi_get_attr_list_len(is_port, block, len, fdmi_attr_level::fdmi2);
  if (walk != FDMI_ATTR_LEN_OK && walk != FDMI_ATTR_LEN_UNKNOWN_TYPE) return std::nullopt;
  if (fdmi_chk_attr_list(is_port, block, fdmi_attr_level::fdmi2) != FDMI_EXPL_DONE) return std::nullopt;
  return block.first(std::min<size_t>(len, block.size()));
}

// Both: true when the attributes were taken but could not be stored, so the
// query is to be sent again.
bool register_hba_attr(const fdmi_request& resp, const inter_sw_iu_t* e, uint8_t d) {
  const uint32_t vsan = resp.desc.vsan;
  const std::span<const uint8_t> payload = resp.payload;
  const std::span<const uint8_t> hba_id(e->payload.get(), e->payload_len);
  std::optional<std::span<const uint8_t>> block;
  if (payload.size() >= 4) {
    const uint64_t skip = fdmi_ct_plist_len(bio::get_be32(payload, 0));
    if (skip <= payload.size()) block = checked_block(false, payload.subspan(static_cast<size_t>(skip)));
  }
  if (block && fdmi_reg_hba_attr(resp.raw, hba_id, *block) == FDMI_EXPL_DONE) return false;
  trace_err(vsan, "Cannot register HBA attr from domain 0x%x", unsigned{d});
  return block && fdmi_persist_txn_not_stored();
}

bool register_port_attr(const fdmi_request& resp, const inter_sw_iu_t* e, uint8_t d) {
  const uint32_t vsan = resp.desc.vsan;
  const std::span<const uint8_t> payload = resp.payload;
  if (payload.empty()) return false;  // the port has no attributes to learn
  const std::span<const uint8_t> port(e->payload.get(), e->payload_len);
  const std::optional<std::span<const uint8_t>> block = checked_block(true, payload);
  if (block && fdmi_reg_port_attr(resp.raw, port, *block) == FDMI_EXPL_DONE) return false;
  trace_err(vsan, "Cannot register port attr from domain 0x%x", unsigned{d});
  return block && fdmi_persist_txn_not_stored();
}

// false: stop without completing; the node is sent again at the next expiry.
bool fetch_answer(const fdmi_request& resp, uint8_t d, uint64_t fetch_seq) {
  const uint32_t vsan = resp.desc.vsan;
  const std::span<const uint8_t> payload = resp.payload;
  if (fdmi_validate_accept_resp(resp, FDMI_CMD_FETCH) != 0) return true;
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "vsan info for %d is not available", static_cast<int>(vsan));
    return false;
  }
  uint32_t table_d = d;
  if (fdmi_check_vsan_interop_mode4(vsan) == 1) {
    table_d = (d + FDMI_INTEROP4_SHIFT) & 0xFF;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "Changed the interop4 d_id 0x%x (+0x40)\n", unsigned{d});
  }
  if (table_d == 0 || table_d >= FDMI_MAX_DOMAINS) {
    trace_err(vsan, "FETCH answer from domain 0x%x, which has no entry in the domain table", table_d);
    return true;
  }
  // The HBAs are recorded under d itself, which in interop mode 4 can be past
  // the table while d + 0x40 is not.
  if (d == 0 || d >= FDMI_MAX_DOMAINS) {
    trace_err(vsan, "FETCH answer from domain 0x%x, which cannot manage hbas", unsigned{d});
    return true;
  }
  const fdmi_dm_info_t& dm = v->dm_info[table_d];
  if (dm.virtual_dm != 0) return true;
  if (all_zero(dm.switch_wwn)) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "dm id to swwn mapping is not available yet for domain 0x%x", table_d);
    return false;
  }
  const fdmi_wwn_t swwn = dm.switch_wwn;
  bio::reader r(payload);
  const uint32_t n = r.be32();
  if (n == 0) fdmi_trace(FDMI_TRC_TRACE, vsan, "No hba entries are managed by domain 0x%x", table_d);

  const std::array<uint8_t, FRAME_DESC_LEN> query_origin = own_origin(vsan);
  // The whole answer is one change: its HBAs are stored together or not at
  // all, and the attribute queries go out only for HBAs that were stored.
  struct query_t {
    fdmi_wwn_t name;
    uint16_t command;
  };
  std::vector<query_t> queries;
  std::vector<uint64_t> listed;
  fdmi_persist_txn txn;
  // Validation walked these records already; each read is still checked, so
  // a short record ends the walk instead of reading past the payload.
  for (uint32_t i = 0; i < n; ++i) {
    auto cut_short = [&] {
      trace_err(vsan, "FETCH answer from domain 0x%x ends inside hba %u of %u", table_d, i + 1, n);
    };
    if (!r.has(FDMI_WWN_LEN + 4)) {
      cut_short();
      break;
    }
    const std::span<const uint8_t> id = r.view(FDMI_WWN_LEN);
    const size_t list_at = payload.size() - r.left();
    const uint32_t ports = r.be32();
    if (!r.has(8 * size_t{ports})) {
      cut_short();
      break;
    }
    const std::span<const uint8_t> names = r.view(8 * size_t{ports});
    std::span<const uint8_t> list = payload.subspan(list_at, 4 + names.size());
    const std::span<const uint8_t, 8> hba_id(id.data(), FDMI_WWN_LEN);
    // An all-zero name is one that no walk of the database finds again (the
    // walks start past the zero key): such an HBA or port is not learned.
    if (all_zero(hba_id)) {
      trace_err(vsan, "FETCH answer from domain 0x%x: hba %u of %u has an all-zero identifier; skipped", table_d,
                i + 1, n);
      continue;
    }
    std::vector<uint8_t> kept;
    const auto name_at = [&](uint32_t k) { return names.subspan(8 * size_t{k}, FDMI_WWN_LEN); };
    bool any_zero = false;
    for (uint32_t k = 0; k < ports && !any_zero; ++k) any_zero = all_zero(name_at(k));
    if (any_zero) {
      kept.assign(4, 0);
      uint32_t count = 0;
      for (uint32_t k = 0; k < ports; ++k) {
        if (all_zero(name_at(k))) {
          trace_err(vsan, "FETCH answer from domain 0x%x: port %u of hba %s has an all-zero name; skipped", table_d,
                    k + 1, fdmi_db_wwn_text(hba_id).c_str());
          continue;
        }
        kept.insert(kept.end(), name_at(k).begin(), name_at(k).end());
        ++count;
      }
      bio::put_be32(kept, 0, count);
      list = kept;
    }
    // An HBA without ports is served by no switch: not learned, and one held
    // here is checked with d as an unlisted one.
    if (bio::get_be32(list, 0) == 0) {
      trace_err(vsan, "FETCH answer from domain 0x%x: hba %s has no ports; skipped", table_d,
                fdmi_db_wwn_text(hba_id).c_str());
      continue;
    }
    // d announced this HBA to us after the FETCH left (its FRN came since):
    // its attributes came with the announcement, and whatever d changes
    // after follows by d's queue. Asking again would double a boot storm's
    // traffic for nothing. An HBA held from before (restored, or learned
    // before the FETCH) is asked after as usual.
    const hba_ent_t* held = fdmi_hba_find(vsan, hba_id);
    const bool current = held != nullptr && held->principal_dm_id == d && held->change_stamp > fetch_seq &&
                         held->hba_attr != nullptr;
    (void)fdmi_hba_ent_add(resp.raw, hba_id, &swwn, d, list, {});
    listed.push_back(bio::get_be64(hba_id, 0));
    if (current) continue;
    query_t q{};
    std::copy(hba_id.begin(), hba_id.end(), q.name.begin());
    q.command = FDMI_CMD_GHAT;
    queries.push_back(q);
    for (uint32_t k = 0; k < ports; ++k) {
      if (all_zero(name_at(k))) continue;
      std::copy(name_at(k).begin(), name_at(k).end(), q.name.begin());
      q.command = FDMI_CMD_GPAT;
      queries.push_back(q);
    }
  }
  if (!txn.commit()) {
    // Nothing learned; the FETCH goes again at the next expiry, by when the
    // store may take it.
    trace_err(vsan, "HBAs of the FETCH answer from domain 0x%x not stored; asked again", table_d);
    return false;
  }
  for (const query_t& q : queries)
    (void)fdmi_forward_to_dmid(q.command == FDMI_CMD_GHAT ? std::span<const uint8_t, 128>(query_origin)
                                                          : resp.raw,
                               {}, {}, q.name, q.command, d);
  // The answer may have been cut when one more record of the longest kind
  // would not have fitted behind it (the answering side's limit).
  const size_t room = FRAME_MAX_PAYLOAD - FDMI_CT_HDR_LEN - resp.preamble.size();
  const bool possibly_cut = payload.size() + fdmi_ct_hba_plist_len(FDMI_HBA_PORTS_MAX) > room;
  recon_after_fetch(vsan, d, fetch_seq, std::move(listed), possibly_cut);
  return true;
}

}  // namespace

int fdmi_validate_accept_resp(const fdmi_request& resp, uint16_t command) {
  if (command != FDMI_CMD_FETCH) return 0;
  const uint32_t vsan = resp.desc.vsan;
  const std::span<const uint8_t> payload = resp.payload;
  if (payload.size() < 4) {
    bad_response(vsan, "received no payload for FETCH response");
    return -1;
  }
  const uint32_t n = bio::get_be32(payload, 0);
  if (n == 0) return 0;
  if (payload.size() == 4) {
    char text[96];
    std::snprintf(text, sizeof text, "num of hbas=%d, but no hba entries received in FETCH response",
                  static_cast<int>(n));
    bad_response(vsan, text);
    return -1;
  }
  uint64_t at = 4;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + FDMI_HBA_PLIST_NAMES_AT > payload.size()) {
      bad_response(vsan, "invalid payload length in FETCH response");
      return -1;
    }
    at += fdmi_ct_hba_plist_len(bio::get_be32(payload, static_cast<size_t>(at + FDMI_HBA_PLIST_COUNT_AT)));
    if (at > payload.size()) {
      bad_response(vsan, "invalid payload length in FETCH response");
      return -1;
    }
  }
  if (at != payload.size()) {
    bad_response(vsan, "invalid payload length in FETCH response", "Invalid Payload Length in FETCH response");
    return -1;
  }
  return 0;
}

void fdmi_handle_resp(const fdmi_request& resp) {
  const frame_desc_t& desc = resp.desc;
  const std::span<const uint8_t, 16> ct = resp.ct;
  const std::span<const uint8_t> payload = resp.payload;
  const uint32_t vsan = desc.vsan;
  inter_sw_iu_t* e = fdmi_sw_iu_find(desc.context);
  if (e == nullptr || e->marker != FDMI_SW_IU_MARKER || entry_vsan(e) != vsan) {
    trace_err(vsan, "Received a response with no associated request");
    return;
  }
  const uint8_t d = sid_domain(desc);
  sw_iu_dest_t* pred = nullptr;
  sw_iu_dest_t* node = d != 0 ? fdmi_sw_iu_dest_find(e, d, &pred) : nullptr;
  if (node == nullptr) {
    trace_err(vsan, "Received a response from unknown domain id: 0x%x", unsigned{d});
    return;
  }
  // No exchange open: whatever this answers was answered already.
  if (node->exchange == 0 || (desc.exchange & 0xFFFF) != (node->exchange & 0xFFFF)) {
    trace_err(vsan, "Unexpected response; dropping it");
    return;
  }
  node->exchange = 0;
  note_answer(vsan, *node);
  // Places given back in the domain's window are taken by what waits once
  // this answer is handled, whichever way it ends.
  struct pump_after {
    ~pump_after() { pump_windows(); }
  } pump;

  // An answered announcement may make room in a FETCH catch-up's window.
  const bool announcement = e->command == FDMI_CMD_FRN || e->command == FDMI_CMD_FUN;
  const uint16_t code = bio::get_be16(ct, FDMI_CT_CMD_AT);
  if (code == FDMI_CMD_ACCEPT) {
    switch (e->command) {
      case FDMI_CMD_FDRF: answer_origin(e, FDMI_EXPL_DEREG_ON_PRINCIPAL); break;
      case FDMI_CMD_FUF: answer_origin(e, FDMI_EXPL_UPDATE_ON_PRINCIPAL); break;
      case FDMI_CMD_FETCH:
        if (!fetch_answer(resp, d, node->sent_seq)) return;
        break;
      case FDMI_CMD_GRPL:
        if (!recon_answer(e, *node, payload)) return;  // asked again at the next expiry
        break;
      case FDMI_CMD_GHAT:
        if (register_hba_attr(resp, e, d)) return;  // asked again at the next expiry
        break;
      case FDMI_CMD_GPAT:
        if (register_port_attr(resp, e, d)) return;
        break;
      default: break;
    }
    complete(e, node, pred);
    if (announcement) catch_up_pump(vsan);
    return;
  }
  if (code != FDMI_CMD_REJECT) return;  // the node waits for the next expiry

  const uint8_t reason = ct[FDMI_CT_REASON_AT];
  if (reason == FDMI_RSN_LOGICAL_BUSY) return;  // sent again at the next expiry
  if (e->command == FDMI_CMD_GRPL) {
    // The expected answer for an HBA its manager no longer holds: no report.
    bool handled = false;
    if (!recon_reject(e, *node, reason, ct[FDMI_CT_EXPLANATION_AT], handled)) return;
    if (handled) {
      complete(e, node, pred);
      return;
    }
  }
  if (is_forward(e->command))
    answer_origin(e, FDMI_EXPL_NONE);
  else
    trace_err(vsan, "sw q ent command code: 0x%x not supported", unsigned{e->command});
  fdmi_syslog(syslog_msg_SW_REJ_RESPONSE, print_reason_code(reason), int{d});
  complete(e, node, pred);
  if (announcement) catch_up_pump(vsan);
}
