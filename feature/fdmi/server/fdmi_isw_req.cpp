// Inter-switch distribution, the requests other switches send us:
// announcements applied as a registration would be, forwarded
// deregistrations and updates at the managing switch, FETCH with its
// catch-up of what one answer does not hold, and queries from a domain
// controller.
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
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_isw_int.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_req_answer.h"
#include "feature/fdmi/server/fdmi_req_reg.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

using namespace fdmi_isw_int;


namespace {


// The client unit of an inter-switch message, each part empty when the
// message does not hold it.
struct client_part {
  std::span<const uint8_t> hdr;      // 16 bytes or none
  std::span<const uint8_t> ext;      // 88 bytes or none
  std::span<const uint8_t> payload;  // what follows them
};

client_part client_of(std::span<const uint8_t> message) {
  client_part c;
  const uint32_t at = fdmi_get_offset_to_client_iu(message);
  if (at == 0) return c;  // not even the client CT header
  c.hdr = message.subspan(FDMI_ISW_CLIENT_HDR_AT, FDMI_CT_HDR_LEN);
  if (at == FDMI_ISW_CLIENT_IU_EXT_AT && message.size() >= at)
    c.ext = message.subspan(FDMI_ISW_CLIENT_IU_AT, FDMI_CT_EXT_PREAMBLE_LEN);
  // An extended preamble announced but cut short leaves no payload rather
  // than a length that wraps.
  if (message.size() >= at) c.payload = message.subspan(at);
  return c;
}

std::span<const uint8_t> after(std::span<const uint8_t> b, size_t n) { return b.subspan(std::min(n, b.size())); }

void accept_empty(const fdmi_request& req) { fdmi_send_accept_resp(req, {}); }

// An announcement is accepted whatever its operation made of it, except when
// the change could not be stored: "logical busy" has the sender send it again
// at its next expiry, by when the store may take it, instead of the two
// switches staying apart. The scope around op makes the outcome its own.
template <typename F>
void apply_announcement(const fdmi_request& req, F&& op) {
  {
    fdmi_persist_txn scope;
    if (op() == FDMI_EXPL_DONE && scope.commit()) {
      accept_empty(req);
      return;
    }
  }
  if (fdmi_persist_txn_not_stored())
    fdmi_send_reject_resp(req, FDMI_RSN_LOGICAL_BUSY, FDMI_EXPL_NONE);
  else
    accept_empty(req);
}

// An FDRN is the managing switch withdrawing an HBA: it removes the HBA only
// where the sender is its principal domain. A late or repeated one (resent
// after a switchover or a restart) can arrive once the HBA has registered
// again elsewhere; the HBA is then this switch's or another domain's, and
// stays. Accepted all the same, so that the sender releases its entry.
bool fdrn_from_principal(const frame_desc_t& desc, std::span<const uint8_t> payload) {
  if (payload.size() < FDMI_WWN_LEN) return true;  // refused by the deregistration
  const std::span<const uint8_t, 8> id = payload.first<FDMI_WWN_LEN>();
  const hba_ent_t* e = fdmi_hba_find(desc.vsan, id);
  if (e == nullptr || e->principal_dm_id == sid_domain(desc)) return true;
  fdmi_trace(FDMI_TRC_ISW, desc.vsan, "FDRN from %s for hba %s ignored: managed by domain 0x%x",
             fdmi_db_fcid_text(sid_of(desc)).c_str(), fdmi_db_wwn_text(id).c_str(), unsigned{e->principal_dm_id});
  return false;
}

void reject9(const fdmi_request& req, uint8_t explanation) {
  fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, explanation);
}

// After a forwarded FDRF or FUF was applied here: every other switch of the
// VSAN must apply it too. A deregistration goes out as FDRN, the only
// announcement whose receivers remove an HBA; an update as FUN with the
// update's own CT preamble, which names what the receivers apply.
int announce_forwarded(std::span<const uint8_t, 128> desc, uint16_t command, const client_part& c) {
  if (command == FDMI_CMD_FDRF) {
    std::array<uint8_t, FDMI_CT_HDR_LEN> dhba{};
    fill_ct_hdr(FDMI_CMD_DHBA, 0, 0, 0, 0, dhba);
    return fdmi_send_notif_to_all(desc, dhba, {}, c.payload.first(std::min<size_t>(c.payload.size(), FDMI_WWN_LEN)),
                                  FDMI_CMD_FDRN);
  }
  return fdmi_send_notif_to_all(desc, c.hdr, c.ext, c.payload, FDMI_CMD_FUN);
}

