// Cost of one registration as an HBA makes it, store included: RHBA with four
// ports and an attribute block, then an RPA for each port, through the
// request handlers into a real store (runtime_db in a temporary folder), with
// the mirror records sent. Each iteration registers a fresh HBA; the
// deregistration that makes room for the next is not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_varn.h"
#include "platform/frame_sock.h"

namespace {

constexpr uint32_t kVsan = 1;
using bytes = std::vector<uint8_t>;

void put_wwn(bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_attr(bytes& b, uint16_t type, const bytes& value) {
  b.push_back(static_cast<uint8_t>(type >> 8));
  b.push_back(static_cast<uint8_t>(type));
  const auto len = static_cast<uint16_t>(4 + value.size());
  b.push_back(static_cast<uint8_t>(len >> 8));
  b.push_back(static_cast<uint8_t>(len));
  b.insert(b.end(), value.begin(), value.end());
}

std::array<uint8_t, FRAME_DESC_LEN> desc() {
  std::array<uint8_t, FRAME_DESC_LEN> d{};
  bio::put_be16(d, FRAME_DESC_VSAN_AT, kVsan);
  bio::put_be32(d, FRAME_DESC_SID_AT, 0x010100);
  bio::put_be32(d, FRAME_DESC_DID_AT, 0xFFFFFA);
  return d;
}

// NAA 2 names, company id 00:00:00.
uint64_t port_of(uint64_t hba, uint32_t i) { return 0x2000000000000000ull | (hba << 8) | i; }

bytes rhba(uint64_t hba) {
  bytes p;
  put_wwn(p, port_of(hba, 0));
  p.insert(p.end(), {0, 0, 0, 4});
  for (uint32_t i = 0; i < 4; ++i) put_wwn(p, port_of(hba, i));
  p.insert(p.end(), {0, 0, 0, 2});
  put_attr(p, 1, {0x20, 0, 0, 0, 0, 0, 0, 1});
  put_attr(p, 2, {'b', 'e', 'n', 'c', 'h', 0, 0, 0});
  return p;
}

bytes rpa_payload(uint64_t hba, uint32_t i) {
  bytes p;
  put_wwn(p, port_of(hba, i));
  return p;
}

bytes port_block() {
  bytes b{0, 0, 0, 2};
  put_attr(b, 7, {0, 0, 0x08, 0});                           // max frame size
  put_attr(b, 8, {'/', 'd', 'e', 'v', '/', 'f', 'c', 0});   // OS device name
  return b;
}

void start_server() {
  static bool started = false;
  if (started) return;
  started = true;
  fake::reset();
  std::string tmpl = (std::filesystem::temp_directory_path() / "fdmi_reg_bench_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  const std::filesystem::path dir = tmpl;
  varn_use_dirs(dir);
  corvincb_no_corvin();
  if (fdmi_proc_start() != 0) std::abort();
  const fdmi_wwn_t sw{0x20, 0, 0, 0, 0, 0, 0, 0x01};
  if (fdmi_vsan_db_init(kVsan, &sw, 1, 0, 0) == nullptr) std::abort();
}

void BM_RegisterHbaFourPortsAndTheirAttributes(benchmark::State& state) {
  start_server();
  const auto d = desc();
  const bytes block = port_block();
  uint64_t hba = 1;
  for (auto _ : state) {
    if (fdmi_reg_hba(d, nullptr, rhba(hba)) != FDMI_EXPL_DONE) state.SkipWithError("RHBA refused");
    for (uint32_t i = 0; i < 4; ++i)
      if (fdmi_reg_port_attr(d, rpa_payload(hba, i), block) != FDMI_EXPL_DONE) state.SkipWithError("RPA refused");
    state.PauseTiming();
    bytes id;
    put_wwn(id, port_of(hba, 0));
    if (fdmi_dereg_hba(d, id) != FDMI_EXPL_DONE) state.SkipWithError("DHBA refused");
    fake::sent_msgs().clear();
    ++hba;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RegisterHbaFourPortsAndTheirAttributes)->Unit(benchmark::kMicrosecond);
// A fixed count for instruction counters (valgrind --tool=callgrind
// --toggle-collect='*fdmi_reg_hba*' --toggle-collect='*fdmi_reg_port_attr*'
// --benchmark_filter=iterations): no calibration rounds, so the total
// divides by 200.
BENCHMARK(BM_RegisterHbaFourPortsAndTheirAttributes)->Iterations(200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
