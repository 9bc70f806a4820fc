// The daemon's loop: start-up, child processes and their supervision, the
// timers, the datagrams it sends and the frame router's hooks. Its other
// files: the per-switch message router and fabric services
// (sim_router.cpp), the control commands (sim_control.cpp) and the
// supervisor pairs (sim_ha.cpp); the parts it composes have their own
// headers (sim_frames.h, sim_hba.h, sim_control_conn.h, sim_events.h,
// sim_capture.h).
#include "tools/fabricsim/sim_daemon.h"
#include "tools/fabricsim/sim_events.h"
#include "tools/fabricsim/sim_ha.h"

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
// 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB.
constexpr size_t k_max_queue_bytes = size_t{256} << 20;  // waiting for one destination
// tick() subtracts this from the present time to get the cut-off for the router: at 500000 ms, the
// cut-off is 380000 ms.
constexpr int64_t k_exchange_life_ms = 120000;
// The time servers have between the SIGTERM of begin_stop() and the SIGKILL that tick() sends to
// those still running.
constexpr int k_stop_wait_ms = 10000;
constexpr int k_restart_window_ms = 60000;
// schedule_restart() adds the new end before it compares, so five ends within the window are
// restarted and the sixth leaves the switch down.
constexpr size_t k_max_restarts = 5;
// A pass of the loop this long counts in full as time it served; anything
// longer is the simulator's own stall.
constexpr int64_t k_pass_credit_ms = 100;
// Stalls are remembered for the longest wait judged against them.
constexpr int64_t k_stall_memory_ms = 600000;

}  // namespace

// The parts call back through lambdas that hold this, so the daemon must stay at one address while
// they live. Some hooks reach a part listed further down (hbas_ sends through router_, events_
// writes through control_), so none may be called before construction is over. control_ keeps a
// reference to control_idle_ms, not a copy: a change in cfg_ counts from the next close_idle().
daemon::daemon(config c, options o)
    : cfg_(std::move(c)), opt_(std::move(o)), fab_(cfg_), sw_(cfg_.switches.size()),
      hbas_(cfg_, fab_,
            {.send = [this](size_t p, const bytes& ct, int timeout_ms,
                            hba_ports::ct_done done) { return router_.send_from_port(p, ct, timeout_ms, std::move(done)); },
             .logged_out =
                 [this](const port_state& ps, uint32_t fcid) {
                   if (sw_[ps.sw].up) notify(ps.sw, SVC_NAME_SERVER, OPC_PORT_DEREG, port_dereg_notif(ps.vsan, fcid));
                 },
             .log = [this](const std::string& l) { log(l); }}),
      out_(k_stall_ms, k_max_queue_bytes, [this](const std::string& l) { log(l); }, [this](const std::string& l) { debug(l); }),
      capture_(fab_, opt_.dir, [this](const std::string& l) { log(l); }),
      events_(fab_, [this](const std::string& l) { log(l); },
              {.out = [this](uint64_t id) { return control_.unsent(id); },
               .write = [this](uint64_t id) { control_.write(id); }}),
      router_(fab_, capture_, events_, router_hooks()),
      control_(cfg_.timing.control_idle_ms, events_, [this](uint64_t id, const json& req) { return serve_request(id, req); },
               [this](const std::string& l) { log(l); }),
      serving_(k_pass_credit_ms, k_stall_memory_ms),
      rx_(ZUNO_HDR_LEN + ZUNO_MAX_PAYLOAD + 1) {}

// After a full run() every pid is already -1 and only the socket files are left to remove. The
// killing matters when the daemon is destroyed by another way out.
daemon::~daemon() {
  // Never leave a server behind, whichever way we leave.
  const auto end = [](sup_rt& s) {
    // kill() takes 0 and negative numbers for whole groups of processes, and -1 for every process
    // it may signal, so a card with no server must be skipped.
    if (s.pid > 0) {
      ::kill(s.pid, SIGKILL);
      // SIGKILL cannot be caught or blocked, so this blocking wait is for the kernel to end the
      // process, and it leaves no zombie.
      int st = 0;
      (void)::waitpid(s.pid, &st, 0);
    }
    // An empty run_dir means prepare() did not get as far as this switch. Without the test the
    // paths would become "/platform.sock" and "/fabric.sock" at the root.
    if (!s.run_dir.empty()) {
      ::unlink((s.run_dir + "/platform.sock").c_str());
      ::unlink((s.run_dir + "/fabric.sock").c_str());
    }
  };
  for (switch_rt& s : sw_) {
    end(s);
    if (s.ha) end(s.ha->standby);
  }
  // Set only once the folder's lock is held, so a daemon that was refused the folder does not
  // remove the socket of the one running there.
  if (!control_path_.empty()) ::unlink(control_path_.c_str());
}

