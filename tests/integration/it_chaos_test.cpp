// The fabric keeps its word under faults. A seeded schedule kills actives
// and standbys, switches supervisors over, cuts and mends links, logs ports
// in and out and sends them RHBA, RPA, DHBA and DPRT, for a bounded time;
// then the fabric is healed (every link up, every server running, standbys
// in sync, every port logged in) and left to retransmit, and the checker
// holds every switch's memory and every card's store against what was
// acknowledged. A boot storm with servers killed under it does the same for
// login registrations. FDMI_CHAOS_SEED and FDMI_CHAOS_SECONDS choose the
// schedule, FDMI_STORM_HBAS and FDMI_STORM_KILLS the storm; a failure
// prints the seed, the schedule and what each step answered, and
// FDMI_KEEP=1 keeps the folder (tests/integration/chaos-soak.sh runs many
// seeds).
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "tests/integration/fabric_checker.h"

namespace fdmi_it {
namespace {

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  try {
    return std::stoi(v);
  } catch (const std::exception&) {
    return fallback;
  }
}

std::string hex2(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02x", v & 0xff);
  return b;
}

// The first 300 characters of a tool's output, without its line ends.
std::string trimmed(std::string s) {
  if (s.size() > 300) s.resize(300);
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// A simulated port and the HBA named after it; extra is a second port the
// schedule's RHBA lists beside it (never logged in).
struct chaos_port {
  std::string wwn, node, extra, sw;
};

constexpr int k_switches = 5;
constexpr int k_ports_per_switch = 3;
const std::vector<std::pair<std::string, std::string>> k_ring = {
    {"sw1", "sw2"}, {"sw2", "sw3"}, {"sw3", "sw4"}, {"sw4", "sw5"}, {"sw5", "sw1"}};
const std::vector<switch_cards> k_chaos_cards = {{"sw1", 1}, {"sw2", 2}, {"sw3", 1}, {"sw4", 2}, {"sw5", 1}};

// Five switches in a ring in VSAN 1, sw2 and sw4 with two supervisors,
// three single-port HBAs at each (neutral WWNs, company id 00:00:00).
std::string chaos_fabric(std::vector<chaos_port>& ports) {
  // A killed server stays down a second: long enough for its peers to owe
  // it announcements, short of the system manager's restart limits.
  std::string t = "[sim]\nheartbeat_ms = 500\nrestart_delay_ms = 1000\n";
  for (const auto& c : k_chaos_cards)
    t += "\n[[switch]]\nname = \"" + c.name + "\"\n" + (c.supervisors == 2 ? "supervisors = 2\n" : "");
  t += "\n[[vsan]]\nid = 1\nmembers = [";
  for (int s = 1; s <= k_switches; ++s)
    t += std::string(s > 1 ? ", " : " ") + "{ switch = \"sw" + std::to_string(s) + "\", domain = " + std::to_string(s) + " }";
  t += " ]\n";
  for (const auto& [a, b] : k_ring) t += "\n[[link]]\na = \"" + a + "\"\nb = \"" + b + "\"\n";
  for (int s = 1; s <= k_switches; ++s)
    for (int n = 1; n <= k_ports_per_switch; ++n) {
      const std::string tail = hex2(0xc0 + s) + ":00:" + hex2(n);
      chaos_port p{"10:00:00:00:00:" + tail, "20:00:00:00:00:" + tail, "11:00:00:00:00:" + tail,
                   "sw" + std::to_string(s)};
      t += "\n[[hba]]\nname = \"chaos-" + std::to_string(s) + "-" + std::to_string(n) + "\"\nnode_wwn = \"" + p.node +
           "\"\n[hba.attributes]\nmodel = \"CH-1\"\n[[hba.port]]\nwwn = \"" + p.wwn + "\"\nswitch = \"" + p.sw +
           "\"\nvsan = 1\n[hba.port.attributes]\nhost_name = \"chaos-host\"\n";
      ports.push_back(p);
    }
  return t;
}

enum class act { login, logout, rhba, dhba, dprt_extra, dprt_own, rpa, kill, kill_standby, switchover, link_down, link_up };

const char* act_name(act a) {
  switch (a) {
    case act::login: return "login";
    case act::logout: return "logout";
    case act::rhba: return "rhba";
    case act::dhba: return "dhba";
    case act::dprt_extra: return "dprt-extra";
    case act::dprt_own: return "dprt-own";
    case act::rpa: return "rpa";
    case act::kill: return "kill";
    case act::kill_standby: return "kill-standby";
    case act::switchover: return "switchover";
    case act::link_down: return "link-down";
    case act::link_up: return "link-up";
  }
  return "?";
}

struct step {
  int64_t at_ms = 0;
  act what = act::rpa;
  int port = -1;        // HBA steps: index of the port
  int roll = 0;         // HBA steps: 0 ... 99, chooses the request (hba_action)
  std::string sw, sw2;  // fault steps: the switch, or a link's two ends
  std::string text() const {
    std::string s = "+" + std::to_string(at_ms) + "ms " + (port >= 0 ? "hba" : act_name(what));
    if (port >= 0) s += " port#" + std::to_string(port) + " roll " + std::to_string(roll);
    if (!sw.empty()) s += " " + sw;
    if (!sw2.empty()) s += " " + sw2;
    return s;
  }
};

// Two lanes drawn from one seed: the faults, one every 1 to 3 s, and the
// HBAs' requests, one every 0.1 to 0.7 s, each a port and a roll. A switch gets at most three kills
// or switchovers in any minute, so the system manager never gives it up
// (it does after more than five restarts in 60 s).
struct schedule {
  std::vector<step> faults, hbas;
  std::string text() const {
    std::string s = "faults:\n";
    for (const auto& f : faults) s += "  " + f.text() + "\n";
    s += "hba requests:\n";
    for (const auto& h : hbas) s += "  " + h.text() + "\n";
    return s;
  }
};

schedule draw_schedule(uint32_t seed, int seconds, size_t port_count) {
  schedule out;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int64_t end = int64_t{seconds} * 1000;

  std::map<std::string, std::vector<int64_t>> blows;  // switch -> times of kills and switchovers
  std::set<size_t> down;                              // links down
  for (int64_t t = 500; t < end; t += pick(1000, 3000)) {
    step s;
    s.at_ms = t;
    const int r = pick(0, 9);
    if (r < 3 || r == 9) {
      s.what = r == 9 ? act::kill_standby : act::kill;
    } else if (r < 5) {
      s.what = act::switchover;
    } else {
      s.what = (!down.empty() && (r >= 7 || down.size() >= 2)) ? act::link_up : act::link_down;
    }
    if (s.what == act::link_down || s.what == act::link_up) {
      std::vector<size_t> choices;
      for (size_t i = 0; i < k_ring.size(); ++i)
        if (down.count(i) == (s.what == act::link_up ? 1u : 0u)) choices.push_back(i);
      const size_t i = choices[static_cast<size_t>(pick(0, static_cast<int>(choices.size()) - 1))];
      s.sw = k_ring[i].first;
      s.sw2 = k_ring[i].second;
      if (s.what == act::link_down) down.insert(i);
      else down.erase(i);
    } else {
      std::vector<std::string> choices;
      for (const auto& c : k_chaos_cards) {
        if (s.what != act::kill && c.supervisors < 2) continue;
        const auto& b = blows[c.name];
        if (std::count_if(b.begin(), b.end(), [&](int64_t x) { return t - x < 60000; }) < 3) choices.push_back(c.name);
      }
      if (choices.empty()) continue;
      s.sw = choices[static_cast<size_t>(pick(0, static_cast<int>(choices.size()) - 1))];
      blows[s.sw].push_back(t);
    }
    out.faults.push_back(s);
  }

  for (int64_t t = 200; t < end; t += pick(100, 700)) {
    step s;
    s.at_ms = t;
    s.port = pick(0, static_cast<int>(port_count) - 1);
    s.roll = pick(0, 99);
    out.hbas.push_back(s);
  }
  return out;
}

// What an HBA step does, from its roll and what the HBA is known to be, so
// that most requests have something to change: a registered HBA is updated
// or taken apart, an absent one registered again, one in doubt cleared by
// its port leaving (and logging in again at a later step).
act hba_action(int roll, bool logged_in, const hba_promise* p, const chaos_port& port) {
  if (!logged_in) return act::login;
  using fate = hba_promise::fate;
  const fate f = p == nullptr ? fate::unknown : p->f;
  if (f == fate::absent) return roll < 85 ? act::rhba : roll < 92 ? act::dhba : act::logout;
  const bool own = p != nullptr && p->ports && p->ports->count(port.wwn);
  const bool extra = p != nullptr && p->ports && p->ports->count(port.extra);
  if (f == fate::present && own && extra)
    return roll < 35 ? act::rpa : roll < 60 ? act::dprt_extra : roll < 80 ? act::dhba : roll < 90 ? act::dprt_own : act::logout;
  if (f == fate::present && own)
    return roll < 40 ? act::rpa : roll < 65 ? act::dhba : roll < 75 ? act::dprt_own : roll < 88 ? act::rhba : act::logout;
  return roll < 50 ? act::logout : roll < 75 ? act::dhba : act::rhba;
}

class FabricChaos : public Fabric {
 protected:
  fabric_checker checker(const std::vector<switch_cards>& cards, std::vector<int> vsans) {
    return fabric_checker([this](std::vector<std::string> a, std::chrono::milliseconds l) { return ctl(std::move(a), l); },
                          dir, cards, std::move(vsans));
  }

  // Waits until every server runs with its sockets up and every standby is
  // in sync; what was not, or nothing.
  std::string wait_healed(std::chrono::milliseconds limit) {
    std::string last;
    eventually(
        [&] {
          last.clear();
          run_result r = ctl({"--json", "status"}, 30s);
          json st;
          try {
            st = json::parse(r.out);
          } catch (const json::exception&) {
            last = "status unreadable: " + r.out + r.err;
            return false;
          }
          for (const auto& s : st["switches"]) {
            if (s["state"] != "running" || s["up"] != true) last += " " + s["name"].get<std::string>() + " " + s.dump();
            const json& sups = s["supervisors"];
            if (sups.size() == 2 && sups[1]["state"] != "standby ready")
              last += " " + s["name"].get<std::string>() + " standby " + sups[1].dump();
          }
          return last.empty();
        },
        limit);
    return last;
  }
};

TEST_F(FabricChaos, EveryAcknowledgementHoldsAfterARandomSchedule) {
  const uint32_t seed = static_cast<uint32_t>(env_int("FDMI_CHAOS_SEED", 1));
  const int seconds = env_int("FDMI_CHAOS_SECONDS", 25);
  std::vector<chaos_port> ports;
  const std::string toml = chaos_fabric(ports);
  const schedule plan = draw_schedule(seed, seconds, ports.size());
  std::mutex mu;
  std::vector<std::string> story;  // what each step answered, in order of its end
  const std::string again = "FDMI_CHAOS_SEED=" + std::to_string(seed) + " FDMI_CHAOS_SECONDS=" +
                            std::to_string(seconds) + " it_chaos_test --gtest_filter='*RandomSchedule*'";
  SCOPED_TRACE("again: " + again);

  start_fabric(toml, 90);
  if (HasFatalFailure()) return;
  ledger led;
  for (const auto& p : ports) led.track(1, p.wwn);
  const json listed = ctl_json({"list"}, 60s);
  for (const auto& h : listed["hbas"])
    for (const auto& p : h["ports"]) led.login(1, p["wwn"], p["registration"]);

  const auto t0 = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  };
  auto say = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    story.push_back("+" + std::to_string(since()) + "ms " + line);
  };
  // Steps that fall far behind their time (a lane stuck on a long wait) are
  // dropped rather than stretching the run.
  const int64_t cutoff = int64_t{seconds} * 1000 + 20000;
  auto wait_for = [&](const step& s) {
    const auto at = t0 + std::chrono::milliseconds(s.at_ms);
    if (std::chrono::steady_clock::now() < at) std::this_thread::sleep_until(at);
    return since() < cutoff;
  };

