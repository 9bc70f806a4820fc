// The persistent key/value store on SQLite: one database file per store URI,
// small integer handles into a registry of open stores, every write its own
// committed transaction unless the caller opened one for several, the
// recovery of a damaged store, and the seam a test backend's fault injector
// plugs into (varn_fault_hook.h).
// It knows nothing of the records kept in it: callers encode keys and values.
#include "platform/varn.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/core/varn_fault_hook.h"

namespace {

namespace fs = std::filesystem;

// Marks a file as one of ours, so that open refuses any other database.
constexpr int64_t kApplicationId = 0x7661726e;
constexpr int64_t kFormatVersion = 1;
// WAL pages are folded back into the database after VARN_CHECKPOINT_EVERY
// writes on one handle; automatic checkpoints are off so a burst of writes
// never pays for a large one. Kept small: a record that is only in the -wal
// file is lost with that file, and the database file alone is what an
// inspection with immutable=1 reads. A small log is also no slower to write
// than a large one.

// A descriptor of an empty value still points somewhere.
constexpr uint8_t kEmpty[1] = {0};

struct db_closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct stmt_finalizer {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
// Every handle of this process on one file shares one connection: the
// connection holds the file's lock exclusively (see configure), so a second
// connection here would be locked out like any other process.
using db_ptr = std::shared_ptr<sqlite3>;
db_ptr own_db(sqlite3* db) { return db_ptr(db, db_closer{}); }
using stmt_ptr = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// Resets a statement when the call that used it returns, so no handle ever
// holds a read transaction open between calls.
class stmt_use {
 public:
  explicit stmt_use(sqlite3_stmt* st) : st_(st) {}
  ~stmt_use() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  stmt_use(const stmt_use&) = delete;
  stmt_use& operator=(const stmt_use&) = delete;

 private:
  sqlite3_stmt* st_;
};

struct location {
  fs::path file;
  bool durable = false;  // nonvolatile: must survive power loss
};

enum class walk_pos { none, at, end };

// The file a handle has open, by inode: a path may be spelled several ways.
struct file_id {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const file_id&) const = default;
};

std::optional<file_id> identify(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return file_id{st.st_dev, st.st_ino};
}

struct store {
  db_ptr db;  // declared first: released after the statements are finalized
  location loc;
  file_id id;
  stmt_ptr update, insert, upsert, erase, first, next, fetch, set_meta, vacuum_into;
  uint32_t max_key = 0;    // 0 = unlimited
  uint32_t max_value = 0;  // 0 = unlimited
  uint32_t writes_since_checkpoint = 0;

  // An open varn_txn_begin. Its statements are prepared on first use.
  bool in_txn = false;
  stmt_ptr txn_begin, txn_commit, txn_rollback;

  // The walk continues after the last key it handed out, so records written
  // or deleted between moves never derail it. While it goes on undisturbed,
  // one statement (first or next) stays stepping as its cursor; any change
  // to the file resets that cursor, and the next move positions a fresh one
  // after cur_key.
  walk_pos pos = walk_pos::none;
  sqlite3_stmt* cursor = nullptr;
  std::vector<uint8_t> cur_key, cur_value;
  varn_data_t key_desc{kEmpty, 0}, value_desc{kEmpty, 0};

  // Kept apart from the walk's buffers: a fetch in the middle of a walk
  // leaves the walk's descriptors valid.
  std::vector<uint8_t> fetched;
  varn_data_t fetch_desc{kEmpty, 0};
};

struct registry {
  std::map<varn_hdl_t, std::unique_ptr<store>> open;
  varn_hdl_t last = 0;  // handles are not reused, so a stale one is refused
};

// One thread uses the store; the registry is not locked.
registry& reg() {
  static registry r;
  return r;
}

store* find(varn_hdl_t h) {
  auto& open = reg().open;
  auto it = open.find(h);
  return it == open.end() ? nullptr : it->second.get();
}

// Handles of this process open on file. Such a file is never unlinked or
// renamed over: SQLite removes "<file>-wal" and "-shm" by name when the last
// connection to the old inode closes, which would pull the log from under a
// store since created at that path. Those stores are changed in place instead.
std::vector<store*> stores_on(const fs::path& file) {
  std::vector<store*> out;
  const auto id = identify(file);
  if (!id) return out;
  for (auto& [h, s] : reg().open) {
    if (s->id == *id) out.push_back(s.get());
  }
  return out;
}

varn_hdl_t enroll(std::unique_ptr<store> s) {
  auto& r = reg();
  do {
    ++r.last;
  } while (r.last == 0 || r.open.contains(r.last));
  r.open.emplace(r.last, std::move(s));
  return r.last;
}

// ---- the fault seam ----------------------------------------------------------

varn_fault_check_fn fault_check = nullptr;

// The code an installed check has an operation fail with, if any.
std::optional<int> fault_due(std::string_view op) {
  return fault_check != nullptr ? fault_check(op) : std::nullopt;
}

// ---- locations ---------------------------------------------------------------

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

fs::path base_dir(bool durable) {
  if (durable) {
    if (auto v = env("FDMI_NONVOLATILE_DIR"); !v.empty()) return v;
    if (auto v = env("XDG_STATE_HOME"); !v.empty()) return fs::path(v) / "fdmi" / "nonvolatile";
    if (auto v = env("HOME"); !v.empty()) return fs::path(v) / ".local" / "state" / "fdmi" / "nonvolatile";
    return "/tmp/fdmi/nonvolatile";
  }
  if (auto v = env("FDMI_VOLATILE_DIR"); !v.empty()) return v;
  if (auto v = env("XDG_RUNTIME_DIR"); !v.empty()) return fs::path(v) / "fdmi" / "volatile";
  return "/tmp/fdmi/volatile";
}

// "volatile:<path>" or "nonvolatile:<path>", the path relative to the base
// folder of its kind. ".." is refused outright, so no URI reaches outside
// its base; empty and "." components are ignored.
std::optional<location> resolve(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  std::string_view rest(uri);
  location loc;
  if (rest.starts_with("nonvolatile:")) {
    loc.durable = true;
    rest.remove_prefix(std::string_view("nonvolatile:").size());
  } else if (rest.starts_with("volatile:")) {
    rest.remove_prefix(std::string_view("volatile:").size());
  } else {
    return std::nullopt;
  }
  fs::path rel;
  while (!rest.empty()) {
    const size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    rel /= std::string(part);
  }
  if (rel.empty()) return std::nullopt;
  // Links among the folders are the platform's to make (a peer card's
  // folder linked into this one) and are resolved here; the store file
  // itself is never opened through a link (SQLITE_OPEN_NOFOLLOW).
  std::error_code ec;
  const fs::path abs = fs::absolute(base_dir(loc.durable) / rel, ec);
  if (ec) return std::nullopt;
  const fs::path folder = fs::weakly_canonical(abs.parent_path(), ec);
  if (ec) return std::nullopt;
  loc.file = folder / abs.filename();
  return loc;
}

fs::path sidecar(const fs::path& file, const char* suffix) {
  fs::path p = file;
  p += suffix;
  return p;
}

// Removes the database and the files SQLite keeps beside it. False when one
// of them exists and cannot be removed.
bool remove_files(const fs::path& file, bool* existed = nullptr) {
  bool ok = true;
  std::error_code ec;
  const bool main_gone = fs::remove(file, ec);
  if (ec) ok = false;
  if (existed != nullptr) *existed = main_gone;
  for (const char* s : {"-wal", "-shm", "-journal"}) {
    fs::remove(sidecar(file, s), ec);
    if (ec) ok = false;
  }
  return ok;
}

bool fsync_path(const fs::path& p, bool directory) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::symlink;
}

