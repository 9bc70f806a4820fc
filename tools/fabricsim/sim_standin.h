// The fdmi side of the platform, for the programs that stand in for fdmi
// under fabricsim (the daemon tests' recorder and the benchmarks' null
// responder): a message to the switch's platform socket, big-endian words,
// the bind message of a frame socket.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/byte_io.h"
#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

inline bytes be32_words(std::initializer_list<uint32_t> w) {
  bytes out(w.size() * 4);
  size_t at = 0;
  for (uint32_t v : w) {
    bio::put_be32(out, at, v);
    at += 4;
  }
  return out;
}

// Sends one message from fdmi's service to `service` through the platform
// socket of the run folder; a full or missing peer loses it.
inline void standin_to_platform(int fd, const std::string& run_dir, uint16_t flags, uint32_t opcode, uint32_t token,
                                uint32_t service, const bytes& payload) {
  zuno_hdr h;
  h.flags = flags;
  h.opcode = opcode;
  h.token = token;
  h.src = {ZUNO_NODE_LOCAL, ZUNO_SERVICE_FDMI};
  h.dst = {ZUNO_NODE_LOCAL, service};
  (void)send_to(fd, run_dir + "/platform.sock", zuno_encode(h, payload));
}

// A frame socket serving d_id/mask for FDMI requests (TYPE 0x20, GS type
// 0xFA, subtype 0x10, R_CTL request).
inline bytes standin_bind(uint32_t d_id, uint32_t mask) {
  const auto msg = bind_msg_encode({.d_id = d_id, .d_id_mask = mask, .type = 0x20, .r_ctl = 0x02, .gs_type = 0xFA, .gs_subtype = 0x10});
  return bytes(msg.begin(), msg.end());
}

}  // namespace sim
