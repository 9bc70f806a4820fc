// libFuzzer target for whole sequences: one input is up to k_max_steps steps
// (frames on both frame sockets, platform messages, answers to the server's
// requests, system-manager commands, time passing, store faults) run against
// one server started under a system manager, so that later requests meet
// the state earlier ones left: attribute merges, deregistration of an HBA
// that exists, port take-overs, queries of what was registered, suppress and
// resume, save, shrink, gsync and switchover.
//
// Input: byte 0 is the scene, then steps, each an opcode byte, a length byte
// and that many bytes (cut to what is left); length 255 is followed by a
// u16 length, for the longer messages.
//   scene  bit 0 start as the standby   bit 1 VSAN 1 in interop mode 4
//          bit 2 VSAN 2 ready too
//   step opcode (modulo 7):
//   0, 1  frame on socket 1 (0xFFFFFA) or 2 (the domain controller):
//         byte 0 bits 0-2 the sender's port in the pool (its FCID and the
//                name-server answer), bits 3-4 the sender: an HBA, the
//                peer's domain controller, an unknown domain's controller, an
//                HBA the name server does not answer for; bit 5 VSAN 2;
//                bit 6 on the exchange and context of the first queued
//                inter-switch message (an answer to it)
//         then the frame from the CT header on
//   2     message: byte 0 the opcode (of k_opcodes), then the payload; sent
//         as a request with a token of its own
//   3     answer to a request the server sent: byte 0 which one (of those
//         sent so far), byte 1 bit 0 a transport reject, then the payload
//   4     system-manager command 0xFFFF0201 + byte 0 % 8: byte 1 picks the
//         texts (bases from a fixed set), bytes 2.. the words
//   5     time: byte 0 bit 7 (n & 0x7f) + 1 seconds, else (n + 1) * 50 ms
//   6     store fault: byte 0 the operation, byte 1 the n-th call from now
// After each step the loop runs until nothing is left to read.
// Invariants: no crash or sanitizer report; at most one answer on each
// exchange and to each request token; on an active server the database
// equals what a rebuild from its stores gives (the transmission queue's
// announcements included, once its lazy writes are flushed); every message
// released once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_isw.h"
#include "feature/fdmi/server/fdmi_mgmt.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "fuzz/fuzz_server.h"
#include "platform/byte_io.h"
#include "platform/fake/fake_fabric.h"
#include "platform/fake/fake_varn.h"
#include "platform/wire/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t k_max_steps = 48;
constexpr uint32_t k_exchange_base = 0x40000000;
constexpr uint32_t k_token_base = 0x60000000;
constexpr uint32_t k_opcodes[] = {145, 252, 253, 525, 1207, 7663, 7801, 7802, 7803, 7804, 7690};
// Store bases a command may name: the server's own, a second set, none.
const char* const k_bases[] = {"nonvolatile:/cfg/", "nonvolatile:/dbg/", "volatile:/snap/", "volatile:/run/",
                               nullptr};
const char* const k_fault_ops[] = {"store", "delete", "txn_begin", "txn_commit", "fetch",
                                   "create", "open", "snapshot", "shrink"};

// ---- the database as its stores hold it -------------------------------------

// What the stores keep of the database, by a key naming the entry; fields the
// stores do not keep are left out.
using view_t = std::map<std::string, bytes>;

