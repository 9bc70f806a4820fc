// In-process figures of one server, each beside a floor measured in the same
// process: the store's write path against a bare SQLite upsert, one
// registration (RHBA with four ports, then four RPA) against the records it
// writes, the stateful rebuild against a raw scan of the same file, and the
// heap an HBA costs against the bytes of its records.
//
// The server runs on the test backend (frames and messages injected, nothing
// sleeps) but over the real SQLite store, in a temporary folder, so what is
// timed is the server's own work and its store writes. Each figure prints one
// tab-separated row: figure, value, floor, ratio, goal, met, note.
//
//   server_bench store|register|register-fdmi2|rebuild|memory [--hbas N] [--silent-peer]
//   server_bench insns-register|insns-floor [--hbas N]   (under callgrind)
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/fake/fake_fabric.h"
#include "platform/fake/fake_platform.h"
#include "platform/fake/fake_varn.h"
#include "platform/lumo.h"
#include "platform/varn.h"

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;
using clk = std::chrono::steady_clock;

constexpr uint32_t kVsan = 1;
constexpr uint8_t kLocalDm = 0x21;
constexpr int kPorts = 4;
// Locally meaningful names only: NAA 1 and NAA 2 forms with company id 00:00:00.
constexpr uint64_t kPortBase = 0x1000000000000000ull;  // 10:00:00:00:00:xx:xx:xx
constexpr uint64_t kNodeBase = 0x2000000000000000ull;  // 20:00:00:00:00:xx:xx:xx
const fake::wwn8 kSwitchWwn{0x20, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};