bool make_parent(const location& loc) {
  std::error_code ec;
  fs::create_directories(loc.file.parent_path(), ec);
  return !ec;
}

// ---- SQLite helpers ----------------------------------------------------------

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// rc, when given, receives the SQLite code of a failure.
std::optional<int64_t> query_int(sqlite3* db, const char* sql, int* rc = nullptr) {
  sqlite3_stmt* raw = nullptr;
  int r = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
  stmt_ptr st(raw);
  if (r == SQLITE_OK) r = sqlite3_step(st.get());
  if (rc != nullptr) *rc = r;
  if (r != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

bool busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

bool prepare(sqlite3* db, const char* sql, stmt_ptr& out) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  out.reset(raw);
  return rc == SQLITE_OK && raw != nullptr;
}

// Binds a descriptor as a BLOB; the caller keeps the bytes alive until the
// statement is reset. An empty value becomes a zero-length BLOB, not NULL.
bool bind(sqlite3_stmt* st, int col, const varn_data_t& d) {
  if (d.len == 0) return sqlite3_bind_zeroblob(st, col, 0) == SQLITE_OK;
  return sqlite3_bind_blob64(st, col, d.data, d.len, nullptr) == SQLITE_OK;
}

bool take_blob(sqlite3_stmt* st, int col, std::vector<uint8_t>& out) {
  const int n = sqlite3_column_bytes(st, col);
  const void* p = sqlite3_column_blob(st, col);
  if (n <= 0) {
    out.clear();
    return true;
  }
  if (p == nullptr) return false;
  const auto* b = static_cast<const uint8_t*>(p);
  out.assign(b, b + n);
  return true;
}

varn_data_t describe(const std::vector<uint8_t>& v) {
  if (v.empty()) return {kEmpty, 0};
  return {v.data(), static_cast<uint32_t>(v.size())};
}

// Set before the connection reads anything. The exclusive locking mode keeps
// the WAL index in this process's memory instead of a -shm file mapped
// shared: a mapped file that turns unwritable (made immutable, truncated, or
// on a full file system) kills the process with SIGBUS on its next write,
// where a write to the -wal file only fails. Other processes are locked out
// while a handle is open; they read a copy (varn_snapshot) or the database
// file with immutable=1 (docs/database.md).
bool lock_exclusively(sqlite3* db) {
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 2000);
  return exec(db, "PRAGMA locking_mode=EXCLUSIVE");
}

// on: closing the connection leaves the -wal file as it is (no checkpoint,
// no removal); off: the last close folds it into the database file.
void keep_log_on_close(sqlite3* db, bool on) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 1 : 0, nullptr);
}

// Per connection: WAL, no automatic checkpoints, and the sync level of the
// store's kind. A volatile store only has to survive a process crash, which
// the OS page cache already gives.
bool configure(sqlite3* db, bool durable) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  return exec(db, "PRAGMA journal_mode=WAL") && exec(db, "PRAGMA wal_autocheckpoint=0") &&
         exec(db, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
}

bool init_schema(sqlite3* db) {
  static const char* const kSchema =
      "BEGIN IMMEDIATE;"
      "CREATE TABLE kv(k BLOB NOT NULL UNIQUE, v BLOB NOT NULL);"
      "CREATE TABLE meta(name TEXT PRIMARY KEY, val INTEGER NOT NULL);"
      "INSERT INTO meta(name, val) VALUES ('max_key', 0), ('max_value', 0),"
      " ('version_major', 0), ('version_minor', 0);"
      "PRAGMA application_id=1986097774;"
      "PRAGMA user_version=1;"
      "COMMIT;";
  static_assert(kApplicationId == 1986097774);
  if (exec(db, kSchema)) return true;
  exec(db, "ROLLBACK");
  return false;
}

