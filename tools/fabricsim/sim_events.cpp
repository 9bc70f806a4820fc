// The event feed: watchers, the events the daemon's parts report, and the
// bounded buffer per watcher (sim_events.h).
#include "tools/fabricsim/sim_events.h"

#include <ctime>

#include "tools/common/fdmi_ct.h"
#include "tools/common/snmp_payloads.h"

namespace sim {

using json = nlohmann::json;

// Turns accepted FDMI answers and reject notifications into JSON events and appends them, one line
// each, to the output buffers of the watching connections. on_answer and on_reg_reject build an
// event through answer_event or reject_event and hand it to emit, which adds the switch and the
// time. The map lost_ is both the list of watchers and the count of events each has missed; emit
// and flush share it through flush_lost. Without calls to flush, a gap would be reported only when
// the next event comes.
std::string event_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  char buf[64];
  // The division truncates to milliseconds: 123,999,999 ns prints as .123.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

std::optional<json> answer_event(std::span<const uint8_t> request_ct, std::span<const uint8_t> answer_ct) {
  const auto req = codec::decode_ct_code(request_ct);
  const auto ans = codec::decode_answer(answer_ct);
  if (!req || !ans || !ans->accepted) return std::nullopt;
  const char* kind = nullptr;
  bool has_hba = false, has_port = false;
  size_t port_at = 0;
  switch (req->code) {
    case FDMI_CMD_RHBA: kind = "register"; has_hba = true; break;
    // RPRT names the HBA first and the port 8 bytes later; the commands that name only a port have
    // it at offset 0.
    case FDMI_CMD_RPRT: kind = "register"; has_hba = has_port = true; port_at = 8; break;
    case FDMI_CMD_RHAT: kind = "update"; has_hba = true; break;
    case FDMI_CMD_RPA: kind = "update"; has_port = true; break;
    case FDMI_CMD_DHBA:
    case FDMI_CMD_DHAT: kind = "deregister"; has_hba = true; break;
    case FDMI_CMD_DPRT:
    case FDMI_CMD_DPA: kind = "deregister"; has_port = true; break;
    default: return std::nullopt;
  }
  // The names follow the CT header (the simulator's requests carry no
  // extended preamble); a request too short to name one names none.
  const auto name_at = [&](size_t at) -> json {
    const size_t off = codec::CT_HDR_LEN + at;
    // nullptr becomes JSON null, so the key is present even when the name could not be read.
    if (request_ct.size() < off + 8) return nullptr;
    return codec::wwn_text(bio::get_be64(request_ct, off));
  };
  json e{{"event", kind}, {"cmd", codec::command_name(req->code)}};
  if (has_hba) e["hba"] = name_at(0);
  if (has_port) e["port"] = name_at(port_at);
  return e;
}

std::optional<json> reject_event(std::span<const uint8_t> payload) {
  const auto n = codec::reg_reject_decode(payload);
  if (!n) return std::nullopt;
  const auto fdmi = codec::reg_reject_fdmi_explanation(n->explanation);
  json e{{"event", "reject"},
         {"vsan", n->vsan},
         {"request", std::string(codec::reg_reject_request_name(n->request))},
         {"name", codec::wwn_text(n->name)},
         {"reason", n->reason},
         {"explanation", n->explanation},
         {"fdmi_explanation", fdmi ? json(*fdmi) : json(nullptr)}};
  if (fdmi) e["explanation_text"] = std::string(codec::explanation_text(*fdmi));
  return e;
}

event_feed::event_feed(const fabric& fab, log_fn log, connections conn)
    : fab_(fab), log_(std::move(log)), conn_(std::move(conn)) {}

void event_feed::emit(std::optional<size_t> sw, json ev) {
  if (lost_.empty()) return;
  ev["switch"] = sw ? json(fab_.switch_name(*sw)) : json(nullptr);
  ev["time"] = event_time();
  // The replace handler swaps invalid UTF-8 for U+FFFD, where the default one would throw.
  // Newlines inside strings are escaped, so the one added here is the line's only one.
  const std::string line = ev.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  for (auto& [id, lost] : lost_) {
    byte_stream* out = conn_.out(id);
    if (out == nullptr) continue;
    flush_lost(id, lost, *out);
    // While a gap is still unreported, even an event that would fit is counted, or it would appear
    // ahead of the lost line for older events.
    if (lost > 0 || out->size() + line.size() > k_watch_buffer) {
      ++lost;
      continue;
    }
    out->append(line);
    conn_.write(id);
  }
}

void event_feed::flush_lost(uint64_t id, uint64_t& lost, byte_stream& out) {
  // Waits until at most half the limit (131072 of 262144 bytes) is unsent, so a reader hovering
  // near the limit does not get a lost line for every few events.
  if (lost == 0 || out.size() > k_watch_buffer / 2) return;
  out.append(json{{"event", "lost"}, {"count", lost}, {"time", event_time()}}.dump() + "\n");
  lost = 0;
  conn_.write(id);
}

void event_feed::flush() {
  for (auto& [id, lost] : lost_)
    if (byte_stream* out = conn_.out(id)) flush_lost(id, lost, *out);
}

void event_feed::on_reg_reject(size_t sw, std::span<const uint8_t> payload) {
  auto e = reject_event(payload);
  if (!e) {
    log_(fab_.switch_name(sw) + ": registration-reject notification of " + std::to_string(payload.size()) +
         " bytes, too short; dropped");
    return;
  }
  emit(sw, std::move(*e));
}

void event_feed::on_answer(size_t sw, uint16_t vsan, const std::string& from, std::span<const uint8_t> request_ct,
                           std::span<const uint8_t> answer_ct) {
  auto e = answer_event(request_ct, answer_ct);
  if (!e) return;
  (*e)["vsan"] = vsan;
  (*e)["from"] = from;
  emit(sw, std::move(*e));
}

}  // namespace sim