double secs(clk::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "server_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---- frames ----------------------------------------------------------------

void put(bytes& b, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bytes ct(uint16_t cmd) {
  bytes b{1, 0, 0, 0, 0xFA, 0x10, 0, 0};
  put(b, cmd, 2);
  put(b, 0, 6);
  return b;
}

void attr(bytes& b, uint16_t type, const bytes& value) {
  put(b, type, 2);
  put(b, 4 + value.size(), 2);
  b.insert(b.end(), value.begin(), value.end());
}

bytes text(std::string_view s, size_t width) {
  bytes v(width, 0);
  std::copy_n(s.begin(), std::min(s.size(), width - 1), v.begin());
  return v;
}

bytes num(uint64_t v, int width) {
  bytes b;
  put(b, v, width);
  return b;
}

uint64_t port_name(uint32_t hba, int i) { return kPortBase + uint64_t{hba} * kPorts + static_cast<uint64_t>(i) + 1; }
uint32_t port_fcid(uint32_t hba, int i) {
  return (uint32_t{kLocalDm} << 16) | ((hba * kPorts + static_cast<uint32_t>(i)) & 0xFFFF);
}

fake::wwn8 wwn8(uint64_t v) {
  fake::wwn8 w{};
  bio::put_be64(w, 0, v);
  return w;
}

// register-fdmi2: the VSAN has the FDMI-2 option on and every registration
// carries every FDMI-2 attribute besides the FDMI-1 ones.
bool g_fdmi2 = false;

// An HBA's attributes as a driver sends them: fixed-width strings.
bytes rhba_frame(uint32_t hba, int ports) {
  bytes b = ct(FDMI_CMD_RHBA);
  put(b, port_name(hba, 0), 8);
  put(b, static_cast<uint64_t>(ports), 4);
  for (int i = 0; i < ports; ++i) put(b, port_name(hba, i), 8);
  put(b, g_fdmi2 ? 15 : 8, 4);
  if (g_fdmi2) {
    // Vendor identifier first and the rest out of type order, as senders do.
    attr(b, 0xE0, text("EXAMPLE", 8));
    attr(b, 0x0C, text("host-" + std::to_string(hba) + " node", 64));
    attr(b, 0x0D, num(0x00010002, 4));
    attr(b, 0x0E, num(static_cast<uint64_t>(ports), 4));
    attr(b, 0x0F, num(0x2000000000000000ull + 0xFA, 8));
    attr(b, 0x10, text("bios 1.2", 16));
    attr(b, 0x11, num(1, 4));
  }
  attr(b, 1, num(kNodeBase + hba, 8));
  attr(b, 2, text("Example Adapters", 64));
  attr(b, 3, text("SN" + std::to_string(hba), 64));
  attr(b, 4, text("X400", 16));
  attr(b, 7, text("drv 2.1.0", 16));
  attr(b, 9, text("fw 7.3", 16));
  attr(b, 10, text("ExampleOS 5", 32));
  attr(b, 11, num(2048, 4));
  return b;
}

bytes rpa_frame(uint32_t hba, int i) {
  bytes b = ct(FDMI_CMD_RPA);
  put(b, port_name(hba, i), 8);
  put(b, g_fdmi2 ? 16 : 6, 4);
  bytes fc4(32, 0);
  fc4[2] = 0x01;  // FCP
  fc4[7] = 0x01;  // FC-CT
  attr(b, 1, fc4);
  attr(b, 2, num(0x1B, 4));
  attr(b, 3, num(0x10, 4));
  attr(b, 4, num(2048, 4));
  attr(b, 5, text("hba" + std::to_string(hba) + "p" + std::to_string(i), 16));
  attr(b, 6, text("host-" + std::to_string(hba), 16));
  if (g_fdmi2) {
    attr(b, 0x101, num(2, 4));  // before the lower types, as one sender orders them
    attr(b, 0x07, num(kNodeBase + hba, 8));
    attr(b, 0x08, num(port_name(hba, i), 8));
    attr(b, 0x09, text("hba" + std::to_string(hba) + " port " + std::to_string(i), 32));
    attr(b, 0x0A, num(1, 4));
    attr(b, 0x0B, num(8, 4));
    attr(b, 0x0C, num(0x2000000000000000ull + 0xFA, 8));
    attr(b, 0x0D, fc4);
    attr(b, 0x102, num(3, 4));
    attr(b, 0x103, num(port_fcid(hba, i), 4));
  }
  return b;
}

std::array<uint8_t, FRAME_DESC_LEN> hba_desc(uint32_t fcid, uint16_t ox_id) {
  return fake::make_desc({.vsan = kVsan, .s_id = fcid, .exchange = 0x1000u + ox_id, .ox_id = ox_id});
}

// ---- the server on the test backend ------------------------------------------

struct record {
  bytes key, value;
};

// Store writes seen so far, from the mirror messages (one per write), and
// where each request's writes end: the server commits them together.
struct write_log {
  bool keep = false;
  std::vector<record> writes;
  std::vector<size_t> request_end;  // writes[request_end[i - 1] .. request_end[i]) is request i
  uint64_t count = 0;
};

void drain(write_log* log) {
  auto& msgs = fake::sent_msgs();
  if (log != nullptr) {
    for (const auto& m : msgs) {
      if (m.opcode != 7802 || m.payload.size() < 4) continue;
      ++log->count;
      if (!log->keep) continue;
      const size_t klen = m.payload[1];
      if (m.payload.size() < 4 + klen) continue;
      record r;
      r.key.assign(m.payload.begin() + 4, m.payload.begin() + 4 + static_cast<std::ptrdiff_t>(klen));
      r.value.assign(m.payload.begin() + 4 + static_cast<std::ptrdiff_t>(klen), m.payload.end());
      log->writes.push_back(std::move(r));
    }
    if (log->keep && (log->request_end.empty() || log->request_end.back() != log->writes.size()))
      log->request_end.push_back(log->writes.size());
  }
  msgs.clear();
  fake::sent_frames().clear();
  fake::logs().clear();
}

void pass() {
  try {
    fdmi_proc_loop_pass();
  } catch (const fake::process_exit& e) {
    die("the server exited with status " + std::to_string(e.status));
  }
}

// Points the stores at dir and starts the server as the platform would,
// statelessly or with its state.
void start_server(const fs::path& dir, bool stateless) {
  fake::reset();
  varn_use_dirs(dir);
  auto& c = fake::corvin();
  c.present = true;
  c.stateless = stateless ? 1 : 0;
  c.startup_cfg_base = "nonvolatile:/";
  c.running_cfg_base = "volatile:/";
  c.debug_cfg_base = "nonvolatile:/";
  // As in the fdmi binary, nothing reads the event history (the test
  // backend's trace inspection would); debug output is off.
  lumo_hist_read(false);
  if (const int rc = fdmi_proc_start(); rc != 0) die("start-up failed with " + std::to_string(rc));
}

// The VSAN learns its domain and switch WWN, as after discovery.
void ready_vsan() {
  fake::inject_msg(fake::local_dm_valid_notif(kVsan, {kLocalDm}));
  pass();
  const auto reqs = fake::pelta_wwn_requests();
  if (reqs.empty()) die("no WWN request after the local domain");
  fake::inject_msg(fake::pelta_wwn_resp(reqs.back().token, kVsan, kSwitchWwn));
  pass();
  if (!fdmi_db_vsan_is_ready(kVsan)) die("the VSAN did not become ready");
  drain(nullptr);
}

uint16_t g_ox = 0;

void deliver(uint32_t fcid, uint64_t sender, const bytes& frame) {
  fake::sent_frames().clear();
  fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), kVsan, fcid, wwn8(sender)));
  fake::inject_frame(1, hba_desc(fcid, ++g_ox), frame);
  pass();
  bool accepted = false;
  for (const auto& f : fake::sent_frames())
    if (f.payload.size() >= 16 && bio::get_be16(f.payload, 8) == FDMI_CMD_ACCEPT) accepted = true;
  if (!accepted) die("a registration was not accepted");
}