void put_wwn(bytes& b, std::span<const uint8_t, 8> w) { b.insert(b.end(), w.begin(), w.end()); }
void put32(bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

view_t db_view() {
  view_t out;
  out["snmp"] = {};
  put32(out["snmp"], snmp_notif_enable);
  out["suppress"] = bytes(std::begin(suppress_update_info), std::end(suppress_update_info));
  for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
    const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    if (v == nullptr) continue;
    bytes& b = out["vsan " + std::to_string(vsan)];
    put_wwn(b, v->switch_wwn);
    b.push_back(v->local_dm_id);
    b.push_back(v->interop_mode);
    for (const auto& d : v->dm_info) {
      put32(b, d.reachable);
      put_wwn(b, d.switch_wwn);
      put32(b, d.virtual_dm);
    }
    for (hba_ent_t* e = fdmi_hba_find_next(vsan, fdmi_wwn_t{}); e != nullptr; e = fdmi_hba_find_next(vsan, e->hba_id)) {
      bytes& h = out["hba " + std::to_string(vsan) + " " + fdmi_db_wwn_text(e->hba_id)];
      put_wwn(h, e->principal_sw_wwn);
      h.push_back(e->principal_dm_id);
      put32(h, e->fcid);
      put32(h, e->locally_registered);
      const uint32_t n = fdmi_db_port_list_count(e->port_list.get());
      put32(h, n);
      for (uint32_t i = 0; i < n; ++i) put_wwn(h, fdmi_db_port_list_wwn(*e->port_list, i));
      const auto attr = fdmi_db_hba_attr(e);
      h.insert(h.end(), attr.begin(), attr.end());
    }
  }
  // The stored queue: each announcement with the destinations a rebuild
  // gives it again (those still reachable), none when it has none left.
  for (uint32_t vsan = 0; vsan < FDMI_MAX_VSAN; ++vsan) {
    const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
    if (v == nullptr) continue;
    for (const queue_elem_t* q = queue_first(&v->isw_tx_q); q != nullptr; q = q->next) {
      const auto* e = queue_owner<inter_sw_iu_t>(q);
      if (e->seq == 0) continue;
      bytes dests;
      for (const queue_elem_t* d = queue_first(&e->dests); d != nullptr; d = d->next) {
        const uint8_t dm = reinterpret_cast<const sw_iu_dest_t*>(d)->domain;
        if (dm != 0 && dm < FDMI_MAX_DOMAINS && dm != v->local_dm_id && v->dm_info[dm].reachable != 0 &&
            std::find(dests.begin(), dests.end(), dm) == dests.end())
          dests.push_back(dm);
      }
      if (dests.empty()) continue;
      bytes& b = out["isw " + std::to_string(vsan) + " " + std::to_string(e->seq)];
      put32(b, e->command);
      b.insert(b.end(), e->origin.begin(), e->origin.end());
      b.insert(b.end(), e->client_hdr.begin(), e->client_hdr.end());
      b.insert(b.end(), e->client_ext.begin(), e->client_ext.end());
      b.insert(b.end(), e->payload.get(), e->payload.get() + e->payload_len);
      b.insert(b.end(), dests.begin(), dests.end());
    }
  }
  for (const queue_head_t& bucket : fdmi_port_attr_tbl)
    for (const queue_elem_t* q = queue_first(&bucket); q != nullptr; q = q->next) {
      const auto* p = queue_owner<fdmi_port_attr_ent_t>(q);
      bytes& b = out["port " + std::to_string(p->hba->vsan) + " " + fdmi_db_wwn_text(p->port_wwn)];
      put_wwn(b, p->hba->hba_id);
      const auto attr = fdmi_db_port_attr(p);
      b.insert(b.end(), attr.begin(), attr.end());
    }
  return out;
}

void require_same(const view_t& held, const view_t& rebuilt) {
  if (held == rebuilt) return;
  for (const auto& [k, v] : held) {
    const auto it = rebuilt.find(k);
    if (it == rebuilt.end())
      std::fprintf(stderr, "fuzz: %s is held but not stored\n", k.c_str());
    else if (it->second != v) {
      const auto at = std::mismatch(v.begin(), v.end(), it->second.begin(), it->second.end());
      std::fprintf(stderr, "fuzz: %s differs from its stored record at byte %zu of its view\n", k.c_str(),
                   static_cast<size_t>(at.first - v.begin()));
    }
  }
  for (const auto& [k, v] : rebuilt)
    if (!held.contains(k)) std::fprintf(stderr, "fuzz: %s is stored but not held\n", k.c_str());
  std::fprintf(stderr, "fuzz: the database differs from a rebuild of its stores\n");
  abort();
}

// Takes the database down and rebuilds it from the stores, as a switchover
// does; what it then holds must be what it held.
void check_rebuild() {
  proc_global_db_t* g = proc_get_global_db();
  fdmi_isw_flush_pending();  // the lazy writes of the queue, as their timer would
  const view_t held = db_view();
  fdmi_db_clear();
  while (queue_elem_t* e = queue_pop_head(&switch_wwn_wait_q))
    fdmi_wait_q_ent_free(queue_owner<fdmi_wait_q_ent_t>(e));
  std::fill(std::begin(suppress_update_info), std::end(suppress_update_info), uint8_t{0});
  snmp_notif_enable = 0;
  g->restore_in_progress = 1;
  const int rc_cfg = fdmi_db_rebuild(g->runtime_cfg_hdl, 1);
  const int rc_db = fdmi_db_rebuild(g->runtime_db_hdl, 1);
  g->restore_in_progress = 0;
  if (rc_cfg != 0 || rc_db != 0) {
    std::fprintf(stderr, "fuzz: the rebuild failed (%d, %d)\n", rc_cfg, rc_db);
    abort();
  }
  require_same(held, db_view());
}