  std::thread faults([&] {
    for (const step& s : plan.faults) {
      if (!wait_for(s)) break;
      run_result r;
      switch (s.what) {
        case act::kill: r = ctl({"--json", "kill", s.sw}); break;
        case act::kill_standby: r = ctl({"--json", "kill", s.sw, "--standby"}); break;
        case act::switchover: r = ctl({"--json", "switchover", s.sw, "--timeout", "30"}, 45s); break;
        case act::link_down: r = ctl({"--json", "link-down", s.sw, s.sw2}); break;
        case act::link_up: r = ctl({"--json", "link-up", s.sw, s.sw2}); break;
        default: break;
      }
      say(s.text() + " -> " + std::to_string(r.status) + " " + trimmed(r.out) + trimmed(r.err));
    }
  });

  // One HBA request at a time, so each HBA's answers come in the order its
  // requests went. A request whose answer is unknown may still be carried
  // out late (a frame held for a switchover), so its HBA rests a while.
  std::vector<bool> logged_in(ports.size(), true);
  std::vector<std::chrono::steady_clock::time_point> rest_until(ports.size());
  int n = 0;
  for (step s : plan.hbas) {
    if (!wait_for(s)) break;
    const size_t i = static_cast<size_t>(s.port);
    const chaos_port& p = ports[i];
    ++n;
    if (std::chrono::steady_clock::now() < rest_until[i]) {
      say(s.text() + " skipped: the HBA rests after an unknown answer");
      continue;
    }
    s.what = hba_action(s.roll, logged_in[i], led.find(1, p.wwn), p);
    const std::vector<std::string> from = {"--from", p.wwn, "--timeout-ms", "3000"};
    auto fdmi = [&](std::vector<std::string> args) {
      args.insert(args.begin(), "--json");
      args.insert(args.end(), from.begin(), from.end());
      const run_result r = ctl(args, 20s);
      const ledger::answer a = ledger::read_answer(r);
      if (a.k == ledger::answer::kind::unknown) rest_until[i] = std::chrono::steady_clock::now() + 15s;
      say(s.text() + " " + act_name(s.what) + " " + p.wwn + " -> " + a.text.substr(0, 200));
      return a;
    };
    switch (s.what) {
      case act::rhba:
        led.rhba(1, p.wwn, {p.wwn, p.extra},
                 fdmi({"rhba", p.wwn, "--port", p.wwn, "--port", p.extra, "--attr", "node-name=" + p.node, "--attr",
                       "model=CH-" + std::to_string(n)}));
        break;
      case act::dhba: led.dhba(1, p.wwn, fdmi({"dhba", p.wwn})); break;
      case act::dprt_extra: led.dprt(1, p.wwn, p.extra, fdmi({"dprt", p.extra})); break;
      case act::dprt_own: led.dprt(1, p.wwn, p.wwn, fdmi({"dprt", p.wwn})); break;
      case act::rpa: {
        const std::string host = "chaos-" + std::to_string(n);
        led.rpa(1, p.wwn, p.wwn, {{"host_name", host}}, fdmi({"rpa", p.wwn, "--attr", "host-name=" + host}));
        break;
      }
      case act::logout: {
        const run_result r = ctl({"--json", "logout", p.wwn});
        say(s.text() + " logout " + p.wwn + " -> " + std::to_string(r.status) + " " + trimmed(r.out));
        led.unknown(1, p.wwn, "logout (exit " + std::to_string(r.status) + ")");
        if (r.status == 0) logged_in[i] = false;
        // Its server hears of it by notification, not in line with frames.
        rest_until[i] = std::chrono::steady_clock::now() + 3s;
        break;
      }
      case act::login: {
        const run_result r = ctl({"--json", "login", p.wwn}, 70s);
        say(s.text() + " login " + p.wwn + " -> " + std::to_string(r.status) + " " + trimmed(r.out) + trimmed(r.err));
        json steps;
        try {
          steps = json::parse(r.out).value("registration", json::array());
        } catch (const json::exception&) {
        }
        if (r.status == 0) logged_in[i] = true;
        if (r.status == 0 && !steps.empty()) {
          led.login(1, p.wwn, steps);
        } else {
          led.unknown(1, p.wwn, "login (exit " + std::to_string(r.status) + ")");
          rest_until[i] = std::chrono::steady_clock::now() + 15s;
        }
        break;
      }
      default: break;
    }
  }
  faults.join();

