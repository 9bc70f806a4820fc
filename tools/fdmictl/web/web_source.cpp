// The web view's readers of the control socket (web_source.h).
#include "tools/fdmictl/web/web_source.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "tools/fdmictl/fabric_read.h"

namespace fdmictl::web {

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

namespace {

std::string utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Attribute display names to their text, in wire order.
json attr_texts(const std::vector<attr_decoded>& attrs) {
  json o = json::object();
  for (const auto& a : attrs) o[a.name] = a.text;
  return o;
}

json attr_list(const std::vector<attr_decoded>& attrs) {
  json out = json::array();
  for (const auto& a : attrs) out.push_back({{"type", a.type}, {"name", a.name}, {"text", a.text}});
  return out;
}

std::string attr_of(const std::vector<attr_decoded>& attrs, uint16_t type) {
  for (const auto& a : attrs)
    if (a.type == type) return a.text;
  return {};
}

json opt(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

std::shared_ptr<const inventory_table> table_of(const inventory_read& read, double ms) {
  auto t = std::make_shared<inventory_table>();
  t->notes = read.notes;
  t->read_at = utc_now();
  t->read_ms = ms;
  for (const auto& iv : read.vsans) {
    size_t row = 0;
    for (size_t i = 0; i < iv.view.hbas.size(); ++i) {
      const hba_view& h = iv.view.hbas[i];
      json ports = json::array();
      for (const auto& p : h.ports) {
        ports.push_back(wwn_text(p.name));
        if (row < iv.rows.size()) {
          json pr = inventory_row_json(iv.rows[row++]);
          pr["attributes"] = attr_texts(p.attrs);
          if (!p.note.empty()) pr["note"] = p.note;
          table_add(t->ports, std::move(pr));
        }
      }
      json hr = {{"vsan", iv.vsan},
                 {"hba_id", wwn_text(h.id)},
                 {"switch", opt(i < iv.managers.size() ? iv.managers[i] : std::string())},
                 {"node_name", opt(attr_of(h.attrs, 1))},
                 {"manufacturer", opt(attr_of(h.attrs, 2))},
                 {"model", opt(attr_of(h.attrs, 4))},
                 {"driver_version", opt(attr_of(h.attrs, 7))},
                 {"firmware_version", opt(attr_of(h.attrs, 9))},
                 {"port_count", h.ports.size()},
                 {"ports", std::move(ports)},
                 {"attributes", attr_texts(h.attrs)}};
      if (!h.note.empty()) hr["note"] = h.note;
      table_add(t->hbas, std::move(hr));
    }
  }
  return t;
}

// Owns a descriptor.
struct fd_owner {
  int fd = -1;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

fabric_source::fabric_source(const common& c, web_model& model, web_feed& feed) : c_(c), model_(model), feed_(feed) {}

fabric_source::~fabric_source() { stop(); }

void fabric_source::start() {
  state_ = std::thread([this] { state_loop(); });
  watch_ = std::thread([this] { watch_loop(); });
  inventory_ = std::thread([this] { inventory_loop(); });
}

void fabric_source::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto* t : {&state_, &watch_, &inventory_})
    if (t->joinable()) t->join();
}

// Waits d, or until flag is set (taking it) or the stop; false at the stop.
bool fabric_source::sleep_for(milliseconds d, bool& flag) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return stopping_ || flag; });
  flag = false;
  return !stopping_;
}

void fabric_source::state_loop() {
  ctl_client ctl(control_path(c_));
  json list;
  auto list_at = clock_type::now() - std::chrono::hours(1);
  bool list_now = true;
  for (;;) {
    ctl_result st = ctl.call({{"cmd", "status"}}, milliseconds(5000));
    if (!st.ok()) {
      model_.set_fabric_error(st.why());
      feed_.publish_notice("fabric", {{"error", st.why()}});
      list_now = true;
    } else {
      if (list_now || clock_type::now() - list_at > std::chrono::seconds(10)) {
        ctl_result li = ctl.call({{"cmd", "list"}}, milliseconds(30000));
        if (li.ok()) {
          list = std::move(*li.answer);
          list_at = clock_type::now();
        }
      }
      if (model_.set_fabric(std::move(*st.answer), list)) feed_.publish_notice("fabric", {{"version", model_.fabric().version}});
    }
    bool poked = false;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, milliseconds(1000), [&] { return stopping_ || list_due_; });
      if (stopping_) return;
      poked = list_due_;
      list_due_ = false;
    }
    list_now = poked;
  }
}

void fabric_source::on_event(const json& e) {
  const std::string kind = e.value("event", "");
  {
    std::lock_guard lock(mu_);
    // What the topology and switch pages draw comes from status and list.
    if (kind == "link" || kind == "vsan" || kind == "server" || kind == "register" || kind == "deregister" ||
        kind == "lost")
      list_due_ = true;
    if (kind != "link" && kind != "reject") inventory_due_ = true;
  }
  cv_.notify_all();
  feed_.publish_event(e);
}