void handle_forwarded(const fdmi_request& req, uint16_t command) {
  const uint32_t vsan = req.desc.vsan;
  const client_part c = client_of(req.payload);
  // Applied here and its announcement stored as one change.
  fdmi_persist_txn change;
  uint8_t result = FDMI_EXPL_NONE;
  if (command == FDMI_CMD_FDRF) {
    hba_ent_t* hba = c.payload.size() >= FDMI_WWN_LEN
                         ? fdmi_hba_find(vsan, std::span<const uint8_t, 8>(c.payload.first<FDMI_WWN_LEN>()))
                         : nullptr;
    result = FDMI_EXPL_DONE;
    if (hba != nullptr) {
      (void)fdmi_check_principal_switch_for(req, hba, "FDRF");
      fdmi_persist_txn txn;
      fdmi_hba_ent_del(vsan, hba);
      // Not stored: the HBA stays here and everywhere, and the asker hears so.
      if (!txn.commit()) result = FDMI_EXPL_NONE;
    }
  } else {
    // The update is the client unit's own request.
    hba_ent_t* hba =
        c.hdr.empty() ? nullptr
                      : fdmi_hba_ent_get_from_pdu(fdmi_request{req.desc, req.raw, c.hdr.first<FDMI_CT_HDR_LEN>(), c.ext,
                                                               c.payload});
    if (hba != nullptr) {
      (void)fdmi_check_principal_switch_for(req, hba, "FUF");
      result = fdmi_handle_sw_update(req);
    }
  }
  if (result != FDMI_EXPL_DONE) {
    reject9(req, result);
    return;
  }
  const int announced = announce_forwarded(req.raw, command, c);
  if (!change.commit()) {
    reject9(req, FDMI_EXPL_NONE);
    return;
  }
  if (announced == 0)
    accept_empty(req);
  else
    reject9(req, FDMI_EXPL_DONE);
}

// ---- FETCH catch-up --------------------------------------------------------------
// A FETCH answer holds what one frame takes. The HBAs it leaves out are
// announced to the requester as their registration was, by FRN (HBA, ports,
// HBA attributes) and FUN carrying RPA for each port with attributes, so that
// after the exchange the requester holds them all. They go a window at a
// time, the next as each answer comes back: thousands at once would overrun
// the peer's receive queue and the fabric's, and every lost one would cost a
// retransmission round.
constexpr size_t CATCH_UP_WINDOW = 32;

struct catch_up {
  fdmi_hba_key_t last{};           // the last HBA answered or announced
  std::vector<uint32_t> in_flight;  // ids of its requests still queued
  uint32_t announced = 0;
};
// By VSAN, then the requester's domain as addressed.
std::map<std::pair<uint32_t, uint8_t>, catch_up> catch_ups;

// Queues one request for domain; the id of the queued entry, or 0.
uint32_t catch_up_send(std::span<const uint8_t, 128> origin, uint16_t client_cmd, std::span<const uint8_t> payload,
                       uint16_t command, uint8_t domain) {
  std::array<uint8_t, FDMI_CT_HDR_LEN> client{};
  fill_ct_hdr(client_cmd, 0, 0, 0, 0, client);
  const uint32_t before = last_entry_id();
  const int rc = fdmi_forward_to_dmid(origin, client, {}, payload, command, domain);
  // A new entry took the next id; it is ours while it lives.
  const uint32_t id = last_entry_id();
  if (id == before || fdmi_sw_iu_find(id) == nullptr) return 0;
  if (rc != 0)
    fdmi_trace(FDMI_TRC_ERRORS, frame_desc_decode(origin).vsan, "catch-up %s queued without its timer",
               print_cmd_code(command));
  return id;
}

