// libFuzzer target for the platform's wire: the platform codec (the
// platform-message datagram, the hello answer, the system-manager commands
// and completions, the frame headers, the frame filter, the bind message and
// the descriptor fields the backends read and fill), which the runtime
// backend and fabricsim both read with, and the simulator's own decoders of
// what a server sends it (fabric-service requests, CT answers). Whatever
// decodes must encode back to bytes that decode to the same fields.
//
// Input: byte 0 picks the decoder (modulo 10), the rest is what it reads.
//   0 datagram   1 hello answer   2 command (next byte: 0xFFFF0200 + n % 10)
//   3 frame      4 frame filter (128 bytes, zero-filled) and a frame after it
//   5 bind message   6 transmit descriptor (128 bytes) and a received one
//   7 completion     8 fabric-service requests   9 CT answer
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/wire/wire.h"
#include "tools/fabricsim/sim_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using fuzz_chk::require;

template <size_t N>
std::array<uint8_t, N> padded(std::span<const uint8_t> in) {
  std::array<uint8_t, N> out{};
  std::copy_n(in.begin(), std::min(N, in.size()), out.begin());
  return out;
}

bool same_hdr(const wire::fc_hdr& a, const wire::fc_hdr& b) {
  return a.vsan == b.vsan && a.hop_count == b.hop_count && a.r_ctl == b.r_ctl && a.d_id == b.d_id &&
         a.cs_ctl == b.cs_ctl && a.s_id == b.s_id && a.type == b.type && a.f_ctl == b.f_ctl &&
         a.seq_id == b.seq_id && a.df_ctl == b.df_ctl && a.seq_cnt == b.seq_cnt && a.ox_id == b.ox_id &&
         a.rx_id == b.rx_id && a.param == b.param;
}

void datagram(std::span<const uint8_t> in) {
  const auto d = wire::zuno_decode(in);
  if (!d) return;
  require(d->payload.size() == d->hdr.payload_len && d->payload.size() <= wire::ZUNO_MAX_PAYLOAD,
          "datagram payload does not match its length");
  std::vector<uint8_t> again(wire::ZUNO_HDR_LEN + d->payload.size());
  wire::zuno_hdr_encode(d->hdr, std::span<uint8_t, wire::ZUNO_HDR_LEN>(again.data(), wire::ZUNO_HDR_LEN));
  std::copy(d->payload.begin(), d->payload.end(), again.begin() + wire::ZUNO_HDR_LEN);
  require(std::equal(again.begin(), again.end(), in.begin(), in.end()), "datagram header does not encode back");
  const auto whole = wire::zuno_encode(d->hdr, d->payload);
  require(std::equal(whole.begin(), whole.end(), in.begin(), in.end()), "datagram does not encode back");
}

void hello(std::span<const uint8_t> in) {
  const auto h = wire::corvin_hello_decode(in);
  if (!h) return;
  const auto g = wire::corvin_hello_decode(wire::corvin_hello_encode(*h));
  require(g && g->heartbeat_ms == h->heartbeat_ms && g->start_kind == h->start_kind && g->stateless == h->stateless &&
              g->srv_type == h->srv_type && g->handshake_done == h->handshake_done &&
              g->condition_verified == h->condition_verified && g->startup_cfg_base == h->startup_cfg_base &&
              g->running_cfg_base == h->running_cfg_base && g->debug_cfg_base == h->debug_cfg_base &&
              g->file_prefix == h->file_prefix,
          "hello answer does not encode back");
}

void frame(std::span<const uint8_t> in) {
  const auto f = wire::frame_decode(in);
  if (!f) return;
  require(f->hdr.vsan <= wire::MAX_VSAN, "frame VSAN out of range");
  require(f->fc2.size() + wire::VFT_HDR_LEN == in.size() && f->payload.size() + wire::FRAME_HDR_LEN == in.size(),
          "frame parts do not cover the datagram");
  const auto again = wire::frame_encode(f->hdr, f->payload);
  const auto g = wire::frame_decode(again);
  require(g && same_hdr(f->hdr, g->hdr) && g->payload.size() == f->payload.size(), "frame does not encode back");
}

void bind(std::span<const uint8_t> in) {
  const auto f = wire::bind_msg_decode(in);
  if (!f) return;
  require((f->d_id | f->d_id_mask) <= 0xFFFFFF, "bind message address wider than 24 bits");
  const auto g = wire::bind_msg_decode(wire::bind_msg_encode(*f));
  require(g && g->d_id == f->d_id && g->d_id_mask == f->d_id_mask && g->type == f->type && g->r_ctl == f->r_ctl &&
              g->gs_type == f->gs_type && g->gs_subtype == f->gs_subtype,
          "bind message does not encode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [sel, in] = fuzz_chk::split(data, size);
  switch (sel % 10) {
    case 0: datagram(in); break;
    case 1: hello(in); break;
    case 2: {
      if (in.empty()) break;
      wire::corvin_cmd c;
      const uint32_t opcode = 0xFFFF0200u + in[0] % 10u;
      const auto r = wire::corvin_cmd_decode(opcode, in.subspan(1), c);
      require(r != wire::cmd_result::ok || c.opcode == opcode, "command decoded under another opcode");
      break;
    }
    case 3: frame(in); break;
    case 4: {
      const auto filter = wire::frame_filter_decode(padded<FRAME_FILTER_LEN>(in));
      require((filter.d_id | filter.d_id_mask) <= 0xFFFFFF, "filter address wider than 24 bits");
      if (in.size() > FRAME_FILTER_LEN)
        if (const auto f = wire::frame_decode(in.subspan(FRAME_FILTER_LEN)))
          (void)wire::frame_filter_admits(filter, f->hdr, f->payload);
      break;
    }
    case 5: bind(in); break;
    case 6: {
      const auto t = wire::tx_desc_decode(padded<FRAME_DESC_LEN>(in));
      require((t.s_id | t.d_id | t.f_ctl) <= 0xFFFFFF, "descriptor field wider than 24 bits");
      if (const auto f = wire::frame_decode(in)) {
        std::array<uint8_t, FRAME_DESC_LEN> d{};
        wire::rx_desc_fill(d, f->hdr, static_cast<uint32_t>(f->payload.size()), t.exchange, t.context);
        const frame_desc_t back = frame_desc_decode(d);
        require(back.vsan == f->hdr.vsan && back.s_id == f->hdr.s_id && back.ox_id == f->hdr.ox_id &&
                    back.exchange == t.exchange,
                "received descriptor does not read back");
      }
      break;
    }
    case 7: (void)wire::completion_decode(in); break;
    case 8:
      (void)sim::switch_wwn_req_vsan(in);
      (void)sim::vsan_req(in);
      (void)sim::ns_query_decode(in);
      break;
    default:
      if (const auto a = sim::ct_answer_decode(in)) (void)codec::command_name(a->code);
      break;
  }
  return 0;
}
