// Management interfaces: CLI requests (7801), the configuration text (7663)
// and SNMP requests (7804), their shared reply header and sender, the SNMP
// row builders and the SNMP notification setting. The registration-reject
// notification lives in fdmi_mgmt_notif.cpp. Layouts: docs/management.md.
// Every request is read within its payload: one too short for the fields it
// needs is answered as unsupported, never read past.
#include "feature/fdmi/server/fdmi_mgmt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_events.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "platform/byte_io.h"
#include "platform/corvin.h"
#include "platform/lumo.h"
#include "platform/rendo.h"
#include "platform/varn.h"
#include "platform/zuno.h"

namespace {

// Arguments of the configuration-text calls; their meaning is the
// generator's (docs/management.md).
constexpr uint32_t k_rendo_component = 160;
constexpr uint32_t k_rendo_version = 1;
constexpr uint32_t k_rendo_rank = 9;
constexpr uint32_t k_rendo_dep_kind = 1;
constexpr uint32_t k_rendo_dep_component = 118;
constexpr uint32_t k_rendo_dep_version = 1;
constexpr uint32_t k_rendo_group = 115;
constexpr uint32_t k_rendo_group_instance = 0;
constexpr uint32_t k_rendo_group_mode = 3;

// The system-log level record of the debug store: key u32 2, value
// {u32 1, u32 level}.
constexpr uint32_t k_dbg_key_syslog = 2;
// A debug-store record whose first word differs from this value is ignored, so its second word is
// never taken for a level.
constexpr uint32_t k_dbg_rec_format = 1;
constexpr uint32_t k_syslog_level_max = 7;

// Compared with the 16-bit type that walk_cfg_store takes from the front of a key.
constexpr uint16_t k_cfg_key_snmp_notif = FDMI_VARN_KEY_SNMP_NOTIF;

// Request lengths: up to the end of the last field a request reads.
constexpr size_t k_need_subcmd = FDMI_MGMT_REQ_VSAN_AT;          // 116
// The VSAN field ends where the name field starts, so the next field's offset serves as the length
// needed: 116 + 4 = 120.
constexpr size_t k_need_vsan = FDMI_MGMT_REQ_NAME_AT;            // 120
constexpr size_t k_need_name = FDMI_MGMT_REQ_NAME_AT + 8;        // 128
// The value is the last index field: 136 + 4 = 140, which is also the 112-byte header area plus
// the 28-byte index.
constexpr size_t k_need_index = FDMI_SNMP_REQ_VALUE_AT + 4;      // 140

// A message without a payload becomes an empty span, so the length checks turn it away like any
// other short request.
std::span<const uint8_t> payload_of(const zuno_msg_t* m) {
  const uint8_t* p = zuno_payload_get(m);
  if (p == nullptr) return {};
  return {p, zuno_payload_size(m)};
}

// Callers check the request length before they call this; a new caller has to do the same.
uint32_t be32_at(std::span<const uint8_t> req, size_t at) { return bio::get_be32(req, at); }

// Copies eight bytes without a length check of its own, so at + 8 must lie within req. The
// k_need_name and k_need_index checks ensure this for the present callers.
std::array<uint8_t, 8> wwn_at(std::span<const uint8_t> req, size_t at) {
  std::array<uint8_t, 8> w{};
  std::copy_n(req.begin() + static_cast<std::ptrdiff_t>(at), 8, w.begin());
  return w;
}

// Copies src to buf at `at`, cut to what the buffer has room for; the bytes
// copied.
size_t copy_cut(std::span<uint8_t> buf, size_t at, std::span<const uint8_t> src) {
  // Without this test the subtraction below would wrap to a huge room when at lies past the end.
  if (at >= buf.size()) return 0;
  const size_t n = std::min(src.size(), buf.size() - at);
  // An empty span may hold a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (n != 0) std::memcpy(buf.data() + at, src.data(), n);
  return n;
}

// One reply: header then data (which may be empty).
int reply(int32_t endpoint, const zuno_msg_t* request, uint32_t kind, uint32_t error,
          std::span<const uint8_t> data) {
  std::array<uint8_t, FDMI_MGMT_HDR_LEN> hdr{};
  const auto len = static_cast<uint32_t>(data.size());
  fdmi_mgmt_reply_hdr_fill(hdr, len, kind, error);
  return fdmi_mgmt_reply_send(endpoint, len != 0 ? data.data() : nullptr, hdr, len, request);
}

// ---- CLI ---------------------------------------------------------------------

struct cli_result {
  uint32_t error = 0;
  size_t len = 0;  // data bytes in the transmit buffer
};

size_t cli_port_list(std::span<uint8_t> buf, const hba_ent_t* hba) {
  if (hba == nullptr || hba->port_list == nullptr) return 0;
  const uint32_t m = fdmi_db_port_list_count(hba->port_list.get());
  bio::writer w(buf);
  w.be32(m);
  for (uint32_t i = 0; i < m && w.room() >= FDMI_WWN_LEN; ++i) w.bytes(fdmi_db_port_list_wwn(*hba->port_list, i));
  return w.size();
}

// ---- CLI pages -----------------------------------------------------------------
// A page is bounded by the transmit buffer: the smallest of the limits on
// its way (the transport carries 131072-byte payloads, the header included;
// the fabric daemon's control socket an answer of 1 MiB and more).

// Bytes a port takes in a record: name, u32 length, its block.
size_t page_port_len(uint32_t vsan, std::span<const uint8_t, 8> name) {
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, name, nullptr);
  return FDMI_WWN_LEN + 4 + (p != nullptr ? fdmi_db_port_attr(p).size() : 0);
}

