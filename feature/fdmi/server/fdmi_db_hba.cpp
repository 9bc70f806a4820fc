// FDMI database, HBA entries: their index keys, finding them, adding or
// refreshing one with the principal-switch selection, deleting one with its
// ports, its attribute block, the change stamps and the store writes of an
// entry, and the set queries and bulk removal by domain that walk the
// indexes.
// Every change is written through the record writers of fdmi_persist; the
// record formats, the restore and the inter-switch announcements live there
// and in fdmi_isw.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_ct.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_int.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/byte_io.h"
#include "platform/frame_sock.h"

using namespace fdmi_db_int;

namespace {

uint64_t change_seq = 0;

hba_ent_t* next_after(const tavlo_t& idx, const fdmi_hba_key_t& key) {
  return static_cast<hba_ent_t*>(tavlo_find_nextgreater(&idx, key.data()));
}

// Deletes every port of the HBA's list. Each step takes the walked WWN out of
// this list, so the walk ends whatever the list holds (a WWN named twice, a
// port another HBA took over), and deletes the port entry only when it is
// this HBA's.
void hba_ports_clear(hba_ent_t* e) {
  note_hba_ent(e);
  while (e->port_list != nullptr && plist_count(*e->port_list) > 0) {
    const fdmi_wwn_t wwn = fdmi_db_port_list_wwn(*e->port_list, 0);
    plist_remove_at(*e->port_list, 0);
    fdmi_port_attr_ent_t* pred = nullptr;
    fdmi_port_attr_ent_t* p = fdmi_db_port_find(e->vsan, wwn, &pred);
    if (p == nullptr || p->hba != e) continue;
    port_ent_destroy(p, pred);
    hba_write(e, FDMI_VARN_OP_ADD, "fdmi_port_attr_del");
  }
}

// Takes an entry apart once it is out of (or never reached) the indexes:
// its ports, its stored record, its count.
void hba_teardown(fdmi_vsan_info_t* v, hba_ent_t* e, bool indexed, const char* fn) {
  note_hba_ent(e);
  hba_ports_clear(e);
  e->port_list.reset();
  if (indexed) {
    tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data());
    tavlo_remove(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(e).data());
  }
  hba_write(e, FDMI_VARN_OP_DEL, fn);
  std::unique_ptr<hba_ent_t> owned(e);
  if (v->hba_count > 0) --v->hba_count;
}

}  // namespace

void fdmi_db_int::stamp(const hba_ent_t* e) {
  if (e != nullptr) e->change_stamp = ++change_seq;
}

void fdmi_db_int::hba_write(const hba_ent_t* e, uint32_t op, const char* fn) {
  stamp(e);
  if (fdmi_hba_ent_varn_update(e, op) != 0) fdmi_trace(FDMI_TRC_VARN, 0, "%s: varn update of hba entry FAIL\n", fn);
}

// ---- HBA entries ---------------------------------------------------------------------

fdmi_hba_key_t fdmi_db_hba_key_copy(const hba_ent_t* e) {
  return fdmi_db_hba_key_make(e->hba_id, e->principal_dm_id);
}

fdmi_hba_key_t fdmi_db_hba_key_make(std::span<const uint8_t, 8> hba_id, uint8_t dm_id) {
  fdmi_hba_key_t k{};
  std::memcpy(k.data(), hba_id.data(), WWN_LEN);
  k[8] = dm_id;
  return k;
}

hba_ent_t* fdmi_hba_find(uint32_t vsan, std::span<const uint8_t, 8> hba_id) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return nullptr;
  return static_cast<hba_ent_t*>(tavlo_find(&v->hba_dm_tavlo, hba_id.data(), fdmi_cmp_hba_id));
}