void fabric_source::watch_loop() {
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    fd_owner s;
    const std::string path = control_path(c_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    bool connected = false;
    if (path.size() < sizeof addr.sun_path) {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connected = s.fd >= 0 && ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }
    const std::string req = R"({"cmd":"watch"})" "\n";
    if (connected && ::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      // Events between two connections are not seen: the pages are told.
      if (!first)
        on_event({{"event", "lost"}, {"switch", nullptr}, {"time", utc_now()}, {"count", nullptr},
                  {"why", "the web view connected to the event feed again"}});
      first = false;
      std::string in;
      bool answered = false;
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (stopping_) return;
        }
        pollfd p{s.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, 300);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        char buf[65536];
        const ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        in.append(buf, static_cast<size_t>(got));
        for (size_t cut; (cut = in.find('\n')) != std::string::npos;) {
          const std::string line = in.substr(0, cut);
          in.erase(0, cut + 1);
          json e = json::parse(line, nullptr, false);
          if (e.is_discarded() || !e.is_object()) continue;
          if (!answered) {
            answered = true;
            continue;
          }
          on_event(e);
        }
      }
    }
    bool never = false;
    if (!sleep_for(milliseconds(1000), never)) return;
  }
}

void fabric_source::inventory_loop() {
  ctl_client ctl(control_path(c_));
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || inventory_due_; });
      if (stopping_) return;
      inventory_due_ = false;
    }
    model_.set_inventory_reading(true);
    const auto t0 = clock_type::now();
    std::string error;
    std::optional<inventory_read> read;
    ctl_result li = ctl.call({{"cmd", "list"}}, milliseconds(30000));
    if (li.ok())
      read = read_inventory(c_, ctl, *li.answer, 0, 5000, nullptr, error);
    else
      error = li.why();
    const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    if (read) {
      model_.set_inventory(table_of(*read, ms));
      feed_.publish_notice("inventory", {{"generation", model_.inventory().generation}});
    } else {
      model_.set_inventory_reading(false, error);
      feed_.publish_notice("inventory", {{"error", error}});
    }
    // Registrations come in bursts: one read after a burst, not one per event.
    bool never = false;
    if (!sleep_for(milliseconds(error.empty() ? 1000 : 2000), never)) return;
  }
}

live_readers fabric_source::readers() {
  live_readers r;
  r.hba = [this](uint32_t vsan, const std::string& id, int& status) -> json {
    const auto want = parse_wwn(id);
    if (!want) return status = 400, json{{"error", "id is not a WWN"}};
    // Asked of the switch that manages it, else of each member in turn.
    std::vector<std::string> order;
    if (const auto inv = model_.inventory(); inv.table)
      for (const auto& h : inv.table->hbas.rows)
        if (h.value("vsan", 0u) == vsan && h.value("hba_id", "") == wwn_text(*want) && h["switch"].is_string())
          order.push_back(h["switch"].get<std::string>());
    const auto f = model_.fabric();
    for (const auto& v : f.list->value("vsans", json::array()))
      if (v.value("vsan", 0u) == vsan)
        for (const auto& m : v["members"]) order.push_back(m.value("switch", ""));
    if (order.empty()) return status = 404, json{{"error", "no VSAN " + std::to_string(vsan) + " in the fabric"}};
    ctl_client ctl(control_path(c_));
    std::string error = "not found";
    for (const auto& sw : order) {
      bool found = true;
      auto h = read_hba_cli(mgmt_cli_sender(ctl, sw, 5000), vsan, *want, error, &found);
      if (!h || !found) continue;
      json out = hba_json(*h);
      out["vsan"] = vsan;
      out["read_at"] = sw;
      out["fields"] = attr_list(h->attrs);
      for (size_t i = 0; i < h->ports.size() && i < out["ports"].size(); ++i)
        out["ports"][i]["fields"] = attr_list(h->ports[i].attrs);
      return out;
    }
    return status = 404, json{{"error", "HBA " + wwn_text(*want) + " in VSAN " + std::to_string(vsan) + ": " + error}};
  };
  r.verify = [this](uint32_t vsan, int& status) -> json {
    const auto f = model_.fabric();
    ctl_client ctl(control_path(c_));
    json vsans = json::array();
    std::string text;
    bool agree = true, complete = true;
    for (const auto& v : f.list->value("vsans", json::array())) {
      if (vsan != 0 && v.value("vsan", 0u) != vsan) continue;
      std::vector<std::string> members;
      for (const auto& m : v["members"]) members.push_back(m.value("switch", ""));
      verify_vsan_report rep = verify_vsan(ctl, v.value("vsan", 0u), members, 5000, 0, nullptr);
      agree = agree && rep.agree;
      complete = complete && rep.complete;
      rep.j["text"] = rep.text;
      vsans.push_back(std::move(rep.j));
    }
    if (vsans.empty()) return status = 404, json{{"error", "no VSAN " + std::to_string(vsan) + " in the fabric"}};
    return {{"agree", agree}, {"complete", complete}, {"vsans", std::move(vsans)}, {"read_at", utc_now()}};
  };
  return r;
}

}  // namespace fdmictl::web