// The requests an HBA sends to register: RHBA with its ports, then each
// port's RPA. Built before a timed stretch: making them is the HBA's work.
struct hba_requests {
  uint32_t hba = 0;
  bytes rhba;
  std::vector<bytes> rpa;
};

hba_requests requests_of(uint32_t hba, int ports = kPorts) {
  hba_requests r{hba, rhba_frame(hba, ports), {}};
  for (int i = 0; i < ports; ++i) r.rpa.push_back(rpa_frame(hba, i));
  return r;
}

std::vector<hba_requests> requests_of(uint32_t from, uint32_t n, int ports = kPorts) {
  std::vector<hba_requests> out;
  out.reserve(n);
  for (uint32_t h = from; h < from + n; ++h) out.push_back(requests_of(h, ports));
  return out;
}

// RHBA from the first port, then each port's RPA from that port.
void register_hba(const hba_requests& r, write_log* log) {
  deliver(port_fcid(r.hba, 0), port_name(r.hba, 0), r.rhba);
  drain(log);
  for (size_t i = 0; i < r.rpa.size(); ++i) {
    deliver(port_fcid(r.hba, static_cast<int>(i)), port_name(r.hba, static_cast<int>(i)), r.rpa[i]);
    drain(log);
  }
}

void register_hba(uint32_t hba, write_log* log, int ports = kPorts) { register_hba(requests_of(hba, ports), log); }

// ---- the floor: bare SQLite with the store's settings -------------------------

struct sqlite_close {
  void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
};
struct stmt_close {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

void exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    const std::string why = msg != nullptr ? msg : "?";
    sqlite3_free(msg);
    die(std::string("sqlite: ") + sql + ": " + why);
  }
}

// The runtime store's connection settings (platform/core/varn.cpp, connect
// and configure): no connection mutex, exclusive locking (the WAL index in
// process memory), defensive mode, WAL, no automatic checkpoint, no sync for a volatile store,
// a passive checkpoint after every VARN_CHECKPOINT_EVERY committed writes (a
// transaction counts once); the same table. Only the statements differ: one
// prepared upsert a record, and BEGIN IMMEDIATE / COMMIT around a request's.
struct bare_store {
  std::unique_ptr<sqlite3, sqlite_close> db;
  std::unique_ptr<sqlite3_stmt, stmt_close> upsert, begin, commit;
  uint32_t since_checkpoint = 0;