hba_ent_t* fdmi_hba_find_next(uint32_t vsan, std::span<const uint8_t, 8> hba_id) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return nullptr;
  const uint64_t after = wwn_u64(hba_id);
  if (after == 0) return static_cast<hba_ent_t*>(tavlo_find_nth_obj(&v->hba_dm_tavlo, 1));
  fdmi_hba_key_t key = fdmi_db_hba_key_make(hba_id, 0);
  for (hba_ent_t* e = next_after(v->hba_dm_tavlo, key); e != nullptr; e = next_after(v->hba_dm_tavlo, key)) {
    if (wwn_u64(e->hba_id) > after) return e;
    key = fdmi_db_hba_key_copy(e);
  }
  return nullptr;
}

hba_ent_t* fdmi_db_hba_ent_insert(fdmi_vsan_info_t* v, std::unique_ptr<hba_ent_t> e, int* failed_index) {
  if (failed_index != nullptr) *failed_index = 0;
  if (v == nullptr || e == nullptr) return nullptr;
  hba_ent_t* raw = e.get();
  if (tavlo_add(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(raw).data(), raw) == 0) {
    if (failed_index != nullptr) *failed_index = 1;
    return nullptr;
  }
  if (tavlo_add(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(raw).data(), raw) == 0) {
    tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(raw).data());
    if (failed_index != nullptr) *failed_index = 2;
    return nullptr;
  }
  ++v->hba_count;
  return e.release();
}