void page_port_put(bio::writer& w, uint32_t vsan, std::span<const uint8_t, 8> name) {
  const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, name, nullptr);
  const std::span<const uint8_t> block = p != nullptr ? fdmi_db_port_attr(p) : std::span<const uint8_t>{};
  w.bytes(name);
  w.be32(static_cast<uint32_t>(block.size()));
  w.bytes(block);
}

// One HBA record: identifier, u32 length + attribute block, u32 port count,
// the ports in list order. Whole when it fits the room left; otherwise only
// when alone (first of the page), with the ports that fit. Returns false
// when nothing was written; sets cut when ports were left out.
bool page_record_put(bio::writer& w, uint32_t vsan, const hba_ent_t& hba, bool alone, bool& cut) {
  const std::span<const uint8_t> attr = fdmi_db_hba_attr(&hba);
  const port_list_t* pl = hba.port_list.get();
  const uint32_t m = fdmi_db_port_list_count(pl);
  const size_t head = FDMI_WWN_LEN + 4 + attr.size() + 4;
  size_t whole = head;
  for (uint32_t i = 0; i < m; ++i) whole += page_port_len(vsan, fdmi_db_port_list_wwn(*pl, i));
  cut = false;
  if (whole > w.room() && (!alone || head > w.room())) return false;
  w.bytes(hba.hba_id);
  w.be32(static_cast<uint32_t>(attr.size()));
  w.bytes(attr);
  const size_t count_at = w.reserve(4);
  uint32_t written = 0;
  for (; written < m; ++written) {
    const fdmi_wwn_t name = fdmi_db_port_list_wwn(*pl, written);
    if (page_port_len(vsan, name) > w.room()) break;
    page_port_put(w, vsan, name);
  }
  w.patch_be32(count_at, written);
  cut = written < m;
  return true;
}

// Sub-commands 12 and 13: the HBAs after `after`, as many as fit buf.
size_t cli_page(std::span<uint8_t> buf, uint32_t vsan, std::span<const uint8_t, 8> after, bool records) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return 0;
  bio::writer w(buf);
  w.be32(v->hba_count);
  const size_t flags_at = w.reserve(4);
  const size_t n_at = w.reserve(4);
  uint32_t n = 0;
  uint32_t flags = 0;
  const hba_ent_t* hba = fdmi_hba_find_next(vsan, after);
  while (hba != nullptr) {
    if (records) {
      bool cut = false;
      if (!page_record_put(w, vsan, *hba, n == 0, cut)) break;
      ++n;
      hba = fdmi_hba_find_next(vsan, hba->hba_id);
      if (cut) {
        flags |= FDMI_CMI_PAGE_CUT;
        break;
      }
    } else {
      if (w.room() < FDMI_WWN_LEN) break;
      w.bytes(hba->hba_id);
      ++n;
      hba = fdmi_hba_find_next(vsan, hba->hba_id);
    }
  }
  if (hba != nullptr) flags |= FDMI_CMI_PAGE_MORE;
  w.patch_be32(flags_at, flags);
  w.patch_be32(n_at, n);
  return w.size();
}