bool load_limits(store& s) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(s.db.get(), "SELECT name, val FROM meta", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return false;
  }
  stmt_ptr st(raw);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    const auto* name = sqlite3_column_text(st.get(), 0);
    const int64_t val = sqlite3_column_int64(st.get(), 1);
    if (name == nullptr || val < 0 || val > UINT32_MAX) continue;
    const std::string_view n(reinterpret_cast<const char*>(name));
    if (n == "max_key") s.max_key = static_cast<uint32_t>(val);
    if (n == "max_value") s.max_value = static_cast<uint32_t>(val);
  }
  return rc == SQLITE_DONE;
}

// A connection to the file at loc, set up as a store; fresh makes it a new,
// empty store. VARN_OK, VARN_ERR_BUSY when another process holds the file,
// or VARN_ERR_OPEN.
// Its close leaves the log alone until the caller calls keep_log_on_close
// with false.
int connect(const location& loc, bool fresh, db_ptr& out) {
  sqlite3* raw = nullptr;
  // The folders are resolved (resolve), so what is refused here is a link
  // in the store file's own place: a store never writes through one that
  // someone else planted.
  // One thread uses the store (see reg), so a connection needs no mutex of
  // its own: SQLite would take and release it on every call.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | (fresh ? SQLITE_OPEN_CREATE : 0);
  const int rc = sqlite3_open_v2(loc.file.c_str(), &raw, flags, nullptr);
  db_ptr db = own_db(raw);
  if (rc != SQLITE_OK || !lock_exclusively(db.get())) return VARN_ERR_OPEN;
  // Until the file is known to be ours, closing must not fold its log into
  // it or delete the log: a refused file is left exactly as it was found.
  keep_log_on_close(db.get(), true);
  if (fresh) {
    if (!configure(db.get(), loc.durable) || !init_schema(db.get())) return VARN_ERR_OPEN;
  } else {
    // Checked before anything is written, so a foreign file stays untouched.
    int qrc = SQLITE_OK;
    if (query_int(db.get(), "PRAGMA application_id", &qrc) != kApplicationId) {
      return busy(qrc) ? VARN_ERR_BUSY : VARN_ERR_OPEN;
    }
    if (query_int(db.get(), "PRAGMA user_version") != kFormatVersion) return VARN_ERR_OPEN;
    if (!configure(db.get(), loc.durable)) return VARN_ERR_OPEN;
  }
  out = std::move(db);
  return VARN_OK;
}

// Opens the file at loc; fresh makes it a new, empty store. A handle on a
// file that this process already has open shares that connection. VARN_OK,
// VARN_ERR_BUSY or VARN_ERR_OPEN; never a half-usable store.
int open_store(const location& loc, bool fresh, std::unique_ptr<store>& out) {
  auto s = std::make_unique<store>();
  s->loc = loc;
  if (const auto on_file = fresh ? std::vector<store*>{} : stores_on(loc.file); !on_file.empty()) {
    s->db = on_file.front()->db;
  } else if (const int rc = connect(loc, fresh, s->db); rc != VARN_OK) {
    return rc;
  }
  sqlite3* db = s->db.get();
  if (!load_limits(*s)) return VARN_ERR_OPEN;
  const auto id = identify(loc.file);
  if (!id) return VARN_ERR_OPEN;
  s->id = *id;
  const bool prepared =
      prepare(db, "UPDATE kv SET v = ?2 WHERE k = ?1", s->update) &&
      prepare(db, "INSERT INTO kv(k, v) VALUES (?1, ?2)", s->insert) &&
      prepare(db, "INSERT INTO kv(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = excluded.v", s->upsert) &&
      prepare(db, "DELETE FROM kv WHERE k = ?1", s->erase) &&
      prepare(db, "SELECT k, v FROM kv ORDER BY k", s->first) &&
      prepare(db, "SELECT k, v FROM kv WHERE k > ?1 ORDER BY k", s->next) &&
      prepare(db, "SELECT v FROM kv WHERE k = ?1", s->fetch) &&
      prepare(db, "INSERT OR REPLACE INTO meta(name, val) VALUES (?1, ?2)", s->set_meta) &&
      prepare(db, "VACUUM INTO ?1", s->vacuum_into);
  if (!prepared) return VARN_ERR_OPEN;
  keep_log_on_close(db, false);
  out = std::move(s);
  return VARN_OK;
}

// Ends the walk's read of the file; the walk keeps its position. A stepping
// cursor holds its connection's read transaction open: it would not see what
// other handles commit later, VACUUM refuses to run beside it, and its rows
// are undefined once its own connection changes the table.
void stop_cursor(store& s) {
  if (s.cursor == nullptr) return;
  sqlite3_reset(s.cursor);
  sqlite3_clear_bindings(s.cursor);
  s.cursor = nullptr;
}

// Before anything changes the file s has open: every walk on that file, on
// any handle, positions itself afresh at its next move.
void stop_cursors_on(const store& s) {
  for (auto& [h, other] : reg().open) {
    if (other->id == s.id) stop_cursor(*other);
  }
}

// After the file's contents were replaced under them, every handle on it
// rereads the limits and starts its walk afresh.
bool reload(const std::vector<store*>& on_file) {
  bool ok = true;
  for (store* s : on_file) {
    stop_cursor(*s);
    s->max_key = 0;
    s->max_value = 0;
    s->pos = walk_pos::none;
    ok = load_limits(*s) && ok;
  }
  return ok;
}

