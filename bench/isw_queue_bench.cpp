// Register/deregister churn at one switch while another switch of the VSAN
// is dead: every RHBA and DHBA is announced (FRN, FDRN) to a live domain,
// which accepts at once, and to a dead one, which never answers, so the
// transmission queue keeps every announcement of the last minute and
// retransmits each every 5 s. Prints pairs per second of wall time with and
// without the dead domain; what matters is their ratio, which stays near 1
// when a queued entry costs only its own retransmissions.
//
// Driven through the test backend like a unit test: whole frames in on the
// frame sockets, the name server's answer scripted, the fake clock moved by
// a fixed simulated arrival rate. Store writes are real (SQLite in a
// temporary folder), the same in both runs.
//
// Build: ninja isw_queue_bench; run: bench/isw_queue_bench [pairs] [pairs per
// simulated second].
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/fake/fake_fabric.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_varn.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr uint32_t kVsan = 1;
constexpr uint8_t kLocal = 0x61;
constexpr uint8_t kLive = 0x02;
constexpr uint8_t kDead = 0x03;
constexpr uint32_t kHbaFcid = 0x610100;

fdmi_wwn_t wwn(uint64_t v) {
  fdmi_wwn_t w{};
  bio::put_be64(w, 0, v);
  return w;
}
// NAA 1 names with company id 00:00:00.
uint64_t hba_name(uint64_t i) { return 0x1000000000000000ull + i; }

bytes ct(uint16_t cmd) {
  bytes b{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bio::put_be16(b, 8, cmd);
  return b;
}

std::array<uint8_t, FRAME_DESC_LEN> desc(uint32_t s_id, uint32_t d_id, uint32_t exchange, uint32_t context,
                                         uint8_t r_ctl) {
  return fake::make_desc(
      {.vsan = kVsan, .s_id = s_id, .d_id = d_id, .exchange = exchange, .context = context, .r_ctl = r_ctl});
}

void pass() {
  try {
    fdmi_proc_loop_pass();
  } catch (const fake::process_exit& e) {
    std::fprintf(stderr, "the server ended with status %d\n", e.status);
    std::exit(1);
  }
}

// The HBA's request on the management-server socket; the name server knows
// its sender as the HBA's own port.
void hba_request(uint64_t name, const bytes& frame) {
  (void)fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), kVsan, kHbaFcid, wwn(name)));
  fake::inject_frame(1, desc(kHbaFcid, 0xFFFFFA, 0x1000, 0, 0x02), frame);
  pass();
}

// The live domain accepts every announcement sent to it since the captures
// were last cleared.
void live_domain_accepts() {
  std::vector<uint32_t> ids;
  for (const fake::frame_out& f : fake::sent_frames())
    if (f.sock_index == 2 && frame_desc_decode(f.desc).d_id == (FDMI_DC_ADDR | kLive))
      ids.push_back(frame_desc_decode(f.desc).context);
  for (uint32_t id : ids) {
    inter_sw_iu_t* e = fdmi_sw_iu_find(id);
    sw_iu_dest_t* node = e != nullptr ? fdmi_sw_iu_dest_find(e, kLive, nullptr) : nullptr;
    if (node == nullptr) continue;
    fake::inject_frame(2, desc(FDMI_DC_ADDR | kLive, FDMI_DC_ADDR | kLocal, node->exchange, id, 0x03),
                       ct(FDMI_CMD_ACCEPT));
    pass();
  }
}

struct result {
  double pairs_per_s;
  double last_tenth_pairs_per_s;  // when the queue is longest
  size_t queued_at_end;
};

