// The simulated HBAs (sim_hba.h).
#include "tools/fabricsim/sim_hba.h"

#include <algorithm>

namespace sim {

namespace {

using json = nlohmann::json;

// An RHBA that gets no answer holds its step for 3 sends of 5000 ms, 15 s in all, before the
// sequence moves on; a DHBA holds it for 5 s.
constexpr int k_step_timeout_ms = 5000;
constexpr int k_step_attempts = 3;

// Sent again after a timeout; DHBA and DPRT only clear what may be left over.
bool retried(sender_step::kind_t k) {
  return k == sender_step::rhba || k == sender_step::rpa || k == sender_step::rprt;
}

}  // namespace

// ports_ is sized once from the fabric's ports, so an index p must mean the same port in both for
// the life of this object. Inserting or reordering fabric ports later would break that.
hba_ports::hba_ports(const config& cfg, fabric& fab, hooks h)
    : cfg_(cfg), fab_(fab), hooks_(std::move(h)), ports_(fab.ports().size()) {
  for (size_t p = 0; p < ports_.size(); ++p) {
    const hba_cfg& hba = cfg_.hbas[fab_.ports()[p].hba];
    set_profile(p, hba.profile);
    // A four-byte big-endian attribute 0x102 seeds the count. With 00 00 00 08 it starts at 8 and
    // the first partial RPA says 9, as send_partial adds one before it sends.
    if (const port_cfg* pc = port_config(p))
      for (const attr& a : pc->attrs)
        if (a.type == 0x102 && a.value.size() == 4) ports_[p].partial.count = bio::get_be32(a.value, 0);
  }
}

const port_cfg* hba_ports::port_config(size_t p) const {
  const port_state& ps = fab_.ports()[p];
  for (const port_cfg& c : cfg_.hbas[ps.hba].ports)
    if (c.wwn == ps.wwn) return &c;
  return nullptr;
}

void hba_ports::set_profile(size_t p, sender_profile prof) {
  ports_[p].profile = prof;
  any_partial_ = any_partial_ || prof == sender_profile::fallback_restart;
}

sender_profile hba_ports::profile(size_t p) const { return ports_[p].profile; }

sender_context hba_ports::context(size_t p) const {
  const port_state& ps = fab_.ports()[p];
  sender_context ctx;
  // The fabric's name is its principal's: the member with the lowest domain.
  if (const vsan_state* v = fab_.vsan(ps.vsan)) {
    // Domains 7, 3 and 5 leave the name of the member with 3. A VSAN without members leaves
    // fabric_name at its default.
    uint8_t lowest = 0xFF;
    for (const auto& [sw, m] : v->members)
      if (m.domain < lowest) {
        lowest = m.domain;
        ctx.fabric_name = m.wwn;
      }
  }
  ctx.fcid = fab_.port_fcid(ps).value_or(0);
  ctx.discovered = ports_[p].partial.count;
  const std::vector<port_cfg>& all = cfg_.hbas[ps.hba].ports;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].wwn == ps.wwn) ctx.port_index = i;
  return ctx;
}

// Clears the last outcome first, so a port reads as not registered while it waits or runs. on_done
// is kept in waiting_done or in the run, and finish() or logout() calls it.
void hba_ports::start_registration(size_t p, std::function<void()> on_done) {
  port_rt& pr = ports_[p];
  const port_cfg* pc = port_config(p);
  const bool vport = pc != nullptr && pc->vport_of.has_value();
  pr.registered = false;
  pr.accepted = false;
  pr.level = 0;
  if (vport) {
    // The server admits a virtual port's RPRT only beside a registered
    // physical port: it waits for that port's login to end.
    const auto phys = fab_.port_by_wwn(*pc->vport_of);
    // registered only says that the sequence ended, so a physical port that was refused lets its
    // virtual ports go on too. A vport_of that the fabric does not know holds nothing back.
    if (phys && (!ports_[*phys].registered || ports_[*phys].reg)) {
      pr.waiting = true;
      pr.waiting_done = std::move(on_done);
      return;
    }
  }
  reg_run r;
  r.run = sender_begin(pr.profile, vport);
  r.generation = ++pr.generation;
  r.on_done = std::move(on_done);
  pr.reg = std::move(r);
  run_step(p);
}

