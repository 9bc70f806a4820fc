// libFuzzer target for frame reception: one frame arrives on a frame socket
// and the loop serves it, from the CT header decoder down to the handlers,
// the inter-switch code and the stores. Each input gets a freshly started
// server (fuzz_server.h) and leaves nothing behind.
//
// Input: byte 0 and byte 1 pick the descriptor and the scene, bytes 2..9 are
// the port WWN the name server gives for the sender, the rest is the frame
// from the CT header on.
//   byte 0  bit 0    socket 2 (domain controller, D_ID FFFC61) instead of 1
//           bits 1-2 S_ID: the HBA, the peer's domain controller, an unknown
//                    domain's controller, or FFFC00 + byte 1
//           bit 3    VSAN 2, which has no record (the frame waits, identity
//                    requests go out) instead of the ready VSAN 1
//           bit 4    the name server answers the origin query
//           bit 5    VSAN 1 in interop mode 4
//           bit 6    a FETCH to the peer is outstanding, and the frame comes
//                    on its exchange and context (an answer to it)
//           bit 7    afterwards 6 s pass and the loop runs once more
//   byte 1  bits 0-3 the descriptor's length falls short of the frame by
//                    this many bytes; bits 4-7 (with S_ID mode 3) the domain
// Invariants: no crash or sanitizer report, every message released once,
// at most one ACCEPT or REJECT on the frame's exchange.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "fuzz/fuzz_server.h"
#include "platform/byte_io.h"
#include "platform/fake/fake_fabric.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t k_head = 10;
constexpr uint32_t k_exchange = 0x1000;

// A FETCH queued to the peer and sent at its first expiry; its id and the
// exchange of that transmission, or {0, 0} when it was not sent.
std::pair<uint32_t, uint32_t> outstanding_fetch(fdmi_vsan_info_t* v) {
  if (fdmi_send_fetch(fuzz_srv::k_vsan, fuzz_srv::k_peer_dm) != 0) return {0, 0};
  fake::advance_us(5'000'001);
  fuzz_srv::pass();
  auto* e = queue_owner<inter_sw_iu_t>(queue_first(&v->isw_tx_q));
  if (e == nullptr) return {0, 0};
  auto* d = reinterpret_cast<sw_iu_dest_t*>(queue_first(&e->dests));
  return {e->id, d != nullptr ? d->exchange : 0};
}

size_t answers_on(uint32_t exchange, size_t from) {
  size_t n = 0;
  const auto& sent = fake::sent_frames();
  for (size_t i = from; i < sent.size(); ++i) {
    const auto& f = sent[i];
    if (f.payload.size() < FDMI_CT_HDR_LEN || frame_desc_decode(f.desc).exchange != exchange) continue;
    const uint16_t code = bio::get_be16(f.payload, 8);
    if (code == FDMI_CMD_ACCEPT || code == FDMI_CMD_REJECT) ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < k_head) return 0;
  const uint8_t a = data[0];
  const uint8_t b = data[1];
  fdmi_wwn_t ns_port{};
  for (size_t i = 0; i < 8; ++i) ns_port[i] = data[2 + i];
  const std::vector<uint8_t> frame(data + k_head, data + size);

  fuzz_srv::start();
  fdmi_vsan_info_t* v = fuzz_srv::ready_vsan((a & 0x20) != 0 ? 4 : 0);

  const int sock = (a & 1) != 0 ? 2 : 1;
  const uint32_t vsan = (a & 0x08) != 0 ? fuzz_srv::k_unready_vsan : fuzz_srv::k_vsan;
  uint32_t s_id = 0;
  switch ((a >> 1) & 3) {
    case 0: s_id = fuzz_srv::k_hba_fcid; break;
    case 1: s_id = FDMI_DC_ADDR + fuzz_srv::k_peer_dm; break;
    case 2: s_id = FDMI_DC_ADDR + fuzz_srv::k_far_dm; break;
    default: s_id = FDMI_DC_ADDR + (b >> 4) * 17u; break;
  }
  const uint32_t d_id = sock == 2 ? FDMI_DC_ADDR + fuzz_srv::k_local_dm : FDMI_MS_ADDR;

  uint32_t exchange = k_exchange;
  uint32_t context = 0;
  if ((a & 0x40) != 0) {
    const auto [id, xchg] = outstanding_fetch(v);
    context = id;
    if (xchg != 0) exchange = xchg;
  }
  if ((a & 0x10) != 0)
    (void)fake::script_next_ns_reply(fake::ns_reply_for(fuzz_srv::k_ns_token, vsan, s_id, ns_port));

  const uint32_t short_by = b & 0x0F;
  const uint32_t length = frame.size() > short_by ? static_cast<uint32_t>(frame.size() - short_by) : 0;
  const auto desc = fake::make_desc(
      {.vsan = vsan, .s_id = s_id, .d_id = d_id, .exchange = exchange, .context = context, .length = length});

  const size_t sent_before = fake::sent_frames().size();
  fake::inject_frame(sock, desc, frame, false);
  fuzz_srv::pass();
  if ((a & 0x80) != 0) {
    fake::advance_us(6'000'000);
    fuzz_srv::pass();
  }

  if (answers_on(exchange, sent_before) > 1) {
    std::fprintf(stderr, "fuzz: more than one answer on exchange 0x%x\n", exchange);
    abort();
  }
  fuzz_srv::teardown();
  fuzz_srv::check_msgs_released();
  return 0;
}