hba_ent_t* fdmi_hba_ent_add(std::span<const uint8_t, 128> desc, std::span<const uint8_t, 8> hba_id,
                            const fdmi_wwn_t* source_sw_wwn, uint8_t principal_dm_id,
                            std::span<const uint8_t> port_list, std::span<const uint8_t> attr) {
  const frame_desc_t d = frame_desc_decode(desc);
  const uint32_t vsan = d.vsan;
  const uint32_t s_id = d.s_id;
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "vsan %d not present\n", vsan);
    return nullptr;
  }
  // Refused before anything changes: a list that the stored record could not
  // hold would lose ports at the next restore.
  if (!port_list.empty()) {
    plist_names_t names;
    const int rc = plist_check(port_list, names);
    if (rc != FDMI_PLIST_OK) {
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s port list refused: %s\n", fdmi_db_wwn_text(hba_id).c_str(),
                 rc == FDMI_PLIST_FULL ? "more than 32 ports" : "count runs past the list");
      return nullptr;
    }
  }
  if (attr.size() > HBA_ATTR_MAX) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba %s attribute block of %zu bytes refused\n", fdmi_db_wwn_text(hba_id).c_str(),
               attr.size());
    return nullptr;
  }

  note_hba(vsan, hba_id);
  hba_ent_t* e = fdmi_hba_find(vsan, hba_id);
  if (e == nullptr) {
    std::unique_ptr<hba_ent_t> fresh;
    try {
      fresh = std::make_unique<hba_ent_t>();
    } catch (const std::bad_alloc&) {
      fdmi_trace(FDMI_TRC_ERRORS, vsan, "malloc failure\n");
      return nullptr;
    }
    fresh->vsan = vsan;
    std::memcpy(fresh->hba_id.data(), hba_id.data(), WWN_LEN);
    fresh->principal_dm_id = principal_dm_id;
    e = fdmi_db_hba_ent_insert(v, std::move(fresh), nullptr);
    if (e == nullptr) return nullptr;
    e->locally_registered = principal_dm_id == 0 ? 1 : 0;
    if (source_sw_wwn != nullptr) e->principal_sw_wwn = *source_sw_wwn;
    e->fcid = s_id;
  } else if (source_sw_wwn != nullptr) {
    if (fdmi_trace_kept(FDMI_TRC_TRACE, v->vsan) != 0)
      fdmi_trace(FDMI_TRC_TRACE, v->vsan, "doing principal sw selection; source_sw_wwn=%s, this_sw_wwn=%s\n",
                 fdmi_db_wwn_text(*source_sw_wwn).c_str(), fdmi_db_wwn_text(v->switch_wwn).c_str());
    // Only a switch with a lower WWN than this one takes the HBA over.
    if (wwn_u64(v->switch_wwn) > wwn_u64(*source_sw_wwn)) {
      e->principal_sw_wwn = *source_sw_wwn;
      fdmi_trace(FDMI_TRC_TRACE, vsan, "changing the principal sw for hba %s\n", fdmi_db_wwn_text(e->hba_id).c_str());
      tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data());
      tavlo_remove(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(e).data());
      e->principal_dm_id = principal_dm_id;
      const std::string id = fdmi_db_wwn_text(e->hba_id);
      // The system-log record has one text field: the line is filled here.
      char text[160];
      if (tavlo_add(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data(), e) == 0) {
        std::snprintf(text, sizeof text,
                      "hba_dm tavlo_add fail after prin sw select processfor vsan=%u;hba:%s; dm_id=%u", vsan,
                      id.c_str(), unsigned{principal_dm_id});
        fdmi_syslog(syslog_msg_INTERNAL_ERROR, text);
        fdmi_trace(FDMI_TRC_ERRORS, vsan, "hba_dm tavlo_add fail after prin sw select processfor hba:%s; dm_id=%d",
                   id.c_str(), principal_dm_id);
        hba_teardown(v, e, false, "fdmi_hba_ent_add");
        return nullptr;
      }
      if (tavlo_add(&v->dm_hba_tavlo, fdmi_db_hba_key_copy(e).data(), e) == 0) {
        std::snprintf(text, sizeof text,
                      "dm_hba tavlo_add fail after prin sw select processfor vsan=%u;hba:%s; dm_id=%u", vsan,
                      id.c_str(), unsigned{principal_dm_id});
        fdmi_syslog(syslog_msg_INTERNAL_ERROR, text);
        fdmi_trace(FDMI_TRC_ERRORS, vsan, "dm_hba tavlo_add fail after prin sw select processfor hba:%s; dm_id=%d",
                   id.c_str(), principal_dm_id);
        tavlo_remove(&v->hba_dm_tavlo, fdmi_db_hba_key_copy(e).data());
        hba_teardown(v, e, false, "fdmi_hba_ent_add");
        return nullptr;
      }
    }
  }

  if (!attr.empty()) {
    // The length goes with the block, so a failed copy leaves nothing that
    // claims attribute bytes.
    e->hba_attr.reset();
    e->hba_attr_len = 0;
    try {
      e->hba_attr = fdmi_db_attr_block_copy(attr);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    e->hba_attr_len = static_cast<uint16_t>(attr.size());
  }
  hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_ent_add");
  if (!port_list.empty()) {
    (void)fdmi_port_list_replace(e, port_list);
    hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_ent_add");
  }
  if (fdmi_trace_kept(FDMI_TRC_TRACE, vsan) != 0)
    fdmi_trace(FDMI_TRC_TRACE, vsan,
               "HBA: %s info: locally_registered=%d;principal_dm_id=%d; principal_sw_wwn=%s; fcid=%s\n",
               fdmi_db_wwn_text(e->hba_id).c_str(), e->locally_registered, e->principal_dm_id,
               fdmi_db_wwn_text(e->principal_sw_wwn).c_str(), fdmi_db_fcid_text(e->fcid).c_str());
  return e;
}

uint64_t fdmi_db_hba_change_seq() { return change_seq; }

void fdmi_db_hba_touch(hba_ent_t* e) { stamp(e); }

void fdmi_hba_ent_del(uint32_t vsan, hba_ent_t* e) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr || e == nullptr || e->vsan != vsan) return;
  fdmi_trace(FDMI_TRC_TRACE, vsan, "deleting hba %s\n", fdmi_db_wwn_text(e->hba_id).c_str());
  hba_teardown(v, e, true, "fdmi_hba_ent_del");
}

