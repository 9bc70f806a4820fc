// Inter-switch distribution: message format, transmission queue with
// retransmission, requests and answers from the other switches. Placeholder
// bodies until the queue and handlers land.
#include "feature/fdmi/server/fdmi_isw.h"

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"

uint32_t fdmi_desc_vsan(std::span<const uint8_t, 128> desc) { return bio::get_be16(desc, 44); }
inter_sw_iu_t* fdmi_sw_iu_find(uint32_t) { return nullptr; }
size_t fdmi_sw_iu_count() { return 0; }
sw_iu_dest_t* fdmi_sw_iu_dest_find(inter_sw_iu_t*, uint8_t, sw_iu_dest_t** pred) {
  if (pred != nullptr) *pred = nullptr;
  return nullptr;
}
void fdmi_sw_iu_release(fdmi_vsan_info_t*, inter_sw_iu_t*) {}
void fdmi_sw_iu_release_all(fdmi_vsan_info_t*) {}
int fdmi_forward_to_dmid(std::span<const uint8_t, 128>, std::span<const uint8_t>, std::span<const uint8_t>,
                         std::span<const uint8_t>, uint16_t, uint8_t) {
  return 0;
}
int fdmi_send_notif_to_all(std::span<const uint8_t, 128>, std::span<const uint8_t>, std::span<const uint8_t>,
                           std::span<const uint8_t>, uint16_t) {
  return 0;
}
int fdmi_send_dereg_notif_to_all(uint32_t, std::span<const uint8_t, 8>) { return 0; }
void fdmi_resend_switch_request(uint32_t) {}
void fdmi_sw_iu_dest_del(uint32_t, uint8_t) {}
int fdmi_check_vsan_interop_mode4(uint32_t) { return 0; }
void fdmi_handle_sw_request(std::span<uint8_t, 128>, std::span<const uint8_t, 16>, std::span<const uint8_t>,
                            std::span<const uint8_t>) {}
uint8_t fdmi_handle_sw_update(std::span<const uint8_t, 128>, std::span<const uint8_t>) { return 0; }
int fdmi_check_principal_switch_for(std::span<const uint8_t, 128>, const hba_ent_t*, const char*) { return 1; }
int fdmi_send_fetch(uint32_t, uint8_t) { return 0; }
void fdmi_handle_resp(std::span<uint8_t, 128>, std::span<const uint8_t, 16>, std::span<const uint8_t>,
                      std::span<const uint8_t>) {}
int fdmi_validate_accept_resp(std::span<const uint8_t, 128>, std::span<const uint8_t, 16>, std::span<const uint8_t>,
                              std::span<const uint8_t>, uint16_t) {
  return 0;
}