// The option only decides what the VSAN's HBAs may register from now on:
// what is held stays, as peers hold it whatever their own setting.
void set_fdmi2(uint32_t vsan, bool on) {
  static constexpr const char* k_fn = "fdmi_set_fdmi2";
  const char* what = on ? "enabled" : "disabled";
  if (vsan < 1 || vsan > FDMI_SUPPRESS_INFO_LEN * 8) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "%s: vsan %u has no place in the fdmi-2 list\n", k_fn, vsan);
    return;
  }
  if (fdmi_fdmi2_is_on(vsan) == on) {
    fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: fdmi-2 already %s, nothing to be done\n", k_fn, what);
    return;
  }
  fdmi_fdmi2_set(vsan, on);
  if (const int rc = fdmi_cfg_fdmi2_varn_update(fdmi2_vsan_info); rc != 0) {
    // Not stored, so not in force: a restart would bring the stored one back.
    fdmi_fdmi2_set(vsan, !on);
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "%s: fdmi-2 not stored; it stays %s\n", k_fn, on ? "disabled" : "enabled");
    return;
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan, "%s: fdmi-2 %s\n", k_fn, what);
}

cli_result cli_run(std::span<const uint8_t> req, uint32_t kind) {
  cli_result r;
  r.error = FDMI_ERR_UNSUPPORTED;
  if (req.size() < k_need_subcmd) return r;
  const uint32_t sub = be32_at(req, FDMI_MGMT_REQ_SUBCMD_AT);

  size_t need = 0;
  switch (sub) {
    case FDMI_CMI_HBA_LIST: need = k_need_vsan; break;
    case FDMI_CMI_HBA_ATTR:
    case FDMI_CMI_PORT_LIST:
    case FDMI_CMI_PORT_ATTR:
    case FDMI_CMI_HBA_PAGE:
    case FDMI_CMI_HBA_RECORD_PAGE: need = k_need_name; break;
    case FDMI_CMI_SUPPRESS:
    case FDMI_CMI_NO_SUPPRESS: need = k_need_vsan; break;
    case FDMI_CMI_SUPPRESS_LIST: need = k_need_subcmd; break;
    case FDMI_CMI_FDMI2_ENABLE:
    case FDMI_CMI_FDMI2_DISABLE: need = k_need_vsan; break;
    case FDMI_CMI_FDMI2_LIST: need = k_need_subcmd; break;
    default: return r;
  }
  const bool show = sub <= FDMI_CMI_PORT_ATTR || sub == FDMI_CMI_HBA_PAGE || sub == FDMI_CMI_HBA_RECORD_PAGE;
  if (show && kind != FDMI_CMI_KIND_SHOW) return r;
  if (req.size() < need) return r;

  r.error = 0;
  const std::span<uint8_t> buf = fdmi_get_tx_buf();
  const uint32_t vsan = need >= k_need_vsan ? be32_at(req, FDMI_MGMT_REQ_VSAN_AT) : 0;
  const std::array<uint8_t, 8> name = need >= k_need_name ? wwn_at(req, FDMI_MGMT_REQ_NAME_AT) : std::array<uint8_t, 8>{};
  switch (sub) {
    case FDMI_CMI_HBA_LIST:
      // The operation reports what the whole list takes; the buffer holds
      // what fits.
      r.len = std::min<size_t>(fdmi_get_hba_list_for(vsan, buf), buf.size());
      break;
    case FDMI_CMI_HBA_ATTR:
      if (const hba_ent_t* hba = fdmi_hba_find(vsan, name)) r.len = copy_cut(buf, 0, fdmi_db_hba_attr(hba));
      break;
    case FDMI_CMI_PORT_LIST: r.len = cli_port_list(buf, fdmi_hba_find(vsan, name)); break;
    case FDMI_CMI_PORT_ATTR:
      if (const fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, name, nullptr))
        r.len = copy_cut(buf, 0, fdmi_db_port_attr(p));
      break;
    case FDMI_CMI_HBA_PAGE: r.len = cli_page(buf, vsan, name, false); break;
    case FDMI_CMI_HBA_RECORD_PAGE: r.len = cli_page(buf, vsan, name, true); break;
    case FDMI_CMI_SUPPRESS: fdmi_handle_suppress_update(vsan); break;
    case FDMI_CMI_NO_SUPPRESS: fdmi_handle_no_suppress_update(vsan); break;
    case FDMI_CMI_SUPPRESS_LIST: r.len = copy_cut(buf, 0, suppress_update_info); break;
    case FDMI_CMI_FDMI2_ENABLE: set_fdmi2(vsan, true); break;
    case FDMI_CMI_FDMI2_DISABLE: set_fdmi2(vsan, false); break;
    case FDMI_CMI_FDMI2_LIST: r.len = copy_cut(buf, 0, fdmi2_vsan_info); break;
    default: break;
  }
  return r;
}

