// Test side of the store: the countdown fault injector, installed in varn's
// seam (platform/core/varn_fault_hook.h) when a test first arms a fault.
#include "platform/fake/fake_varn.h"

#include <stdlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/varn_fault_hook.h"

namespace {

struct fault {
  std::string op;
  uint32_t left;  // calls of op until it fires, this one included
  int code;
};

std::vector<fault>& faults() {
  static std::vector<fault> f;
  return f;
}

// Counts one call of op; the code of a fault that falls due on it, if any.
std::optional<int> fault_due(std::string_view op) {
  std::optional<int> hit;
  auto& fl = faults();
  for (auto it = fl.begin(); it != fl.end();) {
    if (it->op == op && --it->left == 0) {
      if (!hit) hit = it->code;
      it = fl.erase(it);
    } else {
      ++it;
    }
  }
  return hit;
}

}  // namespace

void varn_fault_set(const char* op, uint32_t nth, int code) {
  varn_fault_hook_set(fault_due);
  auto& fl = faults();
  if (op == nullptr) {
    fl.clear();
    return;
  }
  // nth 0 disarms every fault of op.
  if (nth == 0) {
    std::erase_if(fl, [op](const fault& f) { return f.op == op; });
    return;
  }
  fl.push_back(fault{op, nth, code});
}

void varn_use_dirs(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "volatile");
  std::filesystem::create_directories(dir / "nonvolatile");
  setenv("FDMI_VOLATILE_DIR", (dir / "volatile").c_str(), 1);
  setenv("FDMI_NONVOLATILE_DIR", (dir / "nonvolatile").c_str(), 1);
}
