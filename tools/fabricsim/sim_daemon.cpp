// The daemon's loop and its platform half: child processes and their
// supervision, the per-switch transport router and fabric services, the
// frame fabric with its exchange table and capture, and the simulated HBAs.
// The control socket's commands are in sim_control.cpp.
#include "tools/fabricsim/sim_daemon.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sim {

namespace {

// A destination that takes nothing for this long is taken for stuck for
// good: longer than any wait of a live server (a server without heartbeats
// is killed well before), so only a reader that is truly gone loses frames.
constexpr int64_t k_stall_ms = 30000;
constexpr size_t k_max_queue_bytes = size_t{256} << 20;  // waiting for one destination
constexpr size_t k_max_exchanges = 262144;  // open exchanges across the fabric
constexpr int64_t k_exchange_life_ms = 120000;
constexpr int k_stop_wait_ms = 10000;
constexpr int k_step_timeout_ms = 5000;
constexpr int k_step_attempts = 3;
constexpr size_t k_reads_per_wake = 256;
constexpr int k_restart_window_ms = 60000;
constexpr size_t k_max_restarts = 5;
constexpr uint32_t k_f_ctl_request = 0x290000;  // first and last sequence, sequence initiative
constexpr uint8_t k_type_fc_ct = 0x20;

struct step_def {
  const char* name;
  bool retried;
};
constexpr step_def k_steps[] = {{"DHBA", false}, {"DPRT", false}, {"RHBA", true}, {"RPA", true}};

std::string now_text() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

}  // namespace

daemon::daemon(config c, options o)
    : cfg_(std::move(c)), opt_(std::move(o)), fab_(cfg_), sw_(cfg_.switches.size()), port_rt_(fab_.ports().size()),
      out_(k_stall_ms, k_max_queue_bytes, [this](const std::string& l) { log(l); }, [this](const std::string& l) { debug(l); }),
      rx_(ZUNO_HDR_LEN + ZUNO_MAX_PAYLOAD + 1) {}

daemon::~daemon() {
  // Never leave a server behind, whichever way we leave.
  for (switch_rt& s : sw_) {
    if (s.pid > 0) {
      ::kill(s.pid, SIGKILL);
      int st = 0;
      (void)::waitpid(s.pid, &st, 0);
    }
    if (!s.run_dir.empty()) {
      ::unlink((s.run_dir + "/platform.sock").c_str());
      ::unlink((s.run_dir + "/fabric.sock").c_str());
    }
  }
  if (!control_path_.empty()) ::unlink(control_path_.c_str());
}

void daemon::log(const std::string& line) const {
  const std::string text = now_text() + " fabricsim: " + line + "\n";
  (void)!::write(2, text.data(), text.size());
}

void daemon::debug(const std::string& line) const {
  if (opt_.verbose) log(line);
}

bool daemon::prepare(std::string* why) {
  const auto fail = [&](const std::string& what) {
    *why = what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
  };
  errno = 0;
  if (!make_dirs(opt_.dir)) return fail("cannot make the folder " + opt_.dir);
  control_path_ = opt_.dir + "/control.sock";
  if (control_path_.size() > max_socket_path()) {
    errno = 0;
    return fail("the folder path is too long for a socket (" + control_path_ + ")");
  }
  for (size_t i = 0; i < sw_.size(); ++i) {
    switch_rt& s = sw_[i];
    s.dir = opt_.dir + "/" + fab_.switch_name(i);
    s.run_dir = s.dir + "/run";
    s.ep_path = s.run_dir + "/fdmi.ep";
    for (const std::string& leaf : {std::string("/platform.sock"), std::string("/fabric.sock"), std::string("/fdmi.fs2")})
      if ((s.run_dir + leaf).size() > max_socket_path()) {
        errno = 0;
        return fail("the folder path is too long for a socket (" + s.run_dir + leaf + ")");
      }
    for (const char* sub : {"/run", "/volatile", "/nonvolatile"})
      if (!make_dirs(s.dir + sub)) return fail("cannot make the folder " + s.dir + sub);
    s.platform_fd = bind_dgram(s.run_dir + "/platform.sock");
    if (!s.platform_fd) return fail("cannot bind " + s.run_dir + "/platform.sock");
    s.fabric_fd = bind_dgram(s.run_dir + "/fabric.sock");
    if (!s.fabric_fd) return fail("cannot bind " + s.run_dir + "/fabric.sock");
  }
  control_fd_ = listen_stream(control_path_);
  if (!control_fd_) return fail("cannot listen on " + control_path_);

  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_ = unique_fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal_fd_) return fail("cannot open a signalfd");
  return true;
}