// ---- SNMP rows -----------------------------------------------------------------

// Writes the index, then block cut to the buffer; the row.
std::span<const uint8_t> row(const fdmi_snmp_index_t& index, std::span<const uint8_t> block) {
  // The index takes 4 + 4 + 8 + 8 + 4 = 28 bytes, so the block starts at offset 28. The block must
  // not itself lie in the transmit buffer, because the index is written there before the block is
  // copied.
  const std::span<uint8_t> buf = fdmi_get_tx_buf();
  bio::writer w(buf);
  w.be32(index.object);
  w.be32(index.vsan);
  w.bytes(index.hba_id);
  w.bytes(index.port_name);
  w.be32(index.value);
  const size_t n = copy_cut(buf, w.size(), block);
  return {buf.data(), w.size() + n};
}

// The VSAN comes from v, while the other index fields are repeated from index. After the 28-byte
// index and the empty word, a 60-byte row leaves 28 bytes, or seven counters.
std::span<const uint8_t> stats_row(const fdmi_snmp_index_t& index, const fdmi_vsan_info_t& v) {
  const std::span<uint8_t> buf = fdmi_get_tx_buf();
  bio::writer w(buf);
  w.be32(index.object);
  w.be32(v.vsan);
  w.bytes(index.hba_id);
  w.bytes(index.port_name);
  w.be32(index.value);
  w.be32(0);  // carries no value
  for (uint32_t c : v.stats) w.be32(c);
  return {buf.data(), w.size()};
}

// Reads up to byte 140, so the caller must have checked k_need_index first.
fdmi_snmp_index_t index_of(std::span<const uint8_t> req) {
  fdmi_snmp_index_t ix;
  ix.object = be32_at(req, FDMI_MGMT_REQ_SUBCMD_AT);
  ix.vsan = be32_at(req, FDMI_MGMT_REQ_VSAN_AT);
  ix.hba_id = wwn_at(req, FDMI_MGMT_REQ_NAME_AT);
  ix.port_name = wwn_at(req, FDMI_SNMP_REQ_PORT_AT);
  ix.value = be32_at(req, FDMI_SNMP_REQ_VALUE_AT);
  return ix;
}

struct snmp_result {
  uint32_t error = FDMI_ERR_UNSUPPORTED;
  // A view into the transmit buffer, not a copy: it has to be sent before anything else is built
  // there.
  std::span<const uint8_t> data;
};

