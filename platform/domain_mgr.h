// Client of the domain manager: the local domain IDs of a VSAN and the
// domains that its principal switch has assigned, with their switch WWNs.
// Requests go out through zuno_request; responses are decoded within their
// payload (layouts in docs/fabric-services.md). Local-domain notifications
// (252, 253) are read by the server itself.
#pragma once

#include <array>
#include <cstdint>

struct zuno_msg_t;

constexpr uint32_t DOMAIN_MGR_SERVICE = 21;
constexpr uint32_t DOMAIN_MGR_OPC_GET_DOMAIN_IDS = 2101;     // request and its response
constexpr uint32_t DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO = 2102;  // request and its response
constexpr uint32_t DOMAIN_MGR_OPC_LOCAL_DM_VALID = 252;       // notification
constexpr uint32_t DOMAIN_MGR_OPC_LOCAL_DM_INVALID = 253;     // notification

// Failure codes of this client; a nonzero status in a response is returned
// as it stands.
constexpr int DOMAIN_MGR_ERR_ARG = 0x40a20001;     // null argument
constexpr int DOMAIN_MGR_ERR_SEND = 0x40a20002;    // the request could not be sent
constexpr int DOMAIN_MGR_ERR_SHORT = 0x40a20003;   // shorter than its fields or than its count
constexpr int DOMAIN_MGR_ERR_REJECT = 0x40a20004;  // transport-level reject
constexpr int DOMAIN_MGR_ERR_OPCODE = 0x40a20005;  // not a response of this kind
constexpr int DOMAIN_MGR_ERR_INDEX = 0x40a20006;   // index at or past the count

struct domain_mgr_assigned_t {
  uint8_t domain = 0;
  std::array<uint8_t, 8> switch_wwn{};
};

// Each request: 0 with the sent request in *sent (the caller takes its token
// and drops it); nonzero with *sent null.
[[nodiscard]] int domain_mgr_get_domain_ids(int32_t endpoint, uint32_t vsan, zuno_msg_t** sent);
[[nodiscard]] int domain_mgr_get_principal_info(int32_t endpoint, uint32_t vsan, zuno_msg_t** sent);

// Readers of a domain-IDs response. Each returns 0 with its output written,
// or nonzero with the output untouched. A count is only given when every
// entry it announces is present.
[[nodiscard]] int domain_mgr_parse_vsan(const zuno_msg_t* resp, uint32_t* vsan);
[[nodiscard]] int domain_mgr_parse_num_domain_ids(const zuno_msg_t* resp, uint8_t* count);
[[nodiscard]] int domain_mgr_parse_domain_id(const zuno_msg_t* resp, uint32_t index, uint8_t* domain);

// Readers of a principal-info response, with the same rules.
[[nodiscard]] int domain_mgr_parse_principal_vsan(const zuno_msg_t* resp, uint32_t* vsan);
[[nodiscard]] int domain_mgr_parse_num_assigned(const zuno_msg_t* resp, uint8_t* count);
[[nodiscard]] int domain_mgr_parse_assigned_domain(const zuno_msg_t* resp, uint32_t index,
                                                   domain_mgr_assigned_t* out);