int daemon::run() {
  started_ms_ = mono_ms();
  last_expiry_ms_ = started_ms_;
  log("fabric of " + std::to_string(sw_.size()) + " switches in " + opt_.dir + ", control socket " + control_path_);
  for (size_t i = 0; i < sw_.size(); ++i) start_switch(i);
  while (!quit_) loop_once();

  for (switch_rt& s : sw_) {
    if (s.pid <= 0) continue;
    ::kill(s.pid, SIGKILL);
    int st = 0;
    if (::waitpid(s.pid, &st, 0) == s.pid) s.exit_signal = SIGKILL;
    s.pid = -1;
  }
  std::string summary;
  for (size_t i = 0; i < sw_.size(); ++i) {
    const switch_rt& s = sw_[i];
    summary += (i == 0 ? " " : ", ") + fab_.switch_name(i) + " ";
    if (s.exit_status) summary += "exit status " + std::to_string(*s.exit_status);
    else if (s.exit_signal) summary += "killed by signal " + std::to_string(*s.exit_signal);
    else summary += "never started";
  }
  log("stopped:" + summary);
  // Give the clients their last answers, bounded.
  const int64_t until = mono_ms() + 1000;
  for (auto& [id, c] : clients_) {
    while (c.out_at < c.out.size() && mono_ms() < until) {
      const ssize_t n = ::write(c.fd.get(), c.out.data() + c.out_at, c.out.size() - c.out_at);
      if (n > 0) {
        c.out_at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
      pollfd p{c.fd.get(), POLLOUT, 0};
      (void)::poll(&p, 1, 50);
    }
  }
  capture_.close();
  return 0;
}

// ---- the loop --------------------------------------------------------------

void daemon::loop_once() {
  enum kind_t { k_signal, k_control, k_client, k_platform, k_fabric, k_outbox };
  std::vector<pollfd> fds;
  std::vector<std::pair<kind_t, uint64_t>> what;
  const auto add = [&](int fd, short ev, kind_t k, uint64_t ix) {
    fds.push_back({fd, ev, 0});
    what.emplace_back(k, ix);
  };
  add(signal_fd_.get(), POLLIN, k_signal, 0);
  add(control_fd_.get(), POLLIN, k_control, 0);
  for (const auto& [id, c] : clients_)
    add(c.fd.get(), static_cast<short>((c.eof ? 0 : POLLIN) | (c.out_at == c.out.size() ? 0 : POLLOUT)), k_client, id);
  for (size_t i = 0; i < sw_.size(); ++i) {
    add(sw_[i].platform_fd.get(), POLLIN, k_platform, i);
    add(sw_[i].fabric_fd.get(), POLLIN, k_fabric, i);
  }
  // A destination with room again wakes the loop (flushed below, after
  // every pass); the short timeout is only a backstop.
  const size_t first_out = fds.size();
  out_.want_writable(fds);
  what.resize(fds.size(), {k_outbox, 0});
  const int timeout = fds.size() == first_out ? 50 : 20;
  const int n = ::poll(fds.data(), fds.size(), timeout);
  if (n < 0 && errno != EINTR) log(std::string("poll: ") + std::strerror(errno));
  if (n > 0) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto [k, ix] = what[i];
      switch (k) {
        case k_signal: on_signal(); break;
        case k_control: on_accept(); break;
        case k_client: on_client(ix); break;
        case k_platform: on_platform(ix); break;
        case k_fabric: on_fabric(ix); break;
        case k_outbox: break;
      }
    }
  }
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : clients_) ids.push_back(id);
  for (uint64_t id : ids) serve_lines(id);
  out_.flush(mono_ms());
  tick();
}