// Copies src over the open store dst in one transaction of dst.
int copy_into(store& src, store& dst) {
  sqlite3_backup* b = sqlite3_backup_init(dst.db.get(), "main", src.db.get(), "main");
  if (b == nullptr) return VARN_ERR_IO;
  const int rc = sqlite3_backup_step(b, -1);
  const int fin = sqlite3_backup_finish(b);
  return rc == SQLITE_DONE && fin == SQLITE_OK ? VARN_OK : VARN_ERR_IO;
}

void after_write(store& s) {
  // Inside a transaction the pages are not in the WAL yet: counted at commit.
  if (s.in_txn) return;
  if (++s.writes_since_checkpoint < VARN_CHECKPOINT_EVERY) return;
  s.writes_since_checkpoint = 0;
  sqlite3_wal_checkpoint_v2(s.db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

int set_meta(store& s, const char* name, uint32_t val) {
  stop_cursors_on(s);
  sqlite3_stmt* st = s.set_meta.get();
  stmt_use use(st);
  if (sqlite3_bind_text(st, 1, name, -1, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(st, 2, val) != SQLITE_OK || sqlite3_step(st) != SQLITE_DONE) {
    return VARN_ERR_IO;
  }
  after_write(s);
  return VARN_OK;
}

// What a failed write tells the caller: the file system's refusals by name,
// anything else as an I/O failure.
int write_error(int sqlite_rc) {
  switch (sqlite_rc & 0xFF) {
    case SQLITE_FULL: return VARN_ERR_FULL;
    case SQLITE_READONLY: return VARN_ERR_READ_ONLY;
    default: return VARN_ERR_IO;
  }
}

// A write inside a transaction that SQLite has already rolled back (it
// does so by itself after a full disk or an I/O error) would otherwise be
// committed on its own: it is refused instead.
bool txn_lost(const store& s) { return s.in_txn && sqlite3_get_autocommit(s.db.get()) != 0; }

// A walk's cursor holds a read open on the file: none may span a
// transaction's boundary.
int run_txn_stmt(store& s, stmt_ptr& st, const char* sql) {
  stop_cursors_on(s);
  if (st == nullptr && !prepare(s.db.get(), sql, st)) return VARN_ERR_IO;
  stmt_use use(st.get());
  const int rc = sqlite3_step(st.get());
  return rc == SQLITE_DONE ? VARN_OK : write_error(rc);
}

// Leaves no transaction open on the connection, whatever state it is in.
void end_txn(store& s) {
  if (sqlite3_get_autocommit(s.db.get()) == 0) (void)run_txn_stmt(s, s.txn_rollback, "ROLLBACK");
  s.in_txn = false;
}

int check_key(const store& s, const varn_data_t* key) {
  if (key == nullptr || (key->len != 0 && key->data == nullptr)) return VARN_ERR_BAD_ARG;
  if (key->len == 0 || (s.max_key != 0 && key->len > s.max_key)) return VARN_ERR_KEY_SIZE;
  return VARN_OK;
}

int check_value(const store& s, const varn_data_t* value) {
  if (value == nullptr || (value->len != 0 && value->data == nullptr)) return VARN_ERR_BAD_ARG;
  if (s.max_value != 0 && value->len > s.max_value) return VARN_ERR_VALUE_SIZE;
  return VARN_OK;
}

const varn_data_t* fail(int* err, int code) {
  if (err != nullptr) *err = code;
  return nullptr;
}

const varn_data_t* succeed(int* err, const varn_data_t* d) {
  if (err != nullptr) *err = VARN_OK;
  return d;
}

void set_err(int* err, int code) {
  if (err != nullptr) *err = code;
}

varn_hdl_t fail_hdl(int* err, int code) {
  set_err(err, code);
  return 0;
}

// ---- recovery of a damaged store ---------------------------------------------

constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// "<file>.damaged-<UTC time>", with "-<n>" added when a file of that name
// is already there (two recoveries within one second).
fs::path aside_name(const fs::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  fs::path base = file;
  base += std::string(".damaged-") + stamp;
  fs::path p = base;
  for (int n = 2; present(p) || present(sidecar(p, "-wal")); ++n) {
    p = base;
    p += "-" + std::to_string(n);
  }
  return p;
}

// Renames the file and its companions to aside; all or nothing, so no
// companion is ever left behind to be removed with a new store's files.
bool move_aside(const fs::path& file, const fs::path& aside) {
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) return false;
  std::vector<const char*> moved;
  for (const char* c : kCompanions) {
    if (!present(sidecar(file, c))) continue;
    fs::rename(sidecar(file, c), sidecar(aside, c), ec);
    if (ec) {
      for (const char* m : moved) fs::rename(sidecar(aside, m), sidecar(file, m), ec);
      fs::rename(aside, file, ec);
      return false;
    }
    moved.push_back(c);
  }
  return true;
}

// A copy of the damaged file and its log to read from: opening a store may
// write to it (the log is replayed, a hot journal rolled back), and the file
// set aside is kept as it was found. False when there is nothing to read.
bool scratch_copy(const fs::path& aside, const fs::path& scratch) {
  std::error_code ec;
  if (!fs::is_regular_file(aside, ec)) return false;
  remove_files(scratch);
  if (!fs::copy_file(aside, scratch, ec)) return false;
  for (const char* c : {"-wal", "-journal"}) {
    if (fs::is_regular_file(sidecar(aside, c), ec)) fs::copy_file(sidecar(aside, c), sidecar(scratch, c), ec);
  }
  return true;
}

// A connection that reads as much of a damaged file as there is: a file
// shorter than its header says is read to its end instead of refused. Only
// a file that is still recognisably one of ours is read at all.
bool connect_to_read(const fs::path& file, db_ptr& out) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
  db_ptr db = own_db(raw);
  if (rc != SQLITE_OK || !lock_exclusively(db.get())) return false;
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_WRITABLE_SCHEMA, 1, nullptr);
  exec(db.get(), "PRAGMA cell_size_check=ON");
  if (query_int(db.get(), "PRAGMA application_id") != kApplicationId) return false;
  out = std::move(db);
  return true;
}

