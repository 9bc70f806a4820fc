// libFuzzer target for the attribute block walk and check and the client-unit
// helpers: byte 0 picks the HBA or port table (bit 0) and the FDMI-1 rows
// alone or every row (bit 1), the rest is the block (and,
// read again, an inter-switch message). Every call must stay inside the
// bytes it is given; the invariants below tie the walk and the check together.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "feature/fdmi/server/fdmi_ct.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool is_port = (data[0] & 1) != 0;
  const fdmi_attr_level level = (data[0] & 2) != 0 ? fdmi_attr_level::fdmi2 : fdmi_attr_level::fdmi1;
  // An exact-size heap copy, so an over-read lands outside the allocation.
  const std::vector<uint8_t> copy(data + 1, data + size);
  const std::span<const uint8_t> blk(copy);

  uint32_t len = 0;
  const int walk = fdmi_get_attr_list_len(is_port, blk, len, level);
  const uint8_t check = fdmi_chk_attr_list(is_port, blk, level);

  if (walk != FDMI_ATTR_LEN_OK && walk != FDMI_ATTR_LEN_UNKNOWN_TYPE && walk != FDMI_ATTR_LEN_OVERRUN &&
      walk != FDMI_ATTR_LEN_BAD_ENTRY)
    __builtin_trap();
  if ((walk == FDMI_ATTR_LEN_OK || walk == FDMI_ATTR_LEN_UNKNOWN_TYPE) != (len != 0)) __builtin_trap();
  if (len > blk.size()) __builtin_trap();
  // A valid block lies inside its bytes, holds no unknown type, and the walk
  // can only object to a value length.
  if (check == FDMI_EXPL_DONE && walk != FDMI_ATTR_LEN_OK && walk != FDMI_ATTR_LEN_BAD_ENTRY) __builtin_trap();
  if (walk == FDMI_ATTR_LEN_UNKNOWN_TYPE && check == FDMI_EXPL_DONE) __builtin_trap();

  (void)fdmi_ct_attr_find(blk, static_cast<uint16_t>(is_port ? FDMI_PORT_ATTR_SUPPORTED_SPEED : FDMI_HBA_ATTR_NODE_NAME));
  const uint32_t at = fdmi_get_offset_to_client_iu(blk);
  if (at != 0 && at != 44 && at != 132) __builtin_trap();
  (void)fdmi_get_cmd_code_for_client(blk);
  return 0;
}