  // Heal: every link up, every server running, every standby in sync.
  for (const auto& [a, b] : k_ring) EXPECT_EQ(ctl({"link-up", a, b}).status, 0);
  const std::string unhealed = wait_healed(90s);
  say("healed" + (unhealed.empty() ? std::string() : ": not quite:" + unhealed));
  EXPECT_EQ(unhealed, "") << "the fabric did not heal";
  // Every port logged in again: its registration's answers say what its
  // HBA must be, where the logout left it in doubt.
  for (size_t i = 0; i < ports.size(); ++i) {
    if (logged_in[i]) continue;
    const run_result r = ctl({"--json", "login", ports[i].wwn}, 70s);
    say("heal: login " + ports[i].wwn + " -> " + std::to_string(r.status) + " " + trimmed(r.out) + trimmed(r.err));
    try {
      if (r.status == 0) led.login(1, ports[i].wwn, json::parse(r.out).value("registration", json::array()));
    } catch (const json::exception&) {
    }
  }

  const std::vector<std::string> diff = settle(checker(k_chaos_cards, {1}), led, true, 60s);
  std::map<std::string, int> fates;
  for (const auto& [id, pr] : led.promises().at(1))
    ++fates[pr.f == hba_promise::fate::present ? "present" : pr.f == hba_promise::fate::absent ? "absent" : "unknown"];
  std::cout << "seed " << seed << ": " << plan.faults.size() << " faults, " << plan.hbas.size() << " HBA steps; HBAs "
            << fates["present"] << " present, " << fates["absent"] << " absent, " << fates["unknown"]
            << " unknown at the end\n";
  if (std::getenv("FDMI_CHAOS_VERBOSE") != nullptr)
    for (const auto& l : story) std::cout << "  " << l << "\n";
  std::string ran;
  for (const auto& l : story) ran += "  " + l + "\n";
  EXPECT_TRUE(diff.empty()) << "seed " << seed << ", " << seconds << " s: " << difference_text(diff) << "\nschedule:\n"
                            << plan.text() << "what happened:\n"
                            << ran << "again: " << again;
}