struct salvage_count {
  uint32_t kept = 0;
  uint32_t unreadable = 0;
};

// Copies every row of src's table that reads whole into dst's, in rowid
// order. A row that does not read (a damaged leaf, overflow page or interior
// page) is stepped over: the start is pushed forward by doubling steps until
// a lookup succeeds, then drawn back by halving to the first start that
// reads, so the good rows after a damaged stretch are kept.
void copy_rows(sqlite3* src, sqlite3* dst, salvage_count& n) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(src, "SELECT rowid, k, v FROM kv WHERE rowid > ?1 ORDER BY rowid LIMIT 1", -1, &raw,
                         nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    ++n.unreadable;
    return;
  }
  stmt_ptr next(raw);
  raw = nullptr;
  if (sqlite3_prepare_v2(dst, "INSERT OR IGNORE INTO kv(k, v) VALUES (?1, ?2)", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return;
  }
  stmt_ptr insert(raw);

  enum class got { row, end, bad };
  std::vector<uint8_t> k, v;
  int64_t rowid = 0;
  // One lookup; on a row, rowid, k and v hold it.
  auto look = [&](int64_t after) {
    stmt_use use(next.get());
    sqlite3_bind_int64(next.get(), 1, after);
    const int rc = sqlite3_step(next.get());
    if (rc == SQLITE_DONE) return got::end;
    if (rc != SQLITE_ROW) return got::bad;
    rowid = sqlite3_column_int64(next.get(), 0);
    if (sqlite3_column_type(next.get(), 1) != SQLITE_BLOB || sqlite3_column_type(next.get(), 2) != SQLITE_BLOB ||
        !take_blob(next.get(), 1, k) || !take_blob(next.get(), 2, v) || k.empty() || rowid <= after) {
      return got::bad;
    }
    return got::row;
  };

  exec(dst, "BEGIN IMMEDIATE");
  int64_t from = INT64_MIN;
  // Bounds the work on a file that damage makes loop.
  for (int64_t budget = int64_t{1} << 22; budget > 0; --budget) {
    const got g = look(from);
    if (g == got::end) break;
    if (g == got::row) {
      stmt_use use(insert.get());
      if (bind(insert.get(), 1, describe(k)) && bind(insert.get(), 2, describe(v)) &&
          sqlite3_step(insert.get()) == SQLITE_DONE &&
          sqlite3_changes(dst) == 1) {
        ++n.kept;
      }
      from = rowid;
      continue;
    }
    ++n.unreadable;
    // look(from) fails: find a later start that reads, then the first one.
    int64_t bad = from, good = from;
    bool found = false;
    const uint64_t room = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(from);
    for (uint64_t step = 1; step != 0 && step <= room; step <<= 1) {
      const int64_t probe = static_cast<int64_t>(static_cast<uint64_t>(from) + step);
      --budget;
      if (look(probe) != got::bad) {
        good = probe;
        found = true;
        break;
      }
      bad = probe;
    }
    if (!found) break;
    while (static_cast<uint64_t>(good) - static_cast<uint64_t>(bad) > 1 && budget > 0) {
      --budget;
      const int64_t mid =
          static_cast<int64_t>(static_cast<uint64_t>(bad) + (static_cast<uint64_t>(good) - static_cast<uint64_t>(bad)) / 2);
      (look(mid) == got::bad ? bad : good) = mid;
    }
    from = good;
  }
  if (!exec(dst, "COMMIT")) {
    exec(dst, "ROLLBACK");
    n.kept = 0;
  }
}

}  // namespace

varn_hdl_t varn_create(const char* uri, int* err) {
  if (auto f = fault_due("create")) return fail_hdl(err, *f);
  const auto loc = resolve(uri);
  if (!loc) return fail_hdl(err, VARN_ERR_BAD_URI);
  if (const auto on_file = stores_on(loc->file); !on_file.empty()) {
    // Emptied in place, so the handles already open see the new store too.
    static const char* const kWipe =
        "BEGIN IMMEDIATE; DELETE FROM kv; UPDATE meta SET val = 0; COMMIT;";
    stop_cursors_on(*on_file.front());
    if (!exec(on_file.front()->db.get(), kWipe)) {
      exec(on_file.front()->db.get(), "ROLLBACK");
      return fail_hdl(err, VARN_ERR_OPEN);
    }
    if (!reload(on_file)) return fail_hdl(err, VARN_ERR_OPEN);
    std::unique_ptr<store> s;
    if (const int rc = open_store(*loc, false, s); rc != VARN_OK) return fail_hdl(err, rc);
    set_err(err, VARN_OK);
    return enroll(std::move(s));
  }
  // A link in the store's place is not replaced by a store: refused as it is.
  if (is_link(loc->file)) return fail_hdl(err, VARN_ERR_OPEN);
  if (!make_parent(*loc) || !remove_files(loc->file)) return fail_hdl(err, VARN_ERR_OPEN);
  std::unique_ptr<store> s;
  if (const int rc = open_store(*loc, true, s); rc != VARN_OK) {
    remove_files(loc->file);
    return fail_hdl(err, rc);
  }
  if (loc->durable && !fsync_path(loc->file.parent_path(), true)) {
    s.reset();
    remove_files(loc->file);
    return fail_hdl(err, VARN_ERR_IO);
  }
  set_err(err, VARN_OK);
  return enroll(std::move(s));
}

