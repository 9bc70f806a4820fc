// FDMI request service, the registration handlers: RHBA, RHAT, RPRT, RPA
// and the four deregistrations, each as one change of the database.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_req_reg.h"
#include "feature/fdmi/server/fdmi_req_int.h"
#include "feature/fdmi/server/fdmi_mgmt_notif.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

using namespace fdmi_req_int;

namespace {

// RHBA without its notification. The port list is read within the payload
// whatever its count says.
uint8_t reg_hba(std::span<const uint8_t, FRAME_DESC_LEN> raw, const uint8_t* src_swwn, bytes_t payload) {
  const frame_desc_t desc = frame_desc_decode(raw);
  const uint32_t vsan = desc.vsan;
  // The 64-bit arithmetic and the slices below rely on the count being inside the payload, so a
  // payload ending before the first name is refused before anything is read.
  if (payload.size() < FDMI_HBA_PLIST_NAMES_AT) return FDMI_EXPL_NONE;
  // Held in 64 bits so that a hostile or garbled count cannot wrap: 0x20000000 names of 8 bytes
  // would come to 0 in 32 bits, and the length check would then pass.
  const uint64_t n = bio::get_be32(payload, FDMI_HBA_PLIST_COUNT_AT);
  const uint64_t list_end = fdmi_ct_hba_plist_len(n);
  // Every slice taken below depends on this check, since subspan does no bounds checking of its
  // own.
  if (list_end > payload.size()) return FDMI_EXPL_NONE;
  const name_t id = payload.first<FDMI_WWN_LEN>();
  const bytes_t names = payload.subspan(FDMI_HBA_PLIST_NAMES_AT, static_cast<size_t>(FDMI_WWN_LEN * n));

  // One zero name refuses the whole registration. This runs before the search for the HBA ID, so a
  // zero entry decides the explanation even when the ID is missing too.
  for (size_t at = 0; at < names.size(); at += FDMI_WWN_LEN)
    if (all_zero(names.subspan(at, FDMI_WWN_LEN))) return FDMI_EXPL_NOT_HBA_PORT;
  // The HBA ID has to be one of the names in its own port list. A count of 0 leaves this false, so
  // an empty list is refused here as well.
  bool listed = false;
  for (size_t at = 0; at < names.size() && !listed; at += FDMI_WWN_LEN)
    listed = std::equal(id.begin(), id.end(), names.begin() + static_cast<std::ptrdiff_t>(at));
  if (!listed) return FDMI_EXPL_HBA_ID_NOT_IN_LIST;

  if (fdmi_vsan_info_get(vsan) == nullptr) return FDMI_EXPL_NONE;
  // A registered HBA is not overwritten. fdmi_rereg_hba gets past this test by deleting the old
  // entry first, within the same change.
  if (fdmi_hba_find(vsan, id) != nullptr) return FDMI_EXPL_HBA_ALREADY_REG;

  // A forwarding switch names itself by its controller address.
  const uint8_t dm = desc_is_local(desc) ? 0 : static_cast<uint8_t>(desc_s_id(desc) & 0xFFu);
  // A local copy of the source switch name. Its address is passed on only when the caller gave a
  // name; otherwise the entry is added with a null source, not with a zero name.
  fdmi_wwn_t src{};
  if (src_swwn != nullptr) std::copy_n(src_swwn, src.size(), src.begin());
  // The payload is handed over in two parts: the count with its names, then whatever follows the
  // list. With two names the first part is 4 + 16 = 20 bytes.
  const hba_ent_t* e = fdmi_hba_ent_add(raw, id, src_swwn != nullptr ? &src : nullptr, dm,
                                        payload.subspan(FDMI_HBA_PLIST_COUNT_AT, static_cast<size_t>(fdmi_ct_plist_len(n))),
                                        payload.subspan(static_cast<size_t>(list_end)));
  return e != nullptr ? FDMI_EXPL_DONE : FDMI_EXPL_NONE;
}

// The HBA is looked up by the name at the start of payload, while the attributes come from block,
// which the caller has already located.
uint8_t reg_hba_attr(const frame_desc_t& desc, bytes_t payload, bytes_t block) {
  const uint32_t vsan = desc.vsan;
  const auto id = name_at(payload, 0);
  if (!id) return FDMI_EXPL_NONE;
  if (fdmi_vsan_info_get(vsan) == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "vsan %d entry not found", static_cast<int>(vsan));
    return FDMI_EXPL_NONE;
  }
  hba_ent_t* e = fdmi_hba_find(vsan, *id);
  if (e == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba: %s entry not found", fdmi_db_wwn_text(*id).c_str());
    return FDMI_EXPL_NONE;
  }
  // The node name must be in this very block, whatever the entry already holds. Testing before the
  // update means a refused block never reaches the entry.
  if (!fdmi_ct_attr_find(block, FDMI_HBA_ATTR_NODE_NAME)) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "nodename not present in attribute list");
    return FDMI_EXPL_HBA_ATTR_MISSING;
  }
  return fdmi_hba_attr_update(e, block) == 0 ? FDMI_EXPL_DONE : FDMI_EXPL_NONE;
}