void hba_ports::finish(size_t p) {
  port_rt& pr = ports_[p];
  reg_run& r = *pr.reg;
  // r lives inside pr.reg, so the results and the callback are moved out before the reset. The
  // callback runs after it and finds no registration in progress on this port.
  pr.last = std::move(r.results);
  pr.registered = true;
  pr.accepted = sender_registered(r.run);
  pr.level = pr.accepted ? r.run.hba_level : 0;
  // The next tick sets a new time, so the first partial RPA comes a full rescan interval after
  // that tick.
  pr.partial.next_ms = -1;
  auto cb = std::move(r.on_done);
  pr.reg.reset();
  if (cb) cb();
  const wwn_t self = fab_.ports()[p].wwn;
  for (size_t v = 0; v < ports_.size(); ++v) {
    if (!ports_[v].waiting) continue;
    const port_cfg* vc = port_config(v);
    if (vc == nullptr || vc->vport_of != self) continue;
    // Cleared first because start_registration looks at the physical port again, and sets it anew
    // if the callback above has already begun another login there.
    ports_[v].waiting = false;
    start_registration(v, std::move(ports_[v].waiting_done));
  }
}

void hba_ports::run_step(size_t p) {
  port_rt& pr = ports_[p];
  if (!pr.reg) return;
  reg_run& r = *pr.reg;
  // A copy, as the answer's callback needs it after this call has returned and sender_next changes
  // the run. Until sender_next is called, run_step sends the same step again with the next attempt
  // number.
  const sender_step step = r.run.step;
  if (step.kind == sender_step::done) return finish(p);
  const port_state& ps = fab_.ports()[p];
  const hba_cfg& hba = cfg_.hbas[ps.hba];
  const port_cfg* pc = port_config(p);
  static const port_cfg k_none;
  const port_cfg& port = pc != nullptr ? *pc : k_none;
  bytes ct;
  switch (step.kind) {
    case sender_step::dhba: ct = id_request(FDMI_CMD_DHBA, ps.wwn); break;
    case sender_step::dprt: ct = id_request(FDMI_CMD_DPRT, ps.wwn); break;
    case sender_step::rhba: {
      const wwn_t list[1] = {ps.wwn};
      ct = rhba_request(ps.wwn, list, sender_hba_attrs(pr.profile, step.level, hba, context(p)));
      break;
    }
    case sender_step::rpa:
      ct = rpa_request(ps.wwn, sender_port_attrs(pr.profile, step.level, hba, port, context(p)));
      break;
    case sender_step::rpa_vendor: ct = rpa_request(ps.wwn, sender_vendor_attrs()); break;
    case sender_step::rprt:
      ct = codec::req_rprt(port.vport_of.value_or(0), ps.wwn,
                           sender_port_attrs(pr.profile, step.level, hba, port, context(p)));
      break;
    case sender_step::done: break;
  }
  ++r.attempt;
  const uint64_t gen = r.generation;
  const std::string name(step_name(step.kind));
  const bool sent = hooks_.send(p, ct, k_step_timeout_ms, [this, p, gen, step, name](const std::optional<bytes>& ans) {
    port_rt& q = ports_[p];
    if (!q.reg || q.reg->generation != gen) return;  // logged out meanwhile
    reg_run& run = *q.reg;
    sender_answer a;
    if (!ans) {
      if (retried(step.kind) && run.attempt < k_step_attempts) return run_step(p);
      run.results.push_back({name, "timeout", 0, 0, step.level, run.attempt});
    } else {
      const auto d = ct_answer_decode(*ans);
      // An answer that cannot be decoded stays a reject with reason and explanation 0.
      step_result res{name, "reject", 0, 0, step.level, run.attempt};
      a.kind = sender_answer::reject;
      if (d && d->code == FDMI_CMD_ACCEPT) {
        res.result = "accept";
        a.kind = sender_answer::accept;
      }
      if (d) {
        res.reason = a.reason = d->reason;
        res.explanation = a.explanation = d->explanation;
      }
      run.results.push_back(res);
    }
    // After a timeout the answer still has its default values, the same as for a request that
    // could not be sent. The attempts start again from 0 for the following step.
    sender_next(run.run, a);
    run.attempt = 0;
    run_step(p);
  });
  if (!sent) {
    r.results.push_back({name, "not sent", 0, 0, step.level});
    sender_next(r.run, {});
    r.attempt = 0;
    run_step(p);
  }
}

