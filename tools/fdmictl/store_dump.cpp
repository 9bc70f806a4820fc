// Store files read from outside the server, their records decoded and checked.
// The records are decoded by the server's own codec (fdmi_records), so the
// tool reads exactly the layouts the server writes and restores.
#include "tools/fdmictl/store_dump.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "feature/fdmi/server/fdmi_records.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"
#include "platform/lumo_records.h"
#include "tools/common/fdmi_ct.h"
#include "tools/common/mgmt_payloads.h"
#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using bytes = std::vector<uint8_t>;

// What marks a file as a store, and the one format version there is.
constexpr int64_t k_store_application_id = 0x7661726e;
constexpr int64_t k_store_format = 1;

// ---- reading the file ----------------------------------------------------------

// A folder of our own for the copy, removed with everything in it.
class scratch_dir {
 public:
  // mkdtemp creates the folder and writes its final name over the XXXXXX in place, so the template
  // has to be a mutable string. If there is no temporary folder or the creation fails, path_ stays
  // empty, and the caller must test for that before using it.
  scratch_dir() {
    std::error_code ec;
    std::string tmpl = (fs::temp_directory_path(ec) / "fdmictl-store.XXXXXX").string();
    if (!ec && ::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // Removal takes the error_code form, so a folder that cannot be deleted is left behind quietly
  // instead of throwing out of a destructor. An empty path_ means no folder was made.
  ~scratch_dir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  // Not copyable, since two objects with the same path would each delete the folder, the first of
  // them while the other still uses it.
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// What a file looks like from outside at one moment. Two stamps are equal when presence, size and
// modification time all match, so two stamps of an absent file are equal as well.
struct stamp {
  bool present = false;
  uintmax_t size = 0;
  fs::file_time_type mtime{};
  bool operator==(const stamp&) const = default;
};

stamp stamp_of(const fs::path& p) {
  std::error_code ec;
  stamp s;
  // An absent file, or something that is not a regular file, gives the default stamp. A store
  // without a log therefore compares equal before and after its copy and needs no case of its own.
  if (!fs::is_regular_file(p, ec)) return s;
  s.present = true;
  // If the file vanishes after the check above, these calls return their error values instead of
  // throwing. Such a stamp does not match one taken while the file was there, so copy_store goes
  // round again.
  s.size = fs::file_size(p, ec);
  s.mtime = fs::last_write_time(p, ec);
  return s;
}

// Appends to the file name itself, where the / operator would add a path component: "db.varn" with
// "-wal" becomes "db.varn-wal". SQLite looks for the log under exactly that name beside the
// database, so the copy's log has to be named this way too.
fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// Copies the store file and its log as one moment of them: a copy during
// which either changed (a write or a checkpoint of the server) is taken again.
bool copy_store(const fs::path& src, const fs::path& dst, std::string& error) {
  const fs::path wal = with_suffix(src, "-wal");
  // Twenty tries with a pause of 25 ms after each one that saw a change, so a busy store is given
  // up after about half a second of waiting plus the time of the copies.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Both stamps are taken before the first byte is copied and compared again after the last. A
    // change to either file between the two copies would pair a database with a log from another
    // moment.
    const stamp before = stamp_of(src), wal_before = stamp_of(wal);
    std::error_code ec;
    // A second attempt finds the copy of the first one in place, so overwriting has to be allowed.
    fs::copy_file(src, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error = "cannot read " + src.string() + ": " + ec.message();
      return false;
    }
    // Drops the log copied by an earlier attempt. If the server folded its log away in between,
    // the old log would otherwise lie beside a newer database copy and be replayed into it.
    // Removing a file that is not there is no error.
    fs::remove(with_suffix(dst, "-wal"), ec);
    if (wal_before.present) {
      fs::copy_file(wal, with_suffix(dst, "-wal"), fs::copy_options::overwrite_existing, ec);
      // A log that disappeared between its stamp and this copy is not a failure: the comparison
      // below sees the difference and starts over. Only a log that is still there and cannot be
      // copied ends the attempt.
      if (ec && fs::exists(wal)) {
        error = "cannot read " + wal.string() + ": " + ec.message();
        return false;
      }
    }
    if (stamp_of(src) == before && stamp_of(wal) == wal_before) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  error = "the store kept changing while it was copied; try again";
  return false;
}

// The v2 close also accepts a connection with unfinished statements and completes the close once
// the last of them is finalized.
struct db_closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct stmt_finalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// The first column of the first row, or nothing when the statement cannot be prepared or gives no
// row. Callers compare the result directly with the expected number, and an empty optional is
// unequal to every number, so a failed read counts as a mismatch.
std::optional<int64_t> pragma_int(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::nullopt;
  }
  std::unique_ptr<sqlite3_stmt, stmt_finalizer> st(raw);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

// The limits the file records (its meta table); what it lacks stays 0.
void read_limits(sqlite3* db, store_limits& out) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name, val FROM meta", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return;
  }
  std::unique_ptr<sqlite3_stmt, stmt_finalizer> st(raw);
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    // The text belongs to the statement and is valid only until the next step, so it is compared
    // at once and never kept.
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    const int64_t val = sqlite3_column_int64(st.get(), 1);
    // A value outside 0 to UINT32_MAX is passed over and its limit stays 0, as if not recorded.
    // Without this the casts below would narrow it: 4294967297 would turn into a limit of 1.
    if (name == nullptr || val < 0 || val > int64_t{UINT32_MAX}) continue;
    if (std::string_view(name) == "max_key") out.max_key = static_cast<uint32_t>(val);
    if (std::string_view(name) == "max_value") out.max_value = static_cast<uint32_t>(val);
  }
}

