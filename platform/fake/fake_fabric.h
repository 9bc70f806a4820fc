// The fabric services as a test plays them: decoders of the requests the
// server sent (from fake::sent_msgs()), encoders of the responses and
// notifications the services send, ready for fake::inject_msg or
// fake::script_response. When and in which order they arrive is the test's
// choice. Bytes follow docs/fabric-services.md.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/domain_mgr.h"
#include "platform/fake/fake_platform.h"
#include "platform/name_server.h"
#include "platform/pelta.h"
#include "platform/vsan_mgr.h"

namespace fake {

using wwn8 = std::array<uint8_t, 8>;

// ---- requests the server sent ---------------------------------------------
// Each decoder takes one captured message and gives nothing unless it is a
// request of that kind, to that service, laid out exactly as documented.
struct pelta_wwn_req {
  uint32_t token = 0;
  std::vector<uint32_t> vsans;  // the VSANs of the set, ascending
};
struct dm_req {
  uint32_t token = 0;
  uint32_t vsan = 0;
};
struct ns_query_req {
  uint32_t token = 0;
  uint32_t fcid = 0;
  ns_query_desc_t desc;
};
std::optional<pelta_wwn_req> decode_pelta_wwn_req(const msg_out& m);
std::optional<dm_req> decode_domain_ids_req(const msg_out& m);
std::optional<dm_req> decode_principal_info_req(const msg_out& m);
std::optional<ns_query_req> decode_ns_query(const msg_out& m);

// Every request of that kind in sent_msgs(), in the order sent.
std::vector<pelta_wwn_req> pelta_wwn_requests();
std::vector<dm_req> domain_ids_requests();
std::vector<dm_req> principal_info_requests();
std::vector<ns_query_req> ns_queries();

// ---- responses --------------------------------------------------------------
// A response with status 0. With a nonzero status only the status is sent,
// as a service does when it fails.
msg_in pelta_wwn_resp(uint32_t token, uint16_t vsan, const wwn8& switch_wwn);
msg_in domain_ids_resp(uint32_t token, uint32_t vsan, const std::vector<uint8_t>& domains);
msg_in principal_info_resp(uint32_t token, uint32_t vsan, const std::vector<domain_mgr_assigned_t>& assigned);
msg_in ns_reply(uint32_t token, const std::vector<ns_entry_t>& entries, uint32_t partial = 0);
// The usual answer to an FCID query: one entry {flags 0, vsan, fcid, port
// WWN, node WWN zero, type 0}.
msg_in ns_reply_for(uint32_t token, uint32_t vsan, uint32_t fcid, const wwn8& port_wwn);
// A response of opcode carrying only a nonzero status: the service failed.
msg_in error_resp(uint32_t opcode, uint32_t token, uint32_t status);
// A transport-level reject of the request with that opcode and token.
msg_in reject_resp(uint32_t opcode, uint32_t token);

// Scripts reply as the answer of the next blocking name-server query and
// makes that query carry the token of reply: the next zuno_request gets
// reply.token (tokens count up from there). Returns the token.
uint32_t script_next_ns_reply(msg_in reply);
// A fresh token for script_next_ns_reply, far above the ordinary ones.
uint32_t ns_token();

// ---- notifications ----------------------------------------------------------
msg_in local_dm_valid_notif(uint32_t vsan, const std::vector<uint8_t>& domains);  // 252
msg_in local_dm_invalid_notif(uint32_t vsan);                                     // 253
// 525: domains above 255 are not representable and are left out.
msg_in route_update_notif(uint32_t vsan, const std::vector<uint32_t>& reachable,
                          const std::vector<uint32_t>& unreachable);
msg_in ns_dereg_notif(uint32_t kind, uint32_t vsan, uint32_t fcid);  // 1207

struct vsan_attr {
  uint32_t number = 0;
  uint32_t value = 0;
  uint32_t word2 = 0;
};
struct vsan_change {
  int32_t range_flag = 0;
  int32_t single = -1;
  uint32_t word = 0;
  uint32_t deleted = 0;
  std::vector<uint32_t> configure, second, del;  // VSANs < 4096
  std::vector<vsan_attr> attrs;
};
std::vector<uint8_t> vsan_change_payload(const vsan_change& c);
msg_in vsan_change_notif(const vsan_change& c);  // 145
// The common case: one VSAN created (or deleted) with its interop mode.
msg_in vsan_single_change_notif(uint32_t vsan, uint32_t interop_mode, bool deleted = false);

// ---- faults -------------------------------------------------------------------
// pelta_vsan_bmp_new gives null at its nth call from now (1 = the next); 0
// disarms. Cleared by nothing else: call it with 0 where a test needs that.
void fail_vsan_bmp_new(uint32_t nth);

}  // namespace fake
