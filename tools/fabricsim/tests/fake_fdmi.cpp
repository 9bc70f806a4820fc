// A stand-in for the fdmi binary, started by fabricsim in its daemon tests:
// it says hello, subscribes, asks a service that does not exist, announces
// its two frame sockets, beats, accepts every FDMI request (rejects them
// all with FAKE_FDMI_REJECT set, answers none with FAKE_FDMI_MUTE) and
// completes save commands. Everything it
// receives is written, one line each, to <FDMI_RUN_DIR>/../fake.log.
// SIGTERM ends it with status 4.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/fabricsim/sim_standin.h"

namespace {

std::FILE* g_log = nullptr;

void record(const std::string& line) {
  // Flushed line by line, so a reader sees each record while the process still runs and a SIGKILL
  // loses none already written.
  std::fprintf(g_log, "%s\n", line.c_str());
  std::fflush(g_log);
}

}  // namespace

int main() {
  sim::standin in;
  if (!in.open()) return 1;
  // With FAKE_FDMI_REJECT set (inherited through fabricsim), every FDMI
  // request is rejected: reason 9, explanation 0x10.
  const bool reject_all = std::getenv("FAKE_FDMI_REJECT") != nullptr;
  // With FAKE_FDMI_MUTE set, FDMI requests are recorded and never answered.
  const bool mute = std::getenv("FAKE_FDMI_MUTE") != nullptr;
  g_log = std::fopen((in.run_dir() + "/../fake.log").c_str(), "a");
  if (g_log == nullptr) return 1;

  // A request to a service the platform does not run: the daemon's
  // transport rejects it, and the test reads the reject from this log.
  constexpr uint32_t k_unknown_opcode = 4242;
  constexpr uint32_t k_unknown_service = 99;
  in.start([&] { in.to_platform(sim::ZUNO_F_REQUEST, k_unknown_opcode, 2, k_unknown_service, {}); });
  sim::standin::hooks h;
  h.message = [&](const std::optional<sim::zuno_datagram>& m) {
    if (!m) {
      record("ep malformed");
      return;
    }
    record("ep " + std::to_string(m->hdr.flags) + " " + std::to_string(m->hdr.opcode) + " " +
           std::to_string(m->hdr.token) + " " + std::to_string(m->hdr.src.service) + " " + sim::hex_text(m->payload));
    if (m->hdr.opcode == sim::OPC_CMD_CFG_WRITE && m->payload.size() >= 4)
      in.to_platform(0, sim::OPC_CORVIN_CFG_ACTION_DONE, 0, sim::SVC_CORVIN,
                     sim::be32_words({bio::get_be32(m->payload, 0), 0}));
  };
  h.frame = [&](int s, int fd, const std::optional<sim::fc_frame>& f) {
    if (!f) {
      record("fs malformed");
      return;
    }
    record("fs" + std::to_string(s) + " " + std::to_string(f->hdr.vsan) + " " + std::to_string(f->hdr.r_ctl) + " " +
           sim::fcid_text(f->hdr.s_id) + " " + sim::fcid_text(f->hdr.d_id) + " " + sim::hex_text(f->payload));
    if (f->hdr.r_ctl != sim::R_CTL_UNSOL_CTL || mute) return;
    const sim::bytes accept{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x80, 0x02, 0, 0, 0, 0, 0, 0};
    const sim::bytes reject{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0x80, 0x01, 0, 0, 0, 9, 0x10, 0};
    (void)sim::send_to(fd, in.run_dir() + "/fabric.sock",
                       sim::frame_encode(sim::standin_reply_hdr(f->hdr), reject_all ? reject : accept));
  };
  return in.run(h);
}