result churn(bool dead_peer, uint64_t pairs, uint64_t rate) {
  fake::reset();
  std::string tmpl = (std::filesystem::temp_directory_path() / "isw_queue_bench_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) std::exit(1);
  const std::filesystem::path dir = tmpl;
  varn_use_dirs(dir);
  corvincb_no_corvin();
  if (fdmi_proc_start() != 0) std::exit(1);

  const fdmi_wwn_t own = wwn(0x2000000000000000ull + kLocal);
  fdmi_vsan_info_t* v = fdmi_vsan_db_init(kVsan, &own, kLocal, 0, 0);
  if (v == nullptr) std::exit(1);
  v->dm_info[kLive].reachable = 1;
  v->dm_info[kLive].switch_wwn = wwn(0x2000000000000000ull + kLive);
  v->dm_info[kDead].reachable = dead_peer ? 1 : 0;
  v->dm_info[kDead].switch_wwn = wwn(0x2000000000000000ull + kDead);

  bytes dhba_ct = ct(FDMI_CMD_DHBA);
  bytes rhba_ct = ct(FDMI_CMD_RHBA);
  const bytes node_attr = {0, 0, 0, 1, 0, 1, 0, 12, 0x20, 0, 0, 0, 0, 0, 0, 1};
  const uint64_t step_us = 1'000'000 / rate;
  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  auto tenth = t0;
  uint64_t now_us = 1'000'000;
  for (uint64_t i = 0; i < pairs; ++i) {
    if (i == pairs - pairs / 10) tenth = clock::now();
    const uint64_t name = hba_name(i);
    bytes rhba = rhba_ct;
    bytes id(8);
    bio::put_be64(id, 0, name);
    rhba.insert(rhba.end(), id.begin(), id.end());
    rhba.insert(rhba.end(), {0, 0, 0, 1});
    rhba.insert(rhba.end(), id.begin(), id.end());
    rhba.insert(rhba.end(), node_attr.begin(), node_attr.end());
    bytes dhba = dhba_ct;
    dhba.insert(dhba.end(), id.begin(), id.end());

    fake::set_now_us(now_us);
    hba_request(name, rhba);
    live_domain_accepts();
    fake::set_now_us(now_us + step_us / 2);
    hba_request(name, dhba);
    live_domain_accepts();
    now_us += step_us;

    fake::sent_frames().clear();
    fake::aborts().clear();
    fake::sent_msgs().clear();
    fake::logs().clear();
  }
  const auto t1 = clock::now();
  const double all = std::chrono::duration<double>(t1 - t0).count();
  const double last = std::chrono::duration<double>(t1 - tenth).count();
  result r{static_cast<double>(pairs) / all, static_cast<double>(pairs / 10) / last, v->isw_tx_q.count};

  fdmi_sw_iu_release_all(v);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return r;
}

// The server's records are process-wide: each run gets a process of its own.
result churn_in_child(bool dead_peer, uint64_t pairs, uint64_t rate) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    close(fds[0]);
    const result r = churn(dead_peer, pairs, rate);
    const bool ok = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  result r{};
  const bool got = read(fds[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  close(fds[0]);
  int status = 0;
  (void)waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t pairs = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const uint64_t rate = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  if (pairs < 10 || rate == 0 || rate > 1'000'000) {
    std::fprintf(stderr, "usage: isw_queue_bench [pairs >= 10] [pairs per simulated second]\n");
    return 2;
  }
  std::printf("%llu register/deregister pairs at %llu pairs per simulated second (%.1f s simulated)\n",
              static_cast<unsigned long long>(pairs), static_cast<unsigned long long>(rate),
              static_cast<double>(pairs) / static_cast<double>(rate));
  const result live = churn_in_child(false, pairs, rate);
  const result dead = churn_in_child(true, pairs, rate);
  std::printf("%-22s %12s %18s %14s\n", "", "pairs/s", "last tenth pairs/s", "queued at end");
  std::printf("%-22s %12.0f %18.0f %14zu\n", "all peers answer", live.pairs_per_s, live.last_tenth_pairs_per_s,
              live.queued_at_end);
  std::printf("%-22s %12.0f %18.0f %14zu\n", "one peer dead", dead.pairs_per_s, dead.last_tenth_pairs_per_s,
              dead.queued_at_end);
  std::printf("ratio dead/live: %.2f (last tenth %.2f)\n", dead.pairs_per_s / live.pairs_per_s,
              dead.last_tenth_pairs_per_s / live.last_tenth_pairs_per_s);
  return 0;
}