// A storm fabric of four switches in a line, sw2 with two supervisors, the
// HBAs spread over two VSANs so that no GRHL answer runs past what one
// frame holds.
std::string storm_fabric_of(int hbas) {
  const std::string gen = (fs::path(FABRICSIM_BINARY).parent_path() / "storm-fabric").string();
  run_result r = run({gen, "--switches", "4", "--hbas", std::to_string(hbas), "--topology", "line"}, 60s);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string t = r.out;
  const std::string at = "name = \"sw2\"\n";
  t.insert(t.find(at) + at.size(), "supervisors = 2\n");
  // Every second HBA's port moves to VSAN 2, whose members are VSAN 1's.
  std::string out;
  std::istringstream in(t);
  bool odd = false, vsan_block = false;
  std::string members;
  for (std::string line; std::getline(in, line);) {
    if (line == "[[hba]]") odd = !odd;
    if (line == "vsan = 1" && !odd) line = "vsan = 2";
    if (line == "[[vsan]]") vsan_block = true;
    out += line + "\n";
    if (vsan_block) members += line + "\n";
    if (vsan_block && line == "]") {
      vsan_block = false;
      members.replace(members.find("id = 1"), 6, "id = 2");
      out += "\n" + members;
    }
  }
  return out;
}

TEST_F(FabricChaos, KilledServersInABootStormKeepEveryAcceptedRegistration) {
  const uint32_t seed = static_cast<uint32_t>(env_int("FDMI_CHAOS_SEED", 1));
  const int hbas = env_int("FDMI_STORM_HBAS", 1500);
  const int kills = env_int("FDMI_STORM_KILLS", 6);
  const std::string again = "FDMI_CHAOS_SEED=" + std::to_string(seed) + " FDMI_STORM_HBAS=" + std::to_string(hbas) +
                            " FDMI_STORM_KILLS=" + std::to_string(kills) + " it_chaos_test --gtest_filter='*BootStorm*'";
  SCOPED_TRACE("again: " + again);
  const std::string toml = storm_fabric_of(hbas);
  fs::path cfg = dir / "fabric.toml";
  std::ofstream(cfg) << toml;
  run_result up = ctl({"start", "--config", cfg.string(), "--fabricsim", FABRICSIM_BINARY, "--fdmi", FDMI_BINARY,
                       "--wait", "up", "--timeout", "90"},
                      120s);
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  mark_started();

  // The kills: every server of the fabric in turn, in an order and at
  // times drawn from the seed, 0.3 to 1.5 s apart, while the ports register.
  std::mt19937 rng(seed);
  const std::vector<std::pair<std::string, bool>> targets = {
      {"sw1", false}, {"sw2", false}, {"sw2", true}, {"sw3", false}, {"sw4", false}};
  std::vector<size_t> order;
  for (int k = 0; k < kills; ++k) order.push_back(static_cast<size_t>(k) % targets.size());
  std::shuffle(order.begin(), order.end(), rng);
  std::string story;
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t k : order) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 1500)(rng)));
    std::vector<std::string> args = {"--json", "kill", targets[k].first};
    if (targets[k].second) args.push_back("--standby");
    const run_result r = ctl(args);
    story += "  +" +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()) +
             "ms kill " + targets[k].first + (targets[k].second ? " --standby" : "") + " -> " + r.out + r.err;
  }

  // Every port ends its login registration (a timed-out RHBA is sent up
  // to three times); what was accepted is promised.
  const std::string unhealed = wait_healed(180s);
  EXPECT_EQ(unhealed, "") << "the fabric did not heal\n" << story;
  std::string unfinished;
  eventually(
      [&] {
        unfinished.clear();
        const json st = ctl_json({"status"});
        for (const auto& s : st["switches"])
          if (s["registered"] != true) unfinished += " " + s.dump();
        return unfinished.empty();
      },
      120s);
  EXPECT_EQ(unfinished, "") << "login registrations did not end";
  ledger led;
  size_t accepted = 0;
  const json listed = ctl_json({"list"}, 120s);
  for (const auto& h : listed["hbas"])
    for (const auto& p : h["ports"]) {
      led.login(p["vsan"].get<int>(), p["wwn"], p["registration"]);
      const hba_promise* pr = led.find(p["vsan"].get<int>(), p["wwn"]);
      if (pr != nullptr && pr->f == hba_promise::fate::present) ++accepted;
    }
  EXPECT_GT(accepted, static_cast<size_t>(hbas) / 2) << "too few registrations accepted to show anything\n" << story;
  const std::vector<switch_cards> cards = {{"sw1", 1}, {"sw2", 2}, {"sw3", 1}, {"sw4", 1}};
  const std::vector<std::string> diff = settle(checker(cards, {1, 2}), led, false, 90s);
  std::cout << "seed " << seed << ": " << hbas << " HBAs, " << accepted << " accepted, " << kills << " kills\n";
  EXPECT_TRUE(diff.empty()) << "seed " << seed << ", " << hbas << " HBAs, " << accepted << " accepted: "
                            << difference_text(diff) << "kills:\n"
                            << story << "again: " << again;
}

}  // namespace
}  // namespace fdmi_it