// Answers the notification setting first, since it is a single value and not a table, then picks a
// get and a get-next builder by object and calls one by operation.
snmp_result snmp_run(std::span<const uint8_t> req, uint32_t op) {
  snmp_result r;
  if (req.size() < k_need_subcmd) return r;
  const uint32_t object = be32_at(req, FDMI_MGMT_REQ_SUBCMD_AT);

  // A get here needs only the object field, 116 bytes, because nothing after it is read. A set
  // needs 140, as the new value is the last index field.
  if (object == FDMI_SNMP_OBJ_NOTIF) {
    if (op == FDMI_SNMP_GET || op == FDMI_SNMP_GET_NEXT) {
      const std::span<uint8_t> buf = fdmi_get_tx_buf();
      bio::put_be32(buf, 0, snmp_notif_enable);
      r.error = 0;
      r.data = buf.first(4);
    } else if (op == FDMI_SNMP_SET && req.size() >= k_need_index) {
      snmp_notif_enable = be32_at(req, FDMI_SNMP_REQ_VALUE_AT);
      // A failed write is reported by the writer; the setting stands.
      (void)fdmi_cfg_snmp_notif_varn_update(snmp_notif_enable, FDMI_VARN_OP_ADD);
      r.error = 0;
    }
    // A set that is too short, or an unknown operation, arrives here with the error still at
    // unsupported.
    return r;
  }

  using get_fn = std::span<const uint8_t> (*)(const fdmi_snmp_index_t&);
  using next_fn = std::span<const uint8_t> (*)(fdmi_snmp_index_t&);
  get_fn get = nullptr;
  next_fn next = nullptr;
  switch (object) {
    case FDMI_SNMP_OBJ_HBA: get = fdmi_snmp_hba_get; next = fdmi_snmp_hba_getnext; break;
    case FDMI_SNMP_OBJ_PORT: get = fdmi_snmp_port_get; next = fdmi_snmp_port_getnext; break;
    case FDMI_SNMP_OBJ_VSAN_STATS: get = fdmi_snmp_vsan_stats_get; next = fdmi_snmp_vsan_stats_getnext; break;
    default: return r;
  }
  // A row echoes the whole index, so a table request must carry all of it.
  if (req.size() < k_need_index) return r;
  // A local copy, which a get-next may move. The new position reaches the requester through the
  // index written in the row.
  fdmi_snmp_index_t ix = index_of(req);
  if (op == FDMI_SNMP_GET) {
    r.data = get(ix);
  } else if (op == FDMI_SNMP_GET_NEXT) {
    r.data = next(ix);
  } else {
    // Table rows can only be read, so a set on them stays unsupported.
    return r;
  }
  // Also reached when the builder found no row. The end of a walk is thus error 0 with zero data
  // bytes, not an error code.
  r.error = 0;
  return r;
}

