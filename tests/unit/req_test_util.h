// Shared by the request-service tests: byte builders for CT frames, port
// lists and attribute blocks, a fixture that starts the server with a ready
// VSAN, sends whole frames through the fake frame sockets and reads the
// answers and registration-reject notifications back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "feature/fdmi/server/fdmi_req.h"
#include "platform/byte_io.h"
#include "platform/fake/fake_fabric.h"
#include "tests/support/support.h"

namespace reqt {

using bytes = std::vector<uint8_t>;

constexpr uint32_t k_vsan = 1;
constexpr uint8_t k_local_dm = 0x61;
constexpr uint32_t k_hba_fcid = 0x010203;
const fdmi_wwn_t k_sw_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E, 0x01};
const fdmi_wwn_t k_hba{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x01};  // also its first port
const fdmi_wwn_t k_p2{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x02};
const fdmi_wwn_t k_p3{0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x03};

inline bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline bytes be16(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline bytes w(const fdmi_wwn_t& n) { return bytes(n.begin(), n.end()); }

// CT header of a request.
inline bytes ct(uint16_t cmd, uint8_t revision = 1, uint8_t options = 0, uint16_t max_words = 0) {
  return bytes{revision, 0, 0, 0, 0xFA, 0x10, options, 0} + be16(cmd) + be16(max_words) + bytes{0, 0, 0, 0};
}
// An 88-byte extended preamble whose bytes tell where they came from.
inline bytes preamble() {
  bytes p(88);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0xA0 + i);
  return p;
}
inline bytes attr(uint16_t type, const bytes& value) {
  return be16(type) + be16(static_cast<uint32_t>(4 + value.size())) + value;
}
inline bytes block(std::initializer_list<bytes> entries) {
  bytes b = be32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) b = b + e;
  return b;
}
inline bytes node_name(uint8_t last = 0x01) { return attr(1, {0x20, 0, 0, 0, 0x0C, 0, 0, last}); }
// The smallest valid HBA block: a Node Name.
inline bytes hba_block() { return block({node_name()}); }
inline bytes port_list(std::initializer_list<fdmi_wwn_t> names) {
  bytes b = be32(static_cast<uint32_t>(names.size()));
  for (const auto& n : names) b = b + w(n);
  return b;
}
inline bytes rhba(const fdmi_wwn_t& id, std::initializer_list<fdmi_wwn_t> ports, const bytes& blk = hba_block()) {
  return w(id) + port_list(ports) + blk;
}

// A request from an HBA at fcid to the management server.
inline fdmi_test::rx_desc from_hba(uint32_t fcid = k_hba_fcid, uint32_t vsan = k_vsan) {
  fdmi_test::rx_desc d;
  d.vsan = vsan;
  d.s_id = fcid;
  d.d_id = 0xFFFFFA;
  return d;
}
// A request from the domain controller of domain to ours.
inline fdmi_test::rx_desc from_switch(uint8_t domain, uint32_t vsan = k_vsan) {
  fdmi_test::rx_desc d;
  d.vsan = vsan;
  d.s_id = 0xFFFC00u + domain;
  d.d_id = 0xFFFC00u + k_local_dm;
  return d;
}

// One answer the server sent, taken apart.
struct answer {
  int sock = 0;
  std::array<uint8_t, 128> desc{};
  bytes ct;         // 16 bytes
  bytes preamble;   // 88 bytes when options 0x20, else empty
  bytes payload;    // after both
  uint16_t code() const { return bio::get_be16(ct, 8); }
  uint8_t reason() const { return ct[13]; }
  uint8_t expl() const { return ct[14]; }
};

// The descriptor the socket delivers an answer to req with: its exchange
// (the fake's handle is the bytes it sent) and context, addresses swapped.
inline fdmi_test::rx_desc reply_to(const fake::frame_out& req) {
  fdmi_test::rx_desc d;
  d.vsan = frame_desc_decode(req.desc).vsan;
  d.s_id = frame_desc_decode(req.desc).d_id;
  d.d_id = frame_desc_decode(req.desc).s_id;
  d.exchange = static_cast<uint32_t>(128 + req.payload.size());
  d.context = frame_desc_decode(req.desc).context;
  d.r_ctl = 3;
  return d;
}

inline answer take_apart(const fake::frame_out& f) {
  answer a;
  a.sock = f.sock_index;
  a.desc = f.desc;
  a.ct.assign(f.payload.begin(), f.payload.begin() + 16);
  size_t at = 16;
  if ((a.ct[6] & 0x20) != 0) {
    a.preamble.assign(f.payload.begin() + 16, f.payload.begin() + 16 + 88);
    at += 88;
  }
  a.payload.assign(f.payload.begin() + static_cast<std::ptrdiff_t>(at), f.payload.end());
  return a;
}

// Accepts and rejects sent so far (inter-switch requests left out).
inline std::vector<answer> answers() {
  std::vector<answer> out;
  for (const auto& f : fake::sent_frames()) {
    if (f.payload.size() < 16) continue;
    const uint16_t code = bio::get_be16(f.payload, 8);
    if (code == FDMI_CMD_ACCEPT || code == FDMI_CMD_REJECT) out.push_back(take_apart(f));
  }
  return out;
}

// Registration-reject notifications sent so far.
inline std::vector<bytes> notifs() {
  std::vector<bytes> out;
  for (const auto& m : fake::sent_msgs())
    if (m.opcode == 7805) out.push_back(m.payload);
  return out;
}

inline bytes notif(uint32_t vsan, uint32_t kind, const fdmi_wwn_t& name, uint32_t reason, uint32_t value) {
  return be32(vsan) + be32(kind) + w(name) + be32(0) + be32(reason) + be32(value);
}

class ReqTest : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(start(), 0);
    syslog_fac_LOG_FDMI.level = 7;  // BAD_FRAME and the other errors are written
  }

  // A VSAN that knows its local domain and switch WWN, as after discovery.
  static fdmi_vsan_info_t* ready_vsan(uint32_t vsan = k_vsan, uint8_t interop = 0) {
    fdmi_vsan_info_t* v = fdmi_vsan_db_init(vsan, &k_sw_wwn, k_local_dm, interop, 0);
    EXPECT_NE(v, nullptr);
    return v;
  }

  // The name server will answer the next FCID query with port.
  static void ns_knows(uint32_t fcid, const fdmi_wwn_t& port, uint32_t vsan = k_vsan) {
    fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), vsan, fcid, port));
  }

  // Delivers one frame on socket sock and lets the loop serve it.
  static void send(const fdmi_test::rx_desc& d, const bytes& frame, int sock = 1) {
    fake::inject_frame(sock, fdmi_test::make_desc(d), frame);
    ASSERT_FALSE(fdmi_test::run_passes(1));
  }

  // Sends frame and expects exactly one new answer, which it returns.
  static answer ask(const fdmi_test::rx_desc& d, const bytes& frame, int sock = 1) {
    const size_t before = answers().size();
    send(d, frame, sock);
    const auto all = answers();
    EXPECT_EQ(all.size(), before + 1) << "expected exactly one answer";
    return all.size() > before ? all.back() : answer{};
  }

  // A registration from the HBA's first port, its sender known to the name
  // server; returns the answer.
  static answer hba_asks(const bytes& frame, const fdmi_wwn_t& sender = k_hba, uint32_t fcid = k_hba_fcid) {
    ns_knows(fcid, sender);
    return ask(from_hba(fcid), frame);
  }
};

}  // namespace reqt