// The RHBA unit that registered e, rebuilt from what is held: identifier,
// port list, attribute block. Empty when the receivers' registration checks
// would refuse it (no attribute block, the identifier not among its ports, a
// zero port name).
std::vector<uint8_t> rhba_unit_of(const hba_ent_t* e) {
  const uint32_t n = fdmi_db_port_list_count(e->port_list.get());
  const std::span<const uint8_t> attr = fdmi_db_hba_attr(e);
  if (attr.empty() || n == 0) return {};
  std::vector<uint8_t> u(static_cast<size_t>(fdmi_ct_hba_plist_len(n)) + attr.size());
  bio::writer w(u.data(), u.size());
  w.bytes(e->hba_id);
  w.be32(n);
  bool listed = false;
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t p = fdmi_db_port_list_wwn(*e->port_list, i);
    if (all_zero(p)) return {};
    listed = listed || p == e->hba_id;
    w.bytes(p);
  }
  if (!listed) return {};
  w.bytes(attr);
  return u;
}

// FRN for e and FUN(RPA) for each of its ports that has attributes; the ids
// of what was queued are added to cu.
void catch_up_announce(uint32_t vsan, uint8_t domain, const hba_ent_t* e, catch_up& cu) {
  const std::vector<uint8_t> unit = rhba_unit_of(e);
  if (unit.empty()) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s left out of the FETCH answer to domain 0x%x cannot be announced by FRN",
               fdmi_db_wwn_text(e->hba_id).c_str(), unsigned{domain});
    return;
  }
  const std::array<uint8_t, FRAME_DESC_LEN> origin = own_origin(vsan);
  const uint32_t frn = catch_up_send(origin, FDMI_CMD_RHBA, unit, FDMI_CMD_FRN, domain);
  if (frn == 0) return;
  cu.in_flight.push_back(frn);
  ++cu.announced;
  const uint32_t n = fdmi_db_port_list_count(e->port_list.get());
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t wwn = fdmi_db_port_list_wwn(*e->port_list, i);
    const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, wwn, nullptr);
    if (p == nullptr || p->hba != e || p->port_attr == nullptr) continue;
    std::vector<uint8_t> rpa(wwn.begin(), wwn.end());
    const std::span<const uint8_t> block = fdmi_db_port_attr(p);
    rpa.insert(rpa.end(), block.begin(), block.end());
    if (const uint32_t id = catch_up_send(origin, FDMI_CMD_RPA, rpa, FDMI_CMD_FUN, domain); id != 0)
      cu.in_flight.push_back(id);
  }
}

}  // namespace

void fdmi_isw_int::catch_up_pump(uint32_t vsan) {
  for (auto it = catch_ups.lower_bound({vsan, 0}); it != catch_ups.end() && it->first.first == vsan;) {
    catch_up& cu = it->second;
    const uint8_t domain = it->first.second;
    std::erase_if(cu.in_flight, [](uint32_t id) { return fdmi_sw_iu_find(id) == nullptr; });
    const bool gone = fdmi_vsan_info_get(vsan) == nullptr || fdmi_db_suppress_is_set(vsan);
    // Requests that could not be queued do not fill the window: a bound on
    // tries keeps a failing queue from turning this into a walk of them all.
    for (size_t tries = 0; !gone && cu.in_flight.size() < CATCH_UP_WINDOW && tries < CATCH_UP_WINDOW; ++tries) {
      const hba_ent_t* e = fdmi_db_hba_next_of_dmid(vsan, 0, cu.last);
      if (e == nullptr) break;
      cu.last = fdmi_db_hba_key_copy(e);
      const size_t was = cu.in_flight.size();
      catch_up_announce(vsan, domain, e, cu);
      if (cu.in_flight.size() != was) tries = 0;
    }
    if (!cu.in_flight.empty()) {
      ++it;
      continue;
    }
    fdmi_trace(FDMI_TRC_TRACE, vsan, "FETCH catch-up to domain 0x%x ends: %u hbas announced by FRN", unsigned{domain},
               cu.announced);
    it = catch_ups.erase(it);
  }
}

