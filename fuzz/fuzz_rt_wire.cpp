// libFuzzer target for the runtime backend's socket decoders (rt_wire): the
// platform-message datagram, the hello answer, the system-manager commands,
// the frame headers, the bind message and the descriptor fields the backend
// reads. Whatever decodes must encode back to a datagram that decodes to the
// same fields.
//
// Input: byte 0 picks the decoder (modulo 7), the rest is what it reads.
//   0 datagram   1 hello answer   2 command (next byte: 0xFFFF0200 + n % 10)
//   3 frame      4 frame filter (128 bytes, zero-filled) and a frame after it
//   5 bind message   6 transmit descriptor (128 bytes) and a received one
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/runtime/rt_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using fuzz_chk::require;

template <size_t N>
std::array<uint8_t, N> padded(std::span<const uint8_t> in) {
  std::array<uint8_t, N> out{};
  std::copy_n(in.begin(), std::min(N, in.size()), out.begin());
  return out;
}

bool same_hdr(const rt::fc_hdr& a, const rt::fc_hdr& b) {
  return a.vsan == b.vsan && a.hop_count == b.hop_count && a.r_ctl == b.r_ctl && a.d_id == b.d_id &&
         a.cs_ctl == b.cs_ctl && a.s_id == b.s_id && a.type == b.type && a.f_ctl == b.f_ctl &&
         a.seq_id == b.seq_id && a.df_ctl == b.df_ctl && a.seq_cnt == b.seq_cnt && a.ox_id == b.ox_id &&
         a.rx_id == b.rx_id && a.param == b.param;
}

void datagram(std::span<const uint8_t> in) {
  const auto d = rt::zuno_decode(in);
  if (!d) return;
  require(d->payload.size() == d->hdr.payload_len && d->payload.size() <= rt::ZUNO_MAX_PAYLOAD,
          "datagram payload does not match its length");
  std::vector<uint8_t> again(rt::ZUNO_HDR_LEN + d->payload.size());
  rt::zuno_hdr_encode(d->hdr, std::span<uint8_t, rt::ZUNO_HDR_LEN>(again.data(), rt::ZUNO_HDR_LEN));
  std::copy(d->payload.begin(), d->payload.end(), again.begin() + rt::ZUNO_HDR_LEN);
  require(std::equal(again.begin(), again.end(), in.begin(), in.end()), "datagram does not encode back");
}

void frame(std::span<const uint8_t> in) {
  const auto f = rt::frame_decode(in);
  if (!f) return;
  require(f->hdr.vsan <= rt::MAX_VSAN, "frame VSAN out of range");
  std::array<uint8_t, rt::FRAME_HDR_LEN> hdr{};
  rt::frame_hdr_encode(f->hdr, hdr);
  std::vector<uint8_t> again(hdr.begin(), hdr.end());
  again.insert(again.end(), f->payload.begin(), f->payload.end());
  const auto g = rt::frame_decode(again);
  require(g && same_hdr(f->hdr, g->hdr) && g->payload.size() == f->payload.size(), "frame does not encode back");
}

void bind(std::span<const uint8_t> in) {
  const auto f = rt::bind_msg_decode(in);
  if (!f) return;
  std::array<uint8_t, rt::BIND_MSG_LEN> out{};
  rt::bind_msg_encode(*f, out);
  const auto g = rt::bind_msg_decode(out);
  require(g && g->d_id == f->d_id && g->d_id_mask == f->d_id_mask && g->type == f->type && g->r_ctl == f->r_ctl &&
              g->gs_type == f->gs_type && g->gs_subtype == f->gs_subtype,
          "bind message does not encode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [sel, in] = fuzz_chk::split(data, size);
  switch (sel % 7) {
    case 0: datagram(in); break;
    case 1: (void)rt::corvin_hello_decode(in); break;
    case 2: {
      if (in.empty()) break;
      rt::corvin_cmd c;
      const uint32_t opcode = 0xFFFF0200u + in[0] % 10u;
      const auto r = rt::corvin_cmd_decode(opcode, in.subspan(1), c);
      require(r != rt::cmd_result::ok || c.opcode == opcode, "command decoded under another opcode");
      break;
    }
    case 3: frame(in); break;
    case 4: {
      const auto filter = rt::frame_filter_decode(padded<FRAME_FILTER_LEN>(in));
      require((filter.d_id | filter.d_id_mask) <= 0xFFFFFF, "filter address wider than 24 bits");
      if (in.size() > FRAME_FILTER_LEN)
        if (const auto f = rt::frame_decode(in.subspan(FRAME_FILTER_LEN)))
          (void)rt::frame_filter_admits(filter, f->hdr, f->payload);
      break;
    }
    case 5: bind(in); break;
    default: {
      const auto t = rt::tx_desc_decode(padded<FRAME_DESC_LEN>(in));
      require((t.s_id | t.d_id | t.f_ctl) <= 0xFFFFFF, "descriptor field wider than 24 bits");
      if (const auto f = rt::frame_decode(in)) {
        std::array<uint8_t, FRAME_DESC_LEN> d{};
        rt::rx_desc_fill(d, f->hdr, static_cast<uint32_t>(f->payload.size()), t.exchange, t.context);
      }
      break;
    }
  }
  return 0;
}
