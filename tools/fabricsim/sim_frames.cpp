// The frame router (sim_frames.h): frames in from each switch's fabric
// socket, routed by D_ID to a server or a simulated HBA, the exchange table
// that carries answers back, and the CT requests the simulator itself
// originates.
#include "tools/fabricsim/sim_frames.h"

#include <algorithm>

#include "tools/fabricsim/sim_os.h"

namespace sim {

namespace {

// At this many, exchange_table::open makes the oldest exchange give way to the new one, whose
// answer would otherwise find no origin.
constexpr size_t k_max_exchanges = 262144;  // open exchanges across the fabric
constexpr uint32_t k_f_ctl_request = 0x290000;  // first and last sequence, sequence initiative
constexpr uint8_t k_type_fc_ct = 0x20;
constexpr size_t k_max_frame = FRAME_HDR_LEN + FRAME_MAX_PAYLOAD;
// The CT header and the two names after it: what an answer's event reads of its request.
constexpr size_t k_ct_head = CT_HDR_LEN + 16;

}  // namespace

// Both sides are masked, so bits of s.d_id outside the mask don't count: with mask 0xFFFF00, a
// socket bound at 0xFFFC00 serves 0xFFFC21. A mask of 0 serves every D_ID. Where ranges overlap,
// the order of socks decides.
const bound_sock* socket_for(std::span<const bound_sock> socks, uint32_t d_id) {
  for (const bound_sock& s : socks)
    if ((d_id & s.mask) == (s.d_id & s.mask)) return &s;
  return nullptr;
}

// The fabric, capture and event feed are held by reference and must outlive the router. port_ids_
// gets one entry per port here and is indexed by port_ix later, so the port list must not grow
// afterwards. The receive size is one byte over the largest frame, so that an oversized datagram
// shows in its length.
frame_router::frame_router(const fabric& fab, frame_capture& capture, event_feed& events, hooks h)
    : fab_(fab), capture_(capture), events_(events), h_(std::move(h)), port_ids_(fab.ports().size()),
      rx_(reads_per_call, k_max_frame + 1) {}

void frame_router::on_fabric(size_t sw, int fd) {
  for (size_t read = 0; read < reads_per_wake;) {
    const size_t got = rx_.recv(fd);
    // Returning before batch(true) keeps the begin and end calls paired.
    if (got == 0) return;
    h_.batch(true);
    for (size_t i = 0; i < got; ++i) {
      bytes_ += rx_.len(i);
      on_datagram(sw, rx_.len(i), rx_.data(i), rx_.from(i));
    }
    frames_ += got;
    h_.batch(false);
    if (got < rx_.capacity()) return;  // nothing more waits
    read += got;
  }
}

void frame_router::on_datagram(size_t sw, size_t len, std::span<const uint8_t> d, std::string_view sender) {
  // A sender without a path could neither be recorded as a bound socket nor be sent an answer.
  if (len > k_max_frame || sender.empty()) {
    h_.debug(fab_.switch_name(sw) + ": dropped a datagram of " + std::to_string(len) + " bytes");
    return;
  }
  if (!d.empty() && d[0] == 'F') {
    const auto b = bind_msg_decode(d);
    if (!b) {
      h_.log(fab_.switch_name(sw) + ": malformed bind message from " + std::string(sender));
      return;
    }
    h_.bound(sw, std::string(sender), *b);
    return;
  }
  const auto f = frame_decode(d);
  if (!f) {
    h_.debug(fab_.switch_name(sw) + ": malformed frame of " + std::to_string(len) + " bytes");
    return;
  }
  // The sender's path travels with the endpoint into the exchange table; a later answer is sent to
  // that path.
  endpoint from;
  from.kind = endpoint::sock;
  from.sw = sw;
  from.path = sender;
  ingress(from, d, *f);
}

// A port's switch comes from the fabric, so e.sw is not read for a port endpoint.
size_t frame_router::endpoint_switch(const endpoint& e) const {
  return e.kind == endpoint::port ? fab_.ports()[e.port_ix].sw : e.sw;
}

// Works out the destination as ingress does but changes nothing: an exchange is looked up, not
// closed, so asking for the capture doesn't use up the entry that the answer itself needs.
std::optional<size_t> frame_router::delivery_switch(size_t from_sw, const fc_frame& f) const {
  const fc_hdr& h = f.hdr;
  if (h.r_ctl == R_CTL_SOL_CTL) {
    const auto x = exch_.by_key.find({h.vsan, h.d_id, h.s_id, h.ox_id});
    if (x == exch_.by_key.end()) return std::nullopt;
    const size_t to = endpoint_switch(x->second.origin);
    return fab_.reaches(from_sw, to, h.vsan) ? std::optional(to) : std::nullopt;
  }
  const route r = fab_.route_request(from_sw, h.vsan, h.d_id);
  switch (r.kind) {
    case route::drop:
      return std::nullopt;
    case route::server:
      return server_socket(r.sw, h.d_id) != nullptr ? std::optional(r.sw) : std::nullopt;
    case route::mgmt:
      return r.sw;
    case route::port:
      return fab_.ports()[r.port_ix].sw;
  }
  return std::nullopt;
}

void frame_router::ingress(const endpoint& from, std::span<const uint8_t> datagram, const fc_frame& f) {
  const fc_hdr& h = f.hdr;
  const size_t from_sw = endpoint_switch(from);
  // The capture comes before any routing, so dropped frames reach it too, and a reply's exchange
  // is still open when delivery_switch looks for it.
  capture_.frame(from_sw, datagram, f, [&] { return delivery_switch(from_sw, f); });

  if (h.r_ctl == R_CTL_SOL_CTL) {
    // The reply's addresses are swapped back to make the request's key: a request from 0x010100 to
    // 0xFFFFFA is answered from 0xFFFFFA to 0x010100, so D_ID goes first. Closing at once means a
    // second reply with the same OX_ID is dropped.
    const auto opened = exch_.close({h.vsan, h.d_id, h.s_id, h.ox_id});
    if (!opened) {
      h_.debug("reply " + fcid_text(h.s_id) + " -> " + fcid_text(h.d_id) + " ox " + std::to_string(h.ox_id) +
               " on no open exchange; dropped");
      return;
    }
    const endpoint origin = *opened;
    // Checked again at answer time, since links or membership may have changed since the request.
    // The exchange is already closed by then, so an unreachable reply ends it.
    if (!fab_.reaches(from_sw, endpoint_switch(origin), h.vsan)) {
      h_.debug("reply to " + fcid_text(h.d_id) + " unreachable; dropped");
      return;
    }
    if (origin.kind == endpoint::sock) h_.send(origin.path, bytes(datagram.begin(), datagram.end()));
    else deliver_local(origin, f);
    return;
  }

  // Either end may abort, and the frame doesn't say which one opened the exchange, so both key
  // orders are closed. The abort is then routed like a request, but opens no exchange of its own.
  if (h.r_ctl == R_CTL_ABTS) {
    (void)exch_.close({h.vsan, h.s_id, h.d_id, h.ox_id});
    (void)exch_.close({h.vsan, h.d_id, h.s_id, h.ox_id});
  }
  const route r = fab_.route_request(from_sw, h.vsan, h.d_id);
  switch (r.kind) {
    case route::drop:
      h_.debug("frame " + fcid_text(h.s_id) + " -> " + fcid_text(h.d_id) + " in VSAN " + std::to_string(h.vsan) +
               " dropped: " + r.why);
      return;
    case route::server: {
      // A held frame leaves the switch with break, not return: its exchange is still opened below,
      // so the next server's answer finds its way back.
      if (h_.hold(r.sw, h.d_id, datagram)) break;  // its server is changing
      const bound_sock* s = server_socket(r.sw, h.d_id);
      if (s == nullptr) {
        h_.debug("frame to " + fcid_text(h.d_id) + " dropped: no server socket at " + fab_.switch_name(r.sw));
        return;
      }
      h_.send(s->path, bytes(datagram.begin(), datagram.end()));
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
  if (h.r_ctl == R_CTL_ABTS) return;
  exch_.open({h.vsan, h.s_id, h.d_id, h.ox_id}, from, mono_ms(), k_max_exchanges);
}

void frame_router::exchange_table::open(const xkey& k, const endpoint& origin, int64_t now_ms, size_t limit) {
  (void)close(k);  // a reused OX_ID opens the exchange afresh
  // Room is made only after a reused key was closed, so reopening an exchange in a full table
  // evicts no other.
  if (by_key.size() >= limit && !by_age.empty()) (void)close(by_age.begin()->second);
  by_key[k] = {origin, now_ms};
  by_age.insert({now_ms, k});
}

std::optional<endpoint> frame_router::exchange_table::close(const xkey& k) {
  auto it = by_key.find(k);
  if (it == by_key.end()) return std::nullopt;
  endpoint origin = std::move(it->second.origin);
  by_age.erase({it->second.at_ms, k});
  // k may refer to the by_age element just erased (open passes it so when evicting), so from here
  // the iterator is used and k is not read.
  by_key.erase(it);
  return origin;
}

void frame_router::exchange_table::expire(int64_t before_ms) {
  // An exchange opened exactly at before_ms stays: with before_ms 5000, one from 4999 goes and one
  // from 5000 is kept.
  while (!by_age.empty() && by_age.begin()->first < before_ms) {
    by_key.erase(by_age.begin()->second);
    by_age.erase(by_age.begin());
  }
}

void frame_router::forget_server(size_t sw) {
  // Only exchanges opened from the server's sockets go; those of simulated and management ports on
  // the same switch remain. Both indexes are erased together, as everywhere in the table.
  for (auto it = exch_.by_key.begin(); it != exch_.by_key.end();) {
    if (it->second.origin.kind == endpoint::sock && it->second.origin.sw == sw) {
      exch_.by_age.erase({it->second.at_ms, it->first});
      it = exch_.by_key.erase(it);
    } else {
      ++it;
    }
  }
}

void frame_router::expire_exchanges(int64_t before_ms) { exch_.expire(before_ms); }

// Removes the request from both indexes before its callback can run, so each callback is called at
// most once and is free to send again. k may lie in pending_by_deadline_, hence the erase by
// iterator after it.
std::optional<frame_router::pending_frame> frame_router::take_pending(const request_key& k) {
  auto it = pending_.find(k);
  if (it == pending_.end()) return std::nullopt;
  pending_frame p = std::move(it->second);
  pending_by_deadline_.erase({p.deadline_ms, k});
  pending_.erase(it);
  return p;
}

void frame_router::expire_requests(int64_t now_ms) {
  // Callbacks may send again (a retried step), which adds entries: collect first.
  std::vector<frame_done> expired;
  // A deadline equal to now_ms counts as past.
  while (!pending_by_deadline_.empty() && pending_by_deadline_.begin()->first <= now_ms) {
    auto p = take_pending(pending_by_deadline_.begin()->second);
    if (p) expired.push_back(std::move(p->done));
  }
  for (auto& f : expired) f(std::nullopt);
}

std::vector<frame_router::request_key> frame_router::requests_at(size_t sw) const {
  std::vector<request_key> out;
  for (const auto& [k, p] : pending_)
    if ((k.mgmt ? k.ix : fab_.ports()[k.ix].sw) == sw) out.push_back(k);
  return out;
}

// Keys answered or expired since requests_at listed them are skipped. All are taken before the
// first callback runs, so requests sent by a callback are not failed with them.
void frame_router::fail(std::span<const request_key> keys) {
  std::vector<frame_done> lost;
  for (const request_key& k : keys)
    if (auto p = take_pending(k)) lost.push_back(std::move(p->done));
  for (auto& f : lost) f(std::nullopt);
}

void frame_router::deliver_local(const endpoint& to, const fc_frame& f) {
  if (f.hdr.r_ctl != R_CTL_SOL_CTL) {
    h_.debug("frame to simulated port " + fcid_text(f.hdr.d_id) + " not served; dropped");
    return;
  }
  const request_key k{to.kind == endpoint::mgmt, to.kind == endpoint::mgmt ? to.sw : to.port_ix, f.hdr.ox_id};
  auto p = take_pending(k);
  // An answer that comes after its request expired or was failed is ignored.
  if (!p) return;
  p->done(bytes(f.payload.begin(), f.payload.end()));
}

bool frame_router::send_from_port(size_t port_ix, const bytes& ct, int timeout_ms, frame_done done) {
  const port_state& ps = fab_.ports()[port_ix];
  endpoint from;
  from.kind = endpoint::port;
  from.sw = ps.sw;
  from.port_ix = port_ix;
  return send_ct(from, ps.vsan, ct, timeout_ms, std::move(done));
}

// On false, nothing was registered and done is never called. On true, done waits for an answer,
// the deadline or fail; a request that ingress drops is not reported at once but ends at its
// deadline.
bool frame_router::send_ct(const endpoint& from, uint16_t vsan, const bytes& ct, int timeout_ms, frame_done done) {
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
    next_ox = &port_ids_[from.port_ix].next_ox;
    seq = port_ids_[from.port_ix].next_seq++;
  }
  if (!s_id) return false;
  const size_t ix = mgmt ? from.sw : from.port_ix;
  uint16_t ox = 0;
  // OX_IDs run from 1 to 0xFFFE and wrap, passing over those this sender still has waiting: after
  // 0xFFFE comes 1, and if 1 is still pending, 2 is used.
  do {
    ox = *next_ox;
    *next_ox = *next_ox >= 0xFFFE ? 1 : static_cast<uint16_t>(*next_ox + 1);
  } while (pending_.count({mgmt, ix, ox}) != 0);

  fc_hdr h;
  h.vsan = vsan;
  h.r_ctl = R_CTL_UNSOL_CTL;
  h.d_id = DID_MGMT_SERVER;
  h.s_id = *s_id;
  h.type = k_type_fc_ct;
  h.f_ctl = k_f_ctl_request;
  h.seq_id = seq;
  h.ox_id = ox;
  // 0xFFFF is Fibre Channel's unassigned exchange ID: the responder has not given one yet.
  h.rx_id = 0xFFFF;
  const bytes d = frame_encode(h, ct);
  // ingress takes both the datagram and its decoded form, as for a frame read from a socket.
  const auto f = frame_decode(d);
  if (!f) return false;
  const request_key k{mgmt, ix, ox};
  const int64_t deadline = mono_ms() + timeout_ms;
  // What the answer accepts goes to the event feed, which reads the
  // request's command and the names after its CT header: only those wait
  // with the request (a boot storm has every HBA's request waiting).
  bytes head(ct.begin(), ct.begin() + static_cast<std::ptrdiff_t>(std::min(ct.size(), k_ct_head)));
  // The wrapper reports an answer to the event feed before the sender's callback sees it; a
  // timeout goes to the callback alone. The switch is fixed at sending time.
  done = [this, sw = endpoint_switch(from), vsan, mgmt, port_ix = from.port_ix, head = std::move(head),
          inner = std::move(done)](const std::optional<bytes>& ans) {
    if (ans && events_.watched())
      events_.on_answer(sw, vsan, mgmt ? std::string("mgmt") : wwn_text(fab_.ports()[port_ix].wwn), head, *ans);
    inner(ans);
  };
  pending_[k] = {deadline, std::move(done)};
  // Both indexes are filled before ingress routes the frame, so the request is already waiting
  // whenever its answer arrives.
  pending_by_deadline_.insert({deadline, k});
  ingress(from, d, *f);
  return true;
}

}  // namespace sim