// ---- the system manager -----------------------------------------------------

// Serves the system-manager commands as the runtime backend does.
int dispatch_command(zuno_msg_t* m) {
  wire::corvin_cmd c;
  const uint32_t opcode = zuno_opc_get(m);
  switch (wire::corvin_cmd_decode(opcode, {zuno_payload_get(m), zuno_payload_size(m)}, c)) {
    case wire::cmd_result::not_command: return -1;
    case wire::cmd_result::short_payload: return 0;
    case wire::cmd_result::ok: break;
  }
  const auto text = [&](size_t i) { return c.texts[i] ? c.texts[i]->c_str() : nullptr; };
  switch (opcode) {
    case wire::OPC_CMD_CFG_WRITE: (void)corvincb_cfg_write(c.context, text(0), text(1)); break;
    case wire::OPC_CMD_VARN_SHRINK: (void)corvincb_varn_shrink(c.context, static_cast<int32_t>(c.words[0])); break;
    case wire::OPC_CMD_GSYNC_SNAPSHOT: (void)corvincb_gsync_snapshot(c.context, text(0)); break;
    case wire::OPC_CMD_GSYNC_READY: (void)corvincb_gsync_ready(c.context, text(0)); break;
    case wire::OPC_CMD_GSYNC_FAILED: (void)corvincb_gsync_failed(c.context); break;
    case wire::OPC_CMD_SWITCHOVER:
      (void)corvincb_switchover(c.context, c.words[0], c.words[1], c.words[2], c.words[3]);
      break;
    case wire::OPC_CMD_SWITCHOVER_DONE: (void)corvincb_switchover_done(); break;
    case wire::OPC_CMD_ACTIVE_MARKER: (void)corvincb_switchover_active_marker(); break;
    default: return -1;
  }
  return 0;
}

void put_text(bytes& b, const char* t) {
  const size_t n = t != nullptr ? std::char_traits<char>::length(t) : 0;
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), t, t + n);
}

bytes command_payload(uint32_t opcode, uint32_t context, std::span<const uint8_t> arg) {
  const uint8_t pick = arg.empty() ? 0 : arg[0];
  const auto words = arg.size() > 1 ? arg.subspan(1) : std::span<const uint8_t>{};
  const auto word = [&](size_t i) {
    uint32_t w = 0;
    for (size_t j = 0; j < 4; ++j) w = w << 8 | (4 * i + j < words.size() ? words[4 * i + j] : 0u);
    return w;
  };
  const char* base1 = k_bases[pick % std::size(k_bases)];
  const char* base2 = k_bases[(pick >> 4) % std::size(k_bases)];
  bytes b;
  if (opcode != wire::OPC_CMD_SWITCHOVER_DONE && opcode != wire::OPC_CMD_ACTIVE_MARKER) put32(b, context);
  switch (opcode) {
    case wire::OPC_CMD_CFG_WRITE:
      put_text(b, base1);
      put_text(b, base2);
      break;
    case wire::OPC_CMD_VARN_SHRINK: put32(b, word(0)); break;
    case wire::OPC_CMD_GSYNC_SNAPSHOT:
    case wire::OPC_CMD_GSYNC_READY: put_text(b, base1); break;
    case wire::OPC_CMD_SWITCHOVER:
      for (size_t i = 0; i < 4; ++i) put32(b, word(i));
      break;
    default: break;
  }
  return b;
}

// The system manager sends each command only to the instance it is for: the
// snapshot to the active, synchronisation and switchover to a standby that
// has not switched over yet, the end of a switchover to the one that did.
bool fits_role(uint32_t opcode, bool switched) {
  const bool standby = proc_get_global_db()->ha_role == 1;
  switch (opcode) {
    case wire::OPC_CMD_GSYNC_SNAPSHOT: return !standby;
    case wire::OPC_CMD_GSYNC_READY:
    case wire::OPC_CMD_GSYNC_FAILED:
    case wire::OPC_CMD_SWITCHOVER: return standby && !switched;
    case wire::OPC_CMD_SWITCHOVER_DONE:
    case wire::OPC_CMD_ACTIVE_MARKER: return switched;
    default: return true;
  }
}