void daemon::on_signal() {
  signalfd_siginfo si{};
  while (::read(signal_fd_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo == SIGCHLD) {
      reap();
    } else {
      log("signal " + std::to_string(si.ssi_signo) + ": stopping the fabric");
      begin_stop();
    }
  }
}

void daemon::reap() {
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid <= 0) return;
    for (size_t i = 0; i < sw_.size(); ++i) {
      switch_rt& s = sw_[i];
      if (s.pid != pid) continue;
      s.pid = -1;
      s.exit_status.reset();
      s.exit_signal.reset();
      if (WIFEXITED(st)) {
        s.exit_status = WEXITSTATUS(st);
        log(fab_.switch_name(i) + ": exit status " + std::to_string(*s.exit_status));
      } else if (WIFSIGNALED(st)) {
        s.exit_signal = WTERMSIG(st);
        log(fab_.switch_name(i) + ": killed by signal " + std::to_string(*s.exit_signal));
      }
      discard_queues(i, "its server ended");
      s.hello = false;
      s.up = false;
      s.subs.clear();
      s.socks.clear();
      s.sent_reach.clear();
      exch_.forget_if([&](const xentry& e) { return e.origin.kind == endpoint::sock && e.origin.sw == i; });
      // Commands the dead server can no longer complete.
      std::vector<std::function<void(std::optional<int32_t>)>> lost;
      for (auto it = pending_cmds_.begin(); it != pending_cmds_.end();) {
        if (it->first.first == i) {
          lost.push_back(std::move(it->second.done));
          it = pending_cmds_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& f : lost) f(std::nullopt);
      if (stopping_) s.state = switch_rt::stopped;
      else schedule_restart(i);
    }
  }
}

void daemon::start_switch(size_t i) {
  switch_rt& s = sw_[i];
  child_plan plan;
  plan.program = opt_.fdmi;
  plan.env = {{"FDMI_RUN_DIR", s.run_dir},
              {"FDMI_VOLATILE_DIR", s.dir + "/volatile"},
              {"FDMI_NONVOLATILE_DIR", s.dir + "/nonvolatile"}};
  plan.log_path = s.dir + "/fdmi.log";
  const pid_t pid = spawn(plan);
  if (pid < 0) {
    log(fab_.switch_name(i) + ": cannot start " + opt_.fdmi + ": " + std::strerror(errno));
    s.state = switch_rt::failed;
    return;
  }
  ++s.starts;
  s.stateful = s.starts > 1;
  s.pid = pid;
  s.state = switch_rt::starting;
  s.spawned_ms = mono_ms();
  s.hello = false;
  s.up = false;
  s.subs.clear();
  s.socks.clear();
  s.sent_reach.clear();
  s.store = {};  // the counts are the new process's
  log(fab_.switch_name(i) + ": started fdmi, pid " + std::to_string(pid) + (s.stateful ? " (stateful)" : " (stateless)"));
}

void daemon::schedule_restart(size_t i) {
  switch_rt& s = sw_[i];
  const int64_t now = mono_ms();
  s.restarts.push_back(now);
  while (!s.restarts.empty() && now - s.restarts.front() > k_restart_window_ms) s.restarts.pop_front();
  if (s.restarts.size() > k_max_restarts) {
    log(fab_.switch_name(i) + ": restarted too often; left down");
    s.state = switch_rt::failed;
    return;
  }
  s.state = switch_rt::restarting;
  s.restart_at_ms = now + cfg_.timing.restart_delay_ms;
}

void daemon::begin_stop() {
  if (stopping_) return;
  stopping_ = true;
  stop_deadline_ms_ = mono_ms() + k_stop_wait_ms;
  for (switch_rt& s : sw_) {
    if (s.pid > 0) ::kill(s.pid, SIGTERM);
    else s.state = switch_rt::stopped;
  }
}

