// The frame router: frames in from each switch's fabric socket, routed by
// D_ID to a server's frame socket or to a simulated port, the exchange table
// that carries answers back to whoever opened the exchange, and the CT
// requests the simulated ports and the management ports send (their
// exchange IDs and the callbacks waiting on the answers). It owns that
// state; the daemon gives it the fabric, the capture and the event feed,
// and hooks for what stays the daemon's (the queues out, the sockets each
// server bound, a switch whose server is changing). Behaviour:
// docs/fabricsim.md ("Frame fabric").
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/fabricsim/sim_capture.h"
#include "tools/fabricsim/sim_events.h"
#include "tools/fabricsim/sim_fabric.h"
#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_wire.h"

namespace sim {

// A frame socket a server bound, with the D_IDs it serves.
struct bound_sock {
  std::string path;
  uint32_t d_id = 0;
  uint32_t mask = 0;
};
// The first of socks that serves d_id; nullptr when none does.
[[nodiscard]] const bound_sock* socket_for(std::span<const bound_sock> socks, uint32_t d_id);

// A place frames come from and go to.
struct endpoint {
  enum kind_t { sock, port, mgmt } kind = sock;
  size_t sw = 0;       // the switch it is attached to
  size_t port_ix = 0;  // port
  std::string path;    // sock
};

class frame_router {
 public:
  using frame_done = std::function<void(const std::optional<bytes>& ct)>;
  // A request a simulated port (ix: the port) or a management port (ix: its
  // switch) sent, by its OX_ID.
  struct request_key {
    bool mgmt;
    size_t ix;
    uint16_t ox;
    auto operator<=>(const request_key&) const = default;
  };
  struct hooks {
    // Sends a datagram to a socket, behind what already waits for it.
    std::function<void(const std::string& path, bytes d)> send;
    // The frame sockets the switch's server has bound.
    std::function<std::span<const bound_sock>(size_t sw)> sockets;
    // A frame for the switch's server while that server is changing: true
    // when it was held for the next one.
    std::function<bool(size_t sw, uint32_t d_id, std::span<const uint8_t> datagram)> hold;
    // A bind message came on the switch's fabric socket from `from`.
    std::function<void(size_t sw, const std::string& from, const frame_filter& b)> bound;
    // A batch of datagrams read together begins (true) or ends (false):
    // what is sent meanwhile may go out together at its end.
    std::function<void(bool begins)> batch;
    std::function<void(const std::string&)> log, debug;
  };
  frame_router(const fabric& fab, frame_capture& capture, event_feed& events, hooks h);

  // Datagrams read from one socket per wake, so one busy switch cannot
  // starve the others.
  static constexpr size_t reads_per_wake = 256;
  // Read per system call; what they send is sent together (the outbox's cork).
  static constexpr size_t reads_per_call = 64;
  // Reads the switch's fabric socket: bind messages and frames. Nothing it
  // calls reads a fabric socket again, so the batch is not overwritten
  // while it is being routed.
  void on_fabric(size_t sw, int fd);

  // Sends a CT request from a simulated port or a management port; done
  // gets the answer's CT payload, or nothing at the deadline. False when
  // the sender has no address in the VSAN.
  bool send_ct(const endpoint& from, uint16_t vsan, const bytes& ct, int timeout_ms, frame_done done);
  // The same from a simulated port, in its VSAN.
  bool send_from_port(size_t port_ix, const bytes& ct, int timeout_ms, frame_done done);

  // The switch's server ended: the exchanges it opened have nobody to answer.
  void forget_server(size_t sw);
  // The requests past their deadline end without an answer.
  void expire_requests(int64_t now_ms);
  // Exchanges opened before the time are forgotten.
  void expire_exchanges(int64_t before_ms);
  // The requests sent from the switch's own ports that wait on an answer.
  [[nodiscard]] std::vector<request_key> requests_at(size_t sw) const;
  // Those of keys still waiting end without an answer.
  void fail(std::span<const request_key> keys);
  // Datagrams read from the fabric sockets since the start, and their bytes.
  [[nodiscard]] uint64_t frames_received() const { return frames_; }
  [[nodiscard]] uint64_t bytes_received() const { return bytes_; }

 private:
  struct xkey {
    uint16_t vsan;
    uint32_t orig, resp;
    uint16_t ox;
    auto operator<=>(const xkey&) const = default;
  };
  struct xentry {
    endpoint origin;
    int64_t at_ms = 0;
  };
  // Open exchanges by key, and the same keys by age so that the oldest gives
  // way and expiry never walks the whole table.
  struct exchange_table {
    std::map<xkey, xentry> by_key;
    std::set<std::pair<int64_t, xkey>> by_age;
    void open(const xkey& k, const endpoint& origin, int64_t now_ms, size_t limit);
    // The origin of an open exchange, which is then forgotten.
    std::optional<endpoint> close(const xkey& k);
    void expire(int64_t before_ms);
  };
  struct pending_frame {
    int64_t deadline_ms = 0;
    frame_done done;
  };
  // The transport's exchange and sequence numbers of a simulated port.
  struct port_ids {
    uint16_t next_ox = 1;
    uint8_t next_seq = 0;
  };

  void on_datagram(size_t sw, size_t len, std::span<const uint8_t> d, std::string_view sender);
  void ingress(const endpoint& from, std::span<const uint8_t> datagram, const fc_frame& f);
  void deliver_local(const endpoint& to, const fc_frame& f);
  size_t endpoint_switch(const endpoint& e) const;
  // The switch a frame entering at from_sw will be delivered at, if any.
  std::optional<size_t> delivery_switch(size_t from_sw, const fc_frame& f) const;
  const bound_sock* server_socket(size_t sw, uint32_t d_id) const { return socket_for(h_.sockets(sw), d_id); }
  // Takes the request waiting on k (and its deadline).
  std::optional<pending_frame> take_pending(const request_key& k);

  const fabric& fab_;
  frame_capture& capture_;
  event_feed& events_;
  hooks h_;
  exchange_table exch_;
  std::map<request_key, pending_frame> pending_;
  std::set<std::pair<int64_t, request_key>> pending_by_deadline_;
  std::vector<port_ids> port_ids_;
  std::map<size_t, uint16_t> mgmt_ox_;
  dgram_batch rx_;
  uint64_t frames_ = 0, bytes_ = 0;
};

}  // namespace sim