// ---- frames -----------------------------------------------------------------

void frame_step(int sock, uint32_t step, std::span<const uint8_t> arg) {
  if (arg.empty()) return;
  const uint8_t sel = arg[0];
  const size_t pool = sel & 7;
  const uint32_t vsan = (sel & 0x20) != 0 ? fuzz_srv::k_unready_vsan : fuzz_srv::k_vsan;
  uint32_t s_id = 0;
  bool ns_answer = false;
  switch ((sel >> 3) & 3) {
    case 0: s_id = static_cast<uint32_t>(fuzz_srv::k_local_dm) << 16 | 0x0100u | static_cast<uint32_t>(pool); ns_answer = true; break;
    case 1: s_id = FDMI_DC_ADDR + fuzz_srv::k_peer_dm; break;
    case 2: s_id = FDMI_DC_ADDR + fuzz_srv::k_far_dm; break;
    default: s_id = static_cast<uint32_t>(fuzz_srv::k_local_dm) << 16 | 0x0200u | static_cast<uint32_t>(pool); break;
  }
  uint32_t exchange = k_exchange_base + step;
  uint32_t context = 0;
  if ((sel & 0x40) != 0)
    if (fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan))
      if (auto* e = queue_owner<inter_sw_iu_t>(queue_first(&v->isw_tx_q))) {
        context = e->id;
        if (auto* d = reinterpret_cast<sw_iu_dest_t*>(queue_first(&e->dests)); d != nullptr && d->exchange != 0)
          exchange = d->exchange;
      }
  if (ns_answer)
    (void)fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), vsan, s_id, fuzz_srv::k_port_pool[pool]));
  const uint32_t d_id = sock == 2 ? FDMI_DC_ADDR + fuzz_srv::k_local_dm : FDMI_MS_ADDR;
  const bytes frame(arg.begin() + 1, arg.end());
  fake::inject_frame(sock,
                     fake::make_desc({.vsan = vsan,
                                      .s_id = s_id,
                                      .d_id = d_id,
                                      .exchange = exchange,
                                      .context = context,
                                      .ox_id = static_cast<uint16_t>(exchange & 0xFFFF)}),
                     frame);
}

// ---- the run ----------------------------------------------------------------

struct cursor {
  std::span<const uint8_t> left;
  bool more() const { return left.size() >= 2; }
  std::pair<uint8_t, std::span<const uint8_t>> step() {
    const uint8_t op = left[0];
    size_t head = 2;
    size_t n = left[1];
    if (n == 255 && left.size() >= 4) {  // a long step: a u16 length follows
      n = static_cast<size_t>(left[2]) << 8 | left[3];
      head = 4;
    }
    n = std::min(n, left.size() - head);
    const auto arg = left.subspan(head, n);
    left = left.subspan(head + n);
    return {op, arg};
  }
};

void run_until_idle() {
  for (int i = 0; i < 8; ++i) {
    fuzz_srv::pass();
    if (fake::pending_msgs() == 0) break;
  }
}

void start(uint8_t scene) {
  fuzz_srv::make_state_dirs();
  fake::reset();
  auto& c = fake::corvin();
  c.present = true;
  c.handshake = (scene & 1) != 0 ? CORVIN_START_STANDBY : CORVIN_START_ACTIVE;
  c.stateless = 1;
  c.startup_cfg_base = "nonvolatile:/cfg/";
  c.debug_cfg_base = "nonvolatile:/dbg/";
  c.running_cfg_base = "volatile:/run/";
  c.dispatch = dispatch_command;
  snmp_notif_enable = 0;  // process-wide: as a new process finds it
  if (fdmi_proc_start() != 0) {
    std::fprintf(stderr, "fuzz: server start failed\n");
    abort();
  }
  syslog_fac_LOG_FDMI.level = 7;
}

