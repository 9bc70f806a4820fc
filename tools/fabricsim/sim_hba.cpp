// The simulated HBAs (sim_hba.h).
#include "tools/fabricsim/sim_hba.h"

#include <algorithm>

namespace sim {

namespace {

using json = nlohmann::json;

constexpr int k_step_timeout_ms = 5000;
constexpr int k_step_attempts = 3;

struct step_def {
  const char* name;
  bool retried;
};
constexpr step_def k_steps[] = {{"DHBA", false}, {"DPRT", false}, {"RHBA", true}, {"RPA", true}};

}  // namespace

hba_ports::hba_ports(const config& cfg, fabric& fab, hooks h)
    : cfg_(cfg), fab_(fab), hooks_(std::move(h)), ports_(fab.ports().size()) {}

void hba_ports::start_registration(size_t p, std::function<void()> on_done) {
  port_rt& pr = ports_[p];
  reg_run r;
  r.generation = ++pr.generation;
  r.on_done = std::move(on_done);
  pr.reg = std::move(r);
  pr.registered = false;
  run_step(p);
}

void hba_ports::run_step(size_t p) {
  port_rt& pr = ports_[p];
  if (!pr.reg) return;
  reg_run& r = *pr.reg;
  if (r.step >= std::size(k_steps)) {
    pr.last = std::move(r.results);
    pr.registered = true;
    auto cb = std::move(r.on_done);
    pr.reg.reset();
    if (cb) cb();
    return;
  }
  const port_state& ps = fab_.ports()[p];
  const hba_cfg& hba = cfg_.hbas[ps.hba];
  const port_cfg* pc = nullptr;
  for (const port_cfg& c : hba.ports)
    if (c.wwn == ps.wwn) pc = &c;
  bytes ct;
  switch (r.step) {
    case 0: ct = id_request(CMD_DHBA, ps.wwn); break;
    case 1: ct = id_request(CMD_DPRT, ps.wwn); break;
    case 2: {
      const wwn_t list[1] = {ps.wwn};
      ct = rhba_request(ps.wwn, list, hba.attrs);
      break;
    }
    default: ct = rpa_request(ps.wwn, pc != nullptr ? std::span<const attr>(pc->attrs) : std::span<const attr>()); break;
  }
  ++r.attempt;
  const uint64_t gen = r.generation;
  const bool sent = hooks_.send(p, ct, k_step_timeout_ms, [this, p, gen](const std::optional<bytes>& ans) {
    port_rt& q = ports_[p];
    if (!q.reg || q.reg->generation != gen) return;  // logged out meanwhile
    reg_run& run = *q.reg;
    const step_def& def = k_steps[run.step];
    if (!ans) {
      if (def.retried && run.attempt < k_step_attempts) return run_step(p);
      run.results.push_back({def.name, "timeout", 0, 0, run.attempt});
    } else {
      const auto a = ct_answer_decode(*ans);
      step_result res{def.name, "reject", 0, 0, run.attempt};
      if (a && a->code == CT_ACCEPT) res.result = "accept";
      if (a) {
        res.reason = a->reason;
        res.explanation = a->explanation;
      }
      run.results.push_back(res);
    }
    ++run.step;
    run.attempt = 0;
    run_step(p);
  });
  if (!sent) {
    r.results.push_back({k_steps[r.step].name, "not sent", 0, 0});
    ++r.step;
    r.attempt = 0;
    run_step(p);
  }
}

void hba_ports::logout(size_t p, bool notify_server) {
  port_state& ps = fab_.ports()[p];
  port_rt& pr = ports_[p];
  ++pr.generation;
  std::function<void()> waiting;
  if (pr.reg) {
    pr.last = std::move(pr.reg->results);
    waiting = std::move(pr.reg->on_done);
    pr.reg.reset();
  }
  const auto fcid = fab_.port_fcid(ps);
  ps.logged_in = false;
  pr.registered = false;
  if (notify_server && fcid) hooks_.logged_out(ps, *fcid);
  hooks_.log("port " + wwn_text(ps.wwn) + " logged out at " + fab_.switch_name(ps.sw));
  if (waiting) waiting();
}

void hba_ports::login_parked(uint16_t vsan, size_t sw) {
  for (size_t p = 0; p < fab_.ports().size(); ++p) {
    port_state& ps = fab_.ports()[p];
    if (!ports_[p].parked || ps.vsan != vsan || ps.sw != sw) continue;
    ports_[p].parked = false;
    ps.logged_in = true;
    start_registration(p, {});
  }
}

json hba_ports::registration_json(size_t p) const {
  const port_rt& pr = ports_[p];
  const std::vector<step_result>& steps = pr.reg ? pr.reg->results : pr.last;
  json a = json::array();
  for (const step_result& s : steps)
    a.push_back({{"cmd", s.cmd},
                 {"result", s.result},
                 {"reason", s.reason},
                 {"explanation", s.explanation},
                 {"attempts", s.attempts}});
  return a;
}

}  // namespace sim
