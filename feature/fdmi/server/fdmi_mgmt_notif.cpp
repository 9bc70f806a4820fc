// Registration-reject notification towards the SNMP agent: the 28-byte
// payload and the explanation mapping. When a notification is due is the
// request service's decision; the SNMP setting is not consulted here.
#include "feature/fdmi/server/fdmi_mgmt_notif.h"

#include <array>
#include <cstring>

#include "feature/fdmi/server/fdmi_base.h"
#include "platform/byte_io.h"
#include "platform/zuno.h"

uint32_t fdmi_mgmt_notif_expln_map(uint32_t explanation) {
  struct map_t {
    uint32_t expl;
    uint32_t value;
  };
  static constexpr std::array<map_t, 13> k_map{{
      {0x00, 1}, {0x10, 2}, {0x11, 3}, {0x12, 4}, {0x13, 5}, {0x14, 6}, {0x15, 7},
      {0x16, 8}, {0x20, 9}, {0x21, 10}, {0x22, 11}, {0x23, 12}, {0x31, 13},
  }};
  for (const auto& m : k_map)
    if (m.expl == explanation) return m.value;
  return 14;
}

int fdmi_send_reject_reg_snmp_notif(uint32_t vsan, uint32_t kind, const uint8_t* name, uint32_t reason,
                                    uint32_t explanation) {
  std::array<uint8_t, FDMI_REG_REJECT_NOTIF_LEN> p{};
  bio::writer w(p);
  w.be32(vsan);
  w.be32(kind);
  if (name != nullptr) {
    w.bytes(std::span<const uint8_t>(name, 8));
  } else {
    w.zeros(8);
  }
  w.be32(0);  // reserved
  w.be32(reason);
  w.be32(fdmi_mgmt_notif_expln_map(explanation));

  const zuno_addr_t dst{ZUNO_NODE_LOCAL, 0};
  const zuno_piece_t piece{p.data(), p.size()};
  return zuno_send(proc_get_global_db()->endpoint_hdl, &dst, FDMI_OPC_REG_REJECT_NOTIF,
                   std::span<const zuno_piece_t>(&piece, 1));
}
