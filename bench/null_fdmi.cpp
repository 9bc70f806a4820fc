// null_fdmi: what fabricsim starts in place of fdmi for the fabric floors of
// `make bench`. It speaks the same platform protocol (hello, subscriptions,
// heartbeats, its two frame sockets) and answers every FDMI request with an
// ACCEPT at once, storing nothing. So that the floor carries the same frames
// as the real fabric, each RHBA or RPA it accepts is announced, as the server
// does, to the domain controller of every domain reachable in that VSAN (one
// FRN or FUN carrying the request); the peers' null responders accept those.
// Like the server, it keeps each announcement until its destination answers
// and sends it again every 5 s (12 transmissions in all): a peer whose server has
// not bound its sockets yet drops the first one, as the fabric drops a frame
// with no socket serving its D_ID, and must still hear of every HBA. A domain
// that becomes reachable is sent a FETCH at once (the server waits 5 s first),
// and a FETCH is answered by announcing to its sender every registration this
// switch accepted so far: a server that binds its sockets late thus learns
// what was announced before, without the floor waiting out a retransmission.
//
// The only state is what the harness polls: GRHL is answered with a count
// alone, the HBAs whose registration and port attributes this switch has seen
// (its own or announced), so "every switch holds every HBA" reads the same
// against the real server and against this one.
//
// With --mute it says hello, beats and binds its sockets but answers nothing:
// a peer that stays reachable and is gone.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/fabricsim/sim_os.h"
#include "tools/fabricsim/sim_standin.h"
#include "tools/fabricsim/sim_wire.h"