bool daemon::all_exited() const {
  return std::all_of(sw_.begin(), sw_.end(), [](const switch_rt& s) { return s.pid <= 0; });
}

json daemon::exits_json() const {
  json a = json::array();
  for (size_t i = 0; i < sw_.size(); ++i) {
    json e{{"switch", fab_.switch_name(i)}};
    if (sw_[i].exit_status) e["status"] = *sw_[i].exit_status;
    else if (sw_[i].exit_signal) e["signal"] = *sw_[i].exit_signal;
    else e["status"] = nullptr;
    a.push_back(e);
  }
  return a;
}

void daemon::tick() {
  const int64_t now = mono_ms();
  for (size_t i = 0; i < sw_.size(); ++i) {
    switch_rt& s = sw_[i];
    if (!stopping_ && s.state == switch_rt::restarting && now >= s.restart_at_ms) start_switch(i);
    if (stopping_ || s.pid <= 0) continue;
    const int64_t hb_timeout = cfg_.timing.heartbeat_timeout_ms;
    if (s.hello && now - s.last_beat_ms > hb_timeout) {
      log(fab_.switch_name(i) + ": no heartbeat for " + std::to_string(now - s.last_beat_ms) + " ms; killing pid " +
          std::to_string(s.pid));
      ::kill(s.pid, SIGKILL);
      s.hello = false;  // one kill; the reaper restarts it
    } else if (!s.hello && s.state == switch_rt::starting && now - s.spawned_ms > std::max<int64_t>(hb_timeout, 10000)) {
      log(fab_.switch_name(i) + ": no hello from pid " + std::to_string(s.pid) + "; killing it");
      ::kill(s.pid, SIGKILL);
      s.spawned_ms = now;
    }
  }

  // Callbacks may send again (a retried step), which adds entries: collect first.
  std::vector<frame_done> expired;
  while (!pending_by_deadline_.empty() && pending_by_deadline_.begin()->first <= now) {
    auto p = take_pending(pending_by_deadline_.begin()->second);
    if (p) expired.push_back(std::move(p->done));
  }
  for (auto& f : expired) f(std::nullopt);
  std::vector<std::function<void(std::optional<int32_t>)>> lost;
  for (auto it = pending_cmds_.begin(); it != pending_cmds_.end();) {
    if (it->second.deadline_ms <= now) {
      lost.push_back(std::move(it->second.done));
      it = pending_cmds_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& f : lost) f(std::nullopt);

  if (stopping_ && !quit_) {
    if (all_exited()) {
      const json exits = exits_json();
      for (uint64_t id : stop_waiters_) respond(id, json{{"ok", true}, {"exits", exits}});
      quit_ = true;
    } else if (now > stop_deadline_ms_ && !stop_killed_) {
      stop_killed_ = true;
      for (size_t i = 0; i < sw_.size(); ++i)
        if (sw_[i].pid > 0) {
          log(fab_.switch_name(i) + ": did not stop on SIGTERM; SIGKILL");
          ::kill(sw_[i].pid, SIGKILL);
        }
    }
  }
  if (now - last_expiry_ms_ >= 1000) {
    last_expiry_ms_ = now;
    exch_.expire(now - k_exchange_life_ms);
  }
}

// ---- datagrams out ----------------------------------------------------------

void daemon::send_dgram(const std::string& path, bytes d) { out_.send(path, std::move(d), mono_ms()); }

void daemon::discard_queues(size_t sw, const std::string& why) {
  const switch_rt& s = sw_[sw];
  out_.discard(s.ep_path, why);
  for (const bound_sock& b : s.socks) out_.discard(b.path, why);
}

size_t daemon::queued(size_t sw) const {
  const switch_rt& s = sw_[sw];
  size_t n = out_.waiting(s.ep_path);
  for (const bound_sock& b : s.socks) n += out_.waiting(b.path);
  return n;
}

void daemon::notify(size_t sw, uint32_t service, uint32_t opcode, const bytes& payload) {
  if (sw_[sw].subs.count(opcode) == 0) {
    debug(fab_.switch_name(sw) + ": notification " + std::to_string(opcode) + " not subscribed; not sent");
    return;
  }
  send_dgram(sw_[sw].ep_path, zuno_oneway(service, opcode, payload));
}

// ---- platform messages -----------------------------------------------------------

void daemon::on_platform(size_t sw) {
  for (size_t n = 0; n < k_reads_per_wake; ++n) {
    const auto r = recv_from(sw_[sw].platform_fd.get(), rx_);
    if (!r) return;
    const auto m = r->len <= rx_.size() ? zuno_decode({rx_.data(), r->len}) : std::nullopt;
    if (!m) {
      log(fab_.switch_name(sw) + ": discarded a malformed message of " + std::to_string(r->len) + " bytes");
      continue;
    }
    handle_message(sw, *m);
  }
}

void daemon::reply(size_t sw, const zhdr& req, uint32_t service, const bytes& payload) {
  send_dgram(sw_[sw].ep_path, zuno_response(req, service, payload));
}

void daemon::handle_message(size_t sw, const zmsg& m) {
  const zhdr& h = m.hdr;
  const bool request = (h.flags & ZF_REQUEST) != 0;
  const auto reject = [&] {
    debug(fab_.switch_name(sw) + ": transport reject of opcode " + std::to_string(h.opcode) + " to service " +
          std::to_string(h.dst.service));
    send_dgram(sw_[sw].ep_path, zuno_reject(h));
  };
  switch (h.dst.service) {
    case SVC_TRANSPORT:
      if (h.opcode == OPC_SUBSCRIBE) {
        if (const auto op = vsan_req(m.payload)) sw_[sw].subs.insert(*op);
        return;
      }
      if (request) return reject();
      // Mirror records and registration-reject notifications: no standby,
      // no SNMP agent in this fabric. Said once per opcode, they are many.
      if (sw_[sw].oneway_seen.insert(h.opcode).second)
        debug(fab_.switch_name(sw) + ": one-way opcode " + std::to_string(h.opcode) + " to the transport (not logged again)");
      return;
    case SVC_CORVIN:
      switch (h.opcode) {
        case OPC_HELLO:
          if (request) on_hello(sw, m);
          return;
        case OPC_HEARTBEAT:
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
        case OPC_CFG_ACTION_DONE:
        case OPC_SHRINK_DONE: {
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

void daemon::on_hello(size_t sw, const zmsg& m) {
  switch_rt& s = sw_[sw];
  hello_answer a;
  a.heartbeat_ms = cfg_.timing.heartbeat_ms;
  a.stateless = s.stateful ? 0 : 1;
  a.startup_base = "nonvolatile:/";
  a.running_base = "volatile:/";
  a.debug_base = "nonvolatile:/";
  a.file_prefix = "fdmi_";
  reply(sw, m.hdr, SVC_CORVIN, hello_answer_encode(a));
  bio::reader r(m.payload);
  r.skip(4);
  const uint32_t pid = r.be32();
  if (s.pid > 0 && pid != static_cast<uint32_t>(s.pid))
    log(fab_.switch_name(sw) + ": hello from pid " + std::to_string(pid) + ", not the server started (" +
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
  if (s.up || !s.hello || socket_for(sw, DID_MGMT_SERVER) == nullptr || socket_for(sw, DID_DOMAIN_CTL) == nullptr)
    return;
  s.up = true;
  // A server restarted with its state may remember VSANs deleted while it
  // was down: the VSAN manager tells it now.
  for (uint16_t v : s.deleted_while_down)
    if (!fab_.member(sw, v)) notify(sw, SVC_VSAN_MGR, OPC_VSAN_CHANGE, vsan_change_notif(v, true, 0));
  s.deleted_while_down.clear();
  for (uint16_t v : fab_.vsans_of(sw)) announce_vsan(sw, v);
  log(fab_.switch_name(sw) + ": server up");
  if (s.ever_up) return;
  s.ever_up = true;
  for (size_t p = 0; p < fab_.ports().size(); ++p)
    if (fab_.ports()[p].sw == sw && fab_.ports()[p].logged_in) start_registration(p, {});
}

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
    gone &= ~reach;
    gone.reset(m->domain);
  }
  if (reach.any() || gone.any()) notify(sw, SVC_ROUTING, OPC_ROUTE_UPDATE, route_update_notif(v, reach, gone));
  sw_[sw].sent_reach[v] = reach;
}

void daemon::update_routes() {
  for (size_t sw = 0; sw < sw_.size(); ++sw) {
    switch_rt& s = sw_[sw];
    if (!s.up) continue;
    const std::vector<uint16_t> mine = fab_.vsans_of(sw);
    std::erase_if(s.sent_reach, [&](const auto& e) { return std::find(mine.begin(), mine.end(), e.first) == mine.end(); });
    for (uint16_t v : mine) {
      const domain_set now = fab_.reachable_domains(sw, v);
      domain_set& before = s.sent_reach[v];
      if (now == before) continue;
      const domain_set became = now & ~before;
      const domain_set lost = before & ~now;
      notify(sw, SVC_ROUTING, OPC_ROUTE_UPDATE, route_update_notif(v, became, lost));
      log(fab_.switch_name(sw) + ": route update in VSAN " + std::to_string(v) + ": +" +
          std::to_string(became.count()) + " -" + std::to_string(lost.count()) + " domains");
      before = now;
    }
  }
}

// ---- frames ---------------------------------------------------------------------

void daemon::on_fabric(size_t sw) {
  for (size_t n = 0; n < k_reads_per_wake; ++n) {
    const auto r = recv_from(sw_[sw].fabric_fd.get(), rx_);
    if (!r) return;
    if (r->len > FRAME_HDR_LEN + FRAME_MAX_PAYLOAD || r->len > rx_.size() || r->from.empty()) {
      debug(fab_.switch_name(sw) + ": dropped a datagram of " + std::to_string(r->len) + " bytes");
      continue;
    }
    const std::span<const uint8_t> d(rx_.data(), r->len);
    if (!d.empty() && d[0] == 'F') {
      const auto b = bind_decode(d);
      if (!b) {
        log(fab_.switch_name(sw) + ": malformed bind message from " + r->from);
        continue;
      }
      std::vector<bound_sock>& socks = sw_[sw].socks;
      std::erase_if(socks, [&](const bound_sock& s) { return s.path == r->from; });
      socks.push_back({r->from, b->d_id, b->mask});
      debug(fab_.switch_name(sw) + ": " + r->from + " serves " + fcid_text(b->d_id) + "/" + fcid_text(b->mask));
      announce(sw);
      continue;
    }
    const auto f = frame_decode(d);
    if (!f) {
      debug(fab_.switch_name(sw) + ": malformed frame of " + std::to_string(r->len) + " bytes");
      continue;
    }
    endpoint from;
    from.kind = endpoint::sock;
    from.sw = sw;
    from.path = r->from;
    ingress(from, d, *f);
  }
}

size_t daemon::endpoint_switch(const endpoint& e) const {
  return e.kind == endpoint::port ? fab_.ports()[e.port_ix].sw : e.sw;
}

const daemon::bound_sock* daemon::socket_for(size_t sw, uint32_t d_id) const {
  for (const bound_sock& s : sw_[sw].socks)
    if ((d_id & s.mask) == (s.d_id & s.mask)) return &s;
  return nullptr;
}

void daemon::ingress(const endpoint& from, std::span<const uint8_t> datagram, const frame_view& f) {
  if (capture_.is_open() && !capture_.write(wall_us(), f.fc2))
    log(std::string("capture write failed (") + std::strerror(errno) + "); capture stopped");
  const fc_hdr& h = f.hdr;
  const size_t from_sw = endpoint_switch(from);

  if (h.r_ctl == RCTL_REPLY) {
    const auto opened = exch_.close({h.vsan, h.d_id, h.s_id, h.ox_id});
    if (!opened) {
      debug("reply " + fcid_text(h.s_id) + " -> " + fcid_text(h.d_id) + " ox " + std::to_string(h.ox_id) +
            " on no open exchange; dropped");
      return;
    }
    const endpoint origin = *opened;
    if (!fab_.reaches(from_sw, endpoint_switch(origin), h.vsan)) {
      debug("reply to " + fcid_text(h.d_id) + " unreachable; dropped");
      return;
    }
    if (origin.kind == endpoint::sock) send_dgram(origin.path, bytes(datagram.begin(), datagram.end()));
    else deliver_local(origin, f);
    return;
  }

  if (h.r_ctl == RCTL_ABTS) {
    (void)exch_.close({h.vsan, h.s_id, h.d_id, h.ox_id});
    (void)exch_.close({h.vsan, h.d_id, h.s_id, h.ox_id});
  }
  const route r = fab_.route_request(from_sw, h.vsan, h.d_id);
  switch (r.kind) {
    case route::drop:
      debug("frame " + fcid_text(h.s_id) + " -> " + fcid_text(h.d_id) + " in VSAN " + std::to_string(h.vsan) +
            " dropped: " + r.why);
      return;
    case route::server: {
      const bound_sock* s = socket_for(r.sw, h.d_id);
      if (s == nullptr) {
        debug("frame to " + fcid_text(h.d_id) + " dropped: no server socket at " + fab_.switch_name(r.sw));
        return;
      }
      send_dgram(s->path, bytes(datagram.begin(), datagram.end()));
      break;
    }
    case route::port:
    case route::mgmt: {
      endpoint to;
      to.kind = r.kind == route::port ? endpoint::port : endpoint::mgmt;
      to.sw = r.sw;
      to.port_ix = r.port_ix;
      deliver_local(to, f);
      return;
    }
  }
  if (h.r_ctl == RCTL_ABTS) return;
  exch_.open({h.vsan, h.s_id, h.d_id, h.ox_id}, from, mono_ms(), k_max_exchanges);
}

void daemon::exchange_table::open(const xkey& k, const endpoint& origin, int64_t now_ms, size_t limit) {
  (void)close(k);  // a reused OX_ID opens the exchange afresh
  if (by_key.size() >= limit && !by_age.empty()) (void)close(by_age.begin()->second);
  by_key[k] = {origin, now_ms};
  by_age.insert({now_ms, k});
}

std::optional<daemon::endpoint> daemon::exchange_table::close(const xkey& k) {
  auto it = by_key.find(k);
  if (it == by_key.end()) return std::nullopt;
  endpoint origin = std::move(it->second.origin);
  by_age.erase({it->second.at_ms, k});
  by_key.erase(it);
  return origin;
}

void daemon::exchange_table::expire(int64_t before_ms) {
  while (!by_age.empty() && by_age.begin()->first < before_ms) {
    by_key.erase(by_age.begin()->second);
    by_age.erase(by_age.begin());
  }
}

std::optional<daemon::pending_frame> daemon::take_pending(const pkey& k) {
  auto it = pending_.find(k);
  if (it == pending_.end()) return std::nullopt;
  pending_frame p = std::move(it->second);
  pending_by_deadline_.erase({p.deadline_ms, k});
  pending_.erase(it);
  return p;
}

void daemon::deliver_local(const endpoint& to, const frame_view& f) {
  if (f.hdr.r_ctl != RCTL_REPLY) {
    debug("frame to simulated port " + fcid_text(f.hdr.d_id) + " not served; dropped");
    return;
  }
  const pkey k{to.kind == endpoint::mgmt, to.kind == endpoint::mgmt ? to.sw : to.port_ix, f.hdr.ox_id};
  auto p = take_pending(k);
  if (!p) return;
  p->done(bytes(f.payload.begin(), f.payload.end()));
}

bool daemon::send_ct(const endpoint& from, uint16_t vsan, const bytes& ct, int timeout_ms, frame_done done) {
  const bool mgmt = from.kind == endpoint::mgmt;
  std::optional<uint32_t> s_id;
  uint16_t* next_ox = nullptr;
  uint8_t seq = 0;
  if (mgmt) {
    s_id = fab_.mgmt_fcid(from.sw, vsan);
    next_ox = &mgmt_ox_.try_emplace(from.sw, uint16_t{1}).first->second;
  } else {
    const port_state& p = fab_.ports()[from.port_ix];
    if (p.logged_in && p.vsan == vsan) s_id = fab_.port_fcid(p);
    next_ox = &port_rt_[from.port_ix].next_ox;
    seq = port_rt_[from.port_ix].next_seq++;
  }
  if (!s_id) return false;
  const size_t ix = mgmt ? from.sw : from.port_ix;
  uint16_t ox = 0;
  do {
    ox = *next_ox;
    *next_ox = *next_ox >= 0xFFFE ? 1 : static_cast<uint16_t>(*next_ox + 1);
  } while (pending_.count({mgmt, ix, ox}) != 0);

  fc_hdr h;
  h.vsan = vsan;
  h.r_ctl = RCTL_REQUEST;
  h.d_id = DID_MGMT_SERVER;
  h.s_id = *s_id;
  h.type = k_type_fc_ct;
  h.f_ctl = k_f_ctl_request;
  h.seq_id = seq;
  h.ox_id = ox;
  h.rx_id = 0xFFFF;
  const bytes d = frame_encode(h, ct);
  const auto f = frame_decode(d);
  if (!f) return false;
  const pkey k{mgmt, ix, ox};
  const int64_t deadline = mono_ms() + timeout_ms;
  pending_[k] = {deadline, std::move(done)};
  pending_by_deadline_.insert({deadline, k});
  ingress(from, d, *f);
  return true;
}

// ---- HBAs ----------------------------------------------------------------------

void daemon::start_registration(size_t p, std::function<void()> on_done) {
  port_rt& pr = port_rt_[p];
  reg_run r;
  r.generation = ++pr.generation;
  r.on_done = std::move(on_done);
  pr.reg = std::move(r);
  pr.registered = false;
  run_step(p);
}

void daemon::run_step(size_t p) {
  port_rt& pr = port_rt_[p];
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
  endpoint from;
  from.kind = endpoint::port;
  from.sw = ps.sw;
  from.port_ix = p;
  const bool sent = send_ct(from, ps.vsan, ct, k_step_timeout_ms, [this, p, gen](const std::optional<bytes>& ans) {
    port_rt& q = port_rt_[p];
    if (!q.reg || q.reg->generation != gen) return;  // logged out meanwhile
    reg_run& run = *q.reg;
    const step_def& def = k_steps[run.step];
    if (!ans) {
      if (def.retried && run.attempt < k_step_attempts) return run_step(p);
      run.results.push_back({def.name, "timeout", 0, 0});
    } else {
      const auto a = ct_answer_decode(*ans);
      step_result res{def.name, "reject", 0, 0};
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

void daemon::logout_port(size_t p, bool notify_server) {
  port_state& ps = fab_.ports()[p];
  port_rt& pr = port_rt_[p];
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
  if (notify_server && fcid && sw_[ps.sw].up)
    notify(ps.sw, SVC_NAME_SERVER, OPC_PORT_DEREG, port_dereg_notif(ps.vsan, *fcid));
  log("port " + wwn_text(ps.wwn) + " logged out at " + fab_.switch_name(ps.sw));
  if (waiting) waiting();
}

void daemon::login_parked(uint16_t vsan, size_t sw) {
  for (size_t p = 0; p < fab_.ports().size(); ++p) {
    port_state& ps = fab_.ports()[p];
    if (!port_rt_[p].parked || ps.vsan != vsan || ps.sw != sw) continue;
    port_rt_[p].parked = false;
    ps.logged_in = true;
    start_registration(p, {});
  }
}

json daemon::registration_json(size_t p) const {
  const port_rt& pr = port_rt_[p];
  const std::vector<step_result>& steps = pr.reg ? pr.reg->results : pr.last;
  json a = json::array();
  for (const step_result& s : steps)
    a.push_back({{"cmd", s.cmd}, {"result", s.result}, {"reason", s.reason}, {"explanation", s.explanation}});
  return a;
}

}  // namespace sim
