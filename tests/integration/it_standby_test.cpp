// A switch with two supervisors, against real fdmi processes: the standby's
// runtime stores stay the active's, key for key and byte for byte, through
// a storm and through its synchronisation window; a switchover (asked for,
// or the active killed) loses nothing that was accepted, and the rest of
// the fabric holds the same; a killed standby syncs again; a failed
// snapshot leaves the standby with empty stores, says so and is tried
// again; a standby whose store fills is out of sync, so the active is
// restarted with its state instead; the frames waiting for an active that
// ends reach the switch's next server; two switchovers bring the first
// card back; the standby answers CLI requests.
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <regex>

#include "tests/integration/fabric_fixture.h"

namespace fdmi_it {
namespace {

const std::vector<std::string> k_vsan1 = {"sw1", "sw2", "sw3"};
const std::string k_node = "20:00:00:00:00:ee:00:01";

// The line fabric, its middle switch with two supervisors.
std::string pair_fabric() {
  std::string t = k_line_fabric;
  const std::string at = "name = \"sw2\"\n";
  t.insert(t.find(at) + at.size(), "supervisors = 2\n");
  return t;
}

// Neutral HBA identifiers: NAA 1, company id 00:00:00.
std::string storm_id(int series, int n) {
  char b[32];
  std::snprintf(b, sizeof b, "10:00:00:00:00:e%d:%02x:%02x", series % 10, (n >> 8) & 0xff, n & 0xff);
  return b;
}

using rows = std::map<std::string, std::string>;  // key bytes -> value bytes

// Every record of one store, read from a copy of its file and write-ahead
// log: the server keeps the original locked while it runs.
rows read_store(const fs::path& file, const fs::path& scratch) {
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const fs::path copy = scratch / file.filename();
  for (const char* side : {"", "-wal"}) {
    fs::path from = file;
    from += side;
    fs::path to = copy;
    to += side;
    if (fs::exists(from)) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  }
  rows out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << copy << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT k, v FROM kv", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto blob = [&](int col) {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st, col));
        return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, col)));
      };
      out[blob(0)] = blob(1);
    }
  } else {
    ADD_FAILURE() << "no kv table in " << copy << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

class FabricStandby : public Fabric {
 protected:
  json status_of(const std::string& sw) {
    json st = ctl_json({"status"});
    for (const auto& s : st["switches"])
      if (s["name"] == sw) return s;
    return json();
  }
  json card(const std::string& sw, const std::string& role) {
    json s = status_of(sw);
    for (const auto& c : s["supervisors"])
      if (c["role"] == role) return c;
    return json();
  }
  ::testing::AssertionResult in_sync(const std::string& sw, std::chrono::milliseconds limit = 30s) {
    json last;
    if (eventually(
            [&] {
              last = status_of(sw);
              const json& sups = last["supervisors"];
              return sups.size() == 2 && sups[0]["state"] == "active" && sups[1]["state"] == "standby ready";
            },
            limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << sw << " not in sync: " << last.dump();
  }

  // The folder of a card of sw2: card 1 in the switch's folder, card 2 below it.
  fs::path card_dir(int n) { return n == 1 ? dir / "sw2" : dir / "sw2" / "card2"; }
  rows store_of(int n, const char* which) {
    return read_store(card_dir(n) / "volatile" / (std::string("fdmi_runtime_") + which + ".varn"),
                      dir / ("copy" + std::to_string(n)));
  }
  // Waits until both cards' runtime stores hold the same records.
  ::testing::AssertionResult stores_agree(std::chrono::milliseconds limit = 20s) {
    std::string last;
    if (eventually(
            [&] {
              for (const char* which : {"db", "cfg"}) {
                const rows a = store_of(1, which), b = store_of(2, which);
                if (a != b) {
                  last = std::string(which) + ": card 1 holds " + std::to_string(a.size()) + " records, card 2 " +
                         std::to_string(b.size());
                  return false;
                }
                if (a.empty() && std::string(which) == "db") {
                  last = "no records";
                  return false;
                }
              }
              return true;
            },
            limit))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the cards' stores differ: " << last;
  }

  // Registers count HBAs of a series at sw2's management port (which each
  // lists among its ports, so it moves to the newest), four senders at
  // once; the identifiers that were accepted.
  std::set<std::string> storm(int series, int count) {
    std::set<std::string> accepted;
    std::mutex mu;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        for (int n = t; n < count; n += 4) {
          const std::string id = storm_id(series, n);
          run_result r = ctl({"rhba", id, "--switch", "sw2", "--port", id, "--port", k_mgmt2, "--attr",
                              "node-name=" + k_node, "--attr", "serial-number=S" + std::to_string(n)});
          if (r.status == 0) {
            std::lock_guard<std::mutex> lock(mu);
            accepted.insert(id);
          }
        }
      });
    for (auto& s : senders) s.join();
    return accepted;
  }

  std::set<std::string> fabric_ports() { return {k_port_a, k_port_b1, k_port_b2}; }

  std::string daemon_log() {
    std::ifstream in(dir / "fabricsim.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The first number after `before` in the daemon's log line holding it, or -1.
  long long logged_count(const std::string& before) {
    const std::string text = daemon_log();
    const size_t at = text.find(before);
    if (at == std::string::npos) return -1;
    return std::atoll(text.c_str() + at + before.size());
  }
};

// A small tmpfs over a folder for as long as the test runs; unmounted
// (lazily: the servers may still hold files there) whatever the test's end.
class small_folder {
 public:
  explicit small_folder(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=2m,mode=700") == 0) {
      mounted_ = true;
      return;
    }
    why_ = std::string(std::strerror(errno)) +
           (::geteuid() != 0 ? " (the test mounts a tmpfs and must run as root, as CI does)" : "");
  }
  ~small_folder() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  small_folder(const small_folder&) = delete;
  small_folder& operator=(const small_folder&) = delete;
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& why() const { return why_; }
  // Fills the folder but for `leave` bytes with one file; its path.
  fs::path fill(uint64_t leave) {
    struct statvfs v {};
    if (::statvfs(at_.c_str(), &v) != 0) return {};
    const uint64_t free_bytes = uint64_t{v.f_bavail} * v.f_frsize;
    const fs::path filler = at_ / "filler";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    for (uint64_t n = 0; n + leave + block.size() <= free_bytes; n += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return filler;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(FabricStandby, StandbyStoresHoldTheActivesRecordsAfterAStorm) {
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  const std::set<std::string> accepted = storm(1, 30);
  ASSERT_EQ(accepted.size(), 30u);
  // Updates and deregistrations: the management port's attributes again
  // and again, some HBAs gone.
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(ctl({"rpa", "--switch", "sw2", k_mgmt2, "--attr", "host-name=mgmt-" + std::to_string(n)}).status, 0);
  // A deregistration comes from a port of the HBA: the management port
  // moves to each new HBA, which is then deregistered.
  for (int n = 30; n < 40; ++n) {
    const std::string id = storm_id(1, n);
    EXPECT_EQ(ctl({"rhba", id, "--switch", "sw2", "--port", id, "--port", k_mgmt2, "--attr", "node-name=" + k_node}).status, 0);
    EXPECT_EQ(ctl({"dhba", id, "--switch", "sw2"}).status, 0);
  }
  std::set<std::string> want = fabric_ports();
  for (int n = 0; n < 30; ++n) want.insert(storm_id(1, n));
  ASSERT_TRUE(all_hold(k_vsan1, 1, want));
  EXPECT_TRUE(stores_agree());
  EXPECT_GT(store_of(2, "db").size(), 30u);
  EXPECT_EQ(card("sw2", "standby")["state"], "standby ready");
}

// Registrations keep arriving while the switch changes its active card.
class FabricSwitchover : public FabricStandby, public ::testing::WithParamInterface<bool> {};

TEST_P(FabricSwitchover, NothingAcceptedIsLostAndTheFabricHoldsTheSame) {
  const bool by_kill = GetParam();
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  const json before = status_of("sw2");
  const json sw1_before = status_of("sw1"), sw3_before = status_of("sw3");
  ASSERT_EQ(before["supervisors"][0]["card"], 1);

  std::set<std::string> accepted;
  std::thread load([&] { accepted = storm(2, 60); });
  std::this_thread::sleep_for(300ms);
  if (by_kill) {
    EXPECT_EQ(ctl_json({"kill", "sw2"})["role"], "active");
  } else {
    json so = ctl_json({"switchover", "sw2"}, 90s);
    EXPECT_EQ(so["active_card"], 2) << so.dump();
    EXPECT_EQ(so["mismatch"], false) << so.dump();
  }
  load.join();
  const std::set<std::string> after = storm(3, 8);
  EXPECT_EQ(after.size(), 8u);

  ASSERT_TRUE(eventually([&] { return card("sw2", "active")["card"] == 2; }, 20s)) << status_of("sw2").dump();
  // Every accepted registration is there, at every switch, once; nothing
  // else but what was sent and went unanswered.
  std::set<std::string> held;
  ASSERT_TRUE(eventually(
      [&] {
        held = hbas("sw2", 1);
        return std::includes(held.begin(), held.end(), accepted.begin(), accepted.end()) &&
               std::includes(held.begin(), held.end(), after.begin(), after.end());
      },
      20s))
      << "accepted " << accepted.size() << ", held " << held.size();
  for (const auto& id : held) {
    const bool expected = fabric_ports().count(id) || id.rfind("10:00:00:00:00:e2", 0) == 0 ||
                          id.rfind("10:00:00:00:00:e3", 0) == 0;
    EXPECT_TRUE(expected) << id;
  }
  EXPECT_TRUE(all_hold(k_vsan1, 1, held));
  EXPECT_TRUE(details_agree(k_vsan1, 1));
  // The other switches' servers never noticed: the same processes.
  EXPECT_EQ(status_of("sw1")["pid"], sw1_before["pid"]);
  EXPECT_EQ(status_of("sw3")["pid"], sw3_before["pid"]);
  // The old active comes back as the standby and syncs again.
  ASSERT_TRUE(in_sync("sw2"));
  EXPECT_EQ(card("sw2", "standby")["card"], 1);
  EXPECT_TRUE(stores_agree());
}

INSTANTIATE_TEST_SUITE_P(How, FabricSwitchover, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "ActiveKilled" : "OnCommand"; });

TEST_F(FabricStandby, RecordsChangedDuringTheSynchronisationReachTheStandby) {
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  // A stream of registrations while the standby restarts and syncs: some
  // land between the snapshot and the standby's completion. A few tries,
  // as the window is short.
  size_t held = 0;
  for (int attempt = 0; attempt < 6 && held == 0; ++attempt) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    for (int t = 0; t < 4; ++t)
      load.emplace_back([&, t] {
        for (int n = t; !stop && n < 1000; n += 4) {
          const std::string id = storm_id(4, attempt * 1000 + n);
          (void)ctl({"rhba", id, "--switch", "sw2", "--port", id, "--port", k_mgmt2, "--attr", "node-name=" + k_node});
        }
      });
    std::this_thread::sleep_for(100ms);
    ctl_json({"kill", "sw2", "--standby"});
    EXPECT_TRUE(eventually([&] { return card("sw2", "standby")["syncs"] == attempt + 2; }, 30s));
    std::this_thread::sleep_for(200ms);
    stop = true;
    for (auto& l : load) l.join();
    ASSERT_TRUE(in_sync("sw2"));
    held = card("sw2", "standby")["held_last_sync"].get<size_t>();
  }
  EXPECT_GT(held, 0u) << "no record ever fell in the synchronisation window";
  EXPECT_TRUE(stores_agree());
}

TEST_F(FabricStandby, AKilledStandbyRestartsAndSyncsAgain) {
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  const json first = card("sw2", "standby");
  EXPECT_EQ(ctl_json({"kill", "sw2", "--standby"})["pid"], first["pid"]);
  ASSERT_TRUE(eventually([&] { return card("sw2", "standby")["syncs"] == 2; }, 30s)) << status_of("sw2").dump();
  ASSERT_TRUE(in_sync("sw2"));
  const json again = card("sw2", "standby");
  EXPECT_NE(again["pid"], first["pid"]);
  EXPECT_EQ(again["last_exit"]["signal"], SIGKILL);
  EXPECT_EQ(card("sw2", "active")["pid"], status_of("sw2")["pid"]);
  const std::set<std::string> accepted = storm(5, 8);
  EXPECT_EQ(accepted.size(), 8u);
  EXPECT_TRUE(stores_agree());
}

TEST_F(FabricStandby, AFailedSnapshotLeavesTheStandbyWithEmptyStores) {
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  // The snapshot's destination on the standby card is not a folder any more.
  const fs::path gsync = card_dir(2) / "volatile" / "gsync";
  fs::remove_all(gsync);
  std::ofstream(gsync) << "not a folder";
  for (const char* which : {"db", "cfg", "dbg"}) fs::remove(card_dir(2) / "volatile" / (std::string("fdmi_runtime_") + which + ".varn"));
  ctl_json({"kill", "sw2", "--standby"});
  json sb;
  ASSERT_TRUE(eventually(
      [&] {
        sb = card("sw2", "standby");
        return sb["state"] == "failed";
      },
      30s))
      << sb.dump();
  EXPECT_NE(sb["last_failure"].get<std::string>().find("snapshot failed"), std::string::npos) << sb.dump();
  EXPECT_NE(sb["last_failure"].get<std::string>().find("empty stores"), std::string::npos) << sb.dump();
  EXPECT_FALSE(sb["pid"].is_null());
  EXPECT_TRUE(store_of(2, "db").empty());
  EXPECT_TRUE(fs::exists(card_dir(2) / "volatile" / "fdmi_runtime_db.varn"));
  EXPECT_TRUE(sb["next_sync_in_ms"].is_number()) << sb.dump();
  // Not in sync: a switchover is refused, and the switch serves on. (It is
  // tried again meanwhile, so it may be syncing.)
  run_result r = ctl({"switchover", "sw2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("switchover refused: the standby is not in sync ("), std::string::npos) << r.err;
  EXPECT_TRUE(all_hold(k_vsan1, 1, fabric_ports()));
  // Tried again and again, with a growing wait; the same process.
  ASSERT_TRUE(eventually(
      [&] {
        sb = card("sw2", "standby");
        return sb["state"] == "failed" && sb["next_sync_in_ms"].is_number() && sb["next_sync_in_ms"].get<int64_t>() > 1000;
      },
      20s))
      << sb.dump();
  EXPECT_EQ(card("sw2", "standby")["pid"], sb["pid"]);  // nothing crashed
  EXPECT_EQ(card("sw2", "standby")["syncs"], 1);
  run_result text = ctl({"status"});
  EXPECT_NE(text.out.find("next try in "), std::string::npos) << text.out;

  // With its folder back the standby syncs again by itself.
  fs::remove(gsync);
  fs::create_directory(gsync);
  ASSERT_TRUE(in_sync("sw2", 45s));
  EXPECT_EQ(card("sw2", "standby")["pid"], sb["pid"]);
  EXPECT_TRUE(card("sw2", "standby")["next_sync_in_ms"].is_null());
  EXPECT_TRUE(stores_agree());
}

TEST_F(FabricStandby, AStandbyWhoseStoreFillsIsOutOfSyncAndTheActiveRestartsWithItsState) {
  // The standby card's runtime stores on a folder of 2 MiB, nearly full.
  small_folder small(card_dir(2) / "volatile");
  ASSERT_TRUE(small.mounted()) << "cannot mount a tmpfs on " << card_dir(2) / "volatile" << ": " << small.why();
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  const fs::path filler = small.fill(64 * 1024);
  ASSERT_FALSE(filler.empty());

  // Registrations at sw2 (its own) and at sw1 (a peer's, which sw2 stores
  // and mirrors too) until the standby's store refuses a record.
  std::set<std::string> accepted;
  std::mutex mu;
  json sb;
  bool refused = false;
  for (int batch = 0; batch < 40 && !refused; ++batch) {
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        for (int k = t; k < 20; k += 4) {
          const int n = batch * 20 + k;
          const std::string id = storm_id(7, n);
          const bool own = n % 2 == 0;
          run_result r = ctl({"rhba", id, "--switch", own ? "sw2" : "sw1", "--port", id, "--port", own ? k_mgmt2 : k_mgmt1,
                              "--attr", "node-name=" + k_node, "--attr", "serial-number=S" + std::to_string(n)});
          if (r.status == 0) {
            std::lock_guard<std::mutex> lock(mu);
            accepted.insert(id);
          }
        }
      });
    for (auto& t : senders) t.join();
    sb = card("sw2", "standby");
    refused = sb["store"]["failed_writes"].get<int>() > 0;
  }
  ASSERT_TRUE(refused) << "the standby's store never refused a record: " << sb.dump();
  // Out of sync at once, with the count and the error; it is tried again
  // (and fails again, its folder being full) meanwhile.
  EXPECT_EQ(sb["in_sync"], false) << sb.dump();
  EXPECT_TRUE(sb["store"]["failing"].get<bool>()) << sb.dump();
  EXPECT_TRUE(sb["next_sync_in_ms"].is_number() || sb["state"] == "standby syncing") << sb.dump();
  EXPECT_GT(logged_count("sw2 card 2 (standby): out of sync: the standby could not store "), 0) << daemon_log();
  EXPECT_NE(daemon_log().find("mirror records (last error 0x"), std::string::npos);
  run_result text = ctl({"status"});
  EXPECT_NE(text.out.find("failed writes, last error 0x"), std::string::npos) << text.out;
  run_result so = ctl({"switchover", "sw2"});
  EXPECT_EQ(so.status, 1);
  EXPECT_NE(so.err.find("sw2: switchover refused: the standby is not in sync ("), std::string::npos) << so.err;

  // The active dies: no switchover to a standby that lacks records; card 1
  // comes back from its own stores with every HBA it accepted or learned.
  const json before = status_of("sw2");
  ctl_json({"kill", "sw2"});
  json active;
  ASSERT_TRUE(eventually(
      [&] {
        active = card("sw2", "active");
        return active["state"] == "active" && active["starts"] == before["starts"].get<int>() + 1;
      },
      30s))
      << active.dump();
  EXPECT_EQ(active["card"], 1);
  EXPECT_EQ(active["switchovers"], 0);
  EXPECT_NE(active["last_failover"].get<std::string>().find("restarted card 1 with its state: the standby was not in sync ("),
            std::string::npos)
      << active.dump();
  EXPECT_NE(daemon_log().find("sw2: restarted card 1 with its state: the standby was not in sync ("), std::string::npos);
  std::set<std::string> want = fabric_ports();
  want.insert(accepted.begin(), accepted.end());
  EXPECT_TRUE(all_hold(k_vsan1, 1, want));

  // Room again: the standby syncs by itself, at its next try.
  fs::remove(filler);
  ASSERT_TRUE(in_sync("sw2", 45s));
  sb = card("sw2", "standby");
  EXPECT_EQ(sb["store"]["failing"], false) << sb.dump();
  EXPECT_TRUE(sb["next_sync_in_ms"].is_null()) << sb.dump();
  EXPECT_TRUE(stores_agree());
}

// A boot storm at the peers sends sw2 thousands of frames; its active card
// is killed while they wait for it in the daemon. They go, in order, to
// the switch's next server: the standby after a switchover, or card 1
// restarted when the standby is not in sync (killed just before).
class FabricQueued : public FabricStandby, public ::testing::WithParamInterface<bool> {};

TEST_P(FabricQueued, FramesWaitingForAnEndedActiveReachTheSwitchsNextServer) {
  const bool switching = GetParam();
  const std::string gen = (fs::path(FABRICSIM_BINARY).parent_path() / "storm-fabric").string();
  run_result g = run({gen, "--switches", "3", "--hbas", "6000", "--topology", "line"}, 30s);
  ASSERT_EQ(g.status, 0) << g.err;
  std::string toml = g.out;
  const std::string at = "name = \"sw2\"\n";
  toml.insert(toml.find(at) + at.size(), "supervisors = 2\n");
  start_fabric(toml, 60, "up");
  ASSERT_TRUE(in_sync("sw2"));
  if (!switching) ctl_json({"kill", "sw2", "--standby"});
  ctl_json({"kill", "sw2"});
  ASSERT_EQ(ctl({"wait", "--registered", "--timeout", "120"}, 150s).status, 0);

  // What waited when the card ended, and what of it reached the next server.
  const std::string text = daemon_log();
  std::smatch kept, went;
  ASSERT_TRUE(std::regex_search(text, kept,
                                std::regex(switching ? "sw2: ([0-9]+) frames and [0-9]+ messages waiting for card 1 kept for "
                                                       "card 2 after the switchover"
                                                     : "sw2: ([0-9]+) frames and [0-9]+ messages waiting for card 1 kept for "
                                                       "card 1 restarted")))
      << text;
  ASSERT_TRUE(std::regex_search(text, went,
                                std::regex(switching ? "switchover done: [^\n]*; ([0-9]+) frames and [0-9]+ messages kept from "
                                                       "card 1's queues,"
                                                     : "sw2: ([0-9]+) frames kept for the restart delivered to card 1\n")))
      << text;
  EXPECT_GT(std::stoll(kept[1]), 0) << "no frame waited for sw2's active when it was killed";
  // After a restart, those that came while it started are delivered too.
  if (switching)
    EXPECT_EQ(went[1], kept[1]);
  else
    EXPECT_GE(std::stoll(went[1]), std::stoll(kept[1]));
  std::cerr << "sw2: " << kept[1] << " frames waited for the killed active card\n";
  EXPECT_EQ(text.find("datagrams discarded"), std::string::npos) << text;

  // Every registration accepted anywhere is at sw2, as at the others.
  const json fabric = ctl_json({"list"}, 60s);
  std::set<std::string> want;
  for (const auto& h : fabric["hbas"])
    for (const auto& p : h["ports"])
      for (const auto& step : p["registration"])
        if (step["cmd"] == "RHBA" && step["result"] == "accept") want.insert(p["wwn"].get<std::string>());
  EXPECT_GT(want.size(), 5000u);
  // The last of the peers' updates may still be on their way.
  for (const std::string& sw : k_vsan1) {
    std::set<std::string> held;
    EXPECT_TRUE(eventually(
        [&] {
          held = hbas(sw, 1);
          return std::includes(held.begin(), held.end(), want.begin(), want.end());
        },
        30s))
        << sw << " holds " << held.size() << " of " << want.size();
  }
}

INSTANTIATE_TEST_SUITE_P(How, FabricQueued, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "Switchover" : "RestartedWithItsState"; });

TEST_F(FabricStandby, TwoSwitchoversBringTheFirstCardBackWithTheSameDatabase) {
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  ASSERT_EQ(storm(6, 6).size(), 6u);
  ASSERT_TRUE(details_agree(k_vsan1, 1));
  const json before = view("sw2", 1, true);
  ASSERT_FALSE(before.is_null());
  for (int expected_card : {2, 1}) {
    SCOPED_TRACE("to card " + std::to_string(expected_card));
    json so = ctl_json({"switchover", "sw2"}, 90s);
    EXPECT_EQ(so["active_card"], expected_card) << so.dump();
    EXPECT_EQ(view("sw2", 1, true), before);
    ASSERT_TRUE(in_sync("sw2"));
  }
  EXPECT_EQ(card("sw2", "active")["switchovers"], 2);
  EXPECT_EQ(view("sw2", 10, true), view("sw1", 10, true));
  EXPECT_TRUE(details_agree(k_vsan1, 1));
}

TEST_F(FabricStandby, ACliRequestIsServedByTheStandby) {
  start_fabric(pair_fabric());
  ASSERT_TRUE(in_sync("sw2"));
  // The standby keeps stores only; its database is built at switchover.
  json on_standby = ctl_json({"cli", "sw2", "--standby", "hbas", "--vsan", "1"});
  EXPECT_EQ(on_standby["vsans"][0]["hba_count"], 0) << on_standby.dump();
  EXPECT_EQ(ctl_json({"cli", "sw2", "--standby", "suppress-list"})["suppressed"], json::array());
  const json on_active = ctl_json({"cli", "sw2", "hbas", "--vsan", "1"});
  EXPECT_EQ(on_active["vsans"][0]["hba_count"], 3);
  // The same card, once active, answers from the database it rebuilt.
  ctl_json({"switchover", "sw2"}, 90s);
  EXPECT_EQ(ctl_json({"cli", "sw2", "hbas", "--vsan", "1"}), on_active);
  // A switch with one supervisor has no standby to ask.
  run_result r = ctl({"cli", "sw1", "--standby", "hbas"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sw1 has one supervisor, no standby"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace fdmi_it
