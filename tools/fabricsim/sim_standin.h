// The fdmi side of the platform, for the programs that stand in for fdmi
// under fabricsim (the daemon tests' recorder and the benchmarks' null
// responder): the sockets fdmi binds in its run folder, its hello and
// subscriptions, the bind messages of its two frame sockets, the heartbeat,
// and a loop that hands each message and frame to the program.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "platform/byte_io.h"
#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

inline bytes be32_words(std::initializer_list<uint32_t> w) {
  bytes out(w.size() * 4);
  size_t at = 0;
  for (uint32_t v : w) {
    bio::put_be32(out, at, v);
    at += 4;
  }
  return out;
}

// Sends one message from fdmi's service to `service` through the platform
// socket of the run folder; a full or missing peer loses it.
void standin_to_platform(int fd, const std::string& run_dir, uint16_t flags, uint32_t opcode, uint32_t token,
                         uint32_t service, const bytes& payload);

// A frame socket serving d_id/mask for FDMI requests (TYPE 0x20, GS type
// 0xFA, subtype 0x10, R_CTL request).
bytes standin_bind(uint32_t d_id, uint32_t mask);

// The header of the answer to a request, as fdmi answers: the IDs swapped,
// a last sequence with Exchange Context, RX_ID 1.
fc_hdr standin_reply_hdr(const fc_hdr& req);

// One stand-in process: its run folder (FDMI_RUN_DIR) and sockets.
class standin {
 public:
  struct hooks {
    // Before each wait: what the program does on time; the wait's bound in
    // milliseconds.
    std::function<int(int64_t now_ms)> before_wait = [](int64_t) { return 100; };
    // A datagram on the endpoint; none when it does not decode.
    std::function<void(const std::optional<zuno_datagram>& m)> message = [](const auto&) {};
    // A frame on frame socket 1 (the management server's) or 2 (the domain
    // controller's); none when it does not decode.
    std::function<void(int socket, int fd, const std::optional<fc_frame>& f)> frame = [](int, int, const auto&) {};
  };

  // Binds fdmi.ep, fdmi.fs1 and fdmi.fs2 in the run folder and takes
  // SIGTERM; false without a run folder or a socket.
  [[nodiscard]] bool open();
  // Hello, the subscriptions and the two frame sockets' bind messages;
  // extra: sent between the subscriptions and the binds.
  void start(const std::function<void()>& extra = {});
  // Serves until SIGTERM, beating every 300 ms; the exit status (4).
  int run(const hooks& h);

  void to_platform(uint16_t flags, uint32_t opcode, uint32_t token, uint32_t service, const bytes& payload) const;
  [[nodiscard]] const std::string& run_dir() const { return run_; }
  [[nodiscard]] int endpoint_fd() const { return ep_.get(); }
  [[nodiscard]] int frame_fd(int socket) const { return socket == 1 ? fs1_.get() : fs2_.get(); }

 private:
  std::string run_;
  unique_fd ep_, fs1_, fs2_;
};

}  // namespace sim
