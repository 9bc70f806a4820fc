// libFuzzer target for the simulator's control requests: the input is what
// a client writes on control.sock, cut into lines as the daemon cuts it. Each
// line goes through the daemon's own reading (read_control_line: the depth
// bound, then one JSON value), a request gets an answer naming its "cmd"
// with its "id" carried in as the daemon carries it, and the answer is
// written as the daemon writes it (control_answer_text); it must be one line
// that reads back as JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "tools/fabricsim/sim_daemon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using json = nlohmann::json;
using fuzz_chk::require;

void serve_line(std::string_view line) {
  sim::control_line read = sim::read_control_line(line);
  json answer;
  if (read.refusal) {
    answer = std::move(*read.refusal);
  } else {
    const json& req = read.request;
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string())
      answer = json{{"ok", false}, {"error", "\"cmd\" is missing"}};
    else
      answer = json{{"ok", true}, {"cmd", req["cmd"]}};
    if (req.is_object() && req.contains("id")) answer["id"] = req["id"];
  }
  const std::string out = sim::control_answer_text(answer);
  require(!out.empty() && out.back() == '\n', "an answer does not end its line");
  require(out.find('\n') == out.size() - 1, "an answer spans more than one line");
  const json back = json::parse(out);
  require(back.is_object() && back.contains("ok"), "an answer does not read back");
}

}  // namespace
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t cut = in.find('\n');
    const std::string_view line = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view{} : in.substr(cut + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    serve_line(line);
  }
  return 0;
}