int fdmi_hba_attr_update(hba_ent_t* e, std::span<const uint8_t> attr) {
  if (e == nullptr) return 1;
  if (attr.empty()) {
    fdmi_trace(FDMI_TRC_TRACE, e->vsan, "attribute not present in request");
    return 0;
  }
  std::unique_ptr<uint8_t[]> merged;
  uint32_t size = 0;
  const merge_rc rc = attr_merge(fdmi_db_hba_attr(e), attr, merged, size, HBA_ATTR_MAX);
  if (rc == merge_rc::nomem) {
    fdmi_trace(FDMI_TRC_ERRORS, e->vsan, "fdmi_attr_merge call fail: no memory");
    return 1;
  }
  if (rc == merge_rc::malformed) {
    fdmi_trace(FDMI_TRC_ERRORS, e->vsan, "fdmi_attr_merge call fail: malformed attribute block");
    return 1;
  }
  if (rc == merge_rc::too_large) {
    fdmi_trace(FDMI_TRC_ERRORS, e->vsan, "fdmi_attr_merge call fail: merged block larger than %u bytes",
               HBA_ATTR_MAX);
    return 1;
  }
  note_hba_ent(e);
  e->hba_attr = std::move(merged);
  e->hba_attr_len = static_cast<uint16_t>(size);
  hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_attr_update");
  return 0;
}

void fdmi_hba_attr_del(hba_ent_t* e) {
  if (e == nullptr) return;
  note_hba_ent(e);
  // Cleared together, so the stored record claims no attribute bytes.
  e->hba_attr.reset();
  e->hba_attr_len = 0;
  hba_write(e, FDMI_VARN_OP_ADD, "fdmi_hba_attr_del");
}

std::span<const uint8_t> fdmi_db_hba_attr(const hba_ent_t* e) {
  if (e == nullptr || e->hba_attr == nullptr) return {};
  return {e->hba_attr.get(), e->hba_attr_len};
}

// ---- HBA set queries and bulk removal ---------------------------------------------------

uint32_t fdmi_get_hba_list_for(uint32_t vsan, std::span<uint8_t> buf) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return 0;
  // Every entry sorts above the all-zero key but the one that is that key,
  // which no walk from it returns: the count needs no walk.
  const fdmi_hba_key_t zero{};
  const uint32_t count =
      tavlo_count(&v->hba_dm_tavlo) - (tavlo_find(&v->hba_dm_tavlo, zero.data(), fdmi_cmp_hba_dm) != nullptr ? 1 : 0);
  // Identifier i is written only while 12 + 8i is below the buffer length;
  // the walk ends at the first that is not.
  uint32_t i = 0;
  tavlo_cursor_t c;
  for (auto* e = static_cast<hba_ent_t*>(tavlo_cursor_after(&c, &v->hba_dm_tavlo, zero.data()));
       e != nullptr && PLIST_HDR + WWN_LEN * size_t{i} + WWN_LEN < buf.size();
       e = static_cast<hba_ent_t*>(tavlo_cursor_next(&c)), ++i)
    std::memcpy(buf.data() + PLIST_HDR + WWN_LEN * size_t{i}, e->hba_id.data(), WWN_LEN);
  if (buf.size() >= 4) bio::put_be32(buf, 0, count);
  return static_cast<uint32_t>(4 + WWN_LEN * size_t{count});
}

namespace {

// The domain's HBAs in dm_hba_tavlo order, stepped without a search each.
struct dm_walk {
  tavlo_cursor_t c;
  uint8_t domain;
  hba_ent_t* first(const fdmi_vsan_info_t* v, const fdmi_hba_key_t& from) {
    return of_domain(tavlo_cursor_after(&c, &v->dm_hba_tavlo, from.data()));
  }
  hba_ent_t* next() { return of_domain(tavlo_cursor_next(&c)); }
  // The index is ordered by domain first: the first entry of another domain
  // ends the walk.
  hba_ent_t* of_domain(void* o) const {
    auto* e = static_cast<hba_ent_t*>(o);
    return e != nullptr && e->principal_dm_id == domain ? e : nullptr;
  }
};

size_t hba_port_record_len(const hba_ent_t* e) {
  return static_cast<size_t>(fdmi_ct_hba_plist_len(fdmi_db_port_list_count(e->port_list.get())));
}

// Identifier, port count and ports at pos; the caller has checked the room.
void put_hba_port_record(std::span<uint8_t> buf, size_t pos, const hba_ent_t* e) {
  const uint32_t n = fdmi_db_port_list_count(e->port_list.get());
  bio::writer w(buf.subspan(pos, hba_port_record_len(e)));
  w.bytes(e->hba_id);
  w.be32(n);
  for (uint32_t i = 0; i < n; ++i) w.bytes(plist_at(*e->port_list, i));
}

}  // namespace

