// Client of the name server: the query for the entry of an FCID and the
// readers of its reply. The query goes out through zuno_request; the caller
// waits for the reply itself (zuno_recv with a selector on the token).
// Layouts in docs/fabric-services.md. The deregistration notification (1207)
// is read by the server itself.
#pragma once

#include <array>
#include <cstdint>

struct zuno_msg_t;

constexpr uint32_t NAME_SERVER_SERVICE = 22;
constexpr uint32_t NAME_SERVER_OPC_QUERY = 2201;  // request and its reply
constexpr uint32_t NAME_SERVER_OPC_DEREGISTER = 1207;  // notification

constexpr uint16_t NS_QUERY_KIND_FCID = 3;

// Failure codes of this client; a nonzero status in a reply is returned as
// it stands.
constexpr int NAME_SERVER_ERR_ARG = 0x40a30001;     // null argument
constexpr int NAME_SERVER_ERR_SEND = 0x40a30002;    // the query could not be sent
constexpr int NAME_SERVER_ERR_SHORT = 0x40a30003;   // shorter than its fields or than its count
constexpr int NAME_SERVER_ERR_REJECT = 0x40a30004;  // transport-level reject
constexpr int NAME_SERVER_ERR_OPCODE = 0x40a30005;  // not a reply of this kind
constexpr int NAME_SERVER_ERR_CURSOR = 0x40a30006;  // no entry at the cursor

// Query descriptor, 16 bytes on the wire.
struct ns_query_desc_t {
  uint32_t vsan = 0;
  uint16_t kind = 0;  // NS_QUERY_KIND_FCID
  uint8_t pad0 = 0;
  uint8_t pad1 = 0;
  uint32_t rsvd0 = 0;
  uint32_t rsvd1 = 0;
};
constexpr uint32_t NS_QUERY_DESC_LEN = 16;

// One name-server entry as a reply carries it (32 bytes on the wire).
struct ns_entry_t {
  uint32_t flags = 0;
  uint32_t vsan = 0;
  uint32_t fcid = 0;  // 24-bit address in the low bits
  std::array<uint8_t, 8> port_wwn{};
  std::array<uint8_t, 8> node_wwn{};
  uint32_t port_type = 0;
};
constexpr uint32_t NS_ENTRY_LEN = 32;

// 0 with the sent query in *sent (the caller takes its token and drops it);
// nonzero with *sent null.
[[nodiscard]] int name_server_query_fcid(int32_t endpoint, uint32_t fcid, const ns_query_desc_t* desc,
                                         zuno_msg_t** sent);
// 0 when the reply is readable and its status is 0: *status 0, *partial as
// carried, *cursor at its first entry. A reply with a nonzero status gives
// that status back, in *status too; any failure leaves the other outputs
// untouched.
[[nodiscard]] int name_server_reply_status(const zuno_msg_t* reply, uint32_t* status, uint32_t* partial,
                                           uint32_t* cursor);
// 0 with the entry at cursor in *entry; NAME_SERVER_ERR_CURSOR when the
// reply holds no entry there. The next entry's cursor is cursor + 1.
[[nodiscard]] int name_server_reply_entry(const zuno_msg_t* reply, uint32_t cursor, ns_entry_t* entry);
