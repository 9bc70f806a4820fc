// FDMI request service, reception and dispatch: frame reception with its
// checks, validation of lengths and attribute blocks, the identity gate,
// forwarding, and routing to the handlers, the queries and the inter-switch
// code. The database is fdmi_db's; inter-switch traffic fdmi_isw's; the wait
// queue fdmi_wait_q's and the name-server query fdmi_fabric's.
#include "feature/fdmi/server/fdmi_req.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_req_int.h"
#include "feature/fdmi/server/fdmi_wait_q.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

using namespace fdmi_req_int;

// ---- a registration from an HBA --------------------------------------------------------

namespace {

// Announcement of a change made here, by the command that made it.
uint16_t announcement_for(uint16_t cmd) {
  if (cmd == FDMI_CMD_RHBA) return FDMI_CMD_FRN;
  if (cmd == FDMI_CMD_DHBA) return FDMI_CMD_FDRN;
  return FDMI_CMD_FUN;
}

// In a VSAN with the FDMI-2 option on, an RHBA of an HBA that this switch
// manages, sent by one of the HBA's registered ports, refreshes its
// registration: a sender that never deregisters can register again.
bool is_refresh(const fdmi_request& req) {
  const uint32_t vsan = req.desc.vsan;
  if (!desc_is_local(req.desc) || !fdmi_fdmi2_is_on(vsan)) return false;
  const auto id = name_at(req.payload, 0);
  const hba_ent_t* e = id ? fdmi_hba_find(vsan, *id) : nullptr;
  if (e == nullptr || e->principal_dm_id != 0) return false;
  fdmi_wwn_t sender{};
  if (fdmi_get_port_wwn_for_fcid(vsan, desc_s_id(req.desc), sender) != 0) return false;
  return fdmi_db_port_list_has(e->port_list.get(), sender);
}

// The refresh is announced as what it does: the HBA withdrawn, then
// registered again, in that order on every peer's queue.
int announce_refresh(const fdmi_request& req) {
  std::array<uint8_t, FDMI_CT_HDR_LEN> dhba{};
  std::copy(req.ct.begin(), req.ct.end(), dhba.begin());
  bio::put_be16(dhba, FDMI_CT_CMD_AT, FDMI_CMD_DHBA);
  const int withdrawn = fdmi_send_notif_to_all(req.raw, dhba, req.preamble, req.payload.first(FDMI_WWN_LEN),
                                                FDMI_CMD_FDRN);
  const int registered = fdmi_send_notif_to_all(req.raw, req.ct, req.preamble, req.payload, FDMI_CMD_FRN);
  return withdrawn != 0 ? withdrawn : registered;
}

}  // namespace

void fdmi_handle_local_set_request(const fdmi_request& req) {
  const uint16_t cmd = ct_cmd(req.ct);
  const bytes_t payload = req.payload;
  const bytes_t after_id = payload.size() >= 8 ? payload.subspan(8) : bytes_t{};
  // The change and the stored record of its announcement are one change:
  // both are stored before the answer, or neither is.
  fdmi_persist_txn change;
  uint8_t r = FDMI_EXPL_NONE;
  const bool refresh = cmd == FDMI_CMD_RHBA && is_refresh(req);
  switch (cmd) {
    case FDMI_CMD_RHBA: r = refresh ? fdmi_rereg_hba(req.raw, payload) : fdmi_reg_hba(req.raw, nullptr, payload); break;
    case FDMI_CMD_RHAT: r = fdmi_reg_hba_attr(req.raw, payload, after_id); break;
    case FDMI_CMD_RPRT: r = fdmi_reg_port(req.raw, payload); break;
    case FDMI_CMD_RPA: r = fdmi_reg_port_attr(req.raw, payload, after_id); break;
    case FDMI_CMD_DHBA: r = fdmi_dereg_hba(req.raw, payload); break;
    case FDMI_CMD_DHAT: r = fdmi_dereg_hba_attr(req.raw, payload); break;
    case FDMI_CMD_DPRT: r = fdmi_dereg_port(req.raw, payload); break;
    case FDMI_CMD_DPA: r = fdmi_dereg_port_attr(req.raw, payload); break;
    default:
      fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_NONE);
      return;
  }
  if (r != FDMI_EXPL_DONE) {
    fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, r);
    return;
  }
  // The announcement leaves at the commit.
  const int announced = refresh ? announce_refresh(req)
                                : fdmi_send_notif_to_all(req.raw, req.ct, req.preamble, payload, announcement_for(cmd));
  if (!change.commit()) {
    fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_NONE);
    return;
  }
  if (announced == 0) {
    fdmi_send_accept_resp(req, {});
  } else {
    // The change stays; the HBA learns that it was not announced.
    fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_DONE);
  }
}