// The payload is the HBA ID at 0, the port name at 8 and the port's attributes from 16 on. The HBA
// must already be registered.
uint8_t reg_port(const frame_desc_t& desc, bytes_t payload) {
  const uint32_t vsan = desc.vsan;
  const auto id = name_at(payload, 0);
  const auto port = name_at(payload, 8);
  // With both names present the payload has at least 16 bytes, so subspan(16) below is valid; it
  // is empty when no attributes follow.
  if (!id || !port) return FDMI_EXPL_NONE;
  if (fdmi_vsan_info_get(vsan) == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "vsan %d not found\n", static_cast<int>(vsan));
    return FDMI_EXPL_NONE;
  }
  hba_ent_t* e = fdmi_hba_find(vsan, *id);
  if (e == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s not found\n", fdmi_db_wwn_text(*id).c_str());
    return FDMI_EXPL_NONE;
  }
  if (fdmi_port_attr_add(e, *port, payload.subspan(16)) == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "port %s addition to hba %s fail\n", fdmi_db_wwn_text(*port).c_str(),
               fdmi_db_wwn_text(e->hba_id).c_str());
    return FDMI_EXPL_NONE;
  }
  return FDMI_EXPL_DONE;
}

// No HBA ID travels with this request: the port is found by its own name within the VSAN. An
// unknown port gets its own explanation, unlike an unknown HBA in the two handlers above.
uint8_t reg_port_attr(const frame_desc_t& desc, bytes_t payload, bytes_t block) {
  const uint32_t vsan = desc.vsan;
  const auto port = name_at(payload, 0);
  if (!port) return FDMI_EXPL_NONE;
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, *port, nullptr);
  if (p == nullptr) return FDMI_EXPL_PORT_NOT_REG;
  if (fdmi_port_attr_update(p, block) != 0) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "port %s attr update fail\n", fdmi_db_wwn_text(*port).c_str());
    return FDMI_EXPL_NONE;
  }
  return FDMI_EXPL_DONE;
}

// Runs one handler as one change: what it changed is stored in one store
// transaction, or undone. A change that cannot be stored is refused with
// explanation 0, as any failure without a reason of its own.
template <typename F>
uint8_t as_one_change(F&& handler) {
  // Opened before the handler runs so that all its database changes fall inside the transaction.
  // The handlers themselves open none, which lets fdmi_rereg_hba run two of them as a single
  // change.
  fdmi_persist_txn txn;
  const uint8_t r = handler();
  if (r != FDMI_EXPL_DONE) return r;  // refused: whatever it began is undone
  return txn.commit() ? FDMI_EXPL_DONE : FDMI_EXPL_NONE;
}

// Also the first half of fdmi_rereg_hba, where an unknown HBA ends the re-registration before
// reg_hba is tried.
uint8_t dereg_hba(const frame_desc_t& desc, bytes_t payload) {
  const uint32_t vsan = desc.vsan;
  const auto id = name_at(payload, 0);
  if (!id) return FDMI_EXPL_NONE;
  hba_ent_t* e = fdmi_hba_find(vsan, *id);
  if (e == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s not found\n", fdmi_db_wwn_text(*id).c_str());
    return FDMI_EXPL_NONE;
  }
  fdmi_hba_ent_del(vsan, e);
  return FDMI_EXPL_DONE;
}