// A recorded key limit decides alone, and the name counts only when there is none. For
// "fdmi_startup_dbg.varn" the stem is "fdmi_startup_dbg", whose ending makes it a debug store. The
// path has to be the one the caller gave, because the scratch copy has a fixed name that says
// nothing of the kind.
store_kind kind_of(const std::string& path, const store_limits& l) {
  if (l.max_key != 0) return l.max_key == FDMI_VARN_DBG_KEY_MAX ? store_kind::debug : store_kind::fdmi;
  const std::string stem = fs::path(path).stem().string();
  return stem.ends_with("_dbg") ? store_kind::debug : store_kind::fdmi;
}

// Copies the column out, since SQLite's pointer dies with the next step. The blob is asked for
// before its length, the order SQLite recommends, so the length belongs to the form just fetched.
// A NULL column and a blob of no bytes both come back empty.
bytes column_bytes(sqlite3_stmt* st, int col) {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, col));
  const int n = sqlite3_column_bytes(st, col);
  if (p == nullptr || n <= 0) return {};
  return bytes(p, p + n);
}

}  // namespace

// Works through a chain of checks on the scratch copy: application id, format version, limits,
// then the records. Each step that fails returns with error set and no records; only an
// interrupted walk at the end returns both. The messages name the caller's path, never the copy's.
store_contents read_store_file(const std::string& path) {
  store_contents out;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    out.error = path + ": no such store file";
    return out;
  }
  // Declared before the connection and the statement, so it is destroyed after them: the folder is
  // deleted only when SQLite has let go of the files in it.
  scratch_dir scratch;
  if (scratch.path().empty()) {
    out.error = "no temporary folder for a copy of the store";
    return out;
  }
  const fs::path copy = scratch.path() / "store.varn";
  if (!copy_store(path, copy, out.error)) return out;

  // The copy is ours: opening it replays the log like the server would.
  sqlite3* raw = nullptr;
  // Opened for writing because SQLite may have to create an -shm index for the log and may fold
  // the log in on close; both happen in the scratch folder. CREATE is left out, so a missing copy
  // is an error and not a new, empty store.
  const int rc = sqlite3_open_v2(copy.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // The handle is taken over before rc is looked at, because SQLite usually hands one back even
  // when the open fails, and it has to be closed all the same.
  std::unique_ptr<sqlite3, db_closer> db(raw);
  if (rc != SQLITE_OK) {
    out.error = path + ": not readable as a store (" + std::string(sqlite3_errstr(rc)) + ")";
    return out;
  }
  sqlite3_busy_timeout(db.get(), 2000);
  // Opening alone does not prove that the file is a database. One that SQLite cannot read yields
  // no number here and is turned away by the same comparison as a database made by another
  // program.
  if (pragma_int(db.get(), "PRAGMA application_id") != k_store_application_id) {
    out.error = path + ": not a store file";
    return out;
  }
  // The application id is checked first, so a version mismatch is reported only for a file that is
  // marked as a store. A version that could not be read is shown as "?".
  if (const auto v = pragma_int(db.get(), "PRAGMA user_version"); v != k_store_format) {
    out.error = path + ": store format " + (v ? std::to_string(*v) : std::string("?")) + ", this tool reads " +
                std::to_string(k_store_format);
    return out;
  }
  // The limits come before the kind, since kind_of looks at max_key first. A missing or unreadable
  // meta table is no error; the limits then stay 0 and effective_limits fills them in.
  read_limits(db.get(), out.limits);
  out.limits.kind = kind_of(path, out.limits);
  sqlite3_stmt* st_raw = nullptr;
  // The order matters beyond display: keys begin with their type in big-endian form, so ascending
  // bytes put the VSAN records (0x8000) before HBA entries (0x8010) and those before ports
  // (0x8020). check_records relies on that sequence.
  if (sqlite3_prepare_v2(db.get(), "SELECT k, v FROM kv ORDER BY k", -1, &st_raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st_raw);
    out.error = path + ": no record table (" + std::string(sqlite3_errmsg(db.get())) + ")";
    return out;
  }
  std::unique_ptr<sqlite3_stmt, stmt_finalizer> st(st_raw);
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(st.get())) == SQLITE_ROW)
    out.records.push_back({column_bytes(st.get(), 0), column_bytes(st.get(), 1)});
  // Anything but SQLITE_DONE means the walk broke off, for instance on a corrupt page. The records
  // read so far are kept next to the error, so a caller must look at error before taking the list
  // as complete.
  if (step != SQLITE_DONE)
    out.error = path + ": reading stopped after " + std::to_string(out.records.size()) + " records (" +
                std::string(sqlite3_errmsg(db.get())) + ")";
  return out;
}

