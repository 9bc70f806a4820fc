// A stand-in for the fdmi binary, started by fabricsim in its daemon tests:
// it says hello, subscribes, asks a service that does not exist, announces
// its two frame sockets, beats, accepts every FDMI request (rejects them
// all with FAKE_FDMI_REJECT set, answers none with FAKE_FDMI_MUTE) and
// completes save commands. Everything it
// receives is written, one line each, to <FDMI_RUN_DIR>/../fake.log.
// SIGTERM ends it with status 4.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_standin.h"
#include "tools/fabricsim/sim_wire.h"

namespace {

volatile sig_atomic_t g_term = 0;
void on_term(int) { g_term = 1; }

std::string g_run;
std::FILE* g_log = nullptr;

void record(const std::string& line) {
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

void to_platform(int fd, uint16_t flags, uint32_t opcode, uint32_t token, uint32_t service, const sim::bytes& p) {
  sim::standin_to_platform(fd, g_run, flags, opcode, token, service, p);
}

}  // namespace

int main() {
  const char* run = std::getenv("FDMI_RUN_DIR");
  if (run == nullptr) return 1;
  g_run = run;
  // With FAKE_FDMI_REJECT set (inherited through fabricsim), every FDMI
  // request is rejected: reason 9, explanation 0x10.
  const bool reject_all = std::getenv("FAKE_FDMI_REJECT") != nullptr;
  // With FAKE_FDMI_MUTE set, FDMI requests are recorded and never answered.
  const bool mute = std::getenv("FAKE_FDMI_MUTE") != nullptr;
  g_log = std::fopen((g_run + "/../fake.log").c_str(), "a");
  if (g_log == nullptr) return 1;
  struct sigaction sa{};
  sa.sa_handler = on_term;
  ::sigaction(SIGTERM, &sa, nullptr);

  sim::unique_fd ep = sim::bind_dgram(g_run + "/fdmi.ep");
  sim::unique_fd fs1 = sim::bind_dgram(g_run + "/fdmi.fs1");
  sim::unique_fd fs2 = sim::bind_dgram(g_run + "/fdmi.fs2");
  if (!ep || !fs1 || !fs2) return 1;

  to_platform(ep.get(), sim::ZUNO_F_REQUEST, sim::OPC_CORVIN_HELLO, 1, sim::SVC_CORVIN, sim::be32_words({105, static_cast<uint32_t>(::getpid())}));
  for (uint32_t op : {145u, 252u, 253u, 525u, 1207u}) to_platform(ep.get(), 0, sim::OPC_ZUNO_SUBSCRIBE, 0, 0, sim::be32_words({op, 17}));
  to_platform(ep.get(), sim::ZUNO_F_REQUEST, 4242, 2, 99, {});
  (void)sim::send_to(fs1.get(), g_run + "/fabric.sock", sim::standin_bind(0xFFFFFA, 0xFFFFFF));
  (void)sim::send_to(fs2.get(), g_run + "/fabric.sock", sim::standin_bind(0xFFFC00, 0xFFFF00));

  std::vector<uint8_t> buf(200000);
  int64_t next_beat = 0;
  while (g_term == 0) {
    const int64_t now = sim::mono_ms();
    if (now >= next_beat) {
      to_platform(ep.get(), 0, sim::OPC_CORVIN_HEARTBEAT, 0, sim::SVC_CORVIN, sim::be32_words({0}));
      next_beat = now + 300;
    }
    pollfd p[3] = {{ep.get(), POLLIN, 0}, {fs1.get(), POLLIN, 0}, {fs2.get(), POLLIN, 0}};
    if (::poll(p, 3, 100) <= 0) continue;
    if ((p[0].revents & POLLIN) != 0) {
      while (const auto r = sim::recv_from(ep.get(), buf)) {
        const auto m = sim::zuno_decode({buf.data(), r->len});
        if (!m) {
          record("ep malformed");
          continue;
        }
        record("ep " + std::to_string(m->hdr.flags) + " " + std::to_string(m->hdr.opcode) + " " +
               std::to_string(m->hdr.token) + " " + std::to_string(m->hdr.src.service) + " " +
               sim::hex_text(m->payload));
        if (m->hdr.opcode == sim::OPC_CMD_CFG_WRITE && m->payload.size() >= 4)
          to_platform(ep.get(), 0, sim::OPC_CORVIN_CFG_ACTION_DONE, 0, sim::SVC_CORVIN,
                      sim::be32_words({bio::get_be32(m->payload, 0), 0}));
      }
    }
    for (int s = 1; s <= 2; ++s) {
      if ((p[s].revents & POLLIN) == 0) continue;
      const int fd = s == 1 ? fs1.get() : fs2.get();
      while (const auto r = sim::recv_from(fd, buf)) {
        const auto f = sim::frame_decode({buf.data(), r->len});
        if (!f) {
          record("fs malformed");
          continue;
        }
        record("fs" + std::to_string(s) + " " + std::to_string(f->hdr.vsan) + " " + std::to_string(f->hdr.r_ctl) +
               " " + sim::fcid_text(f->hdr.s_id) + " " + sim::fcid_text(f->hdr.d_id) + " " + sim::hex_text(f->payload));
        if (f->hdr.r_ctl != sim::R_CTL_UNSOL_CTL || mute) continue;
        sim::fc_hdr h = f->hdr;
        h.r_ctl = sim::R_CTL_SOL_CTL;
        std::swap(h.s_id, h.d_id);
        h.f_ctl = FRAME_FCTL_LAST_SEQ | wire::F_CTL_END_SEQUENCE | wire::F_CTL_EXCHANGE_CONTEXT;  // as fdmi answers
        h.rx_id = 1;
        const sim::bytes accept{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x80, 0x02, 0, 0, 0, 0, 0, 0};
        const sim::bytes reject{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x80, 0x01, 0, 0, 0, 9, 0x10, 0};
        (void)sim::send_to(fd, g_run + "/fabric.sock", sim::frame_encode(h, reject_all ? reject : accept));
      }
    }
  }
  return 4;
}