// True when a sorts after b, comparing unsigned bytes from the first on; hence the swapped
// arguments. Equal names give false, which keeps a get-next from returning the port it started
// from.
bool name_after(std::span<const uint8_t, 8> a, std::span<const uint8_t, 8> b) {
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

// ---- configuration text ----------------------------------------------------------

// Closes a store this file opened.
struct store_owner {
  // Zero means that no store is held, and the destructor then does nothing.
  varn_hdl_t h = 0;
  store_owner() = default;
  // A copy would close the same handle a second time.
  store_owner(const store_owner&) = delete;
  store_owner& operator=(const store_owner&) = delete;
  ~store_owner() {
    if (h != 0) (void)varn_close(h);
  }
};

// Returns 0 both when no URI can be made and when the open fails; the caller then leaves out the
// step that needs the store.
varn_hdl_t open_startup(const char* base, const char* name) {
  const char* uri = corvin_uri_complete(base, corvin_file_prefix_get(), name);
  if (uri == nullptr) return 0;
  int err = 0;
  const varn_hdl_t h = varn_open(uri, &err);
  return err == 0 ? h : 0;
}

// One line per VSAN with the FDMI-2 option on, in VSAN order.
void add_fdmi2_lines(rendo_hdl_t* handle, std::span<const uint8_t> bitmap) {
  for (uint32_t i = 0; i < bitmap.size() * 8; ++i) {
    if ((bitmap[i / 8] & (1u << (i % 8))) == 0) continue;
    char line[64];
    std::snprintf(line, sizeof line, "fdmi fdmi-2 vsan %u\n", i + 1);
    const int rc = rendo_elem_group_config_str_add(handle, k_rendo_group, k_rendo_group_instance, k_rendo_group_mode, line);
    if (rc != RENDO_OK) fdmi_trace(FDMI_TRC_ERRORS, 0, "rendo line add failed with error %s\n", rendo_strerror(rc));
  }
}

// The configuration store yields the FDMI-2 lines; the SNMP setting none;
// unknown record types are traced.
void walk_cfg_store(rendo_hdl_t* handle, varn_hdl_t h) {
  int err = 0;
  for (const varn_data_t* key = varn_move2location(h, VARN_MOVE_FIRST, &err); key != nullptr && err == 0;
       key = varn_move2location(h, VARN_MOVE_NEXT, &err)) {
    // The key descriptor lasts only until the next call on the store.
    const std::span<const uint8_t> kb(static_cast<const uint8_t*>(key->data), key->data != nullptr ? key->len : 0);
    const int type = kb.size() >= 2 ? bio::get_be16(kb, 0) : (kb.empty() ? 0 : kb[0]);
    const varn_data_t* val = varn_getvalue(h, &err);
    if (val == nullptr || err != 0) return;
    if (type == FDMI_VARN_KEY_FDMI2) {
      std::span<const uint8_t> bitmap;
      const std::span<const uint8_t> vb(static_cast<const uint8_t*>(val->data), val->data != nullptr ? val->len : 0);
      if (fdmi_rec_fdmi2_decode(vb, &bitmap).ok()) add_fdmi2_lines(handle, bitmap);
    } else if (type != k_cfg_key_snmp_notif) {
      fdmi_trace(FDMI_TRC_VARN, 0, "unknown varn key type %d", type);
    }
  }
}

// The logging-level line, when the debug store holds a level other than
// the default.
void add_logging_level(rendo_hdl_t* handle, varn_hdl_t dbg) {
  // Without the facility there is no default level to compare with, so no line is written.
  if (lumo_sys_facility == nullptr) return;
  std::array<uint8_t, 4> kb{};
  bio::put_be32(kb, 0, k_dbg_key_syslog);
  const varn_data_t key{kb.data(), 4};
  int err = 0;
  const varn_data_t* v = varn2_fetch(dbg, &key, &err);
  // Both words are needed, 8 bytes in all; anything shorter is treated as no record.
  if (err != 0 || v == nullptr || v->data == nullptr || v->len <= 7) return;
  const std::span<const uint8_t> val(static_cast<const uint8_t*>(v->data), v->len);
  const uint32_t format = bio::get_be32(val, 0);
  const uint32_t level = bio::get_be32(val, 4);
  // With a default of 5, a record {1, 6} gives a line ending in 6, while {1, 5} gives none because
  // it only repeats the default.
  if (format != k_dbg_rec_format || level > k_syslog_level_max || level == lumo_sys_facility->level_default) return;

  char line[160];
  std::snprintf(line, sizeof line, "logging level %s %d\n", lumo_dbg_modname, static_cast<int>(level));
  // The dependency goes in first, and the line is added only if that succeeded. A failure of
  // either is traced, and the caller still responds.
  int rc = rendo_elem_dependency_add(handle, k_rendo_dep_kind, k_rendo_dep_component, k_rendo_dep_version);
  if (rc == RENDO_OK) rc = rendo_elem_group_config_str_add(handle, k_rendo_group, k_rendo_group_instance,
                                                           k_rendo_group_mode, line);
  if (rc != RENDO_OK)
    fdmi_trace(FDMI_TRC_ERRORS, 0, "rendo line add failed with error %s\n", rendo_strerror(rc));
}

}  // namespace

// ---- replies -------------------------------------------------------------------

void fdmi_mgmt_reply_hdr_fill(std::span<uint8_t, FDMI_MGMT_HDR_LEN> header, uint32_t data_len, uint32_t kind,
                              uint32_t error) {
  // Only the first 12 bytes are set below; the other 100 of the 112 go out as zero.
  std::fill(header.begin(), header.end(), uint8_t{0});
  bio::put_be32(header, 0, kind);
  bio::put_be32(header, 4, data_len);
  bio::put_be32(header, 8, error);
}

int fdmi_mgmt_reply_send(int32_t endpoint, const uint8_t* data, std::span<const uint8_t, FDMI_MGMT_HDR_LEN> header,
                         uint32_t data_len, const zuno_msg_t* request) {
  // Null data forces the second piece to length 0 whatever data_len says. The length in the header
  // was filled in separately, so the caller has to keep the two in step.
  const std::array<zuno_piece_t, 2> pieces{{{header.data(), header.size()}, {data, data != nullptr ? data_len : 0}}};
  const int rc = zuno_reply(endpoint, request, pieces);
  if (rc != 0)
    fdmi_trace(FDMI_TRC_ERRORS, 0, "reply to opcode %u not sent, rc=%d", zuno_opc_get(request), rc);
  return rc;
}