// Fills each limit of 0 with the default for the store's kind, then caps the value limit of the
// server's stores. With a cap of 5120, a recorded 8192 becomes 5120, a recorded 4900 stays, and 0
// becomes 5120. A debug store's recorded limit is taken as it is.
store_limits effective_limits(const store_limits& file) {
  store_limits l = file;
  const bool dbg = file.kind == store_kind::debug;
  if (l.max_key == 0) l.max_key = dbg ? FDMI_VARN_DBG_KEY_MAX : FDMI_VARN_KEY_LEN;
  if (l.max_value == 0) l.max_value = dbg ? LUMO_MAX_VARN_VALUE : FDMI_VARN_VAL_MAX;
  // The server's restore skips a longer value whatever the file allows.
  if (!dbg) l.max_value = std::min(l.max_value, FDMI_VARN_VAL_MAX);
  return l;
}

// ---- decoding --------------------------------------------------------------------

namespace {

// The mask keeps the result at four digits, so "0x8010" and its terminator take 7 of the 8 bytes.
std::string hex16(uint32_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%04x", v & 0xFFFFu);
  return b;
}

// The eight bytes are read as one big-endian number, so the first byte in the record is the first
// pair in the text.
std::string wwn_of(std::span<const uint8_t, 8> w) { return wwn_text(bio::get_be64(w, 0)); }

std::string size_problem(size_t have, size_t need) {
  return "value of " + std::to_string(have) + " bytes, its layout needs " + std::to_string(need);
}

std::string block_problem(size_t n, size_t have) {
  return "attribute block of " + std::to_string(n) + " bytes runs past the " + std::to_string(have) + "-byte value";
}

// Adds one field to both views at once, typed in the JSON and readable in lines. The JSON object
// sorts its members by name, so the layout order survives only in lines, and it is the order in
// which the decoders call this.
void field(record_view& rv, const std::string& name, const json& value, const std::string& text) {
  rv.json["fields"][name] = value;
  rv.lines.push_back("  " + name + ": " + text);
}

void field(record_view& rv, const std::string& name, uint64_t value) {
  field(rv, name, value, std::to_string(value));
}

void field(record_view& rv, const std::string& name, const std::string& value) { field(rv, name, value, value); }

// An error inside the attribute block becomes a note beside the attributes that were decoded. It
// does not set rv.problem, so check_records does not count such a record as damaged.
void attr_field(record_view& rv, bool is_port, std::span<const uint8_t> block) {
  const auto decoded = decode_attr_block(is_port, block);
  rv.json["fields"]["attributes"] = attrs_json(is_port, decoded.attrs);
  rv.lines.push_back("  attributes (" + std::to_string(decoded.attrs.size()) + "):");
  for (const auto& a : decoded.attrs) rv.lines.push_back("    " + a.name + ": " + a.text);
  if (!decoded.error.empty()) {
    rv.json["fields"]["attributes_note"] = decoded.error;
    rv.lines.push_back("    (" + decoded.error + ")");
  }
}

// The values are decoded by the server's own record codec; what is shown of
// a damaged one is the fixed part it does hold.

void decode_snmp(record_view& rv, std::span<const uint8_t> v) {
  uint32_t enable = 0;
  if (const auto c = fdmi_rec_snmp_decode(v, &enable); !c.ok()) {
    rv.problem = size_problem(v.size(), c.need);
    return;
  }
  field(rv, "snmp_notif_enable", enable);
}

// A short value sets the problem and adds no fields. Otherwise the head fields come first and then
// the domain table, whose index is the domain number.
void decode_vsan(record_view& rv, std::span<const uint8_t> v) {
  fdmi_rec_vsan_t r{};
  if (const auto c = fdmi_rec_vsan_decode(v, &r); !c.ok()) {
    rv.problem = size_problem(v.size(), c.need);
    return;
  }
  field(rv, "switch_wwn", wwn_of(r.switch_wwn));
  field(rv, "isw_timeout_sec", r.isw_timeout_sec);
  field(rv, "isw_timeout_usec", r.isw_timeout_usec);
  field(rv, "local_dm_id", r.local_dm_id);
  field(rv, "interop_mode", r.interop_mode);
  // The domain table has an entry for every domain; the ones in use are shown.
  json domains = json::array();
  // The text lines are gathered apart from rv.lines because the heading with their count has to go
  // in front of them.
  std::vector<std::string> lines;
  for (uint32_t d = 0; d < FDMI_VARN_DOMAINS; ++d) {
    const fdmi_rec_dm_t& e = r.dm[d];
    const uint64_t sw = bio::get_be64(e.switch_wwn, 0);
    // An entry is skipped only when all four of its parts are zero. A nonzero reserved part keeps
    // the entry in the list although its value is not among those shown.
    if (e.reachable == 0 && e.reserved == 0 && sw == 0 && e.virtual_dm == 0) continue;
    domains.push_back(
        {{"domain", d}, {"reachable", e.reachable}, {"switch_wwn", wwn_text(sw)}, {"virtual_dm", e.virtual_dm}});
    lines.push_back("    domain " + std::to_string(d) + ": switch " + wwn_text(sw) + ", reachable " +
                    std::to_string(e.reachable) + ", virtual " + std::to_string(e.virtual_dm));
  }
  rv.json["fields"]["domains"] = std::move(domains);
  rv.lines.push_back("  domains (" + std::to_string(lines.size()) + " in use):");
  rv.lines.insert(rv.lines.end(), lines.begin(), lines.end());
}

// Decodes in stages so that a damaged entry still shows what it holds: a value below the fixed
// part shows nothing, one with too many ports or an overlong attribute block shows the fixed
// fields and then the problem, and only a whole one reaches the attributes.
void decode_hba(record_view& rv, std::span<const uint8_t> v) {
  fdmi_rec_hba_t r{};
  const fdmi_rec_check_t c = fdmi_rec_hba_decode(v, &r);
  // A short value that does contain the fixed part is one whose attribute block runs past the end.
  // It is let through here so that its fields are listed before block_problem reports it further
  // down.
  if (c.fault == fdmi_rec_fault::short_value && v.size() < FDMI_VARN_HBA_VAL_FIXED) {
    rv.problem = size_problem(v.size(), c.need);
    return;
  }
  field(rv, "principal_sw_wwn", wwn_of(r.principal_sw_wwn));
  field(rv, "reg_port_wwn", wwn_of(r.reg_port_wwn));
  field(rv, "principal_dm_id", r.principal_dm_id);
  field(rv, "fcid", fcid_text(r.fcid));
  field(rv, "hba_attr_len", r.attr_len);
  field(rv, "locally_registered", r.locally_registered);
  field(rv, "port_count", r.port_count);
  json ports = json::array();
  std::string list;
  // port_count comes from the stored bytes and can exceed the table. With a count of 33 and room
  // for 32, the loop lists 32 ports and does not index past r.ports; the count itself is reported
  // below.
  for (uint32_t i = 0; i < std::min(r.port_count, FDMI_VARN_HBA_PORTS_MAX); ++i) {
    ports.push_back(wwn_of(r.ports[i]));
    list += (i == 0 ? "" : ", ") + ports.back().get<std::string>();
  }
  field(rv, "ports", ports, list.empty() ? "none" : list);
  if (c.fault == fdmi_rec_fault::too_many_ports) {
    rv.problem = "port count " + std::to_string(c.ports) + ", room for " + std::to_string(FDMI_VARN_HBA_PORTS_MAX);
    return;
  }
  if (!c.ok()) {
    rv.problem = block_problem(r.attr_len, v.size());
    return;
  }
  // An entry without an attribute block gets no "attributes" member at all, which differs from a
  // block that decodes to an empty list.
  if (!r.attr.empty()) attr_field(rv, false, r.attr);
}

// The value is a length followed by the attribute block. The length is shown before the block is
// judged: 20 bytes whose length says 64 give port_attr_len 64 and then the problem that the block
// runs past the 20-byte value.
void decode_port(record_view& rv, std::span<const uint8_t> v) {
  fdmi_rec_port_t r{};
  const fdmi_rec_check_t c = fdmi_rec_port_decode(v, &r);
  if (!c.ok() && v.size() < FDMI_VARN_PORT_VAL_FIXED) {
    rv.problem = size_problem(v.size(), c.need);
    return;
  }
  field(rv, "port_attr_len", r.attr_len);
  if (!c.ok()) {
    rv.problem = block_problem(r.attr_len, v.size());
    return;
  }
  if (!r.attr.empty()) attr_field(rv, true, r.attr);
}

// The fixed part tells who the announcement is for and where it came from; payload and
// destinations follow it. When those two do not fit, the fixed fields are still listed and neither
// of the two is shown in part.
void decode_pending(record_view& rv, std::span<const uint8_t> v) {
  fdmi_rec_pending_t r{};
  const fdmi_rec_check_t c = fdmi_rec_pending_decode(v, &r);
  if (!c.ok() && v.size() < FDMI_VARN_PENDING_VAL_FIXED) {
    rv.problem = size_problem(v.size(), c.need);
    return;
  }
  field(rv, "command", command_name(r.command));
  field(rv, "origin_vsan", frame_desc_decode(r.origin).vsan);
  // The client's command sits big-endian at offset 8 of its preamble, so the bytes 03 00 there
  // read as 0x0300, a DHBA. Zero is shown as "none".
  const uint16_t client = bio::get_be16(r.client_hdr, 8);
  field(rv, "client_command", client != 0 ? command_name(client) : std::string("none"));
  const bool ext = (r.client_hdr[6] & 0x20) != 0;  // options byte of the client preamble
  field(rv, "client_extended_preamble", json(ext), ext ? "yes" : "no");
  field(rv, "payload_length", r.payload_len);
  if (!c.ok()) {
    rv.problem = "payload of " + std::to_string(r.payload_len) + " bytes and its destinations run past the " +
                 std::to_string(v.size()) + "-byte value";
    return;
  }
  field(rv, "payload", to_hex(r.payload));
  json dests = json::array();
  std::string list;
  for (uint8_t d : r.dests) {
    dests.push_back(d);
    list += (list.empty() ? "" : ", ") + std::to_string(d);
  }
  field(rv, "destinations", dests, list.empty() ? "none" : list);
}

void decode_suppress(record_view& rv, std::span<const uint8_t> v) {
  std::span<const uint8_t> bitmap;
  if (const auto c = fdmi_rec_suppress_decode(v, &bitmap); !c.ok()) {
    rv.problem = size_problem(v.size(), c.need);
    return;
  }
  // Each set bit stands for one VSAN, counted from 1 at the lowest bit of the first byte: 0x10 in
  // byte 0 is VSAN 5, and 0x02 in byte 1 is VSAN 10.
  const auto vsans = suppressed_vsans(bitmap);
  std::string list;
  for (uint32_t x : vsans) list += (list.empty() ? "" : ", ") + std::to_string(x);
  field(rv, "suppressed_vsans", json(vsans), list.empty() ? "none" : list);
}

// The FDMI-2 VSAN list: the suppress list's layout.
void decode_fdmi2(record_view& rv, std::span<const uint8_t> v) {
  std::span<const uint8_t> bitmap;
  if (const auto c = fdmi_rec_fdmi2_decode(v, &bitmap); !c.ok()) {
    rv.problem = size_problem(v.size(), c.need);
    return;
  }
  const auto vsans = suppressed_vsans(bitmap);
  std::string list;
  for (uint32_t x : vsans) list += (list.empty() ? "" : ", ") + std::to_string(x);
  field(rv, "fdmi2_vsans", json(vsans), list.empty() ? "none" : list);
}

// A record of the debug service: its key is a number, not a key type.
record_view decode_debug_record(std::span<const uint8_t> k, std::span<const uint8_t> v) {
  record_view rv;
  rv.json = {{"key", to_hex(k)}, {"value_length", v.size()}, {"fields", json::object()}};
  // Empty when the key does not have the length of a debug key, which is how a record of the
  // server's own stores shows up here: its 20-byte key is reported by length and its value is not
  // decoded.
  const std::optional<uint32_t> number = lumo_rec_key_decode(k);
  if (!number) {
    rv.json["type"] = "unknown";
    rv.title = "debug record";
    rv.problem = "key of " + std::to_string(k.size()) + " bytes, a debug store's keys are " +
                 std::to_string(LUMO_REC_KEY_LEN);
  } else if (*number == LUMO_REC_KEY_DBG) {
    rv.json["type"] = "debug_switches";
    rv.title = "debug switches";
    lumo_rec_dbg_t r{};
    if (!lumo_rec_dbg_decode(v, &r)) {
      rv.problem = size_problem(v.size(), LUMO_REC_DBG_LEN);
    } else {
      field(rv, "format", r.format);
      json on = json::array();
      std::string list;
      // Each set bit is reported as its category number, the base plus the bit. With a base of
      // 100, the switches 0b101 are listed as 100 and 102.
      for (uint32_t bit = 0; bit < 32; ++bit) {
        if ((r.switches & (1u << bit)) == 0) continue;
        on.push_back(LUMO_REC_CAT_BASE + bit);
        list += (list.empty() ? "" : ", ") + std::to_string(LUMO_REC_CAT_BASE + bit);
      }
      field(rv, "debug_on", on, list.empty() ? "none" : list);
      field(rv, "flags", r.flags);
      // The fields are listed even for a format the debug service does not read; the problem only
      // marks the record as one it would not take.
      if (r.format != LUMO_REC_FORMAT)
        rv.problem = "record format " + std::to_string(r.format) + ", the debug service reads " +
                     std::to_string(LUMO_REC_FORMAT);
    }
  } else if (*number == LUMO_REC_KEY_SYS) {
    rv.json["type"] = "syslog_level";
    rv.title = "system-log level";
    lumo_rec_sys_t r{};
    if (!lumo_rec_sys_decode(v, &r)) {
      rv.problem = size_problem(v.size(), LUMO_REC_SYS_LEN);
    } else {
      field(rv, "format", r.format);
      field(rv, "level", r.level);
      // The format is judged first, because the range of level has a meaning only in a known
      // format. Format 2 with level 9 is therefore reported for its format alone.
      if (r.format != LUMO_REC_FORMAT)
        rv.problem = "record format " + std::to_string(r.format) + ", the debug service reads " +
                     std::to_string(LUMO_REC_FORMAT);
      else if (r.level > LUMO_LEVEL_MAX)
        rv.problem = "level " + std::to_string(r.level) + ", above " + std::to_string(LUMO_LEVEL_MAX);
    }
  } else {
    rv.json["type"] = "unknown";
    rv.title = "debug record";
    rv.problem = "unknown debug record key " + std::to_string(*number);
  }
  // Written only for a key that could be decoded. render_record prefers this number to the hex
  // key.
  if (number) rv.json["record_key"] = *number;
  rv.json["title"] = rv.title;
  return rv;
}

// A key or value the store itself would never have taken.
std::string limit_problem(const store_record& rec, const store_limits& limits) {
  const store_limits l = effective_limits(limits);
  if (rec.key.size() > l.max_key)
    return "key of " + std::to_string(rec.key.size()) + " bytes, above the store's limit of " +
           std::to_string(l.max_key);
  if (rec.value.size() > l.max_value)
    return "value of " + std::to_string(rec.value.size()) + " bytes, above the store's limit of " +
           std::to_string(l.max_value);
  return {};
}

// Goes over the type twice. The first switch gives the record its name and title, then the key's
// parts are added, and the value is decoded last and only if nothing was wrong so far. Even a
// record with a broken key thus has a type and a title to be reported under.
record_view decode_fdmi_record(const store_record& rec) {
  record_view rv;
  const std::span<const uint8_t> k(rec.key), v(rec.value);
  const uint16_t type = fdmi_rec_key_type(k);
  rv.json = {{"key", to_hex(k)}, {"key_type", hex16(type)}, {"value_length", v.size()}, {"fields", json::object()}};
  const bool db_type = type == FDMI_VARN_KEY_VSAN_INFO || type == FDMI_VARN_KEY_HBA_ENT ||
                       type == FDMI_VARN_KEY_PORT_ENT || type == FDMI_VARN_KEY_ISW_PENDING;
  // The database keys name their VSAN and HBA or port; the restore refuses
  // a key too short to hold them.
  fdmi_rec_key_t key{};
  // For the types outside the database the key counts as whole without being decoded. Their vsan
  // stays 0 and is not put into the JSON.
  const bool key_whole = !db_type || fdmi_rec_key_decode(k, &key);
  const uint32_t vsan = key.vsan;
  const std::string name = key_whole && db_type ? wwn_of(key.name) : std::string();
  switch (type) {
    case FDMI_VARN_KEY_SNMP_NOTIF:
      rv.json["type"] = "snmp_notif";
      rv.title = "SNMP notification setting";
      break;
    case FDMI_VARN_KEY_FDMI2:
      rv.json["type"] = "fdmi2";
      rv.title = "FDMI-2 VSAN list";
      break;
    case FDMI_VARN_KEY_VSAN_INFO:
      rv.json["type"] = "vsan_info";
      rv.title = "VSAN record";
      break;
    case FDMI_VARN_KEY_HBA_ENT:
      rv.json["type"] = "hba_ent";
      rv.title = "HBA entry";
      break;
    case FDMI_VARN_KEY_PORT_ENT:
      rv.json["type"] = "port_ent";
      rv.title = "port entry";
      break;
    case FDMI_VARN_KEY_SUPPRESS_UPDATE:
      rv.json["type"] = "suppress_update";
      rv.title = "suppress-update list";
      break;
    case FDMI_VARN_KEY_ISW_PENDING:
      rv.json["type"] = "isw_pending";
      rv.title = "pending announcement";
      break;
    default:
      rv.json["type"] = "unknown";
      rv.title = "unknown key type " + hex16(type);
      rv.problem = "unknown key type " + hex16(type);
      break;
  }
  // Without a whole key neither VSAN nor name can be trusted to be there, so none is written and
  // the value is left undecoded.
  if (!key_whole) {
    rv.problem = "key of " + std::to_string(k.size()) + " bytes, too short for its VSAN and name";
  } else if (db_type) {
    rv.json["vsan"] = vsan;
    rv.title += ", VSAN " + std::to_string(vsan);
    if (type == FDMI_VARN_KEY_HBA_ENT) {
      rv.json["hba_id"] = name;
      rv.title += ", HBA " + name;
    } else if (type == FDMI_VARN_KEY_PORT_ENT) {
      rv.json["port_name"] = name;
      rv.title += ", port " + name;
    } else if (type == FDMI_VARN_KEY_ISW_PENDING) {
      // A pending announcement uses the eight name bytes of its key for a big-endian sequence
      // number, not a WWN: 0x0102 is shown as 258.
      const uint64_t seq = bio::get_be64(key.name, 0);
      rv.json["sequence"] = seq;
      rv.title += ", sequence " + std::to_string(seq);
    }
  }
  rv.json["title"] = rv.title;
  if (rv.problem.empty()) {
    switch (type) {
      case FDMI_VARN_KEY_SNMP_NOTIF: decode_snmp(rv, v); break;
      case FDMI_VARN_KEY_VSAN_INFO: decode_vsan(rv, v); break;
      case FDMI_VARN_KEY_HBA_ENT: decode_hba(rv, v); break;
      case FDMI_VARN_KEY_PORT_ENT: decode_port(rv, v); break;
      case FDMI_VARN_KEY_SUPPRESS_UPDATE: decode_suppress(rv, v); break;
      case FDMI_VARN_KEY_FDMI2: decode_fdmi2(rv, v); break;
      case FDMI_VARN_KEY_ISW_PENDING: decode_pending(rv, v); break;
      default: break;
    }
  }
  return rv;
}

}  // namespace