  static std::unique_ptr<sqlite3_stmt, stmt_close> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      die(std::string("cannot prepare ") + sql);
    return std::unique_ptr<sqlite3_stmt, stmt_close>(st);
  }

  // A fresh file, or (from) a copy of a store's file: then the upserts go
  // into a table of the same size as the server's own.
  explicit bare_store(const fs::path& file, const fs::path& from = {}) {
    for (const char* side : {"", "-wal", "-shm"}) fs::remove(file.string() + side);
    if (!from.empty()) fs::copy_file(from, file);
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(file.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      die("cannot open " + file.string());
    db.reset(raw);
    sqlite3_extended_result_codes(raw, 1);
    exec(raw, "PRAGMA locking_mode=EXCLUSIVE");
    sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    exec(raw, "PRAGMA journal_mode=WAL");
    exec(raw, "PRAGMA wal_autocheckpoint=0");
    exec(raw, "PRAGMA synchronous=OFF");
    if (from.empty()) exec(raw, "CREATE TABLE kv(k BLOB NOT NULL UNIQUE, v BLOB NOT NULL)");
    upsert = prepare(raw, "INSERT INTO kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v");
    begin = prepare(raw, "BEGIN IMMEDIATE");
    commit = prepare(raw, "COMMIT");
  }

  static void step(sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) die("a bare statement failed");
    sqlite3_reset(st);
  }

  void write(const record& r) {
    sqlite3_stmt* st = upsert.get();
    sqlite3_bind_blob(st, 1, r.key.data(), static_cast<int>(r.key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, r.value.data(), static_cast<int>(r.value.size()), SQLITE_STATIC);
    step(st);
  }

  void committed() {
    if (++since_checkpoint < VARN_CHECKPOINT_EVERY) return;
    since_checkpoint = 0;
    sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  // One record, its own transaction.
  void put(const record& r) {
    write(r);
    committed();
  }

  // One request's records, one transaction.
  void put_request(std::span<const record> rs) {
    step(begin.get());
    for (const record& r : rs) write(r);
    step(commit.get());
    committed();
  }

  // Every request of log, each its own transaction.
  void put_requests(const write_log& log) {
    size_t from = 0;
    for (const size_t end : log.request_end) {
      put_request(std::span<const record>(log.writes).subspan(from, end - from));
      from = end;
    }
  }
};

// ---- the figures -------------------------------------------------------------

// A copy of the server's runtime store as it is now, for the floor to start
// from: the same records before the timed writes.
fs::path snapshot_runtime_db(const fs::path& dir) {
  if (varn_snapshot(proc_get_global_db()->runtime_db_hdl, 0, "volatile:/floor_base.varn") != VARN_OK)
    die("cannot copy the runtime store");
  return dir / "volatile" / "floor_base.varn";
}

struct bench_dir {
  fs::path path;
  bench_dir() {
    std::string t = (fs::temp_directory_path() / "fdmi_bench_XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) die("mkdtemp failed");
    path = t;
  }
  ~bench_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  bench_dir(const bench_dir&) = delete;
  bench_dir& operator=(const bench_dir&) = delete;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void row(const std::string& figure, const std::string& value, const std::string& floor, double ratio,
         const std::string& goal, bool met, const std::string& note) {
  std::printf("%s\t%s\t%s\t%.2fx\t%s\t%s\t%s\n", figure.c_str(), value.c_str(), floor.c_str(), ratio, goal.c_str(),
              met ? "yes" : "NO", note.c_str());
  std::fflush(stdout);
}

__attribute__((format(printf, 1, 2))) std::string fmt(const char* f, ...) {
  char b[128];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(b, sizeof b, f, ap);
  va_end(ap);
  return b;
}

// A peer domain reachable that never answers: every announcement stays
// queued, with its stored record (register --silent-peer).
bool g_silent_peer = false;
constexpr uint8_t kSilentDm = 0x22;

// Registers hbas HBAs in a fresh server under dir; the writes they made.
write_log register_all(const fs::path& dir, uint32_t hbas, bool keep) {
  start_server(dir, true);
  ready_vsan();
  if (g_fdmi2) fdmi_fdmi2_set(kVsan, true);
  if (g_silent_peer) {
    fake::inject_msg(fake::route_update_notif(kVsan, {kSilentDm}, {}));
    pass();
    drain(nullptr);
  }
  write_log log;
  log.keep = keep;
  for (uint32_t h = 0; h < hbas; ++h) register_hba(h, &log);
  return log;
}

// Store: the records a registration run writes, replayed through the server's
// write path on a fresh real store and as bare upserts on a fresh file in the
// same folder, alternately; the median of the rounds per record.
void fig_store(uint32_t hbas) {
  bench_dir d;
  const write_log log = register_all(d.path, hbas, true);
  const fs::path folder = d.path / "volatile";
  std::vector<double> real, bare;
  for (int round = 0; round < 7; ++round) {
    const std::string uri = "volatile:/replay_" + std::to_string(round);
    varn_hdl_t h = 0;
    if (fdmi_varn_create(uri.c_str(), FDMI_VARN_KEY_LEN, FDMI_VARN_VAL_MAX, &h) != 0) die("cannot create " + uri);
    auto t0 = clk::now();
    for (const record& r : log.writes) {
      if (fdmi_varn_add(h, r.key.data(), static_cast<uint32_t>(r.key.size()), r.value.data(),
                        static_cast<uint32_t>(r.value.size())) != 0)
        die("fdmi_varn_add failed");
      fake::sent_msgs().clear();
    }
    real.push_back(secs(clk::now() - t0) / static_cast<double>(log.writes.size()));
    (void)varn_close(h);
    (void)varn_destroy(uri.c_str());

    bare_store b(folder / ("bare_" + std::to_string(round) + ".db"));
    t0 = clk::now();
    for (const record& r : log.writes) b.put(r);
    bare.push_back(secs(clk::now() - t0) / static_cast<double>(log.writes.size()));
  }
  const double v = median(real) * 1e6, f = median(bare) * 1e6;
  size_t bytes_total = 0;
  for (const record& r : log.writes) bytes_total += r.key.size() + r.value.size();
  row("store write, per record", fmt("%.2f us", v), fmt("%.2f us", f), v / f, "<= 1.15x", v / f <= 1.15,
      std::to_string(log.writes.size()) + " records of " + std::to_string(hbas) + " registrations, mean " +
          std::to_string(bytes_total / log.writes.size()) +
          " B, each its own transaction; floor: bare upserts at the store's settings; median of 7 rounds");
}

// Registration: wall time of each registration in a server that holds hbas
// HBAs already, against its records times the bare upsert of those records.
void fig_register(uint32_t hbas) {
  bench_dir d;
  write_log log = register_all(d.path, hbas, false);
  const fs::path base = snapshot_runtime_db(d.path);
  constexpr uint32_t kTimed = 2000;
  log.keep = true;
  log.writes.clear();
  const std::vector<hba_requests> timed = requests_of(hbas, kTimed);
  const auto t0 = clk::now();
  for (const hba_requests& r : timed) register_hba(r, &log);
  const double per_reg = secs(clk::now() - t0) / kTimed;
  std::vector<double> bare;
  for (int round = 0; round < 5; ++round) {
    bare_store b(d.path / "volatile" / ("bare_" + std::to_string(round) + ".db"), base);
    const auto t1 = clk::now();
    b.put_requests(log);
    bare.push_back(secs(clk::now() - t1) / kTimed);
  }
  const double recs = static_cast<double>(log.writes.size()) / kTimed;
  const double reqs = static_cast<double>(log.request_end.size()) / kTimed;
  const double floor = median(bare);
  // The FDMI-2 row keeps the goal it was given; the FDMI-1 rows meet the stricter one.
  const double goal = g_fdmi2 ? 1.5 : 1.3;
  row(g_fdmi2         ? "one FDMI-2 registration (RHBA 4 ports + 4 RPA, every FDMI-2 attribute), time"
      : g_silent_peer ? "one registration (RHBA 4 ports + 4 RPA), silent peer, time"
                      : "one registration (RHBA 4 ports + 4 RPA), time",
      fmt("%.1f us", per_reg * 1e6), fmt("%.1f us", floor * 1e6), per_reg / floor, fmt("<= %.1fx", goal),
      per_reg / floor <= goal,
      fmt("%.0f records in %.0f requests each; ", recs, reqs) + std::to_string(kTimed) + " timed after " +
          std::to_string(hbas) + (g_silent_peer ? " HBAs, every announcement still queued" : " HBAs") +
          "; floor: the same records as bare upserts into a copy of the store as it was, one transaction a request, "
          "at the store's settings; "
          "includes the test backend's frame handling");
}

// The rebuild: a store of hbas HBAs made by registering them, then a stateful
// start timed in a fresh process each round, against a bare ordered scan of
// the same file.
double child_seconds(const std::function<double()>& work) {
  int fds[2];
  if (pipe(fds) != 0) die("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    close(fds[0]);
    const double s = work();
    if (write(fds[1], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double s = -1;
  if (read(fds[0], &s, sizeof s) != static_cast<ssize_t>(sizeof s)) s = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (s < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a measuring child failed");
  return s;
}

// Keeps the scan's reads from being optimised away.
volatile uint64_t g_scan_sum = 0;

double raw_scan(const fs::path& file, uint64_t* rows_out) {
  sqlite3* raw = nullptr;
  const auto t0 = clk::now();
  constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &raw, kFlags, nullptr) != SQLITE_OK) die("cannot open the store");
  std::unique_ptr<sqlite3, sqlite_close> db(raw);
  // As the store opens it (platform/core/varn.cpp).
  exec(raw, "PRAGMA locking_mode=EXCLUSIVE");
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  exec(raw, "PRAGMA journal_mode=WAL");
  exec(raw, "PRAGMA synchronous=OFF");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(raw, "SELECT k, v FROM kv ORDER BY k", -1, &st, nullptr) != SQLITE_OK)
    die("cannot prepare the scan");
  std::unique_ptr<sqlite3_stmt, stmt_close> scan(st);
  uint64_t rows = 0, sum = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Both columns are read out, as a restore must.
    const auto* k = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
    const auto* v = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
    const int kn = sqlite3_column_bytes(st, 0), vn = sqlite3_column_bytes(st, 1);
    if (k != nullptr && kn > 0) sum += k[kn - 1];
    if (v != nullptr && vn > 0) sum += v[vn - 1];
    ++rows;
  }
  const double s = secs(clk::now() - t0);
  g_scan_sum = g_scan_sum + sum;
  if (rows_out != nullptr) *rows_out = rows;
  return s;
}

void fig_rebuild(uint32_t hbas) {
  bench_dir d;
  (void)child_seconds([&] {
    (void)register_all(d.path, hbas, false);
    return 0.0;
  });
  const fs::path file = d.path / "volatile" / "fdmi_runtime_db.varn";
  if (!fs::exists(file)) die("no runtime store at " + file.string());
  std::vector<double> rebuild, scan;
  uint64_t rows = 0;
  uint32_t restored = 0;
  for (int round = 0; round < 5; ++round) {
    rebuild.push_back(child_seconds([&] {
      const auto t0 = clk::now();
      start_server(d.path, false);
      const double s = secs(clk::now() - t0);
      uint32_t n = 0;
      for (hba_ent_t* e = fdmi_hba_find_next(kVsan, fdmi_wwn_t{}); e != nullptr;
           e = fdmi_hba_find_next(kVsan, e->hba_id))
        ++n;
      if (n != hbas) die("the rebuild restored " + std::to_string(n) + " HBAs");
      return s;
    }));
    restored = hbas;
    scan.push_back(raw_scan(file, &rows));
  }
  const double v = median(rebuild), f = median(scan);
  row("stateful rebuild, " + std::to_string(restored) + " HBAs x 4 ports", fmt("%.1f ms", v * 1e3),
      fmt("%.1f ms", f * 1e3), v / f, "<= 1.5x", v / f <= 1.5,
      std::to_string(rows) + " records; the whole stateful start, median of 5 fresh processes");
}

// Key and value bytes of the HBA and port records of an open store (the
// VSAN record is there before the first HBA and is left out).
double stored_bytes(varn_hdl_t h) {
  double total = 0;
  int err = 0;
  for (const varn_data_t* k = varn_move2location(h, VARN_MOVE_FIRST, &err); k != nullptr && err == 0;
       k = varn_move2location(h, VARN_MOVE_NEXT, &err)) {
    const auto* kb = static_cast<const uint8_t*>(k->data);
    const uint16_t type = k->len >= 2 ? static_cast<uint16_t>(kb[0] << 8 | kb[1]) : 0;
    if (type != FDMI_VARN_KEY_HBA_ENT && type != FDMI_VARN_KEY_PORT_ENT) continue;
    const varn_data_t* v = varn_getvalue(h, &err);
    if (v == nullptr) break;
    total += static_cast<double>(k->len + v->len);
  }
  return total;
}

size_t heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Memory: the server's heap growth per HBA (the store's own cache left out)
// against the bytes of the records an HBA leaves in the store, for HBAs of
// `ports` ports; each in a fresh process, so one run's heap is not the next's.
void fig_memory(uint32_t hbas, int ports) {
  (void)child_seconds([&] {
    bench_dir d;
    start_server(d.path, true);
    ready_vsan();
    // No copy of the writes is kept here: it would be counted as the server's.
    write_log log;
    // A first HBA settles what is allocated once.
    register_hba(0, &log, ports);
    malloc_trim(0);
    const size_t heap0 = heap_in_use();
    const int64_t sql0 = sqlite3_memory_used();
    for (uint32_t h = 1; h <= hbas; ++h) register_hba(h, &log, ports);  // the frames are freed as they go
    const size_t heap1 = heap_in_use();
    const int64_t sql1 = sqlite3_memory_used();
    // What stays stored, read back from the store: the first HBA's records
    // were there before heap0.
    const double stored = stored_bytes(proc_get_global_db()->runtime_db_hdl) * static_cast<double>(hbas) /
                          static_cast<double>(hbas + 1);
    const double grown = static_cast<double>(heap1) - static_cast<double>(heap0) - static_cast<double>(sql1 - sql0);
    const double per = grown / hbas, floor = stored / hbas;
    row(ports == 1 ? "memory per HBA (1 port)" : "memory per HBA (" + std::to_string(ports) + " ports)",
        fmt("%.0f B", per), fmt("%.0f B", floor), per / floor, "<= 1.5x", per / floor <= 1.5,
        "heap growth over " + std::to_string(hbas) + " HBAs less SQLite's own; floor = key + value bytes stored");
    return 0.0;
  });
}

// Instruction counts: the same run under callgrind twice, collecting only
// inside one of these two functions. The requests are built beforehand, and
// the mirror messages are left where the test backend put them until the
// registrations are done (only where each request's end is noted): copying
// them out is the bench's work, not the server's.
extern "C" __attribute__((noinline)) void bench_insn_register(const std::vector<hba_requests>* rs,
                                                             std::vector<size_t>* msg_ends) {
  auto& msgs = fake::sent_msgs();
  for (const hba_requests& r : *rs) {
    deliver(port_fcid(r.hba, 0), port_name(r.hba, 0), r.rhba);
    msg_ends->push_back(msgs.size());
    for (size_t i = 0; i < r.rpa.size(); ++i) {
      deliver(port_fcid(r.hba, static_cast<int>(i)), port_name(r.hba, static_cast<int>(i)), r.rpa[i]);
      msg_ends->push_back(msgs.size());
    }
  }
}
extern "C" __attribute__((noinline)) void bench_insn_floor(bare_store* b, const write_log* log) {
  b->put_requests(*log);
}

void fig_insns(uint32_t hbas) {
  constexpr uint32_t kTimed = 20;
  bench_dir d;
  write_log log = register_all(d.path, hbas, false);
  const fs::path base = snapshot_runtime_db(d.path);
  // The copy attaches a database to the store's connection, after which
  // SQLite prepares each statement again at its next use: a switchover's
  // cost, not a registration's. One registration, not counted, pays it; the
  // floor writes that registration's records first too, also not counted.
  write_log warm;
  warm.keep = true;
  register_hba(hbas, &warm);
  const std::vector<hba_requests> timed = requests_of(hbas + 1, kTimed);
  std::vector<size_t> msg_ends;
  msg_ends.reserve(timed.size() * (kPorts + 1));
  bench_insn_register(&timed, &msg_ends);
  // The writes of each request, from the messages it sent.
  auto all = std::move(fake::sent_msgs());
  log.keep = true;
  size_t from = 0;
  for (const size_t end : msg_ends) {
    fake::sent_msgs().assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(from)),
                             std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(end)));
    drain(&log);
    from = end;
  }
  bare_store b(d.path / "volatile" / "bare.db", base);
  b.put_requests(warm);
  bench_insn_floor(&b, &log);
  std::printf("registrations %u records %zu requests %zu\n", kTimed, log.writes.size(), log.request_end.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: server_bench store|register|rebuild|memory|insns [--hbas N]");
  const std::string what = argv[1];
  uint32_t hbas = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--hbas" && i + 1 < argc) hbas = static_cast<uint32_t>(std::stoul(argv[++i]));
    if (std::string_view(argv[i]) == "--silent-peer") g_silent_peer = true;
  }
  if (what == "store") {
    fig_store(hbas != 0 ? hbas : 1000);
  } else if (what == "register") {
    fig_register(hbas != 0 ? hbas : 8000);
  } else if (what == "register-fdmi2") {
    g_fdmi2 = true;
    fig_register(hbas != 0 ? hbas : 8000);
  } else if (what == "rebuild") {
    fig_rebuild(hbas != 0 ? hbas : 8191);
  } else if (what == "memory") {
    fig_memory(hbas != 0 ? hbas : 8191, 1);
    fig_memory(hbas != 0 ? hbas : 8191, kPorts);
  } else if (what == "insns") {
    fig_insns(hbas != 0 ? hbas : 200);
  } else {
    die("unknown figure " + what);
  }
  return 0;
}