// ---- validation ---------------------------------------------------------------------------

namespace {

constexpr int ST_SHORT = 2;
constexpr int ST_BAD_HBA_ENTRY = 4;
constexpr int ST_BAD_PORT_ENTRY = 8;

// The block checks of a registration whose attribute block starts at
// block_at; the caller has checked that the block's count is there.
void validate_block(fdmi_validate_t& v, bytes_t payload, size_t block_at, bool is_port, uint16_t cmd,
                    fdmi_attr_level upto) {
  const bytes_t block = payload.subspan(block_at);
  uint32_t block_len = 0;
  const int walk = fdmi_get_attr_list_len(is_port, block, block_len, upto);
  // A malformed entry ends the checks: its value length is what is wrong.
  if (walk == FDMI_ATTR_LEN_BAD_ENTRY) {
    v.status = is_port ? ST_BAD_PORT_ENTRY : ST_BAD_HBA_ENTRY;
    return;
  }
  const uint8_t chk = fdmi_chk_attr_list(is_port, block, upto);
  if (chk != FDMI_EXPL_DONE) {
    v.result = 1;
    v.explanation = chk;
    return;
  }
  v.expected_len = static_cast<uint32_t>(block_at + block_len);
  if (walk == FDMI_ATTR_LEN_UNKNOWN_TYPE || walk == FDMI_ATTR_LEN_OVERRUN) {
    trace_err_isw(0, "cmd %s contains invalid len rc: %d", print_cmd_code(cmd), walk);
    v.status = walk;
  }
}

// The client command whose rules an inter-switch request's client unit must
// meet: the layout its receiving handler reads.
uint16_t client_layout(uint16_t cmd, uint16_t client_cmd) {
  switch (cmd) {
    case FDMI_CMD_FRN: return FDMI_CMD_RHBA;
    case FDMI_CMD_FDRN:
    case FDMI_CMD_FDRF: return FDMI_CMD_DHBA;  // an 8-byte HBA identifier
    default:
      // FUN, FUF: the update named by the client header. An inter-switch
      // code there is no update and is not walked into.
      return (client_cmd >= FDMI_CMD_FDRN && client_cmd <= FDMI_CMD_FETCH) ? 0 : client_cmd;
  }
}

bool validation_failed(const fdmi_validate_t& v) {
  return v.result == 1 || v.status == ST_SHORT || v.status == ST_BAD_HBA_ENTRY || v.status == ST_BAD_PORT_ENTRY;
}

}  // namespace