void daemon::log(const std::string& line) const {
  // The line is put together first and written with one call, with no stdio buffer whose content
  // could be lost at an abrupt end.
  const std::string text = event_time() + " fabricsim: " + line + "\n";
  (void)!::write(2, text.data(), text.size());
}

void daemon::debug(const std::string& line) const {
  if (opt_.verbose) log(line);
}

// Must succeed before run(). It binds every socket before a server is started, so what a server
// sends early waits in a socket that exists. On failure *why holds the reason, and what was
// already opened or bound is left for the destructor.
bool daemon::prepare(std::string* why) {
  // Adds the system's error text whenever errno is not 0. Refusals that come from a check and not
  // from a system call therefore set errno to 0 first, or they would carry the text of some
  // earlier, unrelated error.
  const auto fail = [&](const std::string& what) {
    *why = what + (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
  };
  errno = 0;
  if (!make_dirs(opt_.dir)) return fail("cannot make the folder " + opt_.dir);
  if (const auto why_not = unsafe_folder(opt_.dir)) {
    errno = 0;
    return fail("the folder " + opt_.dir + " " + *why_not + "; give a folder of your own (mktemp -d)");
  }
  // One daemon per folder, for its whole life: a second one would take over
  // every socket and orphan the first and its servers. Nothing in the folder
  // is touched before this.
  lock_fd_ = lock_file(opt_.dir + "/fabricsim.lock");
  if (!lock_fd_) {
    // EWOULDBLOCK means another process holds the lock; any other error means the lock could not
    // be tried at all.
    if (errno != EWOULDBLOCK) return fail("cannot lock " + opt_.dir + "/fabricsim.lock");
    // Read before errno is cleared, as reading the file may set errno too. When no pid can be had,
    // the message leaves it out.
    const pid_t owner = read_pid_file(opt_.dir + "/fabricsim.pid");
    errno = 0;
    return fail("another fabricsim" + (owner > 0 ? " (pid " + std::to_string(owner) + ")" : std::string()) +
                " runs in " + opt_.dir + "; it is left alone");
  }
  // Assigned after the lock and not earlier, because the destructor unlinks whatever path stands
  // here.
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
    // The hello is taken only from the server we started (on_hello).
    if (!pass_credentials(s.platform_fd.get())) return fail("cannot ask for credentials on " + s.run_dir + "/platform.sock");
    s.fabric_fd = bind_dgram(s.run_dir + "/fabric.sock");
    if (!s.fabric_fd) return fail("cannot bind " + s.run_dir + "/fabric.sock");
    // ha_prepare() is given why itself, so its message is passed on without going through fail().
    if (cfg_.switches[i].supervisors == 2 && !ha_prepare(i, why)) return false;
  }
  if (!control_.listen(control_path_)) return fail("cannot listen on " + control_path_);

  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  // A signalfd delivers only signals that are blocked; unblocked, SIGTERM would end the process by
  // its default action and leave the servers running. One that arrives from here on stays pending
  // until on_signal() reads it.
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return fail("cannot block signals");
  ::signal(SIGPIPE, SIG_IGN);
  signal_fd_ = unique_fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signal_fd_) return fail("cannot open a signalfd");
  return true;
}