uint32_t fdmi_get_hba_port_list_for_dmid(uint32_t vsan, uint8_t domain, std::span<uint8_t> buf) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return 0;
  uint32_t count = 0;
  size_t pos = 4;
  dm_walk w{{}, domain};
  for (hba_ent_t* e = w.first(v, fdmi_db_hba_key_make(fdmi_wwn_t{}, domain)); e != nullptr; e = w.next()) {
    ++count;
    const size_t need = hba_port_record_len(e);
    if (pos + need <= buf.size())
      put_hba_port_record(buf, pos, e);
    else if (pos + WWN_LEN < buf.size())
      std::memcpy(buf.data() + pos, e->hba_id.data(), WWN_LEN);
    pos += need;
  }
  if (buf.size() >= 4) bio::put_be32(buf, 0, count);
  return static_cast<uint32_t>(pos);
}

fdmi_db_hba_port_fill_t fdmi_db_hba_fill_port_list_for_dmid(uint32_t vsan, uint8_t domain, std::span<uint8_t> buf) {
  fdmi_db_hba_port_fill_t f;
  f.last = fdmi_db_hba_key_make(fdmi_wwn_t{}, domain);
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return f;
  if (buf.size() < 4) {
    f.complete = fdmi_db_hba_next_of_dmid(vsan, domain, f.last) == nullptr;
    return f;
  }
  size_t pos = 4;
  dm_walk w{{}, domain};
  for (hba_ent_t* e = w.first(v, f.last); e != nullptr; e = w.next()) {
    const size_t need = hba_port_record_len(e);
    if (need > buf.size() - pos) {
      f.complete = false;
      break;
    }
    put_hba_port_record(buf, pos, e);
    pos += need;
    ++f.count;
    f.last = fdmi_db_hba_key_copy(e);
  }
  bio::put_be32(buf, 0, f.count);
  f.len = static_cast<uint32_t>(pos);
  return f;
}

hba_ent_t* fdmi_db_hba_next_of_dmid(uint32_t vsan, uint8_t domain, const fdmi_hba_key_t& key) {
  const fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) return nullptr;
  hba_ent_t* e = next_after(v->dm_hba_tavlo, key);
  return e != nullptr && e->principal_dm_id == domain ? e : nullptr;
}

void fdmi_hba_ent_del_for_dmid(uint32_t vsan, uint8_t domain) {
  fdmi_vsan_info_t* v = fdmi_vsan_info_get(vsan);
  if (v == nullptr) {
    fdmi_trace(FDMI_TRC_ERRORS, vsan, "vsan %d entry not found\n", vsan);
    return;
  }
  // The index is ordered by domain first, so the walk ends at the first
  // entry of another domain.
  fdmi_hba_key_t key = fdmi_db_hba_key_make(fdmi_wwn_t{}, domain);
  for (hba_ent_t* e = next_after(v->dm_hba_tavlo, key); e != nullptr && e->principal_dm_id == domain;
       e = next_after(v->dm_hba_tavlo, key)) {
    key = fdmi_db_hba_key_copy(e);
    fdmi_hba_ent_del(vsan, e);
  }
  fdmi_trace(FDMI_TRC_TRACE, vsan, "no more hba found for domain %d\n", domain);
}

