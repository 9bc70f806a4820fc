// The demo's requests at sw1, replayed through the fake backend with the
// FDMI-2 option off: every frame and message the server sends and every
// record it stores must be byte for byte what the server sent and stored
// before the option existed (data/demo_sw1_answers.txt, written by that
// server). The requests are the HBAs' login registrations, the peers'
// announcements and the tool's queries of a demo run
// (data/demo_replay_from_capture.py).
//
// FDMI_DEMO_REPLAY_WRITE=FILE writes what this build does to FILE instead.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/fake/fake_fabric.h"
#include "platform/fake/fake_platform.h"
#include "tests/support/support.h"
#include "tests/unit/persist_test_util.h"

namespace {

using bytes = std::vector<uint8_t>;

std::string data_path(const char* name) {
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/data/" + name;
}

bytes unhex(const std::string& s) {
  bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    s += two;
  }
  return s;
}
template <typename C>
std::string hex(const C& c) {
  return hex(c.data(), c.size());
}

fdmi_wwn_t wwn_of(const std::string& h) {
  fdmi_wwn_t w{};
  const bytes b = unhex(h);
  for (size_t i = 0; i < w.size() && i < b.size(); ++i) w[i] = b[i];
  return w;
}

struct request {
  uint32_t vsan = 0, s_id = 0, d_id = 0;
  std::string sender;  // "-": none
  bytes payload;
};

std::vector<request> demo_requests() {
  std::vector<request> out;
  std::ifstream in(data_path("demo_sw1_requests.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string vsan, s_id, d_id, sender, payload;
    ls >> vsan >> s_id >> d_id >> sender >> payload;
    out.push_back({static_cast<uint32_t>(std::stoul(vsan, nullptr, 16)), static_cast<uint32_t>(std::stoul(s_id, nullptr, 16)),
                   static_cast<uint32_t>(std::stoul(d_id, nullptr, 16)), sender, unhex(payload)});
  }
  return out;
}

// sw1 of the demo fabric: VSAN 1 as domain 1 with domains 2 and 3
// reachable, VSAN 10 as domain 11 with domain 12.
void demo_sw1() {
  const fdmi_wwn_t sw_1{0x20, 0, 0, 0, 0, 0, 0x01, 0x01};
  const fdmi_wwn_t sw_10{0x20, 0, 0, 0, 0, 0, 0x0A, 0x01};
  fdmi_vsan_info_t* v1 = fdmi_vsan_db_init(1, &sw_1, 1, 0, 0);
  fdmi_vsan_info_t* v10 = fdmi_vsan_db_init(10, &sw_10, 11, 0, 0);
  ASSERT_NE(v1, nullptr);
  ASSERT_NE(v10, nullptr);
  v1->dm_info[2].reachable = 1;
  v1->dm_info[3].reachable = 1;
  v10->dm_info[12].reachable = 1;
}

class DemoReplay : public fdmi_test::ServerTest {};

TEST_F(DemoReplay, AnswersAndRecordsAreTheSameAsBeforeTheOption) {
  ASSERT_EQ(start(), 0);
  demo_sw1();
  const auto requests = demo_requests();
  ASSERT_GT(requests.size(), 40u);

  std::string got;
  uint32_t exchange = 0x2000;
  for (const request& r : requests) {
    const bool from_hba = (r.d_id & 0xFF) == 0xFA;
    const uint16_t cmd = static_cast<uint16_t>(r.payload[8] << 8 | r.payload[9]);
    // Registrations and deregistrations from an HBA port: the name server
    // names their sender.
    if (from_hba && r.sender != "-" && (cmd >> 8 == 0x02 || cmd >> 8 == 0x03))
      fake::script_next_ns_reply(fake::ns_reply_for(fake::ns_token(), r.vsan, r.s_id, wwn_of(r.sender)));
    fake::rx_desc d;
    d.vsan = r.vsan;
    d.s_id = r.s_id;
    d.d_id = r.d_id;
    d.exchange = exchange++;
    const size_t frames = fake::sent_frames().size();
    const size_t msgs = fake::sent_msgs().size();
    fake::inject_frame(from_hba ? 1 : 2, fdmi_test::make_desc(d), r.payload);
    ASSERT_FALSE(fdmi_test::run_passes(1));
    got += "request " + hex(r.payload) + "\n";
    for (size_t i = frames; i < fake::sent_frames().size(); ++i) {
      const auto& f = fake::sent_frames()[i];
      got += "  frame " + std::to_string(f.sock_index) + " " + hex(f.desc) + " " + hex(f.payload) + "\n";
    }
    for (size_t i = msgs; i < fake::sent_msgs().size(); ++i) {
      const auto& m = fake::sent_msgs()[i];
      got += "  msg " + std::to_string(m.opcode) + " " + hex(m.payload) + "\n";
    }
  }
  for (const auto& [k, v] : persist_test::dump(persist_test::pg().runtime_db_hdl))
    got += "db " + hex(k) + " " + hex(v) + "\n";
  for (const auto& [k, v] : persist_test::dump(persist_test::pg().runtime_cfg_hdl))
    got += "cfg " + hex(k) + " " + hex(v) + "\n";

  if (const char* out = std::getenv("FDMI_DEMO_REPLAY_WRITE")) {
    std::ofstream(out) << got;
    std::printf("written to %s\n", out);
    return;
  }
  std::ifstream in(data_path("demo_sw1_answers.txt"));
  std::stringstream want;
  want << in.rdbuf();
  ASSERT_FALSE(want.str().empty()) << "no kept answers";
  // Line by line, so a difference names its request.
  std::istringstream g(got), w(want.str());
  std::string gl, wl, last_request;
  size_t n = 0;
  while (true) {
    const bool more_g = static_cast<bool>(std::getline(g, gl));
    const bool more_w = static_cast<bool>(std::getline(w, wl));
    if (!more_g && !more_w) break;
    ++n;
    if (wl.rfind("request ", 0) == 0) last_request = wl;
    ASSERT_EQ(gl, wl) << "line " << n << ", after " << last_request.substr(0, 80);
  }
}

}  // namespace
