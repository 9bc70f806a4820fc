// Shared helpers for the test suites: a fixture that gives each case a fresh
// fake backend and fresh store folders and starts the server, loop drivers,
// the backend's received-frame descriptor builder and log/trace finders.
// Everything here drives the server through the fake backend only.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/fake_platform.h"
#include "platform/frame_sock.h"

namespace fdmi_test {

// Usage:
//   class MyTest : public fdmi_test::ServerTest {};
//   TEST_F(MyTest, X) { ASSERT_EQ(start(), 0); inject...; run_passes(1); ... }
// SetUp resets the fake and points FDMI_VOLATILE_DIR / FDMI_NONVOLATILE_DIR at
// a fresh folder (removed in TearDown). Script fake::corvin() before start().
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs fdmi_proc_start() and returns its status. Without a scripted system
  // manager (fake::corvin().present false) it first calls corvincb_no_corvin(),
  // as the platform does for a process started alone.
  int start();

  std::filesystem::path state_dir;  // holds volatile/ and nonvolatile/
};

// Runs n passes of the main loop. Returns the exit status when the process
// ended (fake::process_exit) during one of them, else nullopt.
std::optional<int> run_passes(int n = 1);
// Runs f; the exit status when it ended the process, else nullopt.
template <typename F>
std::optional<int> exit_status_of(F&& f) {
  try {
    f();
  } catch (const fake::process_exit& e) {
    return e.status;
  }
  return std::nullopt;
}

// Platform messages to inject: a plain message, and a response carrying token.
fake::msg_in msg(uint32_t opcode, std::vector<uint8_t> payload = {});
fake::msg_in response(uint32_t opcode, uint32_t token);

// Received frames' descriptors: the test backend's builder.
using fake::make_desc;
using fake::rx_desc;

// System-log lines (fake::logs() kind 0) containing needle.
std::vector<std::string> syslog_with(std::string_view needle);
// Event-history traces of category (0 = any) containing needle.
std::vector<std::string> traces_with(uint32_t category, std::string_view needle);

}  // namespace fdmi_test