fdmi_validate_t fdmi_validate_request(uint16_t command, std::span<const uint8_t> payload, fdmi_attr_level upto) {
  fdmi_validate_t v;
  const size_t len = payload.size();
  switch (command) {
    case FDMI_CMD_RHBA: {
      if (len < FDMI_HBA_PLIST_NAMES_AT) {
        v.status = ST_SHORT;
        return v;
      }
      const uint64_t n = bio::get_be32(payload, FDMI_HBA_PLIST_COUNT_AT);
      if (fdmi_ct_hba_plist_len(n) + FDMI_ATTR_COUNT_LEN > len) {
        v.status = ST_SHORT;
        return v;
      }
      validate_block(v, payload, static_cast<size_t>(fdmi_ct_hba_plist_len(n)), false, command, upto);
      break;
    }
    case FDMI_CMD_RHAT:
      if (len < 12) {
        v.status = ST_SHORT;
        return v;
      }
      validate_block(v, payload, 8, false, command, upto);
      break;
    case FDMI_CMD_RPRT:
      if (len < 20) {
        v.status = ST_SHORT;
        return v;
      }
      validate_block(v, payload, 16, true, command, upto);
      break;
    case FDMI_CMD_RPA:
      if (len < 12) {
        v.status = ST_SHORT;
        return v;
      }
      validate_block(v, payload, 8, true, command, upto);
      break;
    case FDMI_CMD_GHAT:
    case FDMI_CMD_GRPL:
    case FDMI_CMD_GPAT:
    case FDMI_CMD_DHBA:
    case FDMI_CMD_DHAT:
    case FDMI_CMD_DPRT:
    case FDMI_CMD_DPA: v.expected_len = 8; break;
    case FDMI_CMD_FETCH: v.expected_len = 28; break;
    case FDMI_CMD_FDRN:
    case FDMI_CMD_FRN:
    case FDMI_CMD_FUN:
    case FDMI_CMD_FDRF:
    case FDMI_CMD_FUF: {
      if (len <= FDMI_ISW_CLIENT_IU_AT) {
        v.status = ST_SHORT;
        return v;
      }
      const uint16_t client = fdmi_get_cmd_code_for_client(payload);
      const uint32_t off = fdmi_get_offset_to_client_iu(payload);
      if (len < off) {
        // Two names in one trace: print_cmd_code reuses its buffer only
        // for unknown codes, so copy the first.
        const std::string name = print_cmd_code(command);
        trace_err_isw(0, "cmd %s, client_cmd %s len is too short", name.c_str(), print_cmd_code(client));
        v.status = ST_SHORT;
        return v;
      }
      const uint16_t layout = client_layout(command, client);
      const fdmi_validate_t c = layout == 0 ? fdmi_validate_t{} : fdmi_validate_request(layout, payload.subspan(off), upto);
      if (validation_failed(c)) {
        v.status = ST_SHORT;
        return v;
      }
      v.status = c.status;
      if (c.expected_len != 0) v.expected_len = c.expected_len + off;
      break;
    }
    default: return v;  // GRHL and everything else: nothing to check
  }
  if (v.result == 1 || v.status == ST_BAD_HBA_ENTRY || v.status == ST_BAD_PORT_ENTRY) return v;
  if (len < v.expected_len) {
    trace_err_isw(0, "cmd %s contains iu len too short. Expected len: %d %d", print_cmd_code(command),
                  static_cast<int>(v.expected_len), static_cast<int>(len));
    v.status = ST_SHORT;
  }
  return v;
}

// ---- reception and dispatch ---------------------------------------------------------------

