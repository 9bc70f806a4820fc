// Shared by the server-level fuzz targets: starts the server on the test
// backend with fresh stores for each input and takes it apart afterwards, so
// every input runs against the same clean state and leaves nothing behind
// (a leak is then a leak of that input). Also a ready VSAN with one peer.
// The targets decide what they inject; nothing here looks at the input.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_wait_q.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/corvin.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_varn.h"
#include "platform/varn.h"

namespace fuzz_srv {

constexpr uint32_t k_vsan = 1;         // made ready by ready_vsan()
constexpr uint32_t k_unready_vsan = 2;  // never given a record: traffic waits
constexpr uint8_t k_local_dm = 0x61;
constexpr uint8_t k_peer_dm = 0x62;    // reachable, its switch WWN known
constexpr uint8_t k_far_dm = 0x33;     // unknown to the VSAN
constexpr uint32_t k_hba_fcid = 0x010203;
constexpr uint32_t k_ns_token = 0x70000100;

// Names are neutral, as in the tests: NAA 1 (1x:xx:...) or NAA 2
// (2x:xx:...) form with company id 00:00:00 (bytes 2 to 4), so that no
// example carries a company's id; the low bytes tell them apart, as the
// tests' 10:00:00:00:00:00:0C:xx ports and 20:00:00:00:00:00:0E:xx switches
// do. fuzz/make_seeds.py reads the names below from this file, so the seeds
// carry the names the targets use.
constexpr bool is_neutral(const fdmi_wwn_t& w) {
  const int naa = w[0] >> 4;
  return (naa == 1 || naa == 2) && w[2] == 0 && w[3] == 0 && w[4] == 0;
}

inline constexpr fdmi_wwn_t k_sw_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x01};
inline constexpr fdmi_wwn_t k_peer_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x62};
// The sequence target's senders, by the pool index of its frame steps: an
// NAA 2 name with vendor bits set at 6 and a name of serial 0 at 7.
inline constexpr fdmi_wwn_t k_port_pool[8] = {
    {0x10, 0, 0, 0, 0, 0, 0, 0x01}, {0x10, 0, 0, 0, 0, 0, 0, 0x02}, {0x10, 0, 0, 0, 0, 0, 0, 0x03},
    {0x10, 0, 0, 0, 0, 0, 0, 0x04}, {0x10, 0, 0, 0, 0, 0, 0, 0x05}, {0x10, 0, 0, 0, 0, 0, 0, 0x06},
    {0x21, 0, 0, 0, 0, 0, 0, 0x07}, {0x10, 0, 0, 0, 0, 0, 0, 0x00},
};
static_assert(is_neutral(k_sw_wwn) && is_neutral(k_peer_wwn));
static_assert(std::ranges::all_of(k_port_pool, is_neutral));

// Where the store folders go: FDMI_FUZZ_STATE_DIR when set, else a
// memory-backed folder (/dev/shm) when there is one, so that a worker is not
// held up by the disk, else the temporary folder.
inline std::filesystem::path state_parent() {
  if (const char* d = getenv("FDMI_FUZZ_STATE_DIR"); d != nullptr && *d != 0) return d;
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK | X_OK) == 0) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The store folders, made once per process and removed at exit. Each start
// is stateless, so it destroys and recreates the runtime stores in them.
inline void make_state_dirs() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string tmpl = (state_parent() / "fdmi_fuzz_XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    abort();
  }
  static const std::filesystem::path dir = tmpl;
  varn_use_dirs(dir);
  atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
}

// Takes down what the previous start left: the database, the wait queue (its
// held messages are released through the fake transport, so this runs before
// fake::reset), pending request entries and the open stores.
inline void teardown() {
  fdmi_db_clear();
  while (queue_elem_t* e = queue_pop_head(&switch_wwn_wait_q))
    fdmi_wait_q_ent_free(queue_owner<fdmi_wait_q_ent_t>(e));
  proc_global_db_t* g = proc_get_global_db();
  while (queue_elem_t* e = queue_pop_head(&g->req_resp_q))
    std::unique_ptr<proc_req_resp_ent_t> owned(reinterpret_cast<proc_req_resp_ent_t*>(e));
  for (varn_hdl_t* h : {&g->runtime_cfg_hdl, &g->runtime_db_hdl, &g->runtime_dbg_hdl}) {
    if (*h != 0) (void)varn_close(*h);
    *h = 0;
  }
}

// A fresh backend and a started server, as a test fixture gives each case.
inline void start() {
  make_state_dirs();
  fake::reset();
  corvincb_no_corvin();
  if (fdmi_proc_start() != 0) {
    std::fprintf(stderr, "fuzz: server start failed\n");
    abort();
  }
  syslog_fac_LOG_FDMI.level = 7;  // every log line is formatted, so its arguments are read
}

// VSAN k_vsan knows its local domain and switch WWN; k_peer_dm is reachable
// with a known switch WWN.
inline fdmi_vsan_info_t* ready_vsan(uint8_t interop) {
  fdmi_vsan_info_t* v = fdmi_vsan_db_init(k_vsan, &k_sw_wwn, k_local_dm, interop, 0);
  if (v == nullptr) abort();
  v->dm_info[k_peer_dm].reachable = 1;
  v->dm_info[k_peer_dm].switch_wwn = k_peer_wwn;
  return v;
}

// One loop pass; a process end during it (plat_exit) is a finding.
inline void pass() {
  try {
    fdmi_proc_loop_pass();
  } catch (const fake::process_exit& e) {
    std::fprintf(stderr, "fuzz: the process ended with status %d\n", e.status);
    abort();
  }
}

// Every received message was released exactly once, nothing is left held.
inline void check_msgs_released() {
  if (fake::bad_drops() != 0) {
    std::fprintf(stderr, "fuzz: %zu drops of an already released message\n", fake::bad_drops());
    abort();
  }
  if (fake::outstanding_msgs() != 0) {
    std::fprintf(stderr, "fuzz: %zu messages never released\n", fake::outstanding_msgs());
    abort();
  }
}

}  // namespace fuzz_srv
