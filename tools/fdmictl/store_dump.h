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

// Which records a store holds: the server's own (runtime_cfg, runtime_db
// and the saved startup_cfg) or the debug service's (runtime_dbg and the
// saved startup_dbg, keys of 4 bytes).
enum class store_kind : uint8_t { fdmi, debug };

// What a store file says of itself. A limit of 0 is one the file does not
// record; the check then holds the records to the limit the server gives a
// store of that kind.
struct store_limits {
  store_kind kind = store_kind::fdmi;
  uint32_t max_key = 0;
  uint32_t max_value = 0;
};

struct store_contents {
  std::vector<store_record> records;  // in walk order: ascending key bytes
  std::string error;                  // nonempty: the file could not be read (whole)
  store_limits limits;
};

// Every record of the store file at path, as the store's walk would give
// them. On a file that is not a store, or reads only in part, error says
// so and records holds what did read. The kind comes from the key limit the
// server sets (FDMI_VARN_DBG_KEY_MAX for a debug store) or, in a file that
// records none, from its name (..._dbg.varn).
store_contents read_store_file(const std::string& path);

// The limits a record is held to: the file's own, else the server's; a
// value of the server's stores never above the 5120 bytes its restore takes.
store_limits effective_limits(const store_limits& file);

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
record_view decode_record(const store_record& r, const store_limits& limits = {});

// The title, then one indented line per field.
std::string render_record(const record_view& v);

// What the restore would refuse, record by record, in walk order: each
// entry names the record (key, key_type, type, vsan, hba_id or port_name,
// title) and its problem. A key or value above the store's limit
// (effective_limits) is damage whatever its layout: the store never takes
// one, and the server's restore skips it. Besides each record's own layout
// this follows the restore across records: an HBA needs its VSAN's record,
// a port record a restored HBA that lists the port.
nlohmann::json check_records(const std::vector<store_record>& records, const store_limits& limits = {});

}  // namespace fdmictl
