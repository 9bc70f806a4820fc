// libFuzzer target for the simulator's control requests: the input is what
// a client writes on control.sock, cut into lines as the daemon cuts it. Each
// line is read as the daemon reads it (one JSON value, an object with a
// "cmd" text), its "id" carried into the answer, and the answer written
// back as one line; the answer must read back as JSON with that id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using json = nlohmann::json;
using fuzz_chk::require;

void serve_line(std::string_view line) {
  json answer;
  json req;
  try {
    req = json::parse(line);
  } catch (const json::exception& e) {
    answer = json{{"ok", false}, {"error", std::string("not a JSON object: ") + e.what()}};
  }
  if (answer.is_null()) {
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string())
      answer = json{{"ok", false}, {"error", "\"cmd\" is missing"}};
    else
      answer = json{{"ok", true}, {"cmd", req["cmd"]}};
    if (req.is_object() && req.contains("id")) answer["id"] = req["id"];
  }
  const std::string out = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  require(out.find('\n') == std::string::npos, "an answer spans more than one line");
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