namespace {

// One receive buffer, reused for every frame; the largest CT payload fits.
std::array<uint8_t, FRAME_MAX_PAYLOAD> rx_buf;
std::array<uint8_t, FRAME_DESC_LEN> rx_desc;

// Where the option blocks leave the FDMI payload of a frame.
struct located_t {
  bool ok = false;
  bytes_t preamble;
  bytes_t payload;
};

located_t locate_payload(bytes_t frame) {
  located_t l;
  if (frame.size() < FDMI_CT_HDR_LEN) return l;
  const uint8_t options = frame[FDMI_CT_OPTIONS_AT];
  bytes_t rest = frame.subspan(FDMI_CT_HDR_LEN);
  if ((options & FDMI_CT_OPT_EXT_PREAMBLE) != 0) {
    // Announced but not there: refused like a short option block.
    if (rest.size() < FDMI_CT_EXT_PREAMBLE_LEN) return l;
    l.preamble = rest.first(FDMI_CT_EXT_PREAMBLE_LEN);
    rest = rest.subspan(FDMI_CT_EXT_PREAMBLE_LEN);
  }
  if ((options & FDMI_CT_OPT_BLOCK) != 0) {
    if (rest.size() <= FDMI_CT_OPT_BLOCK_LEN - 1) return l;
    rest = rest.subspan(FDMI_CT_OPT_BLOCK_LEN);
  }
  l.ok = true;
  l.payload = rest;
  return l;
}

bytes_t cut_to(bytes_t payload, uint32_t expected_len) {
  return expected_len != 0 ? payload.first(std::min<size_t>(payload.size(), expected_len)) : payload;
}

// An NPIV virtual port registering itself by RPRT (FDMI-2 option on): the
// port it names is the sender, and it logged in through the physical port
// that registered the HBA (same domain and area). That port's address is
// known only for an HBA this switch manages.
bool is_vport_of(const hba_ent_t& e, const frame_desc_t& desc, bytes_t payload, const fdmi_wwn_t& sender) {
  if (!fdmi_fdmi2_is_on(desc.vsan) || e.principal_dm_id != 0) return false;
  const auto port = name_at(payload, FDMI_WWN_LEN);
  if (!port || !std::equal(sender.begin(), sender.end(), port->begin())) return false;
  return (desc_s_id(desc) & 0xFFFF00u) == (e.fcid & 0xFFFF00u);
}

// The sender of a registration or deregistration from an HBA must be one of
// the ports it speaks for. FDMI_EXPL_DONE when it is, else the explanation.
uint8_t fdmi_chk_req_origin(const frame_desc_t& desc, uint16_t cmd, bytes_t payload) {
  const uint32_t vsan = desc.vsan;
  const bool by_hba = cmd == FDMI_CMD_RHAT || cmd == FDMI_CMD_RPRT || cmd == FDMI_CMD_DHBA || cmd == FDMI_CMD_DHAT;
  const bool by_port = cmd == FDMI_CMD_RPA || cmd == FDMI_CMD_DPRT || cmd == FDMI_CMD_DPA;
  if (cmd != FDMI_CMD_RHBA && !by_hba && !by_port) return FDMI_EXPL_DONE;

  fdmi_wwn_t sender{};
  if (fdmi_get_port_wwn_for_fcid(vsan, desc_s_id(desc), sender) != 0) return FDMI_EXPL_NONE;
  const bytes_t s(sender);

  if (cmd == FDMI_CMD_RHBA) {
    const uint32_t n =
        payload.size() >= FDMI_HBA_PLIST_NAMES_AT ? bio::get_be32(payload, FDMI_HBA_PLIST_COUNT_AT) : 0;
    for (uint64_t i = 0; i < n; ++i) {
      const auto name = name_at(payload, static_cast<size_t>(fdmi_ct_hba_plist_len(i)));
      if (!name) break;
      if (std::equal(s.begin(), s.end(), name->begin())) return FDMI_EXPL_DONE;
    }
    return FDMI_EXPL_PORT_NOT_IN_LIST;
  }

  if (vsan > FDMI_MAX_VSAN) return FDMI_EXPL_NONE;
  if (fdmi_vsan_info_get(vsan) == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: vsan %d entry not found", "fdmi_chk_req_origin", static_cast<int>(vsan));
    return FDMI_EXPL_NONE;
  }
  if (by_hba) {
    const auto id = name_at(payload, 0);
    const hba_ent_t* e = id ? fdmi_hba_find(vsan, *id) : nullptr;
    if (e == nullptr) {
      if (id) fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba: %s entry not found", fdmi_db_wwn_text(*id).c_str());
      return FDMI_EXPL_NONE;
    }
    if (fdmi_db_port_list_has(e->port_list.get(), sender)) return FDMI_EXPL_DONE;
    return cmd == FDMI_CMD_RPRT && is_vport_of(*e, desc, payload, sender) ? FDMI_EXPL_DONE : FDMI_EXPL_PORT_NOT_IN_LIST;
  }
  return fdmi_db_port_find(vsan, sender, nullptr) != nullptr ? FDMI_EXPL_DONE : FDMI_EXPL_PORT_NOT_IN_LIST;
}

// Commands that concern one HBA and go to the switch that manages it.
bool is_forwardable(uint16_t cmd) {
  return cmd == FDMI_CMD_RHAT || cmd == FDMI_CMD_RPRT || cmd == FDMI_CMD_RPA || cmd == FDMI_CMD_DHBA ||
         cmd == FDMI_CMD_DHAT || cmd == FDMI_CMD_DPRT || cmd == FDMI_CMD_DPA;
}

void bad_frame(const char* text) { fdmi_syslog(syslog_msg_BAD_FRAME, text); }

}  // namespace

