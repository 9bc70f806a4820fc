// What the three inter-switch files share among themselves: the queue's
// entry helpers (fdmi_isw.cpp) and the FETCH catch-up (fdmi_isw_req.cpp),
// which the answers move on.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "feature/fdmi/server/fdmi_isw.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

struct fdmi_vsan_info_t;

namespace fdmi_isw_int {

// ---- fdmi_isw.cpp --------------------------------------------------------------

// The VSAN the entry's origin descriptor names.
uint32_t entry_vsan(const inter_sw_iu_t* e);
// FDRF and FUF: requests forwarded for an HBA that waits for the answer.
bool is_forward(uint16_t command);
// True when entry is queued in v (constant time, by its queue id).
bool in_queue(const fdmi_vsan_info_t* v, const inter_sw_iu_t* entry);
// Frees an entry that is no longer (or never was) in a queue, with its
// remaining nodes, aborting their exchanges unless told not to.
void free_entry(std::unique_ptr<inter_sw_iu_t> e, bool abort_exchanges = true);
// Replies to the HBA whose request was forwarded, on its own exchange.
void answer_origin(const inter_sw_iu_t* e, uint8_t explanation);
// One trace written in the errors and the inter-switch categories.
__attribute__((format(printf, 2, 3))) void trace_err(uint32_t vsan, const char* fmt, ...);
// The id the last entry made was given (it may be gone since).
uint32_t last_entry_id();
// Unlinked from its entry already: frees node, giving back its place in its
// domain's window.
void drop_dest(uint32_t vsan, sw_iu_dest_t* node);
// An answer from node's domain matched node: the domain is alive, and has
// come as far as node's transmission.
void note_answer(uint32_t vsan, const sw_iu_dest_t& node);
// A request from domain: it is alive, whether or not it has answered.
void note_request(uint32_t vsan, uint8_t domain);
// Sends what waits for the places that answers and removals gave back.
void pump_windows();

// ---- fdmi_isw_req.cpp ------------------------------------------------------------

// Sends what the window of each catch-up of the VSAN has room for; a catch-up
// with nothing left to send or to wait for ends.
void catch_up_pump(uint32_t vsan);

// ---- fdmi_isw_recon.cpp ----------------------------------------------------------

// After a FETCH answer from d was applied: each HBA held with principal d
// that the answer does not list and that has not changed since fetch_seq
// (the FETCH's last transmission) is asked after with a GRPL to d. For an
// answer that may have been cut at its size limit, those past its last
// record wait until d's follow-up FRNs have stopped for
// FDMI_ISW_RECON_QUIET_SEC.
void recon_after_fetch(uint32_t vsan, uint8_t d, uint64_t fetch_seq, std::vector<uint64_t> listed, bool possibly_cut);
// An FRN from d: the HBA it names is current, and a wait for d's FRNs to
// stop starts again.
void recon_frn_seen(uint32_t vsan, uint8_t d, std::span<const uint8_t> hba_id);
// The ACCEPT to a GRPL: the held port list becomes d's. False when the
// change could not be stored (ask again).
bool recon_answer(const inter_sw_iu_t* e, const sw_iu_dest_t& node, std::span<const uint8_t> payload);
// A REJECT to a GRPL: handled when it says d holds no such HBA (or one
// without ports), which is then deleted here. False when the deletion could
// not be stored (ask again).
bool recon_reject(const inter_sw_iu_t* e, const sw_iu_dest_t& node, uint8_t reason, uint8_t explanation,
                  bool& handled);

// ---- descriptors and names -------------------------------------------------------

// The origin of a request this switch makes of its own accord: no frame
// came in, so its descriptor names nothing but the VSAN.
inline std::array<uint8_t, FRAME_DESC_LEN> own_origin(uint32_t vsan) {
  frame_desc_t f;
  f.vsan = static_cast<uint16_t>(vsan);
  std::array<uint8_t, FRAME_DESC_LEN> d{};
  frame_desc_encode(f, d);
  return d;
}

// The sender's domain: the low byte of a domain controller's address
// (FDMI_DC_ADDR + domain).
inline uint8_t sid_domain(const frame_desc_t& desc) { return static_cast<uint8_t>(desc.s_id); }
// The sender's address.
inline uint32_t sid_of(const frame_desc_t& desc) { return desc.s_id & 0xFFFFFF; }

inline bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
}

}  // namespace fdmi_isw_int