void hba_ports::tick(int64_t now_ms) {
  if (!any_partial_) return;
  for (size_t p = 0; p < ports_.size(); ++p) {
    port_rt& pr = ports_[p];
    if (pr.profile != sender_profile::fallback_restart || !pr.registered || pr.reg || pr.partial.open) continue;
    const port_state& ps = fab_.ports()[p];
    const port_cfg* pc = port_config(p);
    if (!ps.logged_in || pc == nullptr || pc->vport_of) continue;
    const int rescan = cfg_.hbas[ps.hba].rescan_ms;
    // With rescan_ms 10000, a tick at 500 sets 10500; a tick at 10520 sends and sets 20520. The
    // time counts from the tick, so a late tick is not followed by a burst.
    if (pr.partial.next_ms < 0) {
      pr.partial.next_ms = now_ms + rescan;
    } else if (now_ms >= pr.partial.next_ms) {
      pr.partial.next_ms = now_ms + rescan;
      send_partial(p);
    }
  }
}

// The driver's rescan found one more port: it tells the switch that count alone.
void hba_ports::send_partial(size_t p) {
  port_rt& pr = ports_[p];
  ++pr.partial.count;
  ++pr.partial.sent;
  pr.partial.open = true;
  const uint64_t gen = pr.generation;
  const bool sent = hooks_.send(p, rpa_request(fab_.ports()[p].wwn, sender_discovered_attrs(pr.partial.count)),
                                k_step_timeout_ms, [this, p, gen](const std::optional<bytes>& ans) {
                                  port_rt& q = ports_[p];
                                  // Cleared before the generation check: tick() skips a port while
                                  // this is set, so an answer that comes after a logout must still
                                  // free it. A timeout counts as neither accepted nor rejected.
                                  q.partial.open = false;
                                  if (q.generation != gen || !ans) return;
                                  const auto d = ct_answer_decode(*ans);
                                  if (d && d->code == FDMI_CMD_ACCEPT) ++q.partial.accepted;
                                  else ++q.partial.rejected;
                                });
  if (!sent) pr.partial.open = false;
}

void hba_ports::logout(size_t p, bool notify_server) {
  port_state& ps = fab_.ports()[p];
  port_rt& pr = ports_[p];
  // Answers still under way now fail the generation check, in run_step and send_partial alike.
  ++pr.generation;
  std::function<void()> waiting;
  if (pr.reg) {
    pr.last = std::move(pr.reg->results);
    waiting = std::move(pr.reg->on_done);
    pr.reg.reset();
  }
  if (pr.waiting) {
    pr.waiting = false;
    waiting = std::move(pr.waiting_done);
  }
  // Read before the port is marked logged out, since the server is told the FCID the port had.
  const auto fcid = fab_.port_fcid(ps);
  ps.logged_in = false;
  pr.registered = false;
  pr.accepted = false;
  pr.level = 0;
  if (notify_server && fcid) hooks_.logged_out(ps, *fcid);
  hooks_.log("port " + wwn_text(ps.wwn) + " logged out at " + fab_.switch_name(ps.sw));
  // Called last, when the port's state is settled, so whoever waited for the registration sees a
  // port that is logged out.
  if (waiting) waiting();
}

void hba_ports::login_parked(uint16_t vsan, size_t sw) {
  for (size_t p = 0; p < fab_.ports().size(); ++p) {
    port_state& ps = fab_.ports()[p];
    // Ports parked from another VSAN or switch keep their flag for a later call.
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
                 {"level", s.level},
                 {"attempts", s.attempts}});
  return a;
}

json hba_ports::outcome_json(size_t p) const {
  const port_rt& pr = ports_[p];
  json o{{"profile", std::string(profile_name(pr.profile))},
         {"finished", pr.registered},
         {"accepted", pr.accepted},
         {"level", pr.accepted ? json(pr.level) : json(nullptr)}};
  const port_cfg* pc = port_config(p);
  if (pc != nullptr && pc->vport_of) o["vport_of"] = wwn_text(*pc->vport_of);
  // Virtual ports show no partial_rpa, as tick() sends none for them.
  if (pr.profile == sender_profile::fallback_restart && (pc == nullptr || !pc->vport_of))
    o["partial_rpa"] = {{"sent", pr.partial.sent},
                        {"accepted", pr.partial.accepted},
                        {"rejected", pr.partial.rejected},
                        {"count", pr.partial.count}};
  return o;
}

}  // namespace sim