// At most one ACCEPT or REJECT on each exchange this input opened, one reply
// to each request token it sent.
void check_answers() {
  std::map<uint32_t, size_t> per_exchange;
  for (const auto& f : fake::sent_frames()) {
    if (f.payload.size() < FDMI_CT_HDR_LEN) continue;
    const uint16_t code = bio::get_be16(f.payload, 8);
    if (code == FDMI_CMD_ACCEPT || code == FDMI_CMD_REJECT) ++per_exchange[frame_desc_decode(f.desc).exchange];
  }
  for (const auto& [x, n] : per_exchange)
    if (x >= k_exchange_base && x < k_exchange_base + k_max_steps && n > 1) {
      std::fprintf(stderr, "fuzz: %zu answers on exchange 0x%x\n", n, x);
      abort();
    }
  std::map<uint32_t, size_t> per_token;
  for (const auto& m : fake::sent_msgs())
    if (m.is_reply) ++per_token[m.token];
  for (const auto& [t, n] : per_token)
    if (t >= k_token_base && n > 1) {
      std::fprintf(stderr, "fuzz: %zu replies to request 0x%x\n", n, t);
      abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t scene = data[0];
  start(scene);
  // A standby's database stays empty until its switchover; an active's VSAN
  // records made here are stored as a change would store them.
  if (proc_get_global_db()->ha_role == 0) {
    (void)fuzz_srv::ready_vsan((scene & 2) != 0 ? 4 : 0);
    if ((scene & 4) != 0 &&
        fdmi_vsan_db_init(fuzz_srv::k_unready_vsan, &fuzz_srv::k_sw_wwn, fuzz_srv::k_local_dm, 0, 0) == nullptr)
      abort();
    for (uint32_t vsan : {fuzz_srv::k_vsan, fuzz_srv::k_unready_vsan})
      if (const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan)) (void)fdmi_vsan_info_varn_update(v, FDMI_VARN_OP_ADD);
  }

  cursor in{std::span<const uint8_t>(data + 1, size - 1)};
  bool switched = false;
  for (uint32_t step = 0; step < k_max_steps && in.more(); ++step) {
    const auto [op, arg] = in.step();
    switch (op % 7) {
      case 0:
      case 1: frame_step(op % 7 == 0 ? 1 : 2, step, arg); break;
      case 2: {
        if (arg.empty()) break;
        fake::msg_in m;
        m.opcode = k_opcodes[arg[0] % std::size(k_opcodes)];
        m.payload.assign(arg.begin() + 1, arg.end());
        m.token = k_token_base + step;
        fake::inject_msg(m);
        break;
      }
      case 3: {
        std::vector<const fake::msg_out*> reqs;
        for (const auto& m : fake::sent_msgs())
          if (m.is_request) reqs.push_back(&m);
        if (reqs.empty() || arg.size() < 2) break;
        const fake::msg_out& r = *reqs[arg[0] % reqs.size()];
        fake::msg_in m;
        m.opcode = r.opcode;
        m.token = r.token;
        m.response = true;
        m.reject = (arg[1] & 1) != 0;
        m.payload.assign(arg.begin() + 2, arg.end());
        fake::inject_msg(m);
        break;
      }
      case 4: {
        const uint32_t opcode = wire::OPC_CMD_CFG_WRITE + (arg.empty() ? 0u : arg[0] % 8u);
        if (!fits_role(opcode, switched)) break;
        if (opcode == wire::OPC_CMD_SWITCHOVER) switched = true;
        fake::msg_in m;
        m.opcode = opcode;
        m.payload = command_payload(opcode, step, arg.empty() ? arg : arg.subspan(1));
        fake::inject_msg(m);
        break;
      }
      case 5: {
        const uint8_t t = arg.empty() ? 0 : arg[0];
        fake::advance_us((t & 0x80) != 0 ? (uint64_t{t & 0x7Fu} + 1) * 1'000'000 : (uint64_t{t} + 1) * 50'000);
        break;
      }
      default:
        if (arg.size() >= 2) varn_fault_set(k_fault_ops[arg[0] % std::size(k_fault_ops)], 1u + arg[1] % 4u, VARN_ERR_IO);
        break;
    }
    run_until_idle();
  }
  varn_fault_set(nullptr, 0, 0);

  check_answers();
  if (proc_get_global_db()->ha_role == 0) check_rebuild();
  fuzz_srv::teardown();
  fuzz_srv::check_msgs_released();
  return 0;
}