// Starts every switch, then loops until quit_, which tick() sets once a stop has begun and every
// server has been reaped. Only then are the last answers drained, for a second at most over all
// connections together.
int daemon::run() {
  started_ms_ = mono_ms();
  last_expiry_ms_ = started_ms_;
  log("fabric of " + std::to_string(sw_.size()) + " switches in " + opt_.dir + ", control socket " + control_path_);
  for (size_t i = 0; i < sw_.size(); ++i) start_switch(i);
  while (!quit_) loop_once();

  const auto end = [](sup_rt& s) {
    if (s.pid <= 0) return;
    ::kill(s.pid, SIGKILL);
    int st = 0;
    // This end does not pass through reap(), so the signal is recorded by hand for the summary
    // below.
    if (::waitpid(s.pid, &st, 0) == s.pid) s.exit_signal = SIGKILL;
    s.pid = -1;
  };
  for (switch_rt& s : sw_) {
    end(s);
    if (s.ha) end(s.ha->standby);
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
  control_.drain(until);
  capture_.close();
  return 0;
}

// ---- the loop --------------------------------------------------------------

void daemon::loop_once() {
  // Says how to read the number stored beside it in what: a connection id for k_client, a switch
  // index for the platform and fabric kinds, and unused for the rest.
  enum kind_t { k_signal, k_control, k_client, k_platform, k_fabric, k_sb_platform, k_sb_fabric, k_outbox };
  std::vector<pollfd> fds;
  // Runs parallel to fds: entry i tells whose descriptor fds[i] is, so both must grow together.
  std::vector<std::pair<kind_t, uint64_t>> what;
  const auto add = [&](int fd, short ev, kind_t k, uint64_t ix) {
    fds.push_back({fd, ev, 0});
    what.emplace_back(k, ix);
  };
  add(signal_fd_.get(), POLLIN, k_signal, 0);
  add(control_.listen_fd(), POLLIN, k_control, 0);
  control_.want([&](int fd, short ev, uint64_t id) { add(fd, ev, k_client, id); });
  for (size_t i = 0; i < sw_.size(); ++i) {
    add(sw_[i].platform_fd.get(), POLLIN, k_platform, i);
    add(sw_[i].fabric_fd.get(), POLLIN, k_fabric, i);
    if (sw_[i].ha) {
      add(sw_[i].ha->standby.platform_fd.get(), POLLIN, k_sb_platform, i);
      add(sw_[i].ha->standby.fabric_fd.get(), POLLIN, k_sb_fabric, i);
    }
  }
  // A destination with room again wakes the loop (flushed below, after
  // every pass); the short timeout is only a backstop.
  const size_t first_out = fds.size();
  out_.want_writable(fds);
  // want_writable() adds to fds alone; this brings what back to the same length. With 12
  // descriptors before and 3 destinations waiting, entries 12 to 14 become k_outbox.
  what.resize(fds.size(), {k_outbox, 0});
  // The timeout also sets the pace of the timers: on a quiet fabric tick() still runs about every
  // 50 ms, or every 20 ms while some destination waits for room.
  const int timeout = fds.size() == first_out ? 50 : 20;
  // The two calls around poll() let serving_ tell waiting from working. tick() judges heartbeats
  // by that clock, so both must stay right next to the poll.
  serving_.sleeps(mono_ms());
  const int n = ::poll(fds.data(), fds.size(), timeout);
  serving_.woke(mono_ms());
  if (n < 0 && errno != EINTR) log(std::string("poll: ") + std::strerror(errno));
  if (n > 0) {
    // The fabric sockets are read last and together, what they route sent
    // at the end: a destination's frames of the whole pass go out in one
    // system call, and its process is woken once for them.
    std::vector<size_t> fabric_ready;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto [k, ix] = what[i];
      switch (k) {
        case k_signal: on_signal(); break;
        case k_control: control_.on_accept(); break;
        // Also the way for a connection that is only writable, since on_readable() ends by writing
        // what waits. The id is looked up again there, so a connection closed earlier in this pass
        // does no harm.
        case k_client: control_.on_readable(ix); break;
        case k_platform: on_platform(ix); break;
        case k_fabric: fabric_ready.push_back(ix); break;
        case k_sb_platform: on_standby_platform(ix); break;
        case k_sb_fabric: on_standby_fabric(ix); break;
        case k_outbox: break;
      }
    }
    out_.cork();
    for (size_t sw : fabric_ready) router_.on_fabric(sw, sw_[sw].fabric_fd.get());
    out_.uncork(mono_ms());
  }
  // Done on every pass, not just when a client wrote: respond() frees a busy connection without
  // taking its next line, and that line may already be in the buffer with nothing more to wake
  // poll().
  control_.serve_all();
  out_.flush(mono_ms());
  tick();
}