namespace {

constexpr size_t kCtLen = 16;
constexpr size_t kIswLen = 44;  // CT header and inter-switch header before the carried request
// The server's retransmission of an unanswered inter-switch request: every
// 5 s, until a destination whose retry count is past 10 is given up.
constexpr int64_t kIswTimeoutMs = 5000;
constexpr uint8_t kIswMaxRetries = 10;

std::string g_run;

// Frames to the fabric, in order; what the fabric's queue cannot take yet
// waits here while the responder goes on reading, so neither side stalls.
std::deque<std::pair<int, sim::bytes>> g_out;

void flush() {
  while (!g_out.empty()) {
    auto& [fd, frame] = g_out.front();
    if (sim::send_to(fd, g_run + "/fabric.sock", frame) == sim::send_result::full) return;
    g_out.pop_front();
  }
}

void to_fabric(int fd, sim::bytes frame) {
  g_out.emplace_back(fd, std::move(frame));
  flush();
}

sim::bytes ct_header(uint16_t cmd) {
  sim::bytes b{1, 0, 0, 0, 0xFA, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bio::put_be16(b, 8, cmd);
  return b;
}

uint64_t name_at(std::span<const uint8_t> p, size_t at) {
  return p.size() >= at + 8 ? bio::get_be64(p, at) : 0;
}

using shared_bytes = std::shared_ptr<const sim::bytes>;

struct vsan_state {
  uint8_t local = 0;
  std::bitset<256> reachable;
  std::set<uint64_t> hbas;   // registered HBA identifiers, own and announced
  std::set<uint64_t> ports;  // ports whose attributes arrived, own and announced
  // Own registrations as announced, sent again to a domain that asks by FETCH.
  std::vector<shared_bytes> own;
};

// An announcement sent to one domain and not answered yet.
struct pending {
  shared_bytes payload;
  int64_t due = 0;  // tells its expiry from one of an earlier exchange with the same OX_ID
  uint8_t retries = 0;
};

// An open exchange: VSAN, destination domain and OX_ID, as its reply names them.
constexpr uint64_t exchange_key(uint16_t vsan, uint32_t domain, uint16_t ox) {
  return uint64_t{vsan} << 24 | uint64_t{domain & 0xFF} << 16 | ox;
}

struct responder {
  int fs2 = -1;
  bool mute = false;
  const shared_bytes fetch = [] {
    sim::bytes p = ct_header(FDMI_CMD_FETCH);
    p.resize(kIswLen, 0);
    return std::make_shared<const sim::bytes>(std::move(p));
  }();
  std::map<uint16_t, vsan_state> vsans;
  // OX_IDs are counted per VSAN and destination, so that a storm's tens of
  // thousands of open announcements never reuse one still open.
  std::unordered_map<uint32_t, uint16_t> next_ox;
  std::unordered_map<uint64_t, pending> open;
  // Expiries in the order they fall due: every one is kIswTimeoutMs after its
  // send. An entry whose exchange was answered is skipped.
  std::deque<std::pair<int64_t, uint64_t>> due;

  void reply(int fd, const sim::fc_hdr& req, const sim::bytes& payload) const {
    to_fabric(fd, sim::frame_encode(sim::standin_reply_hdr(req), payload));
  }

  // A free OX_ID towards domain d, or nullopt when all are open.
  std::optional<uint16_t> take_ox(uint16_t vsan, uint32_t d) {
    uint16_t& next = next_ox[uint32_t{vsan} << 8 | (d & 0xFF)];
    for (uint32_t tries = 0; tries < 0xFFFF; ++tries) {
      next = static_cast<uint16_t>(next + 1);
      if (next == 0 || next == 0xFFFF) continue;  // 0xFFFF: unassigned
      if (!open.contains(exchange_key(vsan, d, next))) return next;
    }
    return std::nullopt;
  }

  void send_to_domain(uint16_t vsan, const vsan_state& v, uint32_t d, const shared_bytes& p, uint8_t retries = 0) {
    const auto ox = take_ox(vsan, d);
    if (!ox) return;
    sim::fc_hdr h;
    h.vsan = vsan;
    h.r_ctl = sim::R_CTL_UNSOL_CTL;
    h.s_id = 0xFFFC00u | v.local;
    h.d_id = 0xFFFC00u | d;
    h.type = 0x20;
    h.f_ctl = 0x290000;
    h.ox_id = *ox;
    h.rx_id = 0xFFFF;
    to_fabric(fs2, sim::frame_encode(h, *p));
    const uint64_t key = exchange_key(vsan, d, *ox);
    const int64_t at = sim::mono_ms() + kIswTimeoutMs;
    open[key] = pending{p, at, retries};
    due.emplace_back(at, key);
  }

  // Unanswered announcements go again to domains still reachable; one that
  // stayed silent through every retry is given up, as the server does.
  void expire(int64_t now) {
    while (!due.empty() && due.front().first <= now) {
      const auto [at, key] = due.front();
      due.pop_front();
      const auto it = open.find(key);
      if (it == open.end() || it->second.due != at) continue;
      pending p = std::move(it->second);
      open.erase(it);
      const auto vsan = static_cast<uint16_t>(key >> 24);
      const auto d = static_cast<uint32_t>(key >> 16 & 0xFF);
      const vsan_state& v = vsans[vsan];
      if (p.retries <= kIswMaxRetries && v.reachable.test(d))
        send_to_domain(vsan, v, d, p.payload, static_cast<uint8_t>(p.retries + 1));
    }
  }

  // Milliseconds until the next expiry, at most cap.
  int wait_ms(int64_t now, int cap) const {
    if (due.empty()) return cap;
    return static_cast<int>(std::clamp<int64_t>(due.front().first - now, 0, cap));
  }

  // The request carried to every other reachable domain, as FRN or FUN.
  void announce(uint16_t vsan, uint16_t cmd, std::span<const uint8_t> request) {
    vsan_state& v = vsans[vsan];
    sim::bytes p = ct_header(cmd);
    p.resize(kIswLen, 0);
    p.insert(p.end(), request.begin(), request.end());
    auto shared = std::make_shared<const sim::bytes>(std::move(p));
    for (uint32_t d = 1; d < 256; ++d)
      if (v.reachable.test(d) && d != v.local) send_to_domain(vsan, v, d, shared);
    v.own.push_back(std::move(shared));
  }

  void on_frame(int s, int fd, const sim::fc_frame& f) {
    if (mute) return;
    if (s == 2 && f.hdr.r_ctl == sim::R_CTL_SOL_CTL) {
      // A peer's answer to an announcement (the null responders only accept).
      open.erase(exchange_key(f.hdr.vsan, f.hdr.s_id, f.hdr.ox_id));
      return;
    }
    if (f.hdr.r_ctl != sim::R_CTL_UNSOL_CTL || f.payload.size() < kCtLen) return;
    const uint16_t cmd = bio::get_be16(f.payload, 8);
    vsan_state& v = vsans[f.hdr.vsan];
    sim::bytes answer = ct_header(FDMI_CMD_ACCEPT);
    if (s == 1) {
      if (cmd == FDMI_CMD_RHBA) v.hbas.insert(name_at(f.payload, kCtLen));
      if (cmd == FDMI_CMD_RPA) v.ports.insert(name_at(f.payload, kCtLen));
      if (cmd == FDMI_CMD_GRHL) {
        const auto held = static_cast<uint32_t>(std::min(v.hbas.size(), v.ports.size()));
        answer.resize(kCtLen + 4);
        bio::put_be32(answer, kCtLen, held);
      }
    } else {
      if (cmd == FDMI_CMD_FRN) v.hbas.insert(name_at(f.payload, kIswLen + kCtLen));
      if (cmd == FDMI_CMD_FUN) v.ports.insert(name_at(f.payload, kIswLen + kCtLen));
    }
    reply(fd, f.hdr, answer);
    if (s == 1 && (cmd == FDMI_CMD_RHBA || cmd == FDMI_CMD_RPA))
      announce(f.hdr.vsan, cmd == FDMI_CMD_RHBA ? FDMI_CMD_FRN : FDMI_CMD_FUN, f.payload);
    if (s == 2 && cmd == FDMI_CMD_FETCH)
      for (const auto& frame : v.own) send_to_domain(f.hdr.vsan, v, f.hdr.s_id & 0xFF, frame);
  }

  void on_msg(const sim::zuno_datagram& m) {
    const auto p = m.payload;
    if (m.hdr.opcode == sim::OPC_DOMAIN_VALID && p.size() >= 6 && p[4] >= 1) {
      vsans[static_cast<uint16_t>(bio::get_be32(p, 0))].local = p[5];
    } else if (m.hdr.opcode == sim::OPC_ROUTE_UPDATE && p.size() >= 68) {
      const auto vsan = static_cast<uint16_t>(bio::get_be32(p, 0));
      vsan_state& v = vsans[vsan];
      for (uint32_t d = 0; d < 256; ++d) {
        if (((p[36 + d / 8] >> (d % 8)) & 1) != 0) v.reachable.reset(d);
        if (((p[4 + d / 8] >> (d % 8)) & 1) == 0 || v.reachable.test(d)) continue;
        v.reachable.set(d);
        if (d != v.local && !mute) send_to_domain(vsan, v, d, fetch);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  sim::standin in;
  if (!in.open()) return 1;
  g_run = in.run_dir();
  responder r;
  r.mute = argc > 1 && std::string_view(argv[1]) == "--mute";
  r.fs2 = in.frame_fd(2);
  // The server's receive buffer for its domain-controller socket.
  const int rcvbuf = 65536;
  (void)::setsockopt(r.fs2, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  in.start();

  sim::standin::hooks h;
  h.before_wait = [&](int64_t now) {
    r.expire(now);
    flush();
    return g_out.empty() ? r.wait_ms(now, 100) : 1;
  };
  h.message = [&](const std::optional<sim::zuno_datagram>& m) {
    if (m) r.on_msg(*m);
  };
  h.frame = [&](int s, int fd, const std::optional<sim::fc_frame>& f) {
    if (f) r.on_frame(s, fd, *f);
  };
  return in.run(h);
}
