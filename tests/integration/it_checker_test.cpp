// The fault tests' checker on readings made up here: each promise it keeps
// from the tool's answers, and each kind of difference it must name. A
// checker that passes everything would let every fault test pass.
#include "tests/integration/fabric_checker.h"

namespace fdmi_it {
namespace {

// An HBA is known here by the WWN of its own port, so k_a serves both as HBA id and as port. k_x
// is only the second port listed under k_a, and k_b is a separate HBA.
const std::string k_a = "10:00:00:00:00:c1:00:01", k_x = "11:00:00:00:00:c1:00:01";
const std::string k_b = "10:00:00:00:00:c2:00:01";

// Builds a finished tool run without starting a process; err is left as run_result sets it up.
run_result tool(int status, const std::string& out) {
  run_result r;
  r.status = status;
  r.out = out;
  return r;
}
const ledger::answer k_accept = ledger::read_answer(tool(0, R"({"command":"RHBA","result":"accept"})"));
// Exit status 1 with an error and no result field reads as unknown: the request may or may not
// have been carried out.
const ledger::answer k_lost = ledger::read_answer(tool(1, R"({"ok":false,"error":"timeout"})"));

// Keeps empty_list in step with the ports: it is true exactly when an HBA is given no ports. A
// case that edits ports later must set the flag itself.
holding hold(std::map<std::string, port_set> hbas) {
  holding h;
  for (auto& [id, ports] : hbas) {
    h[id].ports = ports;
    h[id].empty_list = ports.empty();
  }
  return h;
}

// sw1 with one card, sw2 with two; every holder given the same HBAs.
fabric_reading alike(const std::map<std::string, port_set>& hbas) {
  fabric_reading r;
  for (const char* sw : {"sw1", "sw2"}) r.memory[1][sw] = hold(hbas);
  for (const char* st : {"sw1 store", "sw2 card 1 store", "sw2 card 2 store"}) r.stores[1][st] = hold(hbas);
  // Ties each store to the switch whose memory it is compared with. The keys must match the store
  // names filled in above, and sw2 has two, one for each card.
  r.store_of = {{"sw1 store", "sw1"}, {"sw2 card 1 store", "sw2"}, {"sw2 card 2 store", "sw2"}};
  return r;
}

// Joins the differences so that one find can look through them all, and a failure prints the whole
// list.
std::string all(const std::vector<std::string>& d) {
  std::string s;
  for (const auto& l : d) s += l + "\n";
  return s;
}

TEST(FabricChecker, AnswersBecomePromises) {
  // Both answers exit with 3 and say reject with reason 9, so only the explanation tells them
  // apart: 16 stays a reject, while 225 counts as an accept.
  const ledger::answer reject_registered =
      ledger::read_answer(tool(3, R"({"command":"RHBA","explanation":16,"reason":9,"result":"reject"})"));
  const ledger::answer forwarded =
      ledger::read_answer(tool(3, R"({"command":"DHBA","explanation":225,"reason":9,"result":"reject"})"));
  EXPECT_EQ(reject_registered.k, ledger::answer::kind::reject);
  EXPECT_EQ(forwarded.k, ledger::answer::kind::accept);  // carried out by the managing switch
  EXPECT_EQ(k_lost.k, ledger::answer::kind::unknown);

  using fate = hba_promise::fate;
  ledger l;
  l.rhba(1, k_a, {k_a, k_x}, k_accept);
  EXPECT_EQ(l.find(1, k_a)->f, fate::present);
  EXPECT_EQ(*l.find(1, k_a)->ports, (port_set{k_a, k_x}));
  // The arguments are VSAN, HBA, then the port to remove: {k_a, k_x} less k_x leaves {k_a}.
  l.dprt(1, k_a, k_x, k_accept);
  EXPECT_EQ(*l.find(1, k_a)->ports, port_set{k_a});
  l.dprt(1, k_a, k_a, k_accept);  // its last port: the HBA goes
  EXPECT_EQ(l.find(1, k_a)->f, fate::absent);
  // The HBA was absent, but a lost RHBA may have registered it, so the earlier certainty is given
  // up.
  l.rhba(1, k_a, {k_a}, k_lost);
  EXPECT_EQ(l.find(1, k_a)->f, fate::unknown);
  l.rhba(1, k_a, {k_a, k_x}, reject_registered);  // so it is there, ports unknown
  EXPECT_EQ(l.find(1, k_a)->f, fate::present);
  EXPECT_FALSE(l.find(1, k_a)->ports.has_value());
  // The accepted RHBA settles the promise with the login port alone. The rejected DPRT before it
  // and the timed-out RPA after it do not put the HBA in doubt.
  l.login(1, k_a, json::parse(R"([{"cmd":"DHBA","result":"accept"},{"cmd":"DPRT","result":"reject"},
                                  {"cmd":"RHBA","result":"accept"},{"cmd":"RPA","result":"timeout"}])"));
  EXPECT_EQ(*l.find(1, k_a)->ports, port_set{k_a});
  // The accepted DHBA cleared the HBA, but the RHBA after it got no answer, so neither present nor
  // absent can be promised.
  l.login(1, k_a, json::parse(R"([{"cmd":"DHBA","result":"accept"},{"cmd":"RHBA","result":"timeout"}])"));
  EXPECT_EQ(l.find(1, k_a)->f, fate::unknown);
  l.login(1, k_a, json::parse(R"([{"cmd":"RHBA","result":"reject","explanation":16},{"cmd":"RPA","result":"accept"}])"));
  EXPECT_EQ(l.find(1, k_a)->f, fate::present);  // its lost first RHBA was carried out
  // One history entry for each call, not for each login step: three rhba, two dprt and three login
  // make 8.
  EXPECT_EQ(l.find(1, k_a)->history.size(), 8u);
}

// One row of the table: spoil damages a reading that matches the ledger, and named is the text the
// checker must then report.
struct reading_case {
  const char* name;
  std::function<void(fabric_reading&)> spoil;
  const char* named;  // a difference line holds this, or "" for none
};

TEST(FabricChecker, EveryKindOfDifferenceIsNamed) {
  ledger l;
  l.rhba(1, k_a, {k_a, k_x}, k_accept);  // a present with two ports
  // The good reading holds nothing for k_b, which agrees with its accepted DHBA; a case has to add
  // it to make a difference.
  l.track(1, k_b);
  l.dhba(1, k_b, k_accept);  // b deregistered
  const std::vector<reading_case> cases = {
      {"as promised", [](fabric_reading&) {}, ""},
      {"missing at a switch", [](fabric_reading& r) { r.memory[1]["sw2"].erase(k_a); },
       "HBA 10:00:00:00:00:c1:00:01 missing at sw2, acknowledged present"},
      {"other ports", [](fabric_reading& r) { r.memory[1]["sw1"][k_a].ports = {k_a}; },
       "at sw1: ports {10:00:00:00:00:c1:00:01}, acknowledged {10:00:00:00:00:c1:00:01 11:00:00:00:00:c1:00:01}"},
      {"deregistered but held", [](fabric_reading& r) { r.memory[1]["sw2"][k_b].ports = {k_b}; },
       "HBA 10:00:00:00:00:c2:00:01 held at sw2, acknowledged deregistered"},
      {"a standby store behind", [](fabric_reading& r) { r.stores[1]["sw2 card 2 store"].erase(k_a); },
       "in sw2's memory but not in sw2 card 2 store"},
      {"a store's ports", [](fabric_reading& r) { r.stores[1]["sw1 store"][k_a].ports = {k_x}; },
       "ports {11:00:00:00:00:c1:00:01} in sw1 store"},
      {"an empty port list", [](fabric_reading& r) {
         for (auto* h : {&r.memory[1]["sw1"], &r.memory[1]["sw2"], &r.stores[1]["sw1 store"]}) (*h)[k_x] = held_hba{{}, {}, true};
       },
       "HBA 11:00:00:00:00:c1:00:01 at sw1: an empty port list"},
      {"held but never named", [](fabric_reading& r) { r.memory[1]["sw1"]["10:00:00:00:00:99:00:01"].ports = {"10:00:00:00:00:99:00:01"}; },
       "held, but no request ever named it"},
      {"unreadable", [](fabric_reading& r) { r.errors.push_back("sw2 VSAN 1: memory unreadable"); }, "memory unreadable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so one case's damage cannot carry over into the next.
    fabric_reading r = alike({{k_a, {k_a, k_x}}});
    c.spoil(r);
    const std::vector<std::string> d = fabric_checker::differences(l, r, true);
    // Needs its own branch, because a find for an empty string succeeds on any text and would hide
    // false differences.
    if (std::string(c.named).empty()) {
      EXPECT_TRUE(d.empty()) << all(d);
    } else {
      // Further differences are allowed, since one spoiled entry may disagree with more than one
      // holder.
      EXPECT_NE(all(d).find(c.named), std::string::npos) << all(d);
    }
  }
}

TEST(FabricChecker, AnUnknownHbaNeedsOnlyToBeAlike) {
  ledger l;
  l.rhba(1, k_a, {k_a}, k_lost);
  EXPECT_TRUE(fabric_checker::differences(l, alike({{k_a, {k_a}}}), true).empty());
  // Held everywhere and held nowhere both pass, as a lost RHBA allows either outcome.
  EXPECT_TRUE(fabric_checker::differences(l, alike({}), true).empty());
  fabric_reading r = alike({{k_a, {k_a}}});
  r.memory[1]["sw2"].erase(k_a);
  // Both sw2 stores lose the HBA along with sw2's memory, so sw2 agrees with itself and what
  // remains is the disagreement between the two switches.
  r.stores[1]["sw2 card 1 store"].erase(k_a);
  r.stores[1]["sw2 card 2 store"].erase(k_a);
  const std::string d = all(fabric_checker::differences(l, r, true));
  EXPECT_NE(d.find("held at sw1, missing at sw2"), std::string::npos) << d;
}

}  // namespace
}  // namespace fdmi_it
