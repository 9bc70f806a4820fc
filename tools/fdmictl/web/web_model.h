// What the web view knows of the fabric and the answers its pages read,
// built from the daemon's own answers (status, list) and from the inventory
// read of every VSAN. The functions here are pure: the readers that fill the
// model (web_source.cpp) and the HTTP server that serves it (web_http.cpp)
// stand on either side. Formats: docs/web.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fdmictl::web {

using json = nlohmann::json;

// The HBA and port tables, as read from the switches, with each row's text
// for the free-text filter (every value, lower case) beside it.
struct table_rows {
  std::vector<json> rows;
  std::vector<std::string> text;
};

struct inventory_table {
  table_rows hbas;   // vsan, hba_id, switch, node_name, model, ..., port_count, ports, attributes
  table_rows ports;  // the inventory's columns and the port's attributes
  std::vector<std::string> notes;  // VSANs not read whole
  std::string read_at;             // UTC time of the read
  double read_ms = 0;
};

// Adds a row and its free-text haystack.
void table_add(table_rows& t, json row);

// One page of a table: filters (VSAN, switch, free text over every value),
// a sort key (a column, optionally "-" first for descending) and the page.
struct table_query {
  uint32_t vsan = 0;  // 0: every VSAN
  std::string sw;
  std::string text;
  std::string sort;
  size_t page = 1;  // from 1
  size_t per_page = 50;
};

// Reads a query from URL parameters (vsan, switch, q, sort, page,
// per_page); none with why when a value is not a number or out of range.
std::optional<table_query> table_query_from(const std::function<std::string(const char*)>& param, std::string& why);

// {"total", "page", "per_page", "pages", "rows"}: the rows that pass the
// filters, sorted, the page asked (the last one when past the end).
json table_page(const table_rows& t, const table_query& q);

// The topology of every VSAN: its switches (name, domain, WWN, the server's
// state, the supervisors), its links (up, VSANs carried) and, per switch,
// the simulated HBAs and ports logged in there; from the daemon's status
// and list answers. Switches and links in name order, so the same fabric
// gives the same answer.
json topology_json(const json& status, const json& list);
// One switch's HBAs of a VSAN, for a switch drawn expanded.
json switch_hbas_json(const json& list, const std::string& sw, uint32_t vsan);
// Per switch: the server's state, starts, datagrams queued, store health;
// per card its role, state, in sync, mirrored records, switchovers.
json switches_json(const json& status);
// Each port's login steps by port WWN, from the list answer.
json login_steps(const json& list, const std::string& port_wwn);

// What the readers last saw, shared under one lock.
class web_model {
 public:
  // A new status/list pair; returns whether anything a page shows changed
  // (the version is bumped then).
  bool set_fabric(json status, json list);
  void set_fabric_error(const std::string& why);
  void set_inventory(std::shared_ptr<const inventory_table> t);
  void set_inventory_reading(bool on, const std::string& error = {});

  // Shared, never changed: a new reading replaces them whole.
  struct fabric_copy {
    std::shared_ptr<const json> status, list;
    uint64_t version = 0;
    std::string error;
  };
  fabric_copy fabric() const;
  struct inventory_copy {
    std::shared_ptr<const inventory_table> table;
    uint64_t generation = 0;
    bool reading = false;
    std::string error;
  };
  inventory_copy inventory() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const json> status_ = std::make_shared<const json>(), list_ = std::make_shared<const json>();
  json shown_;  // the parts of status and list a page shows, to tell a change
  uint64_t version_ = 0;
  std::string fabric_error_;
  std::shared_ptr<const inventory_table> table_;
  uint64_t generation_ = 0;
  bool reading_ = false;
  std::string inventory_error_;
};

}  // namespace fdmictl::web