uint8_t dereg_hba_attr(const frame_desc_t& desc, bytes_t payload) {
  const auto id = name_at(payload, 0);
  if (!id) return FDMI_EXPL_NONE;
  hba_ent_t* e = fdmi_hba_find(desc.vsan, *id);
  if (e == nullptr) return FDMI_EXPL_NONE;
  // An HBA without attributes is told apart from an unknown HBA, which gets no explanation of its
  // own.
  if (e->hba_attr == nullptr) return FDMI_EXPL_HBA_ATTR_MISSING;
  fdmi_hba_attr_del(e);
  return FDMI_EXPL_DONE;
}

uint8_t dereg_port(const frame_desc_t& desc, bytes_t payload) {
  const uint32_t vsan = desc.vsan;
  const auto port = name_at(payload, 0);
  if (!port) return FDMI_EXPL_NONE;
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, *port, nullptr);
  if (p == nullptr) return FDMI_EXPL_PORT_NOT_REG;
  // Fetched before the delete, because p must not be used after it. The HBA is needed afterwards:
  // if the deleted port was its only one, the list is now empty and the HBA goes too, in the same
  // change; with another port left it stays.
  hba_ent_t* hba = p->hba;
  fdmi_port_attr_del(vsan, *port, 0);
  // An HBA lives only as long as it has a port.
  if (hba != nullptr && fdmi_db_port_list_count(hba->port_list.get()) == 0) fdmi_hba_ent_del(vsan, hba);
  return FDMI_EXPL_DONE;
}

// The order of the checks picks the explanation: unknown port first, then a port without
// attributes, then one its HBA does not list. The delete passes 1 where dereg_port passes 0, and
// the HBA is left alone.
uint8_t dereg_port_attr(const frame_desc_t& desc, bytes_t payload) {
  const uint32_t vsan = desc.vsan;
  const auto port = name_at(payload, 0);
  if (!port) return FDMI_EXPL_NONE;
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, *port, nullptr);
  if (p == nullptr) return FDMI_EXPL_PORT_NOT_REG;
  if (p->port_attr == nullptr) return FDMI_EXPL_PORT_ATTR_NOT_REG;
  if (p->hba == nullptr) return FDMI_EXPL_NONE;
  if (!fdmi_db_port_list_has(p->hba->port_list.get(), *port)) return FDMI_EXPL_PORT_NOT_IN_LIST;
  fdmi_port_attr_del(vsan, *port, 1);
  return FDMI_EXPL_DONE;
}

}  // namespace

// The notification goes out once the change has been settled, so it also covers a registration
// that the handler accepted but the store did not. A payload too short for a name is reported with
// a null name.
uint8_t fdmi_reg_hba(std::span<const uint8_t, 128> raw, const uint8_t* src_swwn, std::span<const uint8_t> payload) {
  const uint8_t r = as_one_change([&] { return reg_hba(raw, src_swwn, payload); });
  if (r != FDMI_EXPL_DONE)
    (void)fdmi_send_reject_reg_snmp_notif(frame_desc_decode(raw).vsan, FDMI_REG_KIND_RHBA, name_ptr(payload, 0),
                                          NOTIF_RSN_REFUSED, r);
  return r;
}

// If the HBA resends RHBA with a list that lacks its own ID, dereg_hba succeeds and reg_hba
// refuses; returning that refusal drops both steps. The new entry is added with no source switch
// name.
uint8_t fdmi_rereg_hba(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload) {
  const frame_desc_t desc = frame_desc_decode(raw);
  // A refused registration leaves the old one in place: the change is undone whole.
  const uint8_t r = as_one_change([&] {
    const uint8_t gone = dereg_hba(desc, payload);
    // reg_hba must run after the delete, or it would answer that the HBA is already registered.
    return gone != FDMI_EXPL_DONE ? gone : reg_hba(raw, nullptr, payload);
  });
  if (r != FDMI_EXPL_DONE)
    (void)fdmi_send_reject_reg_snmp_notif(desc.vsan, FDMI_REG_KIND_RHBA, name_ptr(payload, 0), NOTIF_RSN_REFUSED, r);
  return r;
}

uint8_t fdmi_reg_hba_attr(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload,
                          std::span<const uint8_t> block) {
  const frame_desc_t desc = frame_desc_decode(raw);
  const uint8_t r = as_one_change([&] { return reg_hba_attr(desc, payload, block); });
  if (r != FDMI_EXPL_DONE)
    (void)fdmi_send_reject_reg_snmp_notif(desc.vsan, FDMI_REG_KIND_RHAT, name_ptr(payload, 0),
                                          NOTIF_RSN_REFUSED, r);
  return r;
}

