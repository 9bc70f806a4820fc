// libFuzzer target for the fabric-file parser (sim_config): the input is the
// TOML text. A file is either refused with a config_error (which fabricsim
// prints with the file, line and column) or taken whole; any other exception
// would end the daemon, so it is a finding. What is taken must hold together:
// every index names a switch of the file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/fabricsim/sim_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using fuzz_chk::require;

void check(const sim::config& c) {
  const size_t n = c.switches.size();
  for (const auto& v : c.vsans)
    for (const auto& m : v.members) require(m.sw < n, "a VSAN member names no switch");
  for (const auto& l : c.links) require(l.a < n && l.b < n, "a link names no switch");
  for (const auto& h : c.hbas)
    for (const auto& p : h.ports) {
      require(p.sw < n, "a port names no switch");
      require(p.area != sim::MGMT_AREA, "a port took the management area");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    check(sim::parse_config(text, "fuzz.toml"));
  } catch (const sim::config_error&) {
    // Refused with its reason: what a bad file gets.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz: the fabric file parser threw %s\n", e.what());
    std::abort();
  }
  return 0;
}
