// fdmictl's store sub-commands: a store file decoded record by record, or
// checked the way the server's restore would take it. They read files
// only, so they need no fabric folder.
#include <iostream>
#include <string>

#include "tools/fdmictl/cmd_common.h"
#include "tools/fdmictl/store_dump.h"

namespace fdmictl {

namespace {

// The kind of store and the limits its records are held to.
json store_json(const store_limits& file) {
  // The limits go through effective_limits first, so the JSON shows the values that come out of it
  // and not the raw ones in the file.
  const store_limits l = effective_limits(file);
  return {{"kind", l.kind == store_kind::debug ? "debug" : "fdmi"}, {"max_key", l.max_key}, {"max_value", l.max_value}};
}

// read_store_file can return records and an error together, when a file could be read only in
// part. Both modes therefore show the records they have and still exit with failure, so a script
// cannot take a partial dump for a whole one.
int cmd_dump(const common& c, const std::string& file, bool check) {
  const store_contents sc = read_store_file(file);
  if (check) {
    // With no records there is nothing to check, so the error ends the command here, even under
    // --json. With some records the check goes on and the error is reported beside its result.
    if (!sc.error.empty() && sc.records.empty()) return fail(sc.error);
    const json damaged = check_records(sc.records, sc.limits);
    if (c.json_out) {
      json out = {{"file", file}, {"store", store_json(sc.limits)}, {"record_count", sc.records.size()},
                  {"damaged", damaged}};
      if (!sc.error.empty()) out["error"] = sc.error;
      std::cout << out.dump() << "\n";
    } else {
      for (const auto& d : damaged)
        std::cout << "damaged: " << d.value("title", std::string()) << " (key " << d.value("key", std::string())
                  << "): " << d.value("problem", std::string()) << "\n";
      if (!sc.error.empty()) std::cout << "unreadable: " << sc.error << "\n";
      std::cout << file << ": " << sc.records.size() << (sc.records.size() == 1 ? " record, " : " records, ")
                << damaged.size() << " damaged\n";
    }
    // Exit 0 needs both: no damaged record and a file read to its end. Ten sound records followed
    // by a read error still fail.
    return damaged.empty() && sc.error.empty() ? EXIT_OK : EXIT_FAIL;
  }

  if (c.json_out) {
    json records = json::array();
    for (const auto& r : sc.records) records.push_back(decode_record(r, sc.limits).json);
    json out = {{"file", file}, {"store", store_json(sc.limits)}, {"record_count", sc.records.size()},
                {"records", std::move(records)}};
    // "ok" appears only on failure, where it is false; a clean dump has no such key.
    if (!sc.error.empty()) {
      out["ok"] = false;
      out["error"] = sc.error;
    }
    std::cout << out.dump() << "\n";
    return sc.error.empty() ? EXIT_OK : EXIT_FAIL;
  }
  if (!sc.error.empty() && sc.records.empty()) return fail(sc.error);
  std::cout << file << ": " << sc.records.size() << (sc.records.size() == 1 ? " record\n" : " records\n");
  for (const auto& r : sc.records) std::cout << render_record(decode_record(r, sc.limits));
  // Reached with an error only when some records were printed above; the failure comes last so
  // that they are not lost.
  if (!sc.error.empty()) return fail(sc.error);
  return EXIT_OK;
}

// CLI11 keeps references to these and fills them while parsing, after add_store_commands has
// returned, so they cannot be locals of it.
std::string dump_file;
bool dump_check = false;

}  // namespace

void add_store_commands(CLI::App& app, const common& c, runner& run) {
  auto* store = app.add_subcommand("store", "read a server's store file (safe beside a running server)");
  store->require_subcommand(1);
  auto* dump = store->add_subcommand(
      "dump", "decode every record of a store file: key type, VSAN, HBA or port, the value's fields, attributes by name");
  dump->add_option("file", dump_file, "the store file, e.g. FOLDER/sw1/volatile/fdmi_runtime_db.varn")->required();
  dump->add_flag("--check", dump_check,
                 "check each record as a stateful restart would restore it; list the damaged ones (exit 1 if any)");
  dump->footer("The file and its -wal log are copied and read; the originals are never written.");
  // Parsing only stores the command in run; the dump happens when run is called. c and run are
  // captured by reference and must outlive that call.
  dump->callback([&] { run = [&] { return cmd_dump(c, dump_file, dump_check); }; });
}

}  // namespace fdmictl