void proc_net_event_handler(int32_t fd, uint32_t /*context*/) {
  const int len = frame_sock_recv(fd, rx_desc, rx_buf, FRAME_RECV_DONTWAIT);
  if (len < 0) return;
  fdmi_msg_handler(rx_desc, std::span<const uint8_t>(rx_buf.data(), std::min<size_t>(static_cast<size_t>(len), rx_buf.size())));
}

void fdmi_msg_handler(std::span<const uint8_t, 128> raw, std::span<const uint8_t> frame) {
  const frame_desc_t desc = frame_desc_decode(raw);
  const uint32_t vsan = desc.vsan;
  frame = frame.first(std::min<size_t>(frame.size(), desc.length));

  // Rejects before the header is whole answer with what there is of it.
  std::array<uint8_t, FDMI_CT_HDR_LEN> ct_copy{};
  std::copy_n(frame.begin(), std::min(frame.size(), ct_copy.size()), ct_copy.begin());
  const ct_t ct(ct_copy);
  // What the checks below answer with: no preamble, no payload.
  const fdmi_request early{desc, raw, ct, {}, {}};

  if (desc.type != FDMI_FC4_TYPE_CT) {
    bad_frame("Non CT_FRAME receivd");
    return;
  }
  if (!frame.empty() && (frame[FDMI_CT_REVISION_AT] < 1 || frame[FDMI_CT_REVISION_AT] > 3)) {
    bad_frame("Frame received with invalid version");
    trace_err_isw(vsan, "Received a frame with invalid revision field %d\n", static_cast<int>(frame[FDMI_CT_REVISION_AT]));
    fdmi_send_reject_resp(early, FDMI_RSN_INVALID_VERSION, FDMI_EXPL_NONE);
    return;
  }
  if (frame.size() < FDMI_CT_HDR_LEN) {
    bad_frame("Frame with size less than the CT header received");
    trace_err_isw(vsan, "Received a frame with size %d, which is less than CT header", static_cast<int>(frame.size()));
    fdmi_send_reject_resp(early, FDMI_RSN_INVALID_SIZE, FDMI_EXPL_NONE);
    return;
  }
  const located_t loc = locate_payload(frame);
  if (!loc.ok) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "Received a frame of size %d, too short for its option blocks",
               static_cast<int>(frame.size()));
    fdmi_send_reject_resp(early, FDMI_RSN_INVALID_SIZE, FDMI_EXPL_NONE);
    return;
  }

  const uint16_t cmd = ct_cmd(ct);
  if (cmd == FDMI_CMD_SESSION_1 || cmd == FDMI_CMD_SESSION_2) {
    bad_frame("Session Not supported in FDMI");
    trace_err_isw(vsan, "%s", "Session Not supported in FDMI");
    fdmi_send_reject_resp(early, FDMI_RSN_SESSION, FDMI_EXPL_NONE);
    return;
  }
  if (cmd == FDMI_CMD_GMI) {
    bad_frame("GMI cmd not supported in FDMI");
    trace_err_isw(vsan, "%s", "GMI cmd Not supported in FDMI");
    fdmi_send_reject_resp(early, FDMI_RSN_CMD_NOT_SUPPORTED, FDMI_EXPL_NONE);
    return;
  }

  bytes_t payload = loc.payload;
  // Switches of a VSAN hold the same data whatever their own setting, so a
  // peer's FDMI-2 content is taken; an HBA is held to its VSAN's option.
  const fdmi_attr_level level = desc_is_local(desc) ? fdmi_fdmi2_level(vsan) : fdmi_attr_level::fdmi2;
  const fdmi_validate_t v = fdmi_validate_request(cmd, payload, level);
  if (v.result == 1) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s attr validity fail", print_cmd_code(cmd));
    fdmi_send_reject_resp(early, FDMI_RSN_UNABLE_TO_PERFORM, v.explanation);
    chk_to_send_reg_rej_snmp_notif(cmd, vsan, payload, NOTIF_RSN_REFUSED, v.explanation);
    return;
  }
  if (v.status == ST_SHORT) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s pdu len too short", print_cmd_code(cmd));
    fdmi_send_reject_resp(early, FDMI_RSN_INVALID_SIZE, FDMI_EXPL_NONE);
    chk_to_send_reg_rej_snmp_notif(cmd, vsan, payload, NOTIF_RSN_LENGTH, 1);
    return;
  }
  if (v.status == ST_BAD_HBA_ENTRY || v.status == ST_BAD_PORT_ENTRY) {
    const uint8_t expl = v.status == ST_BAD_HBA_ENTRY ? FDMI_EXPL_HBA_ATTR_LEN : FDMI_EXPL_PORT_ATTR_LEN;
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s contains invalid attr len", print_cmd_code(cmd));
    fdmi_send_reject_resp(early, FDMI_RSN_INVALID_SIZE, expl);
    chk_to_send_reg_rej_snmp_notif(cmd, vsan, payload, NOTIF_RSN_LENGTH, expl);
    return;
  }
  payload = cut_to(payload, v.expected_len);

  if (desc_is_local(desc)) {
    const uint8_t origin = fdmi_chk_req_origin(desc, cmd, payload);
    if (origin != FDMI_EXPL_DONE) {
      fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: request not from port in list", print_cmd_code(cmd));
      fdmi_send_reject_resp(early, FDMI_RSN_UNABLE_TO_PERFORM, origin);
      chk_to_send_reg_rej_snmp_notif(cmd, vsan, payload, NOTIF_RSN_REFUSED, origin);
      return;
    }
  }

  // A VSAN beyond the table never learns its identity: waiting would only
  // end in the age-out.
  if (vsan >= FDMI_MAX_VSAN) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "vsan %d out of range, %s not served", static_cast<int>(vsan),
               print_cmd_code(cmd));
    fdmi_send_reject_resp(early, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_NONE);
    return;
  }
  if (fdmi_db_vsan_is_ready(vsan)) {
    fdmi_msg_dispatch(fdmi_request{desc, raw, frame.first<FDMI_CT_HDR_LEN>(), loc.preamble, payload});
    return;
  }
  fdmi_req_switch_wwn_local_dmid(vsan);
  // The parked copy keeps the cut, so the frame is served alike whenever it
  // is let through.
  if (fdmi_wait_q_ent_add(vsan, raw, frame, v.expected_len, fdmi_msg_parse_dispatch) == nullptr)
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s from %s dropped: wait queue refused it", print_cmd_code(cmd),
               fdmi_db_fcid_text(desc_s_id(desc)).c_str());
}