uint8_t fdmi_reg_port(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload) {
  const frame_desc_t desc = frame_desc_decode(raw);
  const uint8_t r = as_one_change([&] { return reg_port(desc, payload); });
  // The notification names the port at offset 8, not the HBA at offset 0.
  if (r != FDMI_EXPL_DONE)
    (void)fdmi_send_reject_reg_snmp_notif(desc.vsan, FDMI_REG_KIND_RPRT, name_ptr(payload, 8),
                                          NOTIF_RSN_REFUSED, r);
  return r;
}

uint8_t fdmi_reg_port_attr(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload,
                           std::span<const uint8_t> block) {
  const frame_desc_t desc = frame_desc_decode(raw);
  const uint8_t r = as_one_change([&] { return reg_port_attr(desc, payload, block); });
  if (r != FDMI_EXPL_DONE)
    (void)fdmi_send_reject_reg_snmp_notif(desc.vsan, FDMI_REG_KIND_RPA, name_ptr(payload, 0),
                                          NOTIF_RSN_REFUSED, r);
  return r;
}

// The four deregistrations return their explanation without sending a notification, which exists
// for refused registrations.
uint8_t fdmi_dereg_hba(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload) {
  const frame_desc_t desc = frame_desc_decode(raw);
  return as_one_change([&] { return dereg_hba(desc, payload); });
}

uint8_t fdmi_dereg_hba_attr(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload) {
  const frame_desc_t desc = frame_desc_decode(raw);
  return as_one_change([&] { return dereg_hba_attr(desc, payload); });
}

uint8_t fdmi_dereg_port(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload) {
  const frame_desc_t desc = frame_desc_decode(raw);
  return as_one_change([&] { return dereg_port(desc, payload); });
}

uint8_t fdmi_dereg_port_attr(std::span<const uint8_t, 128> raw, std::span<const uint8_t> payload) {
  const frame_desc_t desc = frame_desc_decode(raw);
  return as_one_change([&] { return dereg_port_attr(desc, payload); });
}

// For refusals made outside the handlers, with the reason chosen by the caller. The registration
// handlers above notify by themselves, so calling this for a result they returned would report the
// same refusal twice.
void chk_to_send_reg_rej_snmp_notif(uint16_t command, uint32_t vsan, std::span<const uint8_t> payload, uint8_t reason,
                                    uint8_t explanation) {
  uint32_t kind = 0;
  size_t name_at_off = 0;
  switch (command) {
    case FDMI_CMD_RHBA: kind = FDMI_REG_KIND_RHBA; break;
    case FDMI_CMD_RHAT: kind = FDMI_REG_KIND_RHAT; break;
    // RPRT is the one registration whose payload has the HBA ID ahead of the name to report, hence
    // the offset of 8.
    case FDMI_CMD_RPRT:
      kind = FDMI_REG_KIND_RPRT;
      name_at_off = 8;
      break;
    case FDMI_CMD_RPA: kind = FDMI_REG_KIND_RPA; break;
    // Queries and deregistrations end here without a notification.
    default: return;
  }
  (void)fdmi_send_reject_reg_snmp_notif(vsan, kind, name_ptr(payload, name_at_off), reason, explanation);
}

// Finds the HBA a request concerns from the first name in its payload. For DHBA, or DPRT of a last
// port, it has to be called before the handler, as the entry is gone afterwards. The result is the
// database's own entry, and null when nothing matches.
hba_ent_t* fdmi_hba_ent_get_from_pdu(const fdmi_request& req) {
  const uint32_t vsan = req.desc.vsan;
  const auto name = name_at(req.payload, 0);
  if (!name) return nullptr;
  switch (ct_cmd(req.ct)) {
    case FDMI_CMD_RHAT:
    case FDMI_CMD_RPRT:
    case FDMI_CMD_DHBA:
    case FDMI_CMD_DHAT: return fdmi_hba_find(vsan, *name);
    // These requests begin with a port name, so the HBA is reached through the port's entry.
    case FDMI_CMD_RPA:
    case FDMI_CMD_DPRT:
    case FDMI_CMD_DPA: {
      const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, *name, nullptr);
      return p != nullptr ? p->hba : nullptr;
    }
    // RHBA lands here too and yields null, although its payload starts with an HBA ID.
    default: return nullptr;
  }
}
