// Helpers shared by the management tests: requests written field by field
// from the documented layout, and the one reply each request gets, read
// back from what the server sent on the endpoint.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/unit/db_test_util.h"

namespace mgmt_test {

using db_test::bytes;
using db_test::put32;

inline void put64(bytes& b, uint64_t v) {
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A CLI or SNMP request: word 0, 108 unread bytes (0xEE, so a reply that
// echoed them would show), then the fields from offset 112.
struct req {
  uint32_t word0 = 1;  // CLI request kind / SNMP operation
  uint32_t sub = 0;    // CLI sub-command / SNMP object
  uint32_t vsan = 0;
  uint64_t name = 0;   // CLI name / SNMP HBA identifier
  uint64_t port = 0;   // SNMP only
  uint32_t value = 0;  // SNMP only
};
inline bytes cli(const req& r) {
  bytes b;
  put32(b, r.word0);
  b.insert(b.end(), 108, 0xEE);
  put32(b, r.sub);
  put32(b, r.vsan);
  put64(b, r.name);
  return b;
}
inline bytes snmp(const req& r) {
  bytes b = cli(r);
  put64(b, r.port);
  put32(b, r.value);
  return b;
}

struct reply {
  uint32_t kind = 0;
  uint32_t len = 0;
  uint32_t error = 0;
  bytes data;
};

constexpr uint32_t kUnsupported = 0x408e0002;

class MgmtTest : public db_test::DbTest {
 protected:
  // Injects one request of opcode, runs the pass that reads it and returns
  // the one reply: sent as the response to it, header 112 bytes with zeros
  // from offset 12, its length word matching the data.
  static reply ask(uint32_t opcode, const bytes& payload) {
    const size_t before = fake::sent_msgs().size();
    fake::msg_in m = fdmi_test::msg(opcode, payload);
    m.token = 0x5151;
    fake::inject_msg(m);
    EXPECT_FALSE(fdmi_test::run_passes(1));
    reply r;
    // Store writes mirror to the standby meanwhile; only replies count here.
    const std::vector<fake::msg_out> replies = replies_since(before);
    EXPECT_EQ(replies.size(), 1u);
    if (replies.size() != 1) return r;
    const fake::msg_out& out = replies.front();
    EXPECT_EQ(out.token, 0x5151u);
    EXPECT_GE(out.payload.size(), 112u);
    if (out.payload.size() < 112) return r;
    r.kind = bio::get_be32(out.payload, 0);
    r.len = bio::get_be32(out.payload, 4);
    r.error = bio::get_be32(out.payload, 8);
    EXPECT_EQ(bytes(out.payload.begin() + 12, out.payload.begin() + 112), bytes(100, 0));
    r.data.assign(out.payload.begin() + 112, out.payload.end());
    EXPECT_EQ(r.len, r.data.size());
    return r;
  }
  static std::vector<fake::msg_out> replies_since(size_t from) {
    std::vector<fake::msg_out> out;
    const auto& sent = fake::sent_msgs();
    for (size_t i = from; i < sent.size(); ++i)
      if (sent[i].is_reply) out.push_back(sent[i]);
    return out;
  }
  static reply ask_cli(const req& r) { return ask(7801, cli(r)); }
  static reply ask_snmp(const req& r) { return ask(7804, snmp(r)); }

  // Ports of an HBA in the given list order, each with a port entry.
  static hba_ent_t* reg_ports(uint32_t vsan, uint64_t id, std::initializer_list<uint64_t> ports,
                              const bytes& hba_attrs = {}) {
    hba_ent_t* h = reg(vsan, id, {}, hba_attrs);
    if (h == nullptr) return nullptr;
    for (uint64_t p : ports)
      if (fdmi_port_attr_add(h, db_test::wwn(p), {}) == nullptr) return nullptr;
    return h;
  }
};

}  // namespace mgmt_test
