// FDMI request service, the answers: accepts and rejects on the request's
// exchange, and the four queries (GRHL, GHAT, GRPL, GPAT).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_req_answer.h"
#include "feature/fdmi/server/fdmi_req_int.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

using namespace fdmi_req_int;

namespace {

// Writes into d, a copy of the received descriptor, the reply descriptor for
// total payload bytes and returns the socket to send on. The reply travels on
// the request's exchange: handle, OX_ID, RX_ID and VSAN are kept, and so are
// the bytes no field covers.
int build_reply_desc(const frame_desc_t& received, std::span<uint8_t, FRAME_DESC_LEN> d, uint32_t total) {
  frame_desc_t r = received;
  const uint32_t vsan = r.vsan;
  uint32_t s_id = r.d_id & 0xFFFFFFu;
  uint32_t d_id = r.s_id & 0xFFFFFFu;
  if (fdmi_check_vsan_interop_mode4(vsan) == 1) {
    s_id = (s_id & 0xFFFF00u) | ((s_id - FDMI_INTEROP4_SHIFT) & 0xFFu);
    d_id = (d_id & 0xFFFF00u) | ((d_id - FDMI_INTEROP4_SHIFT) & 0xFFu);
    fdmi_trace(FDMI_TRC_TRACE, vsan, "Changed the interop4 d_id 0x%x (-0x40)\n", d_id);
  }
  // The exchange, VSAN, OX_ID, RX_ID and byte 63 stay the request's.
  r.flags = 1;
  r.at2 = 0;
  r.length = total;
  r.context = 0;
  r.at16 = 0;
  r.at17 = 0;
  r.at18 = 0;
  r.at19 = 0xFF;
  r.at20 = 0;
  r.at24 = 0;
  r.at32 = 0xFFFFFFFFu;
  r.at46 = 0;
  r.s_id = s_id;
  r.d_id = d_id;
  r.at60 = 0;
  r.type = FDMI_FC4_TYPE_CT;
  r.at62 = 0;
  r.at64 = 0;
  r.r_ctl = FRAME_RCTL_SOL_CONTROL;
  r.at66 = 0;
  r.at67 = 0;
  r.f_ctl = FRAME_FCTL_LAST_SEQ;
  r.at72 = 0;
  r.at78 = 0;
  r.at79 = 0;
  frame_desc_encode(r, d);
  const proc_global_db_t* g = proc_get_global_db();
  return ((d_id >> 16) & 0xFFu) == 0xFFu ? g->frame_sock_dc : g->frame_sock_ms;
}

// An answer ready to go: reply descriptor written, pieces pointing at it,
// at the header and at the caller's preamble and payload.
struct answer_t {
  std::array<uint8_t, FRAME_DESC_LEN> desc{};  // the reply descriptor
  std::array<uint8_t, FDMI_CT_HDR_LEN> hdr{};
  std::array<frame_piece_t, 4> pieces{};
  size_t n = 0;
  int sock = -1;
  // The new D_ID as FCID text, made only for a line that is written.
  std::string to() const { return fdmi_db_fcid_text(desc_d_id(frame_desc_decode(desc))); }
};

void prepare_answer(answer_t& a, const fdmi_request& req, uint16_t code, uint8_t reason, uint8_t expl,
                    bytes_t payload) {
  const ct_t ct = req.ct;
  bytes_t preamble = req.preamble;
  fill_ct_hdr(code, 0, preamble.empty() ? 0 : FDMI_CT_OPT_EXT_PREAMBLE, reason, expl, a.hdr);
  if (ct[FDMI_CT_REVISION_AT] == 2 || ct[FDMI_CT_REVISION_AT] == 3) a.hdr[FDMI_CT_REVISION_AT] = ct[FDMI_CT_REVISION_AT];

  // One frame sequence holds at most FRAME_MAX_PAYLOAD bytes: a longer
  // answer is cut here rather than refused by the socket.
  size_t room = FRAME_MAX_PAYLOAD - a.hdr.size();
  preamble = preamble.first(std::min(preamble.size(), room));
  room -= preamble.size();
  payload = payload.first(std::min(payload.size(), room));

  const auto total = static_cast<uint32_t>(a.hdr.size() + preamble.size() + payload.size());
  std::copy(req.raw.begin(), req.raw.end(), a.desc.begin());
  a.sock = build_reply_desc(req.desc, a.desc, total);
  a.pieces[a.n++] = {a.desc.data(), a.desc.size()};
  a.pieces[a.n++] = {a.hdr.data(), a.hdr.size()};
  if (!preamble.empty()) a.pieces[a.n++] = {preamble.data(), preamble.size()};
  if (!payload.empty()) a.pieces[a.n++] = {payload.data(), payload.size()};
}

// Sends; false after a failed send, whose exchange is then aborted.
bool transmit(const answer_t& a, const frame_desc_t& d) {
  const int rc = frame_sock_send(a.sock, std::span<const frame_piece_t>(a.pieces.data(), a.n), 0);
  if (rc > 0) return true;
  (void)frame_sock_abort_exchange(a.sock, d.vsan, d.exchange, 4, 0, -1, 1);
  return false;
}

}  // namespace