// Picks the decoder by the kind of store, then lets an exceeded limit replace any problem the
// layout gave. The decoded fields stay in the view even then. The problem goes into the JSON only
// at the end, when both checks have had their turn.
record_view decode_record(const store_record& rec, const store_limits& limits) {
  record_view rv =
      limits.kind == store_kind::debug ? decode_debug_record(rec.key, rec.value) : decode_fdmi_record(rec);
  // Above its limit a record is refused before its layout is looked at.
  if (std::string over = limit_problem(rec, limits); !over.empty()) rv.problem = std::move(over);
  if (!rv.problem.empty()) rv.json["problem"] = rv.problem;
  return rv;
}

std::string render_record(const record_view& rv) {
  // The label of the key is chosen by what the record has: the hex bytes to begin with, replaced
  // by the key type in the server's stores or by the record number in a debug store.
  std::string key = "key " + rv.json.value("key", std::string("?"));
  if (rv.json.contains("key_type")) key = "key type " + rv.json["key_type"].get<std::string>();
  if (rv.json.contains("record_key")) key = "key " + std::to_string(rv.json["record_key"].get<uint32_t>());
  std::string out =
      rv.title + " (" + key + ", " + std::to_string(rv.json.value("value_length", 0u)) + " bytes)\n";
  for (const auto& l : rv.lines) out += l + "\n";
  if (!rv.problem.empty()) out += "  DAMAGED: " + rv.problem + "\n";
  return out;
}

