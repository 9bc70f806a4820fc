// Message transport: an endpoint per process, messages by opcode, one-way
// sends, subscribed notifications and requests/responses paired by token.
// Every received message is released with zuno_drop exactly once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct zuno_msg_t;  // a received (or sent) message, owned by the transport

struct zuno_addr_t {
  uint32_t node;     // 0xFE000000 = this switch's supervisor
  uint32_t service;  // service number, 0 = the default peer for the opcode
  friend bool operator==(const zuno_addr_t&, const zuno_addr_t&) = default;
};

struct zuno_piece_t {
  const void* data;
  size_t len;
};

// Selector of zuno_recv: {1, 0, 4, token} waits for the response with token.
struct zuno_selector_t {
  uint32_t w[4];
};

constexpr uint32_t ZUNO_SERVICE_FDMI = 105;
constexpr uint32_t ZUNO_NODE_LOCAL = 0xFE000000;

// Handle >= 0 usable with plat_select; negative on failure.
int32_t zuno_bind(uint32_t flags, uint32_t service, const uint32_t params[6], const char* queue_name);
// Subscribes the endpoint to notifications of opcode. Negative on failure.
int zuno_options_set(int32_t h, uint32_t opcode, uint32_t option);
// 0 with one message in *msg. sel null: the next message of the endpoint.
// Otherwise wait for the response carrying sel->w[3]; messages that arrive
// meanwhile are kept, in order, for the next ordinary receive. -1 with errno
// on failure (EINTR: interrupted, call again).
int zuno_recv(int32_t h, zuno_msg_t** msg, const zuno_selector_t* sel);
int zuno_is_reject(const zuno_msg_t* m);
int zuno_is_response(const zuno_msg_t* m);
uint32_t zuno_rr_token_get(const zuno_msg_t* m);
uint32_t zuno_opc_get(const zuno_msg_t* m);
const uint8_t* zuno_payload_get(const zuno_msg_t* m);
uint32_t zuno_payload_size(const zuno_msg_t* m);
// The sender of a received message.
zuno_addr_t zuno_src_get(const zuno_msg_t* m);
// Releases a message; nonzero (errno set) on failure, for instance a message
// that was already released.
int zuno_drop(int32_t h, zuno_msg_t* m);
// One-way message. 0 = queued.
int zuno_send(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces);
// Several one-way messages in one pass of the transport, in order (one
// system call where the platform allows it). results[i] (results at least as
// long as msgs) gets what zuno_send would have answered for msgs[i]: 0 or
// -1. Returns how many failed, errno set by one of them.
struct zuno_out_t {
  zuno_addr_t dst;
  uint32_t opcode;
  std::span<const zuno_piece_t> pieces;
};
int zuno_send_all(int32_t h, std::span<const zuno_out_t> msgs, std::span<int> results);
// Response to a received request: same token, back to its sender. 0 = queued.
int zuno_reply(int32_t h, const zuno_msg_t* request, std::span<const zuno_piece_t> pieces);
// Sends a request and returns it (the caller takes its token and drops it);
// null on failure. Used by the fabric services' clients.
zuno_msg_t* zuno_request(int32_t h, const zuno_addr_t* dst, uint32_t opcode, std::span<const zuno_piece_t> pieces);
int zuno_gsync_done(int32_t h, uint32_t n, const uint32_t* services);
int zuno_varn_snapshot_done(int32_t h, uint32_t n, const uint32_t* services);
