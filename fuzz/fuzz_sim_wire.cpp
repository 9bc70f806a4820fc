// libFuzzer target for the simulator's socket decoders (sim_wire): the
// platform-message datagram, the system manager's completions, the fabric
// services' requests, the frame and bind-message headers and CT answers.
// The simulator and the server's runtime read the same datagrams, frames and
// bind messages, so both decoders must take or refuse the same bytes and
// read the same fields from them.
//
// Input: byte 0 picks the decoder (modulo 6), the rest is what it reads.
//   0 datagram   1 completion   2 fabric-service requests   3 frame
//   4 bind message   5 CT answer
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.h"
#include "platform/runtime/rt_wire.h"
#include "tools/fabricsim/sim_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using fuzz_chk::require;

void datagram(std::span<const uint8_t> in) {
  const auto s = sim::zuno_decode(in);
  const auto r = rt::zuno_decode(in);
  require(s.has_value() == r.has_value(), "simulator and runtime disagree on a datagram");
  if (!s) return;
  require(s->hdr.flags == r->hdr.flags && s->hdr.opcode == r->hdr.opcode && s->hdr.token == r->hdr.token &&
              s->hdr.src.node == r->hdr.src.node && s->hdr.src.service == r->hdr.src.service &&
              s->hdr.dst.node == r->hdr.dst.node && s->hdr.dst.service == r->hdr.dst.service &&
              s->payload.size() == r->payload.size(),
          "simulator and runtime read a datagram differently");
  const auto again = sim::zuno_encode(s->hdr, s->payload);
  require(std::equal(again.begin(), again.end(), in.begin(), in.end()), "datagram does not encode back");
}

void frame(std::span<const uint8_t> in) {
  const auto s = sim::frame_decode(in);
  const auto r = rt::frame_decode(in);
  require(s.has_value() == r.has_value(), "simulator and runtime disagree on a frame");
  if (!s) return;
  require(s->hdr.vsan == r->hdr.vsan && s->hdr.r_ctl == r->hdr.r_ctl && s->hdr.d_id == r->hdr.d_id &&
              s->hdr.s_id == r->hdr.s_id && s->hdr.type == r->hdr.type && s->hdr.f_ctl == r->hdr.f_ctl &&
              s->hdr.seq_id == r->hdr.seq_id && s->hdr.ox_id == r->hdr.ox_id && s->hdr.rx_id == r->hdr.rx_id &&
              s->payload.size() == r->payload.size() && s->fc2.size() + sim::VFT_LEN == in.size(),
          "simulator and runtime read a frame differently");
  const auto again = sim::frame_decode(sim::frame_encode(s->hdr, s->payload));
  require(again && again->hdr.ox_id == s->hdr.ox_id && again->hdr.vsan == s->hdr.vsan &&
              again->payload.size() == s->payload.size(),
          "frame does not encode back");
}

void bind(std::span<const uint8_t> in) {
  const auto s = sim::bind_decode(in);
  const auto r = rt::bind_msg_decode(in);
  require(s.has_value() == r.has_value(), "simulator and runtime disagree on a bind message");
  if (!s) return;
  require(s->d_id == (r->d_id & 0xFFFFFF) && s->mask == (r->d_id_mask & 0xFFFFFF) && s->type == r->type &&
              s->r_ctl == r->r_ctl && s->gs_type == r->gs_type && s->gs_subtype == r->gs_subtype,
          "simulator and runtime read a bind message differently");
  const auto again = sim::bind_decode(sim::bind_encode(*s));
  require(again && again->d_id == s->d_id && again->mask == s->mask, "bind message does not encode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [sel, in] = fuzz_chk::split(data, size);
  switch (sel % 6) {
    case 0: datagram(in); break;
    case 1: (void)sim::completion_decode(in); break;
    case 2:
      (void)sim::switch_wwn_req_vsan(in);
      (void)sim::vsan_req(in);
      (void)sim::ns_query_decode(in);
      break;
    case 3: frame(in); break;
    case 4: bind(in); break;
    default:
      if (const auto a = sim::ct_answer_decode(in)) (void)codec::command_name(a->code);
      break;
  }
  return 0;
}
