// Cost of the database's HBA operations at 10k HBAs in one VSAN: add with
// two ports each, find by identifier, the ordered walk of the HBA list, and
// the find-next walk. Store writes are switched off (restore_in_progress),
// so the figures are the containers' own.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"
#include "platform/wire/wire.h"

namespace {

constexpr uint32_t kVsan = 1;
constexpr uint64_t kHbas = 10000;

fdmi_wwn_t wwn(uint64_t v) {
  fdmi_wwn_t w{};
  bio::put_be64(w, 0, v);
  return w;
}

// Spread identifiers so the indexes do not see them in order.
uint64_t hba_id(uint64_t i) { return 0x1000000000000000ull ^ (i * 0x9E3779B97F4A7C15ull); }

std::array<uint8_t, FRAME_DESC_LEN> desc() {
  frame_desc_t f;
  f.vsan = kVsan;
  f.s_id = 0x010100;
  return wire::frame_desc_bytes(f);
}

std::vector<uint8_t> ports_for(uint64_t id) {
  std::vector<uint8_t> l(4 + 16);
  bio::put_be32(l, 0, 2);
  bio::put_be64(l, 4, id);
  bio::put_be64(l, 12, id + 1);
  return l;
}

void fill() {
  for (uint64_t i = 0; i < kHbas; ++i)
    (void)fdmi_hba_ent_add(desc(), wwn(hba_id(i)), nullptr, 0, ports_for(hba_id(i)), {});
}

void clear() {
  while (hba_ent_t* e = fdmi_hba_find_next(kVsan, wwn(0))) fdmi_hba_ent_del(kVsan, e);
}

void setup() {
  proc_get_global_db()->restore_in_progress = 1;
  if (fdmi_vsan_info_get(kVsan) == nullptr) {
    const fdmi_wwn_t sw = wwn(0x2000000000000001);
    (void)fdmi_vsan_db_init(kVsan, &sw, 1, 0, 0);
  }
}

void BM_HbaAdd10k(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    fill();
    state.PauseTiming();
    clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kHbas));
}
BENCHMARK(BM_HbaAdd10k)->Unit(benchmark::kMillisecond);

void BM_HbaFind(benchmark::State& state) {
  setup();
  fill();
  uint64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fdmi_hba_find(kVsan, wwn(hba_id(i))));
    i = (i + 1) % kHbas;
  }
  clear();
}
BENCHMARK(BM_HbaFind);

void BM_HbaListWalk10k(benchmark::State& state) {
  setup();
  fill();
  std::vector<uint8_t> buf(65536);
  for (auto _ : state) benchmark::DoNotOptimize(fdmi_get_hba_list_for(kVsan, buf));
  clear();
}
BENCHMARK(BM_HbaListWalk10k)->Unit(benchmark::kMicrosecond);

void BM_HbaFindNextWalk10k(benchmark::State& state) {
  setup();
  fill();
  for (auto _ : state) {
    uint32_t n = 0;
    for (hba_ent_t* e = fdmi_hba_find_next(kVsan, wwn(0)); e != nullptr; e = fdmi_hba_find_next(kVsan, e->hba_id))
      ++n;
    benchmark::DoNotOptimize(n);
  }
  clear();
}
BENCHMARK(BM_HbaFindNextWalk10k)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