namespace {

// The FETCH answer of a VSAN: the HBAs this switch manages, whole records
// that fit one frame behind the CT header (and extended preamble); the rest
// follow by catch-up to the requester.
void handle_fetch(const fdmi_request& req) {
  const std::span<const uint8_t> message = req.payload;
  const uint32_t vsan = req.desc.vsan;
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    accept_empty(req);
    return;
  }
  // Domain 0 is no switch; above 239 has no entry.
  const uint8_t d = sid_domain(req.desc);
  if (d != 0 && d < FDMI_MAX_DOMAINS && message.size() >= FDMI_ISW_HDR_SWWN_AT + FDMI_WWN_LEN &&
      all_zero(v->dm_info[d].switch_wwn) && !all_zero(message.subspan(FDMI_ISW_HDR_SWWN_AT, FDMI_WWN_LEN))) {
    // The domain table is stored with the VSAN record: learned as one change,
    // or not at all (the next FETCH from d teaches it again).
    fdmi_persist_txn txn;
    fdmi_db_undo_note_vsan(vsan);
    std::memcpy(v->dm_info[d].switch_wwn.data(), message.data() + FDMI_ISW_HDR_SWWN_AT, FDMI_WWN_LEN);
    if (const int rc = fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD); rc != 0)
      fdmi_trace(FDMI_TRC_VARN, vsan, "%s: fdmi_vsan_info_varn_update FAIL\n", "handle_fetch");
    if (!txn.commit()) trace_err(vsan, "switch wwn of domain 0x%x not stored; not learned", unsigned{d});
    v = fdmi_vsan_info_get(vsan);  // an undo rebuilds the record
  }

  std::span<uint8_t, FDMI_TX_BUF_LEN> buf = fdmi_get_tx_buf();
  const size_t room = std::min<size_t>(FRAME_MAX_PAYLOAD - FDMI_CT_HDR_LEN - req.preamble.size(), buf.size());
  const fdmi_db_hba_port_fill_t f = fdmi_db_hba_fill_port_list_for_dmid(vsan, 0, buf.first(room));
  if (!f.complete) {
    // The requester as a queued request addresses it (before the interop
    // mode 4 change).
    const uint8_t to = fdmi_check_vsan_interop_mode4(vsan) == 1 ? static_cast<uint8_t>(d + FDMI_INTEROP4_SHIFT) : d;
    if (to == 0 || to >= FDMI_MAX_DOMAINS || to == v->local_dm_id) {
      trace_err(vsan, "FETCH answer holds %u hbas; domain 0x%x cannot be sent the others", f.count, unsigned{to});
    } else {
      fdmi_trace(FDMI_TRC_TRACE, vsan, "FETCH answer to domain 0x%x holds %u hbas; the others follow by FRN",
                 unsigned{to}, f.count);
      // A catch-up still running for that requester starts again from here.
      catch_ups[{vsan, to}] = catch_up{f.last, {}, 0};
    }
  }
  fdmi_send_accept_resp(req, std::span<const uint8_t>(buf.data(), f.len));
  // After the answer, so that the requester has learned the switch that
  // manages these HBAs before their announcements reach it.
  if (!f.complete) catch_up_pump(vsan);
}

void handle_query(const fdmi_request& req, uint16_t command) {
  if (command == FDMI_CMD_GRHL) {
    fdmi_get_hba_list(req);
    return;
  }
  if (req.payload.size() < FDMI_WWN_LEN) {
    fdmi_send_reject_resp(req, FDMI_RSN_INVALID_SIZE, FDMI_EXPL_NONE);
    return;
  }
  const std::span<const uint8_t, 8> name = req.payload.first<FDMI_WWN_LEN>();
  if (command == FDMI_CMD_GHAT)
    fdmi_get_hba_attr(req, name);
  else if (command == FDMI_CMD_GRPL)
    fdmi_get_port_list(req, name);
  else
    fdmi_get_port_attr(req, name);
}

}  // namespace

uint8_t fdmi_handle_sw_update(const fdmi_request& req) {
  const std::span<const uint8_t> message = req.payload;
  const std::span<const uint8_t, 128> desc = req.raw;
  const client_part c = client_of(message);
  const std::span<const uint8_t> p = c.payload;
  switch (fdmi_get_cmd_code_for_client(message)) {
    case FDMI_CMD_RHAT: return fdmi_reg_hba_attr(desc, p, after(p, FDMI_WWN_LEN));
    case FDMI_CMD_RPRT: return fdmi_reg_port(desc, p);
    case FDMI_CMD_RPA: return fdmi_reg_port_attr(desc, p, after(p, FDMI_WWN_LEN));
    case FDMI_CMD_DHAT: return fdmi_dereg_hba_attr(desc, p);
    case FDMI_CMD_DPRT: return fdmi_dereg_port(desc, p);
    case FDMI_CMD_DPA: return fdmi_dereg_port_attr(desc, p);
    default: return 0;
  }
}

