// Shared test helpers: fixture, loop driver, log finders.
#include "tests/support/support.h"

#include <stdlib.h>

#include <utility>

#include "feature/fdmi/server/fdmi_proc.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/fake/fake_varn.h"

namespace fdmi_test {

// Gives each test an emptied fake backend and its own temporary store folder, then lets it start
// the server, turn the main loop a chosen number of times and search what the fake recorded.
// Because the reset happens here, a case must script the fake after SetUp and before start().
void ServerTest::SetUp() {
  fake::reset();
  // mkdtemp overwrites the X characters in place, so the path has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fdmi_test_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  state_dir = tmpl;
  varn_use_dirs(state_dir);
}

void ServerTest::TearDown() {
  std::error_code ec;
  // An empty path means SetUp stopped before it had a folder. The error_code overload keeps a
  // failed removal from throwing.
  if (!state_dir.empty()) std::filesystem::remove_all(state_dir, ec);
}

int ServerTest::start() {
  if (!fake::corvin().present) corvincb_no_corvin();
  return fdmi_proc_start();
}

std::optional<int> run_passes(int n) {
  return exit_status_of([n] {
    for (int i = 0; i < n; ++i) fdmi_proc_loop_pass();
  });
}

fake::msg_in msg(uint32_t opcode, std::vector<uint8_t> payload) {
  fake::msg_in m;
  m.opcode = opcode;
  m.payload = std::move(payload);
  return m;
}

fake::msg_in response(uint32_t opcode, uint32_t token) {
  fake::msg_in m = msg(opcode);
  m.response = true;
  m.token = token;
  return m;
}

std::vector<std::string> syslog_with(std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& l : fake::logs())
    if (l.kind == 0 && l.text.find(needle) != std::string::npos) out.push_back(l.text);
  return out;
}

std::vector<std::string> traces_with(uint32_t category, std::string_view needle) {
  std::vector<std::string> out;
  for (const auto& t : fake::traces())
    if ((category == 0 || t.category == category) && t.text.find(needle) != std::string::npos) out.push_back(t.text);
  return out;
}

}  // namespace fdmi_test
