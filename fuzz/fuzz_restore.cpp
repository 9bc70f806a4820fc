// libFuzzer target for the restore: a few records are written into one of
// the runtime stores of a freshly started server (fuzz_server.h) and the
// store is walked by fdmi_db_rebuild, whose record decoders build the
// database; then the database is taken down. Each input leaves nothing
// behind, so a leak is a leak of that input.
//
// Input: byte 0 picks the scene, then up to eight records follow, each
//   1 byte   bits 0-2 key type: 0x0001, 0x8000, 0x8010, 0x8020, 0x8030,
//            0x8040, or the first two key bytes as given; bit 3 the next byte gives the
//            key length (1..20, else 20)
//   18 bytes the key after its type (vsan, name, ...)
//   2 bytes  value length (cut to what is left), then the value
// Scene: bit 0 the configuration store instead of the database store;
// bit 1 the walk restores every type (restore_db 1), else the configuration
// type only; bit 2 no restore in progress (records may be written back).
// Invariants: no crash, no sanitizer report, no leak.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "feature/fdmi/server/fdmi_persist.h"
#include "fuzz/fuzz_server.h"
#include "platform/byte_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr uint16_t k_types[] = {FDMI_VARN_KEY_SNMP_NOTIF, FDMI_VARN_KEY_VSAN_INFO, FDMI_VARN_KEY_HBA_ENT,
                                FDMI_VARN_KEY_PORT_ENT, FDMI_VARN_KEY_SUPPRESS_UPDATE, FDMI_VARN_KEY_ISW_PENDING};
constexpr size_t k_max_records = 8;

// Cuts the input into records; a record missing bytes gets zeros.
struct cursor {
  const uint8_t* p;
  size_t left;
  uint8_t u8() {
    if (left == 0) return 0;
    --left;
    return *p++;
  }
};

void write_records(varn_hdl_t h, cursor& in) {
  for (size_t r = 0; r < k_max_records && in.left > 0; ++r) {
    const uint8_t sel = in.u8();
    size_t key_len = FDMI_VARN_KEY_LEN;
    if ((sel & 0x08) != 0) {
      const size_t n = in.u8() % (FDMI_VARN_KEY_LEN + 1);
      key_len = n == 0 ? 1 : n;
    }
    std::vector<uint8_t> key(FDMI_VARN_KEY_LEN, 0);
    for (size_t i = 2; i < key.size(); ++i) key[i] = in.u8();
    const size_t t = sel & 0x07;
    if (t < std::size(k_types)) {
      key[0] = static_cast<uint8_t>(k_types[t] >> 8);
      key[1] = static_cast<uint8_t>(k_types[t]);
    } else {
      key[0] = key[2];
      key[1] = key[3];
    }
    key.resize(key_len);
    size_t val_len = static_cast<size_t>(in.u8()) << 8;
    val_len |= in.u8();
    if (val_len > in.left) val_len = in.left;
    const std::vector<uint8_t> val(in.p, in.p + val_len);
    in.p += val_len;
    in.left -= val_len;
    const varn_data_t k{key.data(), static_cast<uint32_t>(key.size())};
    const varn_data_t v{val.data(), static_cast<uint32_t>(val.size())};
    // A refused record (a size above the store's limits, a key given twice)
    // is simply not there.
    (void)varn_store(h, VARN_STORE_ADD, &k, &v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t scene = data[0];
  cursor in{data + 1, size - 1};

  fuzz_srv::start();
  proc_global_db_t* g = proc_get_global_db();
  const varn_hdl_t h = (scene & 1) != 0 ? g->runtime_cfg_hdl : g->runtime_db_hdl;
  write_records(h, in);

  g->restore_in_progress = (scene & 4) != 0 ? 0 : 1;
  (void)fdmi_db_rebuild(h, (scene & 2) != 0 ? 1 : 0);
  g->restore_in_progress = 0;

  fuzz_srv::teardown();
  fuzz_srv::check_msgs_released();
  return 0;
}
