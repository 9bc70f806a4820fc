/*
 * Plays the server's side of the platform link over three datagram sockets, one for messages and
 * two for frames. open() comes first, since it reads the run folder, installs the SIGTERM handler
 * and binds the sockets; start() then sends the opening messages, and run() loops over the
 * heartbeat, the caller's timer hook and a poll. What arrives is decoded here and passed to the
 * hooks, which can answer through to_platform or the descriptor they are given. The stop flag
 * belongs to the process, not to one object, and is not cleared again.
 */
#include "tools/fabricsim/sim_standin.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace sim {

namespace {

// The notifications the server subscribes to, with the option it gives.
constexpr uint32_t k_subscriptions[] = {VSAN_MGR_OPC_CFG_CHANGE, DOMAIN_MGR_OPC_LOCAL_DM_VALID,
                                        DOMAIN_MGR_OPC_LOCAL_DM_INVALID, ROUTING_OPC_ROUTE_UPDATE,
                                        NAME_SERVER_OPC_DEREGISTER};
constexpr uint32_t k_subscribe_option = 17;

volatile sig_atomic_t g_term = 0;
void on_term(int) { g_term = 1; }

}  // namespace

void standin_to_platform(int fd, const std::string& run_dir, uint16_t flags, uint32_t opcode, uint32_t token,
                         uint32_t service, const bytes& payload) {
  zuno_hdr h;
  h.flags = flags;
  h.opcode = opcode;
  h.token = token;
  h.src = {ZUNO_NODE_LOCAL, ZUNO_SERVICE_FDMI};
  h.dst = {ZUNO_NODE_LOCAL, service};
  (void)send_to(fd, run_dir + "/platform.sock", zuno_encode(h, payload));
}

bytes standin_bind(uint32_t d_id, uint32_t mask) {
  const auto msg = bind_msg_encode({.d_id = d_id, .d_id_mask = mask, .type = 0x20, .r_ctl = 0x02, .gs_type = 0xFA, .gs_subtype = 0x10});
  return bytes(msg.begin(), msg.end());
}

// Starts from a copy, so fields not set below carry over from the request. F_CTL is replaced
// rather than merged: none of the request's bits survive unless named here.
fc_hdr standin_reply_hdr(const fc_hdr& req) {
  fc_hdr h = req;
  h.r_ctl = R_CTL_SOL_CTL;
  std::swap(h.s_id, h.d_id);
  h.f_ctl = FRAME_FCTL_LAST_SEQ | wire::F_CTL_END_SEQUENCE | wire::F_CTL_EXCHANGE_CONTEXT;
  h.rx_id = 1;
  return h;
}

bool standin::open() {
  const char* run = std::getenv("FDMI_RUN_DIR");
  if (run == nullptr) return false;
  run_ = run;
  struct sigaction sa{};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);
  ep_ = bind_dgram(run_ + "/fdmi.ep");
  fs1_ = bind_dgram(run_ + "/fdmi.fs1");
  fs2_ = bind_dgram(run_ + "/fdmi.fs2");
  return ep_ && fs1_ && fs2_;
}

void standin::to_platform(uint16_t flags, uint32_t opcode, uint32_t token, uint32_t service,
                          const bytes& payload) const {
  standin_to_platform(ep_.get(), run_, flags, opcode, token, service, payload);
}

// The hello has to go first: the daemon's on_hello clears the switch's subscriptions and frame
// sockets, so those taken before it would be lost.
void standin::start(const std::function<void()>& extra) {
  to_platform(ZUNO_F_REQUEST, OPC_CORVIN_HELLO, 1, SVC_CORVIN, be32_words({ZUNO_SERVICE_FDMI, static_cast<uint32_t>(::getpid())}));
  for (uint32_t op : k_subscriptions) to_platform(0, OPC_ZUNO_SUBSCRIBE, 0, 0, be32_words({op, k_subscribe_option}));
  if (extra) extra();
  (void)send_to(fs1_.get(), run_ + "/fabric.sock", standin_bind(DID_MGMT_SERVER, 0xFFFFFF));
  (void)send_to(fs2_.get(), run_ + "/fabric.sock", standin_bind(DID_DOMAIN_CTL, 0xFFFF00));
}

int standin::run(const hooks& h) {
  std::vector<uint8_t> buf(200000);
  int64_t next_beat = 0;
  while (g_term == 0) {
    const int64_t now = mono_ms();
    if (now >= next_beat) {
      to_platform(0, OPC_CORVIN_HEARTBEAT, 0, SVC_CORVIN, be32_words({0}));
      // Counted from now, so a late round does not send missed beats in a burst. Beats go out only
      // between waits: a before_wait bound of 1000 would space them about a second apart.
      next_beat = now + 300;
    }
    const int wait = h.before_wait(now);
    pollfd p[3] = {{ep_.get(), POLLIN, 0}, {fs1_.get(), POLLIN, 0}, {fs2_.get(), POLLIN, 0}};
    // Covers a timeout and a poll interrupted by SIGTERM alike; going back to the loop's test is
    // what ends the run.
    if (::poll(p, 3, wait) <= 0) continue;
    if ((p[0].revents & POLLIN) != 0) {
      while (const auto r = recv_from(ep_.get(), buf)) h.message(zuno_decode({buf.data(), r->len}));
    }
    for (int s = 1; s <= 2; ++s) {
      if ((p[s].revents & POLLIN) == 0) continue;
      const int fd = frame_fd(s);
      while (const auto r = recv_from(fd, buf)) h.frame(s, fd, frame_decode({buf.data(), r->len}));
    }
  }
  return 4;
}

}  // namespace sim