// One pass in the order given, remembering which VSANs and HBA ports were accepted so far. The
// records must be in ascending key order, or sound ones are reported as orphans. Damage carries
// on: a refused VSAN record also brings up the HBA entries of that VSAN, and through them their
// port records. The other types are judged by layout and limits alone.
json check_records(const std::vector<store_record>& records, const store_limits& limits) {
  json damaged = json::array();
  std::set<uint32_t> vsans;                                // VSAN records the restore took
  std::map<uint32_t, std::set<std::string>> vsan_ports;   // ports of the HBAs it took, by VSAN
  for (const auto& rec : records) {
    record_view rv = decode_record(rec, limits);
    const std::string type = rv.json.value("type", std::string());
    std::string problem = rv.problem;
    const uint32_t vsan = rv.json.value("vsan", 0u);
    if (problem.empty() && type == "vsan_info") vsans.insert(vsan);
    if (problem.empty() && type == "hba_ent") {
      if (vsans.count(vsan) == 0) {
        problem = "VSAN " + std::to_string(vsan) + " has no record before it";
      } else {
        // The ports are kept in their text form, which is also how port_name is written, so the
        // lookup below compares like with like. Only an accepted HBA adds its ports.
        for (const auto& p : rv.json["fields"]["ports"]) vsan_ports[vsan].insert(p.get<std::string>());
      }
    }
    if (problem.empty() && type == "port_ent") {
      const auto it = vsan_ports.find(vsan);
      // Uses find, because indexing the map would add an empty entry for every VSAN asked about.
      if (it == vsan_ports.end() || it->second.count(rv.json.value("port_name", std::string())) == 0)
        problem = "no restored HBA of VSAN " + std::to_string(vsan) + " lists this port";
    }
    if (problem.empty()) continue;
    json d = {{"key", rv.json["key"]}, {"type", type}, {"title", rv.title}, {"problem", problem}};
    // These members depend on the store's kind and the record's type, so only those the record has
    // are passed on.
    for (const char* f : {"key_type", "record_key", "vsan", "hba_id", "port_name"})
      if (rv.json.contains(f)) d[f] = rv.json[f];
    damaged.push_back(std::move(d));
  }
  return damaged;
}

}  // namespace fdmictl