// ---- handlers ------------------------------------------------------------------

int fdmi_cmi_handler(int32_t endpoint, zuno_msg_t* msg) {
  const std::span<const uint8_t> req = payload_of(msg);
  // Read apart from cli_run so that a refused request still gets its own kind back. A payload
  // under 4 bytes is answered with kind 0.
  const uint32_t kind = req.size() >= 4 ? be32_at(req, 0) : 0;
  const cli_result r = cli_run(req, kind);
  // The sub-commands write from the start of the transmit buffer, and each length is limited to
  // its size, so this prefix is the reply data.
  const std::span<const uint8_t> data = r.error == 0 ? std::span<const uint8_t>(fdmi_get_tx_buf()).first(r.len)
                                                     : std::span<const uint8_t>{};
  return reply(endpoint, msg, kind, r.error, data);
}

int fdmi_snmp_handler(int32_t endpoint, zuno_msg_t* msg) {
  const std::span<const uint8_t> req = payload_of(msg);
  const uint32_t op = req.size() >= 4 ? be32_at(req, 0) : 0;
  const snmp_result r = snmp_run(req, op);
  return reply(endpoint, msg, op, r.error, r.error == 0 ? r.data : std::span<const uint8_t>{});
}

int fdmi_cfg_asciigen(zuno_msg_t* msg) {
  proc_global_db_t* g = proc_get_global_db();
  rendo_hdl_t handle;
  (void)rendo_hdl_init(&handle);
  if (const int rc = rendo_elem_add(&handle, k_rendo_component, k_rendo_version, k_rendo_rank); rc != RENDO_OK) {
    fdmi_trace(FDMI_TRC_ERRORS, 0, "rendo_elem_add failed with error %s\n", rendo_strerror(rc));
    return rendo_respond(&handle, g->endpoint_hdl, msg);
  }

  varn_hdl_t cfg = 0;
  varn_hdl_t dbg = 0;
  store_owner startup_cfg;
  store_owner startup_dbg;
  switch (rendo_cfg_type_get(msg)) {
    case RENDO_CFG_RUNNING:
      cfg = g->runtime_cfg_hdl;
      dbg = g->runtime_dbg_hdl;
      break;
    case RENDO_CFG_STARTUP:
      startup_cfg.h = open_startup(rendo_startup_cfg_uri_prefix_get(msg), "startup_cfg");
      startup_dbg.h = open_startup(rendo_startup_debug_cfg_uri_prefix_get(msg), "startup_dbg");
      cfg = startup_cfg.h;
      dbg = startup_dbg.h;
      break;
    default: return rendo_respond(&handle, g->endpoint_hdl, msg);
  }
  if (cfg != 0) walk_cfg_store(&handle, cfg);
  if (dbg != 0) add_logging_level(&handle, dbg);
  return rendo_respond(&handle, g->endpoint_hdl, msg);
}

// ---- SNMP row builders ------------------------------------------------------------

std::span<const uint8_t> fdmi_snmp_hba_get(const fdmi_snmp_index_t& index) {
  const hba_ent_t* hba = fdmi_hba_find(index.vsan, index.hba_id);
  if (hba == nullptr) return {};
  return row(index, fdmi_db_hba_attr(hba));
}

std::span<const uint8_t> fdmi_snmp_hba_getnext(fdmi_snmp_index_t& index) {
  fdmi_vsan_info_t* v = nullptr;
  (void)fdmi_vsan_get(index.vsan, &v);
  std::array<uint8_t, 8> after = index.hba_id;
  uint32_t vsan = index.vsan;
  for (;;) {
    if (v != nullptr) {
      if (const hba_ent_t* hba = fdmi_hba_find_next(v->vsan, after)) {
        index.vsan = v->vsan;
        index.hba_id = hba->hba_id;
        return row(index, fdmi_db_hba_attr(hba));
      }
      vsan = v->vsan;
    }
    if (fdmi_vsan_getnext(vsan, &v) != 0 || v == nullptr) return {};
    after = {};
  }
}

namespace {

// The port entry of a name hba lists, when that entry is hba's own (a name
// listed without its entry, or whose entry another HBA holds, is no row of
// hba's).
fdmi_port_attr_ent_t* own_port(uint32_t vsan, const hba_ent_t* hba, std::span<const uint8_t, 8> name) {
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, name, nullptr);
  return p != nullptr && p->hba == hba ? p : nullptr;
}