varn_hdl_t varn_open(const char* uri, int* err) {
  if (auto f = fault_due("open")) return fail_hdl(err, *f);
  const auto loc = resolve(uri);
  if (!loc) return fail_hdl(err, VARN_ERR_BAD_URI);
  std::unique_ptr<store> s;
  if (const int rc = open_store(*loc, false, s); rc != VARN_OK) return fail_hdl(err, rc);
  set_err(err, VARN_OK);
  return enroll(std::move(s));
}

int varn_close(varn_hdl_t h) {
  if (auto f = fault_due("close")) return *f;
  auto& open = reg().open;
  auto it = open.find(h);
  if (it == open.end()) return VARN_ERR_BAD_HANDLE;
  // Its transaction goes with it, even while other handles keep the
  // connection open.
  if (it->second->in_txn) end_txn(*it->second);
  open.erase(it);
  return VARN_OK;
}

int varn_destroy(const char* uri) {
  if (auto f = fault_due("destroy")) return *f;
  const auto loc = resolve(uri);
  if (!loc) return VARN_ERR_BAD_URI;
  if (!stores_on(loc->file).empty()) return VARN_ERR_BUSY;
  // A link in the store's place is no store of ours: left for the
  // operator to see, and the create that follows refuses it too.
  if (is_link(loc->file)) return VARN_ERR_OPEN;
  bool existed = false;
  if (!remove_files(loc->file, &existed)) return VARN_ERR_IO;
  if (existed && loc->durable) fsync_path(loc->file.parent_path(), true);
  return existed ? VARN_OK : VARN_ERR_NOT_FOUND;
}

