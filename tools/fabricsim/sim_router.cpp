// The daemon's message router: each switch's platform-message endpoint, the
// system manager's hello and commands, and the fabric services' answers and
// notifications (docs/fabricsim.md).
#include "tools/fabricsim/sim_daemon.h"

#include <algorithm>
#include <memory>

#include "tools/common/mgmt_payloads.h"
#include "tools/common/snmp_payloads.h"

namespace sim {

void daemon::on_platform(size_t sw) {
  for (size_t n = 0; n < reads_per_wake; ++n) {
    const auto r = recv_from(sw_[sw].platform_fd.get(), rx_);
    if (!r) return;
    const auto m = r->len <= rx_.size() ? zuno_decode({rx_.data(), r->len}) : std::nullopt;
    if (!m) {
      log(fab_.switch_name(sw) + ": discarded a malformed message of " + std::to_string(r->len) + " bytes");
      continue;
    }
    // A hello resets the switch's link: only the server started for it
    // may say one, or any local process could cut the switch off.
    if (m->hdr.dst.service == SVC_CORVIN && m->hdr.opcode == OPC_CORVIN_HELLO && !from_server(sw, r->pid)) {
      log(fab_.switch_name(sw) + ": hello from pid " + std::to_string(r->pid) + ", not from its server (pid " +
          std::to_string(sw_[sw].pid) + "); ignored");
      continue;
    }
    handle_message(sw, *m);
  }
}

// With no server pid recorded the answer is false, so hellos are ignored until a server has been
// started for the switch.
bool daemon::from_server(size_t sw, pid_t pid) const {
  return sw_[sw].pid > 0 && descends_from(pid, sw_[sw].pid);
}

void daemon::reply(size_t sw, const zuno_hdr& req, uint32_t service, const bytes& payload) {
  send_dgram(sw_[sw].ep_path, zuno_response(req, service, payload));
}

void daemon::handle_message(size_t sw, const zuno_datagram& m) {
  const zuno_hdr& h = m.hdr;
  const bool request = (h.flags & ZUNO_F_REQUEST) != 0;
  if ((h.flags & (ZUNO_F_RESPONSE | ZUNO_F_REJECT)) != 0 && mgmt_answered(sw, m)) return;
  if (sw_[sw].ha && ha_from_active(sw, m)) return;
  const auto reject = [&] {
    debug(fab_.switch_name(sw) + ": transport reject of opcode " + std::to_string(h.opcode) + " to service " +
          std::to_string(h.dst.service));
    send_dgram(sw_[sw].ep_path, zuno_reject(h));
  };
  switch (h.dst.service) {
    case SVC_TRANSPORT:
      if (h.opcode == OPC_ZUNO_SUBSCRIBE) {
        if (const auto op = vsan_req(m.payload)) sw_[sw].subs.insert(*op);
        return;
      }
      if (request) return reject();
      // A registration reject goes to the event feed, where an SNMP agent
      // may watch for it.
      if (h.opcode == codec::OPC_REG_REJECT) return events_.on_reg_reject(sw, m.payload);
      // Mirror records of a switch without a standby: nobody takes them.
      // Said once per opcode, they are many.
      if (sw_[sw].oneway_seen.insert(h.opcode).second)
        debug(fab_.switch_name(sw) + ": one-way opcode " + std::to_string(h.opcode) + " to the transport (not logged again)");
      return;
    case SVC_CORVIN:
      switch (h.opcode) {
        case OPC_CORVIN_HELLO:
          if (request) on_hello(sw, m);
          return;
        case OPC_CORVIN_HEARTBEAT:
          sw_[sw].last_beat_ms = mono_ms();
          return;
        case OPC_STORE_STATUS: {
          bio::reader r(m.payload);
          switch_rt::store_report st;
          st.failed_writes = r.be32();
          st.last_error = r.be32();
          st.failing = r.be32() != 0;
          if (r.failed()) return;
          if (st.failing != sw_[sw].store.failing) {
            char err[16];
            std::snprintf(err, sizeof err, "0x%x", st.last_error);
            log(fab_.switch_name(sw) + (st.failing ? ": store writes failing, error " + std::string(err)
                                                   : ": store writes succeed again after " +
                                                         std::to_string(st.failed_writes) + " failed"));
          }
          sw_[sw].store = st;
          return;
        }
        case OPC_CORVIN_CFG_ACTION_DONE:
        case OPC_CORVIN_SHRINK_DONE: {
          const auto c = completion_decode(m.payload);
          if (!c) return;
          auto it = pending_cmds_.find({sw, c->context});
          if (it == pending_cmds_.end()) return;
          auto done = std::move(it->second.done);
          pending_cmds_.erase(it);
          done(c->status);
          return;
        }
        default:
          if (request) return reject();
          debug(fab_.switch_name(sw) + ": system-manager message " + std::to_string(h.opcode));
          return;
      }
      return;
    case SVC_WWN_MGR:
      if (request && h.opcode == OPC_GET_SWITCH_WWN) return reply(sw, h, SVC_WWN_MGR, fab_.answer_switch_wwn(sw, m.payload));
      break;
    case SVC_DOMAIN_MGR:
      if (request && h.opcode == OPC_GET_DOMAIN_IDS)
        return reply(sw, h, SVC_DOMAIN_MGR, fab_.answer_domain_ids(sw, m.payload));
      if (request && h.opcode == OPC_GET_PRINCIPAL)
        return reply(sw, h, SVC_DOMAIN_MGR, fab_.answer_principal(sw, m.payload));
      break;
    case SVC_NAME_SERVER:
      if (request && h.opcode == OPC_NS_QUERY_FCID)
        return reply(sw, h, SVC_NAME_SERVER, fab_.answer_ns_query(sw, m.payload));
      break;
    default:
      break;
  }
  if (request) return reject();
  debug(fab_.switch_name(sw) + ": one-way opcode " + std::to_string(h.opcode) + " to unknown service " +
        std::to_string(h.dst.service) + " dropped");
}

void daemon::on_hello(size_t sw, const zuno_datagram& m) {
  switch_rt& s = sw_[sw];
  corvin_hello a;
  a.heartbeat_ms = cfg_.timing.heartbeat_ms;
  a.stateless = s.stateful ? 0 : 1;
  a.startup_cfg_base = "nonvolatile:/";
  a.running_cfg_base = "volatile:/";
  a.debug_cfg_base = "nonvolatile:/";
  a.file_prefix = "fdmi_";
  reply(sw, m.hdr, SVC_CORVIN, corvin_hello_encode(a));
  bio::reader r(m.payload);
  r.skip(4);
  const uint32_t pid = r.be32();
  if (s.pid > 0 && pid != static_cast<uint32_t>(s.pid))
    log(fab_.switch_name(sw) + ": hello names pid " + std::to_string(pid) + ", not the server started (" +
        std::to_string(s.pid) + ")");
  s.hello = true;
  s.up = false;
  s.subs.clear();
  s.socks.clear();
  s.sent_reach.clear();
  s.last_beat_ms = mono_ms();
  s.state = switch_rt::running;
}

void daemon::announce(size_t sw) {
  switch_rt& s = sw_[sw];
  if (s.up || !s.hello || socket_for(s.socks, DID_MGMT_SERVER) == nullptr ||
      socket_for(s.socks, DID_DOMAIN_CTL) == nullptr)
    return;
  s.up = true;
  // A server restarted with its state may remember VSANs deleted while it
  // was down: the VSAN manager tells it now.
  for (uint16_t v : s.deleted_while_down)
    if (!fab_.member(sw, v)) notify(sw, SVC_VSAN_MGR, OPC_VSAN_CHANGE, vsan_change_notif(v, true, 0));
  s.deleted_while_down.clear();
  for (uint16_t v : fab_.vsans_of(sw)) announce_vsan(sw, v);
  log(fab_.switch_name(sw) + ": server up");
  if (s.ha) ha_active_up(sw);
  events_.emit(sw, json{{"event", "server"}, {"state", "up"}, {"starts", s.starts}, {"stateful", s.stateful}});
  if (s.ever_up) return;
  s.ever_up = true;
  // The fabric file's FDMI-2 options are the switch's first configuration,
  // in force before its HBAs log in: the requests travel on the endpoint,
  // the logins' frames on the frame sockets, so the logins wait for the
  // answers; from then on its stores keep them (cfg-save across a stateless
  // start), as an operator's setting.
  const auto login_all = [this, sw] {
    for (size_t p = 0; p < fab_.ports().size(); ++p)
      if (fab_.ports()[p].sw == sw && fab_.ports()[p].logged_in) hbas_.start_registration(p, {});
  };
  auto waiting = std::make_shared<size_t>(0);
  for (const vsan_cfg& v : cfg_.vsans)
    for (const member_cfg& m : v.members)
      if (m.sw == sw && m.fdmi2) ++*waiting;
  if (*waiting == 0) return login_all();
  for (const vsan_cfg& v : cfg_.vsans) {
    for (const member_cfg& m : v.members) {
      if (m.sw != sw || !m.fdmi2) continue;
      codec::cli_request r;
      r.sub = codec::CLI_FDMI2_ENABLE;
      r.vsan = v.id;
      const uint16_t id = v.id;
      mgmt_request(sw, codec::OPC_CLI, codec::cli_request_encode(r), 5000,
                   [this, sw, id, waiting, login_all](const mgmt_answer& a) {
                     if (!a.payload)
                       log(fab_.switch_name(sw) + ": FDMI-2 not enabled in VSAN " + std::to_string(id) + ": " + a.why);
                     if (--*waiting == 0) login_all();
                   });
    }
  }
}

// The VSAN itself is announced first, then its domain, then the routes that refer to it.
void daemon::announce_vsan(size_t sw, uint16_t v) {
  const auto m = fab_.member(sw, v);
  if (!m) return;
  notify(sw, SVC_VSAN_MGR, OPC_VSAN_CHANGE, vsan_change_notif(v, false, fab_.vsan(v)->interop));
  notify(sw, SVC_DOMAIN_MGR, OPC_DOMAIN_VALID, domain_valid_notif(v, m->domain));
  const domain_set reach = fab_.reachable_domains(sw, v);
  // A server restarted with its state may still hold domains as reachable
  // that were lost while it was down; every other domain is listed as
  // unreachable, which changes nothing for domains it does not hold.
  domain_set gone;
  if (sw_[sw].stateful) {
    for (size_t d = 1; d <= 239; ++d) gone.set(d);
    // If the switch has domain 5 and reaches only 7, gone ends up as 1 to 239 without 5 and 7,
    // which is 237 domains.
    gone &= ~reach;
    gone.reset(m->domain);
  }
  if (reach.any() || gone.any()) notify(sw, SVC_ROUTING, OPC_ROUTE_UPDATE, route_update_notif(v, reach, gone));
  // Recorded even when no message was needed, since update_routes compares against it.
  sw_[sw].sent_reach[v] = reach;
}

void daemon::update_routes() {
  for (size_t sw = 0; sw < sw_.size(); ++sw) {
    switch_rt& s = sw_[sw];
    if (!s.up) continue;
    const std::vector<uint16_t> mine = fab_.vsans_of(sw);
    // VSANs the switch has left are forgotten, so one it joins again later starts from an empty
    // set and gets its full routes.
    std::erase_if(s.sent_reach, [&](const auto& e) { return std::find(mine.begin(), mine.end(), e.first) == mine.end(); });
    for (uint16_t v : mine) {
      const domain_set now = fab_.reachable_domains(sw, v);
      domain_set& before = s.sent_reach[v];
      if (now == before) continue;
      // With {2, 3} told before and {3, 4} reachable now, 4 is sent as reachable and 2 as
      // unreachable.
      const domain_set became = now & ~before;
      const domain_set lost = before & ~now;
      notify(sw, SVC_ROUTING, OPC_ROUTE_UPDATE, route_update_notif(v, became, lost));
      log(fab_.switch_name(sw) + ": route update in VSAN " + std::to_string(v) + ": +" +
          std::to_string(became.count()) + " -" + std::to_string(lost.count()) + " domains");
      before = now;
    }
  }
}

}  // namespace sim
