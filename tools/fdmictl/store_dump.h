// A store file read from outside the server: every record of it, decoded
// field by field (key type, VSAN, HBA or port, each value layout, attribute
// blocks by name), and checked the way the server's restore takes records.
// The file is never written: it is read through a scratch copy of the file
// and its -wal log, so a store a running server holds (exclusively locked,
// its last writes only in the log) reads whole and is left as it is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fdmictl {

struct store_record {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
};

struct store_contents {
  std::vector<store_record> records;  // in walk order: ascending key bytes
  std::string error;                  // nonempty: the file could not be read (whole)
};

// Every record of the store file at path, as the store's walk would give
// them. On a file that is not a store, or reads only in part, error says
// so and records holds what did read.
store_contents read_store_file(const std::string& path);

// One record decoded. json: key (hex), key_type ("0x8010"), type
// (snmp_notif, vsan_info, hba_ent, port_ent, suppress_update, unknown),
// vsan, hba_id or port_name, value_length, and the value's fields by their
// names; problem when the value does not hold its layout (what did fit is
// decoded, nothing is read past the bytes). lines: the same fields as text,
// in layout order.
struct record_view {
  nlohmann::json json;
  std::string title;    // "HBA entry, VSAN 1, HBA 10:00:00:00:00:0a:00:01"
  std::vector<std::string> lines;
  std::string problem;  // empty: the value holds its whole layout
};
record_view decode_record(const store_record& r);

// The title, then one indented line per field.
std::string render_record(const record_view& v);

// What the restore would refuse, record by record, in walk order: each
// entry names the record (key, key_type, type, vsan, hba_id or port_name,
// title) and its problem. Besides each record's own layout this follows
// the restore across records: an HBA needs its VSAN's record, a port record
// a restored HBA that lists the port.
nlohmann::json check_records(const std::vector<store_record>& records);

}  // namespace fdmictl
