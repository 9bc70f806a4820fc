// libFuzzer target for platform message dispatch: one message arrives on the
// endpoint and the loop serves it, through the dispatcher into the
// notification, management and mirror handlers, or, as a response, into the
// callback of a pending request. Each input gets a freshly started server
// (fuzz_server.h) and leaves nothing behind.
//
// Input: byte 0 picks the opcode (low nibble, of the routed ones below) and
// the scene, the rest is the payload.
//   bit 4  a response: a frame for VSAN 2 (no record) first makes the server
//          ask for that VSAN's identity; the message answers the first of
//          those requests (bit 5 clear) or the second (bit 5 set)
//   bit 5  (not a response) the server is the standby
//   bit 6  VSAN 2 is ready too (its record made before the message)
//   bit 7  afterwards 6 s pass and the loop runs once more
// Invariants: no crash or sanitizer report; after the pass the messages held
// are exactly those parked in the wait queue; every message is released once.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "feature/fdmi/server/fdmi_ct.h"
#include "fuzz/fuzz_server.h"
#include "platform/byte_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr uint32_t k_opcodes[] = {145, 252, 253, 525, 1207, 7663, 7801, 7802, 7803, 7804};
constexpr uint32_t k_first_token = 0x5000;

// A registration from an HBA in VSAN 2: with no record there, it waits and
// the identity requests go out.
void trigger_identity_requests() {
  const auto d = fake::make_desc({.vsan = fuzz_srv::k_unready_vsan,
                                  .s_id = fuzz_srv::k_hba_fcid,
                                  .d_id = FDMI_MS_ADDR,
                                  .ox_id = 0,
                                  .rx_id = 0,
                                  .f_ctl = 0});
  const std::vector<uint8_t> grhl{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0};
  fake::inject_frame(1, d, grhl);
  fuzz_srv::pass();
}

size_t parked_msgs() {
  size_t n = 0;
  for (queue_elem_t* e = queue_first(&switch_wwn_wait_q); e != nullptr; e = e->next)
    if (queue_owner<fdmi_wait_q_ent_t>(e)->kind == FDMI_WAIT_Q_KIND_MSG) ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const uint32_t opcode = k_opcodes[(sel & 0x0F) % std::size(k_opcodes)];
  const bool as_response = (sel & 0x10) != 0;

  fuzz_srv::start();
  (void)fuzz_srv::ready_vsan(0);
  if ((sel & 0x40) != 0) {
    fdmi_vsan_info_t* v2 =
        fdmi_vsan_db_init(fuzz_srv::k_unready_vsan, &fuzz_srv::k_sw_wwn, fuzz_srv::k_local_dm, 0, 0);
    if (v2 == nullptr) abort();
  }

  fake::msg_in m;
  m.opcode = opcode;
  m.payload.assign(data + 1, data + size);
  if (as_response) {
    fake::set_next_token(k_first_token);
    trigger_identity_requests();
    m.response = true;
    m.token = k_first_token + ((sel & 0x20) != 0 ? 1 : 0);
  } else if ((sel & 0x20) != 0) {
    proc_get_global_db()->ha_role = 1;
  }

  fake::inject_msg(m);
  fuzz_srv::pass();
  if ((sel & 0x80) != 0) {
    fake::advance_us(6'000'000);
    fuzz_srv::pass();
  }

  if (fake::outstanding_msgs() != parked_msgs()) {
    std::fprintf(stderr, "fuzz: %zu messages held, %zu of them parked\n", fake::outstanding_msgs(), parked_msgs());
    abort();
  }
  fuzz_srv::teardown();
  fuzz_srv::check_msgs_released();
  return 0;
}
