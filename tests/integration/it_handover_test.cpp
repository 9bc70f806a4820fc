// An announcement still owed to a switch that is down survives its
// sender's switchover. Three switches in a line, sw1 with two supervisors;
// sw3's server is killed and kept down a few seconds (the restart delay is
// raised); an HBA request at sw1 is accepted, and 0.3 s later sw1 changes
// its active card, on command or because its active is killed. Once sw3 is
// back and a resend interval has passed, every switch holds the same, in
// memory and in every store, and what was accepted holds.
#include "tests/integration/fabric_checker.h"

namespace fdmi_it {
namespace {

const std::vector<std::string> k_line = {"sw1", "sw2", "sw3"};
const std::string k_node_a = "20:00:00:00:00:0a:00:01";
const std::string k_extra = "11:00:00:00:00:0a:00:02";  // a second port of HBA a, never logged in

// The line fabric with sw1's two supervisors and a server restart slow
// enough that sw3 misses the first transmission and the switchover.
std::string handover_fabric() {
  std::string t = k_line_fabric;
  const std::string at = "name = \"sw1\"\n";
  t.insert(t.find(at) + at.size(), "supervisors = 2\n");
  const std::string hb = "heartbeat_ms = 500\n";
  t.insert(t.find(hb) + hb.size(), "restart_delay_ms = 2500\n");
  return t;
}

struct handover_case {
  const char* name;
  const char* request;  // dhba, dprt, rhba or rpa, from HBA a's own port at sw1
  bool by_kill;         // the switchover: sw1's active killed, or on command
};

void PrintTo(const handover_case& c, std::ostream* os) { *os << c.name; }

class FabricHandover : public Fabric, public ::testing::WithParamInterface<handover_case> {
 protected:
  json status_of(const std::string& sw) {
    const json st = ctl_json({"status"});
    for (const auto& s : st["switches"])
      if (s["name"] == sw) return s;
    return json();
  }
  ledger::answer send(std::vector<std::string> args) {
    args.insert(args.begin(), "--json");
    for (const char* a : {"--from", k_port_a.c_str()}) args.emplace_back(a);
    return ledger::read_answer(ctl(args));
  }
  ledger::answer rhba_with_extra() {
    return send({"rhba", k_port_a, "--port", k_port_a, "--port", k_extra, "--attr", "node-name=" + k_node_a});
  }
};

TEST_P(FabricHandover, AnAnnouncementOwedToADownSwitchSurvivesTheSwitchover) {
  const handover_case c = GetParam();
  const std::string req = c.request;
  start_fabric(handover_fabric());
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually(
      [&] {
        const json s = status_of("sw1");
        return s["supervisors"].size() == 2 && s["supervisors"][1]["state"] == "standby ready";
      },
      30s))
      << status_of("sw1").dump();

  // HBA a as the request wants to find it, known everywhere.
  ledger led;
  for (const auto& p : {k_port_a, k_port_b1, k_port_b2}) led.track(1, p);
  const json listed = ctl_json({"list"});
  for (const auto& h : listed["hbas"])
    for (const auto& p : h["ports"])
      if (p["vsan"] == 1) led.login(1, p["wwn"], p["registration"]);
  std::set<std::string> before = {k_port_a, k_port_b1, k_port_b2};
  if (req == "dprt" || req == "rhba") {
    led.dhba(1, k_port_a, send({"dhba", k_port_a}));
    before.erase(k_port_a);
  }
  if (req == "dprt") {
    led.rhba(1, k_port_a, {k_port_a, k_extra}, rhba_with_extra());
    before.insert(k_port_a);
  }
  ASSERT_TRUE(all_hold(k_line, 1, before));

  // sw3 down; the request at sw1; sw1's active card changes 0.3 s later.
  ASSERT_EQ(ctl({"kill", "sw3"}).status, 0);
  ledger::answer a;
  if (req == "dhba") {
    a = send({"dhba", k_port_a});
    led.dhba(1, k_port_a, a);
  } else if (req == "dprt") {
    a = send({"dprt", k_extra});
    led.dprt(1, k_port_a, k_extra, a);
  } else if (req == "rhba") {
    a = rhba_with_extra();
    led.rhba(1, k_port_a, {k_port_a, k_extra}, a);
  } else {
    a = send({"rpa", k_port_a, "--attr", "host-name=after-handover"});
    led.rpa(1, k_port_a, k_port_a, {{"host_name", "after-handover"}}, a);
  }
  ASSERT_EQ(a.k, ledger::answer::kind::accept) << a.text;
  std::this_thread::sleep_for(300ms);
  if (c.by_kill) {
    EXPECT_EQ(ctl_json({"kill", "sw1"})["role"], "active");
  } else {
    const json so = ctl_json({"switchover", "sw1"}, 90s);
    EXPECT_EQ(so["active_card"], 2) << so.dump();
  }
  ASSERT_TRUE(eventually(
      [&] {
        const json s1 = status_of("sw1"), s3 = status_of("sw3");
        return s1["supervisors"][0]["card"] == 2 && s1["up"] == true && s3["state"] == "running" && s3["up"] == true;
      },
      40s))
      << status_of("sw1").dump() << status_of("sw3").dump();
  // The old active back as the standby, in sync, so both its stores count.
  ASSERT_TRUE(eventually([&] { return status_of("sw1")["supervisors"][1]["state"] == "standby ready"; }, 40s))
      << status_of("sw1").dump();

  // Within a resend interval (5 s) or a FETCH (5 s after sw3 came up), and
  // for good, the fabric holds what was accepted, everywhere alike; the
  // limit leaves the sanitizers room.
  const fabric_checker check([this](std::vector<std::string> args, std::chrono::milliseconds l) { return ctl(std::move(args), l); },
                             dir, {{"sw1", 2}, {"sw2", 1}, {"sw3", 1}}, {1});
  const std::vector<std::string> diff = settle(check, led, true, 20s);
  EXPECT_TRUE(diff.empty()) << difference_text(diff);
}

const auto k_case_name = [](const auto& p) { return std::string(p.param.name); };

INSTANTIATE_TEST_SUITE_P(
    Requests, FabricHandover,
    ::testing::Values(handover_case{"DhbaThenSwitchover", "dhba", false}, handover_case{"DhbaThenActiveKilled", "dhba", true},
                      handover_case{"DprtThenSwitchover", "dprt", false}, handover_case{"DprtThenActiveKilled", "dprt", true},
                      handover_case{"RhbaThenSwitchover", "rhba", false}, handover_case{"RhbaThenActiveKilled", "rhba", true},
                      handover_case{"RpaThenSwitchover", "rpa", false}, handover_case{"RpaThenActiveKilled", "rpa", true}),
    k_case_name);

}  // namespace
}  // namespace fdmi_it