int varn_max_key(varn_hdl_t h, uint32_t n) {
  if (auto f = fault_due("max_key")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  const int rc = set_meta(*s, "max_key", n);
  if (rc == VARN_OK) s->max_key = n;
  return rc;
}

int varn_max_value(varn_hdl_t h, uint32_t n) {
  if (auto f = fault_due("max_value")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  const int rc = set_meta(*s, "max_value", n);
  if (rc == VARN_OK) s->max_value = n;
  return rc;
}

int varn_version_set(varn_hdl_t h, uint32_t major, uint32_t minor) {
  if (auto f = fault_due("version_set")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  // Two autocommit writes: a crash between them leaves a version nobody reads back.
  if (const int rc = set_meta(*s, "version_major", major); rc != VARN_OK) return rc;
  return set_meta(*s, "version_minor", minor);
}

int varn_store(varn_hdl_t h, int mode, const varn_data_t* key, const varn_data_t* value) {
  if (auto f = fault_due("store")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  if (mode != VARN_STORE_ADD && mode != VARN_STORE_REPLACE && mode != VARN_STORE_PUT) return VARN_ERR_BAD_ARG;
  if (const int rc = check_key(*s, key); rc != VARN_OK) return rc;
  if (const int rc = check_value(*s, value); rc != VARN_OK) return rc;
  if (txn_lost(*s)) return VARN_ERR_TXN;
  stop_cursors_on(*s);
  sqlite3_stmt* st = mode == VARN_STORE_REPLACE ? s->update.get()
                     : mode == VARN_STORE_PUT   ? s->upsert.get()
                                                : s->insert.get();
  stmt_use use(st);
  if (!bind(st, 1, *key) || !bind(st, 2, *value)) return VARN_ERR_IO;
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE) {
    if (mode == VARN_STORE_ADD && rc == SQLITE_CONSTRAINT_UNIQUE) return VARN_ERR_EXISTS;
    return write_error(rc);
  }
  if (mode == VARN_STORE_REPLACE && sqlite3_changes(s->db.get()) == 0) return VARN_ERR_NOT_FOUND;
  after_write(*s);
  return VARN_OK;
}

int varn_delete(varn_hdl_t h, const varn_data_t* key) {
  if (auto f = fault_due("delete")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  if (const int rc = check_key(*s, key); rc != VARN_OK) return rc;
  if (txn_lost(*s)) return VARN_ERR_TXN;
  stop_cursors_on(*s);
  sqlite3_stmt* st = s->erase.get();
  stmt_use use(st);
  if (!bind(st, 1, *key)) return VARN_ERR_IO;
  if (const int rc = sqlite3_step(st); rc != SQLITE_DONE) return write_error(rc);
  if (sqlite3_changes(s->db.get()) == 0) return VARN_ERR_NOT_FOUND;
  after_write(*s);
  return VARN_OK;
}

const varn_data_t* varn_move2location(varn_hdl_t h, int where, int* err) {
  if (auto f = fault_due("move2location")) return fail(err, *f);
  store* s = find(h);
  if (s == nullptr) return fail(err, VARN_ERR_BAD_HANDLE);
  if (where == VARN_MOVE_FIRST) {
    stop_cursor(*s);
    s->cursor = s->first.get();
  } else if (where == VARN_MOVE_NEXT) {
    if (s->pos == walk_pos::end) return fail(err, VARN_ERR_NOT_FOUND);
    if (s->pos == walk_pos::none) return fail(err, VARN_ERR_BAD_ARG);
    if (s->cursor == nullptr) {
      // Repositioned after the last key handed out; SQLite keeps its own
      // copy of the key, since cur_key changes while the cursor steps.
      sqlite3_stmt* st = s->next.get();
      if (sqlite3_bind_blob64(st, 1, s->cur_key.data(), s->cur_key.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        sqlite3_clear_bindings(st);
        return fail(err, VARN_ERR_IO);
      }
      s->cursor = st;
    }
  } else {
    return fail(err, VARN_ERR_BAD_ARG);
  }
  sqlite3_stmt* st = s->cursor;
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) {
    stop_cursor(*s);
    s->pos = walk_pos::end;
    s->cur_key.clear();
    s->cur_value.clear();
    return fail(err, VARN_ERR_NOT_FOUND);
  }
  // A failed move keeps the position and the record last handed out, so
  // the walk can be retried; the retry positions a fresh cursor.
  const void* kp = rc == SQLITE_ROW ? sqlite3_column_blob(st, 0) : nullptr;
  const int kn = rc == SQLITE_ROW ? sqlite3_column_bytes(st, 0) : 0;
  const void* vp = rc == SQLITE_ROW ? sqlite3_column_blob(st, 1) : nullptr;
  const int vn = rc == SQLITE_ROW ? sqlite3_column_bytes(st, 1) : 0;
  if (rc != SQLITE_ROW || kp == nullptr || kn <= 0 || (vn > 0 && vp == nullptr)) {
    stop_cursor(*s);
    return fail(err, VARN_ERR_IO);
  }
  const auto* kb = static_cast<const uint8_t*>(kp);
  s->cur_key.assign(kb, kb + kn);
  if (vn > 0) {
    const auto* vb = static_cast<const uint8_t*>(vp);
    s->cur_value.assign(vb, vb + vn);
  } else {
    s->cur_value.clear();
  }
  s->pos = walk_pos::at;
  s->key_desc = describe(s->cur_key);
  s->value_desc = describe(s->cur_value);
  return succeed(err, &s->key_desc);
}

const varn_data_t* varn_getvalue(varn_hdl_t h, int* err) {
  if (auto f = fault_due("getvalue")) return fail(err, *f);
  store* s = find(h);
  if (s == nullptr) return fail(err, VARN_ERR_BAD_HANDLE);
  if (s->pos != walk_pos::at) return fail(err, VARN_ERR_NOT_FOUND);
  return succeed(err, &s->value_desc);
}

const varn_data_t* varn2_fetch(varn_hdl_t h, const varn_data_t* key, int* err) {
  if (auto f = fault_due("fetch")) return fail(err, *f);
  store* s = find(h);
  if (s == nullptr) return fail(err, VARN_ERR_BAD_HANDLE);
  if (const int rc = check_key(*s, key); rc != VARN_OK) return fail(err, rc);
  sqlite3_stmt* st = s->fetch.get();
  stmt_use use(st);
  if (!bind(st, 1, *key)) return fail(err, VARN_ERR_IO);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_DONE) return fail(err, VARN_ERR_NOT_FOUND);
  if (rc != SQLITE_ROW || !take_blob(st, 0, s->fetched)) return fail(err, VARN_ERR_IO);
  s->fetch_desc = describe(s->fetched);
  return succeed(err, &s->fetch_desc);
}

int varn_snapshot(varn_hdl_t h, int flags, const char* uri) {
  if (auto f = fault_due("snapshot")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  if (flags != 0) return VARN_ERR_BAD_ARG;
  const auto loc = resolve(uri);
  if (!loc) return VARN_ERR_BAD_URI;
  // The copy reads the whole store in one statement of its own.
  stop_cursor(*s);
  if (const auto on_file = stores_on(loc->file); !on_file.empty()) {
    // Every write is already committed, so a store is its own snapshot.
    if (std::find(on_file.begin(), on_file.end(), s) != on_file.end()) return VARN_OK;
    stop_cursors_on(*on_file.front());
    const int rc = copy_into(*s, *on_file.front());
    if (!reload(on_file)) return VARN_ERR_IO;
    return rc;
  }
  if (!make_parent(*loc)) return VARN_ERR_IO;

  // Built beside the target and renamed over it, so a reader sees the old
  // store or the whole new one, never a part.
  fs::path tmp = loc->file;
  tmp += ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  fs::remove(tmp, ec);
  sqlite3_stmt* st = s->vacuum_into.get();
  {
    stmt_use use(st);
    const std::string tmp_name = tmp.string();
    if (sqlite3_bind_text(st, 1, tmp_name.c_str(), -1, nullptr) != SQLITE_OK ||
        sqlite3_step(st) != SQLITE_DONE) {
      remove_files(tmp);
      return VARN_ERR_IO;
    }
  }
  if (loc->durable && !fsync_path(tmp, false)) {
    remove_files(tmp);
    return VARN_ERR_IO;
  }
  // A WAL left by a crashed writer of the old target would be replayed onto
  // the new file: remove it before the rename, never after.
  for (const char* side : {"-wal", "-shm", "-journal"}) {
    fs::remove(sidecar(loc->file, side), ec);
    if (ec) {
      remove_files(tmp);
      return VARN_ERR_IO;
    }
  }
  fs::rename(tmp, loc->file, ec);
  if (ec) {
    remove_files(tmp);
    return VARN_ERR_IO;
  }
  if (loc->durable && !fsync_path(loc->file.parent_path(), true)) return VARN_ERR_IO;
  return VARN_OK;
}

int varn_free_space(varn_hdl_t h, int32_t* bytes) {
  if (auto f = fault_due("free_space")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  if (bytes == nullptr) return VARN_ERR_BAD_ARG;
  const auto pages = query_int(s->db.get(), "PRAGMA freelist_count");
  const auto page_size = query_int(s->db.get(), "PRAGMA page_size");
  if (!pages || !page_size || *pages < 0 || *page_size <= 0) return VARN_ERR_IO;
  const int64_t limit = INT32_MAX / *page_size;
  *bytes = *pages > limit ? INT32_MAX : static_cast<int32_t>(*pages * *page_size);
  return VARN_OK;
}

varn_hdl_t varn_shrink(varn_hdl_t h, int* status) {
  if (auto f = fault_due("shrink")) return fail_hdl(status, *f);
  store* s = find(h);
  if (s == nullptr) return fail_hdl(status, VARN_ERR_BAD_HANDLE);
  stop_cursors_on(*s);
  // On failure h is still open and valid; nothing was lost.
  if (!exec(s->db.get(), "VACUUM")) return fail_hdl(status, VARN_ERR_IO);
  // The file only gets smaller once the WAL is folded back; a busy reader
  // may postpone that, which is not a failure.
  sqlite3_wal_checkpoint_v2(s->db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  s->writes_since_checkpoint = 0;
  set_err(status, VARN_OK);
  return h;
}

int varn_txn_begin(varn_hdl_t h) {
  if (auto f = fault_due("txn_begin")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  if (s->in_txn) return VARN_ERR_TXN;
  // IMMEDIATE takes the write lock now, so no write inside can meet a busy
  // store halfway.
  const int rc = run_txn_stmt(*s, s->txn_begin, "BEGIN IMMEDIATE");
  if (rc != VARN_OK) return rc;
  s->in_txn = true;
  return VARN_OK;
}

int varn_txn_commit(varn_hdl_t h) {
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  if (!s->in_txn) return VARN_ERR_TXN;
  if (auto f = fault_due("txn_commit")) {
    end_txn(*s);
    return *f;
  }
  if (txn_lost(*s)) {
    s->in_txn = false;
    return VARN_ERR_TXN;
  }
  const int rc = run_txn_stmt(*s, s->txn_commit, "COMMIT");
  // A commit that failed may leave the transaction open (SQLite keeps it
  // after some errors): nothing of it may reach the file later.
  end_txn(*s);
  if (rc != VARN_OK) return rc;
  after_write(*s);
  return VARN_OK;
}

int varn_txn_rollback(varn_hdl_t h) {
  if (auto f = fault_due("txn_rollback")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  if (!s->in_txn) return VARN_ERR_TXN;
  end_txn(*s);
  return VARN_OK;
}

namespace {

// Folds the whole -wal file into the database file and empties it.
int fold_log(store& s) {
  stop_cursors_on(s);  // a stepping walk would hold the log back
  const int rc = sqlite3_wal_checkpoint_v2(s.db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  s.writes_since_checkpoint = 0;
  if (rc == SQLITE_OK) return VARN_OK;
  return busy(rc) ? VARN_ERR_BUSY : VARN_ERR_IO;
}

}  // namespace

int varn_check(varn_hdl_t h) {
  if (auto f = fault_due("check")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  sqlite3_stmt* raw = nullptr;
  // A sound file answers one row, "ok"; a damaged one names its first fault
  // or fails to be read at all. The full check, not the quick one: it also
  // finds an index that names rows the table lacks, which an ordered walk
  // trips over and which would otherwise fail every start on that file.
  const bool sound = [&] {
    if (sqlite3_prepare_v2(s->db.get(), "PRAGMA integrity_check(1)", -1, &raw, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return false;
    }
    stmt_ptr st(raw);
    if (sqlite3_step(st.get()) != SQLITE_ROW) return false;
    const auto* text = sqlite3_column_text(st.get(), 0);
    if (text == nullptr || std::string_view(reinterpret_cast<const char*>(text)) != "ok") return false;
    return sqlite3_step(st.get()) == SQLITE_DONE;
  }();
  if (!sound) {
    // Nothing more goes into a damaged file, not even its own log.
    keep_log_on_close(s->db.get(), true);
    return VARN_ERR_DAMAGED;
  }
  // Sound: what a crashed process left in the -wal file goes into the
  // database file now, so the log is no longer its only copy. Never before
  // the check: a damaged file is kept as it was found. A failure only
  // leaves it in the log.
  static_cast<void>(fold_log(*s));
  return VARN_OK;
}

int varn_checkpoint(varn_hdl_t h) {
  if (auto f = fault_due("checkpoint")) return *f;
  store* s = find(h);
  if (s == nullptr) return VARN_ERR_BAD_HANDLE;
  return fold_log(*s);
}

int varn_salvage(const char* uri, varn_salvage_t* out) {
  varn_salvage_t none{};
  varn_salvage_t& info = out != nullptr ? *out : none;
  info = {};
  if (auto f = fault_due("salvage")) return *f;
  const auto loc = resolve(uri);
  if (!loc) return VARN_ERR_BAD_URI;
  if (!stores_on(loc->file).empty()) return VARN_ERR_BUSY;
  if (!present(loc->file)) return VARN_ERR_NOT_FOUND;

  const fs::path aside = aside_name(loc->file);
  if (!move_aside(loc->file, aside)) return VARN_ERR_IO;
  const std::string aside_text = aside.string();
  aside_text.copy(info.aside, sizeof info.aside - 1);
  if (loc->durable) fsync_path(loc->file.parent_path(), true);

  std::unique_ptr<store> fresh;
  if (!make_parent(*loc) || open_store(*loc, true, fresh) != VARN_OK) {
    fresh.reset();
    remove_files(loc->file);
    return VARN_ERR_IO;
  }
  fs::path scratch = aside;
  scratch += ".read" + std::to_string(::getpid());
  salvage_count n;
  if (scratch_copy(aside, scratch)) {
    db_ptr src;
    if (connect_to_read(scratch, src)) {
      copy_rows(src.get(), fresh->db.get(), n);
    } else {
      ++n.unreadable;
    }
  }
  remove_files(scratch);
  info.kept = n.kept;
  info.unreadable = n.unreadable;
  fresh.reset();  // closed: the caller opens it like any store
  if (loc->durable && !fsync_path(loc->file.parent_path(), true)) return VARN_ERR_IO;
  return VARN_OK;
}

void varn_fault_hook_set(varn_fault_check_fn check) { fault_check = check; }
