// Helpers shared by the fabric-event tests: a started server with the system
// log open, delivery of one platform message per loop pass, the identity of a
// VSAN learned through the fake fabric services, stored VSAN records, and HBA
// entries placed straight into the database.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_wait_q.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/byte_io.h"
#include "platform/fake/fake_fabric.h"
#include "platform/varn.h"
#include "tests/support/store.h"
#include "tests/support/support.h"
#include "platform/wire/wire.h"

namespace fabric_test {

using bytes = std::vector<uint8_t>;

const fdmi_wwn_t k_own_wwn{0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x01};

class FabricTest : public fdmi_test::ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    ASSERT_EQ(start(), 0);
    syslog_fac_LOG_FDMI.level = 7;
  }
  void TearDown() override {
    // The wait queue is process-wide; leave nothing held for the next case.
    while (queue_elem_t* e = queue_pop_head(&switch_wwn_wait_q))
      fdmi_wait_q_ent_free(queue_owner<fdmi_wait_q_ent_t>(e));
    ServerTest::TearDown();
  }
};

// Injects m and runs the one loop pass that handles it.
inline void deliver(const fake::msg_in& m) {
  fake::inject_msg(m);
  ASSERT_FALSE(fdmi_test::run_passes(1));
}

inline const fake::pelta_wwn_req& last_wwn_req() {
  static fake::pelta_wwn_req r;
  const auto all = fake::pelta_wwn_requests();
  EXPECT_FALSE(all.empty());
  r = all.empty() ? fake::pelta_wwn_req{} : all.back();
  return r;
}

inline uint32_t last_domain_ids_token() {
  const auto all = fake::domain_ids_requests();
  EXPECT_FALSE(all.empty());
  return all.empty() ? 0 : all.back().token;
}

// The VSAN learns local domain and WWN the way the platform tells it: the
// local-domain notification, then the answer to the WWN request it causes.
inline void make_ready(uint32_t vsan, uint8_t local, const fdmi_wwn_t& wwn = k_own_wwn) {
  deliver(fake::local_dm_valid_notif(vsan, {local}));
  deliver(fake::pelta_wwn_resp(last_wwn_req().token, static_cast<uint16_t>(vsan), wwn));
  ASSERT_TRUE(fdmi_db_vsan_is_ready(vsan));
}

// The stored VSAN record, if any.
inline std::optional<bytes> stored_vsan(uint32_t vsan) {
  return fdmi_test::stored_value(proc_get_global_db()->runtime_db_hdl,
                                 fdmi_rec_key_encode(FDMI_VARN_KEY_VSAN_INFO, vsan, fdmi_wwn_t{}));
}

// Fields of a stored VSAN value: WWN, time-out, local domain at 16, interop
// mode at 17, then 240 domain entries of 20 bytes from 20 (reachable first).
inline uint8_t stored_local_dm(const bytes& val) { return val.at(16); }
inline uint8_t stored_interop(const bytes& val) { return val.at(17); }
inline uint32_t stored_reachable(const bytes& val, uint8_t d) { return bio::get_be32(val, 20 + 20u * d); }
inline fdmi_wwn_t stored_dm_wwn(const bytes& val, uint8_t d) {
  fdmi_wwn_t w{};
  std::copy_n(val.begin() + 28 + 20 * d, w.size(), w.begin());
  return w;
}
inline uint32_t stored_virtual_dm(const bytes& val, uint8_t d) { return bio::get_be32(val, 36 + 20u * d); }

inline bool stored_hba(uint32_t vsan, const fdmi_wwn_t& id) {
  return fdmi_test::stored_value(proc_get_global_db()->runtime_db_hdl, fdmi_rec_key_encode(FDMI_VARN_KEY_HBA_ENT, vsan, id))
      .has_value();
}

using fdmi_test::wwn;

// An HBA with one port, managed by domain (0 = here), stored like a
// registration would store it.
inline hba_ent_t* add_hba(uint32_t vsan, uint64_t id, uint8_t domain, uint32_t fcid, uint64_t port) {
  frame_desc_t fields;
  fields.vsan = static_cast<uint16_t>(vsan);
  fields.s_id = fcid;
  const std::array<uint8_t, FRAME_DESC_LEN> desc = wire::frame_desc_bytes(fields);
  bytes plist(12, 0);
  bio::put_be32(plist, 0, 1);
  bio::put_be64(plist, 4, port);
  const fdmi_wwn_t hid = wwn(id);
  const fdmi_wwn_t peer = wwn(0x2000000000000000ull | domain);
  hba_ent_t* e = fdmi_hba_ent_add(desc, hid, domain != 0 ? &peer : nullptr, domain, plist, {});
  EXPECT_NE(e, nullptr);
  if (e == nullptr) return nullptr;
  EXPECT_EQ(e->principal_dm_id, domain);
  e->fcid = fcid;
  e->locally_registered = domain == 0 ? 1 : 0;
  EXPECT_NE(fdmi_port_attr_add(e, wwn(port), {}), nullptr);
  return e;
}

// Names parameterised cases after their row's name field.
template <typename Row>
std::string case_name(const ::testing::TestParamInfo<Row>& p) {
  return p.param.name;
}

}  // namespace fabric_test