void fdmi_send_accept_resp(const fdmi_request& req, std::span<const uint8_t> payload) {
  const uint32_t max_words = bio::get_be16(req.ct, FDMI_CT_MAX_SIZE_AT);
  if (max_words != 0) payload = payload.first(std::min<size_t>(payload.size(), size_t{max_words} * 4));
  const uint32_t vsan = req.desc.vsan;
  answer_t a;
  prepare_answer(a, req, FDMI_CMD_ACCEPT, 0, 0, payload);
  if (fdmi_trace_kept(FDMI_TRC_MSGS, vsan) != 0) fdmi_trace(FDMI_TRC_MSGS, vsan, "TX: ACCEPT resp to %s", a.to().c_str());
  if (!transmit(a, req.desc)) trace_err_isw(vsan, "Failed to TX ACCEPT resp to %s", a.to().c_str());
}

void fdmi_send_reject_resp(const fdmi_request& req, uint8_t reason, uint8_t explanation) {
  if ((req.desc.flags & D_FLAG_NO_REJECT) != 0) return;
  const uint32_t vsan = req.desc.vsan;
  answer_t a;
  prepare_answer(a, req, FDMI_CMD_REJECT, reason, explanation, {});
  if (fdmi_trace_kept(FDMI_TRC_MSGS, vsan) != 0)
    fdmi_trace(FDMI_TRC_MSGS, vsan, "TX: REJECT resp to %s reason: %s, reason expln: %s", a.to().c_str(),
               print_reason_code(reason), print_reason_code_expln(explanation));
  if (!transmit(a, req.desc))
    trace_err_isw(vsan, "Failed to send reject response to %s reason: %s, reason expln: %s", a.to().c_str(),
                  print_reason_code(reason), print_reason_code_expln(explanation));
}

// ---- queries --------------------------------------------------------------------------

namespace {

// Writes a port list {count, names} at the head of out; returns the bytes
// written, never more than out holds (names that do not fit are left out,
// the count still says how many there are).
size_t put_port_list(const port_list_t& pl, std::span<uint8_t> out) {
  const uint32_t n = fdmi_db_port_list_count(&pl);
  if (out.size() < 4) return 0;
  bio::put_be32(out, 0, n);
  size_t at = 4;
  for (uint32_t i = 0; i < n && out.size() - at >= FDMI_WWN_LEN; ++i, at += FDMI_WWN_LEN) {
    const fdmi_wwn_t w = fdmi_db_port_list_wwn(pl, i);
    std::copy(w.begin(), w.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return at;
}

size_t put_bytes(bytes_t in, std::span<uint8_t> out) {
  const size_t n = std::min(in.size(), out.size());
  std::copy_n(in.begin(), n, out.begin());
  return n;
}

}  // namespace

void fdmi_get_hba_list(const fdmi_request& req) {
  const std::span<uint8_t> tx_buf = fdmi_get_tx_buf();
  const uint32_t full = fdmi_get_hba_list_for(req.desc.vsan, tx_buf);
  // A list longer than one frame sequence holds is cut after the last whole
  // identifier that fits (the identifiers written into the buffer stop
  // earlier than that); its count still tells how many HBAs there are.
  const size_t room = FRAME_MAX_PAYLOAD - FDMI_CT_HDR_LEN - std::min<size_t>(req.preamble.size(), FDMI_CT_EXT_PREAMBLE_LEN);
  const size_t len = std::min<size_t>(full, 4 + FDMI_WWN_LEN * ((room - 4) / FDMI_WWN_LEN));
  fdmi_send_accept_resp(req, std::span<const uint8_t>(tx_buf.data(), len));
}

void fdmi_get_hba_attr(const fdmi_request& req, std::span<const uint8_t, 8> hba_id) {
  const hba_ent_t* e = fdmi_hba_find(req.desc.vsan, hba_id);
  // A list that lost its last name (its ports taken over by other HBAs) is
  // no list: every switch answers the same whether it holds an empty list or
  // none, as it learned the HBA by registration or by FETCH.
  if (e == nullptr || fdmi_db_port_list_count(e->port_list.get()) == 0 || e->hba_attr == nullptr) {
    fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_HBA_ATTR_NOT_REG);
    return;
  }
  const std::span<uint8_t> out = fdmi_get_tx_buf();
  size_t len = put_port_list(*e->port_list, out);
  len += put_bytes(fdmi_db_hba_attr(e), out.subspan(len));
  fdmi_send_accept_resp(req, std::span<const uint8_t>(out.data(), len));
}

void fdmi_get_port_list(const fdmi_request& req, std::span<const uint8_t, 8> hba_id) {
  const hba_ent_t* e = fdmi_hba_find(req.desc.vsan, hba_id);
  if (e == nullptr || fdmi_db_port_list_count(e->port_list.get()) == 0) {  // as for GHAT
    fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_PORT_NOT_REG);
    return;
  }
  const std::span<uint8_t> tx_buf = fdmi_get_tx_buf();
  const size_t len = put_port_list(*e->port_list, tx_buf);
  fdmi_send_accept_resp(req, std::span<const uint8_t>(tx_buf.data(), len));
}

void fdmi_get_port_attr(const fdmi_request& req, std::span<const uint8_t, 8> port) {
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(req.desc.vsan, port, nullptr);
  if (p == nullptr) {
    fdmi_send_reject_resp(req, FDMI_RSN_UNABLE_TO_PERFORM, FDMI_EXPL_PORT_NOT_REG);
    return;
  }
  const std::span<uint8_t> tx_buf = fdmi_get_tx_buf();
  const size_t len = put_bytes(fdmi_db_port_attr(p), tx_buf);
  fdmi_send_accept_resp(req, std::span<const uint8_t>(tx_buf.data(), len));
}