int fdmi_check_principal_switch_for(const fdmi_request& req, const hba_ent_t* entry, const char* name) {
  if (entry != nullptr && entry->principal_dm_id == 0) return 1;
  trace_err(req.desc.vsan, "Received unexpected command %s from %s", name, fdmi_db_fcid_text(sid_of(req.desc)).c_str());
  return 0;
}

void fdmi_handle_sw_request(const fdmi_request& req) {
  const frame_desc_t& desc = req.desc;
  const std::span<const uint8_t> message = req.payload;
  const uint16_t command = bio::get_be16(req.ct, FDMI_CT_CMD_AT);
  note_request(desc.vsan, sid_domain(desc));
  switch (command) {
    case FDMI_CMD_FDRN: {
      const client_part c = client_of(message);
      if (!fdrn_from_principal(desc, c.payload)) {
        accept_empty(req);
        return;
      }
      apply_announcement(req, [&] { return fdmi_dereg_hba(req.raw, c.payload); });
      return;
    }
    case FDMI_CMD_FRN: {
      const client_part c = client_of(message);
      // Principal domain 0 means "this switch": an announcement from an S_ID
      // with domain byte 0 would make the HBA ours. Above 239 a domain has no
      // entry in the domain table.
      if (sid_domain(desc) == 0 || sid_domain(desc) >= FDMI_MAX_DOMAINS) {
        trace_err(desc.vsan, "FRN from %s ignored: no such domain", fdmi_db_fcid_text(sid_of(desc)).c_str());
      } else if (message.size() >= FDMI_ISW_HDR_SWWN_AT + FDMI_WWN_LEN) {
        // d holds what it announces: a reconciliation waiting on d sees it.
        recon_frn_seen(desc.vsan, sid_domain(desc), c.payload);
        apply_announcement(req, [&] { return fdmi_reg_hba(req.raw, message.data() + FDMI_ISW_HDR_SWWN_AT, c.payload); });
        return;
      }
      accept_empty(req);
      return;
    }
    case FDMI_CMD_FUN:
      apply_announcement(req, [&] { return fdmi_handle_sw_update(req); });
      return;
    case FDMI_CMD_FDRF:
    case FDMI_CMD_FUF: handle_forwarded(req, command); return;
    case FDMI_CMD_FETCH: handle_fetch(req); return;
    case FDMI_CMD_GRHL:
    case FDMI_CMD_GHAT:
    case FDMI_CMD_GRPL:
    case FDMI_CMD_GPAT: handle_query(req, command); return;
    default: fdmi_send_reject_resp(req, FDMI_RSN_CMD_NOT_SUPPORTED, FDMI_EXPL_NONE); return;
  }
}

int fdmi_send_fetch(uint32_t vsan, uint8_t domain) {
  if (fdmi_vsan_info_get(vsan) == nullptr) return static_cast<int>(FDMI_ERR_REGISTRY);
  const int rc = fdmi_req_dmid_to_swwn(vsan, domain);
  if (rc != 0) return rc;
  return fdmi_forward_to_dmid(own_origin(vsan), {}, {}, {}, FDMI_CMD_FETCH, domain);
}

void fdmi_isw_fetch_from_all_reachable() {
  for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
    if (!fdmi_db_vsan_is_ready(vsan) || fdmi_db_suppress_is_set(vsan)) continue;
    // Domain 0 is no domain of the fabric; the local one is never reachable.
    for (uint32_t d = 1; d < FDMI_MAX_DOMAINS; ++d) {
      const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
      if (v == nullptr) break;
      if (v->dm_info[d].reachable == 0 || d == v->local_dm_id) continue;
      fdmi_trace(FDMI_TRC_TRACE, vsan, "sending fetch for domain %x\n", d);
      (void)fdmi_send_fetch(vsan, static_cast<uint8_t>(d));
    }
  }
}