void daemon::on_signal() {
  signalfd_siginfo si{};
  // The descriptor is non-blocking, so the loop ends when no signal is left.
  while (::read(signal_fd_.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
    if (si.ssi_signo == SIGCHLD) {
      reap();
    } else {
      log("signal " + std::to_string(si.ssi_signo) + ": stopping the fabric");
      begin_stop();
    }
  }
}

// Signals of one kind merge while pending, so one SIGCHLD may stand for several children; hence
// the loop until waitpid() has no more. A server's end is recorded, its queues and unfinished
// commands are settled, and then one of three things follows: stopped, taken over by the standby,
// or restarted.
void daemon::reap() {
  for (;;) {
    int st = 0;
    const pid_t pid = ::waitpid(-1, &st, WNOHANG);
    if (pid <= 0) return;
    for (size_t i = 0; i < sw_.size(); ++i) {
      if (sw_[i].ha && sw_[i].ha->standby.pid == pid) {
        ha_standby_ended(i, st);
        continue;
      }
      switch_rt& s = sw_[i];
      if (s.pid != pid) continue;
      s.pid = -1;
      // Both are cleared so that at most one of them is set, and it speaks of this end and not of
      // an earlier one.
      s.exit_status.reset();
      s.exit_signal.reset();
      if (WIFEXITED(st)) {
        s.exit_status = WEXITSTATUS(st);
        log(fab_.switch_name(i) + ": exit status " + std::to_string(*s.exit_status));
      } else if (WIFSIGNALED(st)) {
        s.exit_signal = WTERMSIG(st);
        log(fab_.switch_name(i) + ": killed by signal " + std::to_string(*s.exit_signal));
      }
      events_.emit(i, json{{"event", "server"},
                   {"state", "ended"},
                   {"status", s.exit_status ? json(*s.exit_status) : json(nullptr)},
                   {"signal", s.exit_signal ? json(*s.exit_signal) : json(nullptr)}});
      // A switchover keeps the switch's view: its standby takes over.
      const bool taken = !stopping_ && s.ha && ha_active_ended(i);
      // One card of two ending is the pair's business: what waited for it
      // goes to the switch's next server.
      if (s.ha && !stopping_) ha_carry_queues(i, taken);
      else discard_queues(i, "its server ended");
      s.hello = false;
      // After a takeover the switch stays up with its subscriptions and sockets. Otherwise they
      // go, and notify() sends nothing until the next server has subscribed.
      if (!taken) {
        s.up = false;
        s.subs.clear();
        // Must come after discard_queues(), which finds the queues to drop through this list.
        s.socks.clear();
        s.sent_reach.clear();
      }
      router_.forget_server(i);
      // Commands the dead server can no longer complete.
      std::vector<std::function<void(std::optional<int32_t>)>> lost;
      // The callbacks are moved out first and called after the loop, because one that adds or
      // removes a command could spoil the iterator. An empty result tells them that no status came
      // back.
      for (auto it = pending_cmds_.begin(); it != pending_cmds_.end();) {
        if (it->first.first == i) {
          lost.push_back(std::move(it->second.done));
          it = pending_cmds_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto& f : lost) f(std::nullopt);
      mgmt_expire(i, 0);
      // While stopping, a server that ends is not replaced; otherwise all_exited() might never
      // hold.
      if (stopping_) s.state = switch_rt::stopped;
      else if (taken) switchover_cut(i);
      else schedule_restart(i);
    }
  }
}

void daemon::start_switch(size_t i) { start_sup(i, sw_[i], false); }

// Starts a server process for one card and resets what was known of the previous one. For a
// standby the switch's own view is left alone, as the active card may still be serving.
void daemon::start_sup(size_t i, sup_rt& s, bool standby) {
  child_plan plan;
  plan.program = opt_.fdmi;
  plan.env = {{"FDMI_RUN_DIR", s.run_dir},
              {"FDMI_VOLATILE_DIR", s.dir + "/volatile"},
              {"FDMI_NONVOLATILE_DIR", s.dir + "/nonvolatile"}};
  plan.log_path = s.dir + "/fdmi.log";
  const pid_t pid = spawn(plan);
  const std::string who = fab_.switch_name(i) + (sw_[i].ha ? " card " + std::to_string(s.card) : std::string());
  if (pid < 0) {
    log(who + ": cannot start " + opt_.fdmi + ": " + std::strerror(errno));
    // tick() starts only switches in the restarting state, so a failed spawn is not tried again
    // from there.
    s.state = switch_rt::failed;
    return;
  }
  // Counted only after a successful spawn: if the first attempt fails, the next one that works is
  // still start 1, and stateless for an active card.
  ++s.starts;
  // A card's first start as active is stateless; every later one keeps
  // the state of its stores. A standby has its stores given.
  s.stateful = standby || s.starts > 1;
  s.pid = pid;
  s.state = switch_rt::starting;
  s.spawned_ms = mono_ms();
  s.hello = false;
  s.subs.clear();
  s.socks.clear();
  s.store = {};  // the counts are the new process's
  if (!standby) {
    sw_[i].up = false;
    sw_[i].sent_reach.clear();
  }
  log(who + ": started fdmi, pid " + std::to_string(pid) +
      (standby ? " (standby)" : s.stateful ? " (stateful)" : " (stateless)"));
}

// Ends older than the window are forgotten before counting. With ends at 0, 10, 20, 30 and 40 s, a
// sixth at 50 s makes six and the switch is left down; a sixth at 61 s drops the one at 0, leaves
// five and is restarted.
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
  // Set before the signals go out, so that reap() takes the ends that follow for a stop and not
  // for crashes. It also makes a second request return at once without moving the deadline.
  stopping_ = true;
  stop_deadline_ms_ = mono_ms() + k_stop_wait_ms;
  for (switch_rt& s : sw_) {
    if (s.pid > 0) ::kill(s.pid, SIGTERM);
    else s.state = switch_rt::stopped;
    if (!s.ha) continue;
    if (s.ha->standby.pid > 0) ::kill(s.ha->standby.pid, SIGTERM);
    else s.ha->standby.state = sup_rt::stopped;
  }
}

// A pid becomes -1 only when the process is reaped, so one that was killed but not yet waited for
// still counts as running.
bool daemon::all_exited() const {
  return std::all_of(sw_.begin(), sw_.end(),
                     [](const switch_rt& s) { return s.pid <= 0 && (!s.ha || s.ha->standby.pid <= 0); });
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

// Runs at the end of every pass: restarts that are due, servers gone silent, commands past their
// deadline, idle connections, and the progress of a stop.
void daemon::tick() {
  const int64_t now = mono_ms();
  for (size_t i = 0; i < sw_.size(); ++i) {
    switch_rt& s = sw_[i];
    if (!stopping_ && s.state == switch_rt::restarting && now >= s.restart_at_ms) start_switch(i);
    if (stopping_ || s.pid <= 0) continue;
    const int64_t hb_timeout = cfg_.timing.heartbeat_timeout_ms;
    // Measured in time the simulator itself was serving, not in plain clock time, so its own long
    // stall is not held against a server whose heartbeats it could not read.
    if (s.hello && serving_since(s.last_beat_ms) > hb_timeout) {
      log(fab_.switch_name(i) + ": no heartbeat for " + std::to_string(serving_since(s.last_beat_ms)) +
          " ms; killing pid " + std::to_string(s.pid));
      ::kill(s.pid, SIGKILL);
      s.hello = false;  // one kill; the reaper restarts it
    } else if (!s.hello && s.state == switch_rt::starting &&
               serving_since(s.spawned_ms) > std::max<int64_t>(hb_timeout, 10000)) {
      // The wait for the hello is the heartbeat timeout but at least 10 s: with a timeout of 3000
      // ms it is 10000 ms, with 15000 ms it is 15000 ms.
      log(fab_.switch_name(i) + ": no hello from pid " + std::to_string(s.pid) + "; killing it");
      ::kill(s.pid, SIGKILL);
      // Starts the wait afresh, or every pass would log and kill again until the process is
      // reaped.
      s.spawned_ms = now;
    }
  }
  if (!stopping_)
    for (size_t i = 0; i < sw_.size(); ++i)
      if (sw_[i].ha) ha_tick(i, now);

  router_.expire_requests(now);
  std::vector<std::function<void(std::optional<int32_t>)>> lost;
  for (auto it = pending_cmds_.begin(); it != pending_cmds_.end();) {
    if (it->second.deadline_ms <= now) {
      lost.push_back(std::move(it->second.done));
      it = pending_cmds_.erase(it);
    } else {
      ++it;
    }
  }
  // Called after the loop for the same reason as in reap(): a callback may change pending_cmds_.
  for (auto& f : lost) f(std::nullopt);
  mgmt_expire(std::nullopt, now);
  if (!stopping_) hbas_.tick(now);
  events_.flush();
  // Comes after serve_all() in the pass, so a request just taken has already renewed its
  // connection's idle time.
  control_.close_idle(now);

  if (stopping_ && !quit_) {
    if (all_exited()) {
      const json exits = exits_json();
      // These clients asked for the stop to be reported and are answered only now, when the exits
      // are known. What does not go out at once is left to the drain in run().
      for (uint64_t id : stop_waiters_) respond(id, json{{"ok", true}, {"exits", exits}});
      quit_ = true;
    } else if (now > stop_deadline_ms_ && !stop_killed_) {
      // Kills once only; later passes reap the processes, and then the branch above ends the loop.
      stop_killed_ = true;
      for (size_t i = 0; i < sw_.size(); ++i) {
        if (sw_[i].pid > 0) {
          log(fab_.switch_name(i) + ": did not stop on SIGTERM; SIGKILL");
          ::kill(sw_[i].pid, SIGKILL);
        }
        if (sw_[i].ha && sw_[i].ha->standby.pid > 0) ::kill(sw_[i].ha->standby.pid, SIGKILL);
      }
    }
  }
  if (now - last_expiry_ms_ >= 1000) {
    last_expiry_ms_ = now;
    router_.expire_exchanges(now - k_exchange_life_ms);
  }
}

// ---- datagrams out ----------------------------------------------------------

void daemon::send_dgram(const std::string& path, bytes d) { out_.send(path, std::move(d), mono_ms()); }

// Covers the server's own endpoint and each socket it has bound, so it must be called while socks
// still lists them.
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

// Three steps in order: without a subscription nothing is built, a pair may hold the message back,
// and only what is not held is sent to the server's endpoint.
void daemon::notify(size_t sw, uint32_t service, uint32_t opcode, const bytes& payload) {
  if (sw_[sw].subs.count(opcode) == 0) {
    debug(fab_.switch_name(sw) + ": notification " + std::to_string(opcode) + " not subscribed; not sent");
    return;
  }
  bytes d = zuno_oneway(service, opcode, payload);
  if (ha_hold_msg(sw, d)) return;
  send_dgram(sw_[sw].ep_path, std::move(d));
}

// ---- frames ---------------------------------------------------------------------

frame_router::hooks daemon::router_hooks() {
  // The router keeps these for its whole life. The sockets hook gives a view into the switch's
  // list, not a copy, so it is good only until on_bind() or reap() changes that list.
  return {
      .send = [this](const std::string& path, bytes d) { send_dgram(path, std::move(d)); },
      .sockets = [this](size_t sw) { return std::span<const bound_sock>(sw_[sw].socks); },
      .hold = [this](size_t sw, uint32_t d_id,
                     std::span<const uint8_t> datagram) { return sw_[sw].ha && ha_hold_frame(sw, d_id, datagram); },
      .bound = [this](size_t sw, const std::string& from, const frame_filter& b) { on_bind(sw, from, b); },
      .batch = [this](bool begins) { begins ? out_.cork() : out_.uncork(mono_ms()); },
      .log = [this](const std::string& l) { log(l); },
      .debug = [this](const std::string& l) { debug(l); },
  };
}

void daemon::on_bind(size_t sw, const std::string& from, const frame_filter& b) {
  std::vector<bound_sock>& socks = sw_[sw].socks;
  // A socket that binds again replaces its old filter. Each path is thus listed once, and queued()
  // does not count its bytes twice.
  std::erase_if(socks, [&](const bound_sock& s) { return s.path == from; });
  socks.push_back({from, b.d_id, b.d_id_mask});
  if (sw_[sw].ha) out_.keep(from);
  debug(fab_.switch_name(sw) + ": " + from + " serves " + fcid_text(b.d_id) + "/" + fcid_text(b.d_id_mask));
  // Comes last, when the new socket is already in the list.
  announce(sw);
}

}  // namespace sim