bool listed(const hba_ent_t* hba, std::span<const uint8_t, 8> name) {
  if (hba->port_list == nullptr) return false;
  const port_list_t& pl = *hba->port_list;
  const uint32_t n = fdmi_db_port_list_count(&pl);
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t w = fdmi_db_port_list_wwn(pl, i);
    if (std::equal(w.begin(), w.end(), name.begin())) return true;
  }
  return false;
}

}  // namespace

// The row of the whole index: the port of that name, listed by and held by
// the HBA the index names, so a get answers exactly the rows a walk shows.
std::span<const uint8_t> fdmi_snmp_port_get(const fdmi_snmp_index_t& index) {
  const hba_ent_t* hba = fdmi_hba_find(index.vsan, index.hba_id);
  if (hba == nullptr || !listed(hba, index.port_name)) return {};
  const fdmi_port_attr_ent_t* p = own_port(index.vsan, hba, index.port_name);
  if (p == nullptr) return {};
  return row(index, fdmi_db_port_attr(p));
}

// The least name greater than port_name, whatever the list's order: a walk
// goes through the HBA's ports in index order and meets each one once.
fdmi_port_attr_ent_t* fdmi_port_get_next(uint32_t vsan, const hba_ent_t* hba, std::span<const uint8_t, 8> port_name) {
  if (hba == nullptr || hba->port_list == nullptr) return nullptr;
  const port_list_t& pl = *hba->port_list;
  const uint32_t n = fdmi_db_port_list_count(&pl);
  fdmi_port_attr_ent_t* best = nullptr;
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t w = fdmi_db_port_list_wwn(pl, i);
    if (!name_after(w, port_name)) continue;
    if (best != nullptr && !name_after(best->port_wwn, w)) continue;
    if (fdmi_port_attr_ent_t* p = own_port(vsan, hba, w)) best = p;
  }
  return best;
}

std::span<const uint8_t> fdmi_snmp_port_getnext(fdmi_snmp_index_t& index) {
  (void)fdmi_send_heartbeat();
  fdmi_vsan_info_t* v = nullptr;
  (void)fdmi_vsan_get(index.vsan, &v);
  uint32_t vsan = index.vsan;
  std::array<uint8_t, 8> after = index.port_name;
  const hba_ent_t* hba = nullptr;
  if (v != nullptr) {
    hba = fdmi_hba_find(vsan, index.hba_id);
    if (hba == nullptr) {
      hba = fdmi_hba_find_next(vsan, index.hba_id);
      after = {};
    }
  }
  for (;;) {
    if (v != nullptr) {
      for (; hba != nullptr; hba = fdmi_hba_find_next(vsan, hba->hba_id), after = {}) {
        if (const fdmi_port_attr_ent_t* p = fdmi_port_get_next(vsan, hba, after)) {
          index.vsan = vsan;
          index.hba_id = hba->hba_id;
          index.port_name = p->port_wwn;
          return row(index, fdmi_db_port_attr(p));
        }
      }
    }
    if (fdmi_vsan_getnext(vsan, &v) != 0 || v == nullptr) return {};
    vsan = v->vsan;
    hba = fdmi_hba_find_next(vsan, fdmi_wwn_t{});
    after = {};
  }
}

std::span<const uint8_t> fdmi_snmp_vsan_stats_get(const fdmi_snmp_index_t& index) {
  fdmi_vsan_info_t* v = nullptr;
  if (fdmi_vsan_get(index.vsan, &v) != 0 || v == nullptr) return {};
  return stats_row(index, *v);
}

// There is one row per VSAN, so the step goes straight to the next VSAN without looking up the
// current one.
std::span<const uint8_t> fdmi_snmp_vsan_stats_getnext(fdmi_snmp_index_t& index) {
  fdmi_vsan_info_t* v = nullptr;
  if (fdmi_vsan_getnext(index.vsan, &v) != 0 || v == nullptr) return {};
  // The row takes its VSAN from v; this assignment moves the caller's index to the same place.
  index.vsan = v->vsan;
  return stats_row(index, *v);
}