void fdmi_msg_parse_dispatch(std::span<const uint8_t, 128> raw, std::span<const uint8_t> frame,
                             uint32_t expected_len) {
  const located_t loc = locate_payload(frame);
  if (!loc.ok) return;  // it passed these checks when it arrived
  fdmi_msg_dispatch(fdmi_request{frame_desc_decode(raw), raw, frame.first<FDMI_CT_HDR_LEN>(), loc.preamble,
                                 cut_to(loc.payload, expected_len)});
}

void fdmi_msg_dispatch(const fdmi_request& req) {
  const frame_desc_t& desc = req.desc;
  const bytes_t payload = req.payload;
  const uint32_t vsan = desc.vsan;
  const uint16_t cmd = ct_cmd(req.ct);
  const bool local = desc_is_local(desc);
  if (fdmi_trace_kept(FDMI_TRC_MSGS, vsan) != 0)
    fdmi_trace(FDMI_TRC_MSGS, vsan, "RX: %s iu_len: %d from %s", print_cmd_code(cmd), static_cast<int>(payload.size()),
               fdmi_db_fcid_text(desc_s_id(desc)).c_str());

  if (is_forwardable(cmd)) {
    const hba_ent_t* e = fdmi_hba_ent_get_from_pdu(req);
    if (e != nullptr && e->principal_dm_id != 0) {
      const uint8_t dm = e->principal_dm_id;
      if (fdmi_db_suppress_is_set(vsan)) {
        // Nothing leaves a suppressed VSAN, and the HBA still gets its answer.
        fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: vsan in suppress list, %s for domain 0x%x not forwarded",
                   "fdmi_msg_dispatch", print_cmd_code(cmd), dm);
        fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_NONE);
        return;
      }
      // FUF, not FUN: the managing switch applies, announces and answers
      // an FUF, so the HBA hears back and the other switches learn of it.
      const uint16_t fwd = cmd == FDMI_CMD_DHBA ? FDMI_CMD_FDRF : FDMI_CMD_FUF;
      fdmi_trace(FDMI_TRC_MSGS, vsan, "FORWARD: cmd_code: %s to domain 0x%x", print_cmd_code(cmd), dm);
      if (fdmi_forward_to_dmid(req.raw, req.ct, req.preamble, payload, fwd, dm) != 0)
        fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_NONE);
      return;
    }
  }

  switch (cmd) {
    case FDMI_CMD_ACCEPT:
    case FDMI_CMD_REJECT: fdmi_handle_resp(req); return;
    case FDMI_CMD_FDRN:
    case FDMI_CMD_FRN:
    case FDMI_CMD_FUN:
    case FDMI_CMD_FDRF:
    case FDMI_CMD_FUF:
    case FDMI_CMD_FETCH: fdmi_handle_sw_request(req); return;
    case FDMI_CMD_GRHL:
    case FDMI_CMD_GHAT:
    case FDMI_CMD_GRPL:
    case FDMI_CMD_GPAT: {
      if (!local) {
        fdmi_handle_sw_request(req);
        return;
      }
      if (cmd == FDMI_CMD_GRHL) {
        fdmi_get_hba_list(req);
        return;
      }
      const auto name = name_at(payload, 0);
      if (!name) {  // checked on arrival; kept for callers that skip it
        fdmi_send_reject_resp(req, FDMI_RSN_INVALID_SIZE, FDMI_EXPL_NONE);
        return;
      }
      if (cmd == FDMI_CMD_GHAT) fdmi_get_hba_attr(req, *name);
      else if (cmd == FDMI_CMD_GRPL) fdmi_get_port_list(req, *name);
      else fdmi_get_port_attr(req, *name);
      return;
    }
    case FDMI_CMD_RHBA:
    case FDMI_CMD_RHAT:
    case FDMI_CMD_RPRT:
    case FDMI_CMD_RPA:
    case FDMI_CMD_DHBA:
    case FDMI_CMD_DHAT:
    case FDMI_CMD_DPRT:
    case FDMI_CMD_DPA: fdmi_handle_local_set_request(req); return;
    default:
      bad_frame("Invalid CT command code");
      trace_err_isw(vsan, "Received a frame with invalid command code %s", print_cmd_code(cmd));
      fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_HBA_ATTR_MISSING);
      return;
  }
}
