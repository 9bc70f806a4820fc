// FDMI database, port entries and port lists: the wire-form lists an HBA
// holds, the entries in their hash buckets, adding a port or taking it over
// from another HBA, its attributes, its deletion, and replacing a whole list.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "feature/fdmi/server/fdmi_base.h"
#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_int.h"
#include "feature/fdmi/server/fdmi_persist.h"
#include "platform/byte_io.h"

using namespace fdmi_db_int;

namespace {

fdmi_port_attr_ent_t* as_port(queue_elem_t* e) { return queue_owner<fdmi_port_attr_ent_t>(e); }

void plist_remove_wwn(port_list_t* pl, std::span<const uint8_t, 8> wwn) {
  if (pl == nullptr) return;
  const uint32_t n = plist_count(*pl);
  for (uint32_t i = 0; i < n; ++i) {
    if (wwn_eq(plist_at(*pl, i), wwn)) {
      plist_remove_at(*pl, i);
      return;
    }
  }
}

enum class list_add_rc { present, added, nomem, full };

list_add_rc plist_add(hba_ent_t* hba, std::span<const uint8_t, 8> wwn) {
  const port_list_t* old = hba->port_list.get();
  if (fdmi_db_port_list_has(old, wwn)) return list_add_rc::present;
  const uint32_t n = fdmi_db_port_list_count(old);
  if (n >= FDMI_HBA_PORTS_MAX) return list_add_rc::full;
  try {
    auto fresh = fdmi_db_port_list_make(n + 1);
    for (uint32_t i = 0; i < n; ++i) fdmi_db_port_list_set_wwn(*fresh, i, plist_at(*old, i));
    fdmi_db_port_list_set_wwn(*fresh, n, wwn);
    hba->port_list = std::move(fresh);
  } catch (const std::bad_alloc&) {
    return list_add_rc::nomem;
  }
  return list_add_rc::added;
}

// A merged block becomes the port's, and the port is written.
void port_attr_install(fdmi_port_attr_ent_t* p, std::unique_ptr<uint8_t[]> block, uint32_t len) {
  note_port_ent(p);
  p->port_attr = std::move(block);
  p->port_attr_len = len;
  port_write(p, FDMI_VARN_OP_ADD, "fdmi_port_attr_update");
}

}  // namespace

void fdmi_db_int::port_write(const fdmi_port_attr_ent_t* p, uint32_t op, const char* fn) {
  stamp(p->hba);
  if (fdmi_port_ent_varn_update(p, op) != 0) fdmi_trace(FDMI_TRC_VARN, 0, "%s: varn update of port entry FAIL\n", fn);
}

// ---- port lists --------------------------------------------------------------

uint32_t fdmi_db_int::plist_count(const port_list_t& pl) {
  if (pl.wire.size() < PLIST_HDR) return 0;
  const uint32_t claimed = bio::get_be32(pl.wire, 0);
  const size_t room = (pl.wire.size() - PLIST_HDR) / WWN_LEN;
  return claimed < room ? claimed : static_cast<uint32_t>(room);
}

std::span<const uint8_t, 8> fdmi_db_int::plist_at(const port_list_t& pl, uint32_t i) {
  return std::span<const uint8_t, 8>(pl.wire.data() + PLIST_HDR + WWN_LEN * i, WWN_LEN);
}

// Removes element i; later ones move down, the allocation stays.
void fdmi_db_int::plist_remove_at(port_list_t& pl, uint32_t i) {
  const uint32_t n = plist_count(pl);
  if (i >= n) return;
  uint8_t* base = pl.wire.data() + PLIST_HDR;
  std::memmove(base + WWN_LEN * i, base + WWN_LEN * (i + 1), WWN_LEN * (n - 1 - i));
  bio::put_be32(pl.wire, 0, n - 1);
}

// A wire-form list as a request carries it: FDMI_PLIST_OK with its distinct
// names, or why it cannot be held. A WWN named again is taken once, at its
// first occurrence, so that each name of a list has exactly one port entry;
// the room of 32 counts distinct names.
int fdmi_db_int::plist_check(std::span<const uint8_t> list, plist_names_t& out) {
  out.count = 0;
  if (list.size() < PLIST_HDR) return FDMI_PLIST_MALFORMED;
  const uint32_t n = bio::get_be32(list, 0);
  if (list.size() < PLIST_HDR + WWN_LEN * size_t{n})
    return n > FDMI_HBA_PORTS_MAX ? FDMI_PLIST_FULL : FDMI_PLIST_MALFORMED;
  for (uint32_t i = 0; i < n; ++i) {
    const std::span<const uint8_t, 8> w(list.data() + PLIST_HDR + WWN_LEN * i, WWN_LEN);
    bool seen = false;
    for (uint32_t j = 0; j < out.count && !seen; ++j) seen = wwn_eq(out.wwn[j], w);
    if (seen) continue;
    if (out.count == FDMI_HBA_PORTS_MAX) {
      out.count = 0;
      return FDMI_PLIST_FULL;
    }
    std::memcpy(out.wwn[out.count++].data(), w.data(), WWN_LEN);
  }
  return FDMI_PLIST_OK;
}

// ---- port entries ------------------------------------------------------------

// Unlinks the entry, deletes its record and frees it. Its WWN has already
// left (or never was in) the list that is being changed.
void fdmi_db_int::port_ent_destroy(fdmi_port_attr_ent_t* p, fdmi_port_attr_ent_t* pred) {
  note_port_ent(p);
  queue_unlink(bucket_of(p->port_wwn), pred != nullptr ? &pred->next : nullptr, &p->next);
  std::unique_ptr<fdmi_port_attr_ent_t> owned(p);
  port_write(p, FDMI_VARN_OP_DEL, "fdmi_port_attr_del");
}

fdmi_port_attr_ent_t* fdmi_db_port_find(uint32_t vsan, std::span<const uint8_t, 8> wwn,
                                        fdmi_port_attr_ent_t** pred) {
  fdmi_port_attr_ent_t* prev = nullptr;
  for (queue_elem_t* q = queue_first(bucket_of(wwn)); q != nullptr; q = q->next) {
    fdmi_port_attr_ent_t* p = as_port(q);
    if (wwn_eq(p->port_wwn, wwn) && p->hba != nullptr && p->hba->vsan == vsan) {
      if (pred != nullptr) *pred = prev;
      return p;
    }
    prev = p;
  }
  if (pred != nullptr) *pred = prev;
  return nullptr;
}

int fdmi_port_list_prepend(hba_ent_t* hba, std::span<const uint8_t, 8> wwn) {
  if (hba == nullptr) return FDMI_PLIST_NOMEM;
  switch (plist_add(hba, wwn)) {
    case list_add_rc::present:
    case list_add_rc::added: return FDMI_PLIST_OK;
    case list_add_rc::full: return FDMI_PLIST_FULL;
    case list_add_rc::nomem: break;
  }
  return FDMI_PLIST_NOMEM;
}

fdmi_port_attr_ent_t* fdmi_port_attr_add(hba_ent_t* hba, std::span<const uint8_t, 8> wwn,
                                         std::span<const uint8_t> attr) {
  if (hba == nullptr) return nullptr;
  auto prepend_failed = [&] {
    fdmi_trace(FDMI_TRC_ERRORS, hba->vsan, "port %s prepend to hba %s port list fail\n", fdmi_db_wwn_text(wwn).c_str(),
               fdmi_db_wwn_text(hba->hba_id).c_str());
  };
  bool gained = false;
  note_hba_ent(hba);
  note_port(hba->vsan, wwn);
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(hba->vsan, wwn, nullptr);
  // The attributes are merged before anything changes: a block that cannot
  // be taken fails the add and leaves the port, its list and its records as
  // they were (a new port is not created), so a refused RPRT leaves nothing.
  std::unique_ptr<uint8_t[]> merged;
  uint32_t merged_len = 0;
  if (!attr.empty() && attr_merge(fdmi_db_port_attr(p), attr, merged, merged_len, PORT_ATTR_MAX) != merge_rc::ok) {
    fdmi_trace(FDMI_TRC_ERRORS, hba->vsan, "port %s attributes refused: malformed, too large or no memory\n",
               fdmi_db_wwn_text(wwn).c_str());
    return nullptr;
  }
  if (p == nullptr) {
    std::unique_ptr<fdmi_port_attr_ent_t> fresh;
    try {
      fresh = std::make_unique<fdmi_port_attr_ent_t>();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    std::memcpy(fresh->port_wwn.data(), wwn.data(), WWN_LEN);
    const list_add_rc rc = plist_add(hba, wwn);
    if (rc == list_add_rc::nomem || rc == list_add_rc::full) {
      prepend_failed();
      return nullptr;
    }
    gained = rc == list_add_rc::added;
    fresh->hba = hba;
    p = fdmi_db_port_ent_link(std::move(fresh));
  } else if (p->hba != hba) {
    // Taken over from another HBA. The port must be in the list of the HBA it
    // now points to, or deleting that HBA would leave the entry pointing at
    // freed memory; and it leaves the old HBA's list, or a restore, which
    // gives a WWN to the first stored HBA that lists it, could hand it back.
    const list_add_rc rc = plist_add(hba, wwn);
    if (rc == list_add_rc::nomem || rc == list_add_rc::full) {
      prepend_failed();
      return nullptr;
    }
    gained = rc == list_add_rc::added;
    hba_ent_t* old = p->hba;
    note_hba_ent(old);
    while (fdmi_db_port_list_has(old->port_list.get(), wwn)) plist_remove_wwn(old->port_list.get(), wwn);
    p->hba = hba;
    // An HBA lives only as long as it has a port: one whose last port was
    // taken goes, as after DPRT of it. Every switch that applies the same
    // registration takes the same port, so each deletes it alike.
    if (fdmi_db_port_list_count(old->port_list.get()) == 0) {
      fdmi_trace(FDMI_TRC_TRACE, old->vsan, "hba %s lost its last port %s to hba %s: deleted\n",
                 fdmi_db_wwn_text(old->hba_id).c_str(), fdmi_db_wwn_text(wwn).c_str(), fdmi_db_wwn_text(hba->hba_id).c_str());
      fdmi_hba_ent_del(old->vsan, old);
    } else {
      hba_write(old, FDMI_VARN_OP_ADD, "fdmi_port_attr_add");
    }
  }
  p->hba = hba;
  if (merged != nullptr)
    port_attr_install(p, std::move(merged), merged_len);
  else
    port_write(p, FDMI_VARN_OP_ADD, "fdmi_port_attr_add");
  // The stored HBA record must list the new port too, or the port is lost at
  // the next restore.
  if (gained)
    hba_write(hba, FDMI_VARN_OP_ADD, "fdmi_port_attr_add");
  return p;
}

int fdmi_port_attr_update(fdmi_port_attr_ent_t* p, std::span<const uint8_t> attr) {
  if (p == nullptr) return 1;
  if (attr.empty()) return 0;
  std::unique_ptr<uint8_t[]> merged;
  uint32_t size = 0;
  if (attr_merge(fdmi_db_port_attr(p), attr, merged, size, PORT_ATTR_MAX) != merge_rc::ok) return 1;
  port_attr_install(p, std::move(merged), size);
  return 0;
}

void fdmi_port_attr_del(uint32_t vsan, std::span<const uint8_t, 8> wwn, int attr_only) {
  fdmi_port_attr_ent_t* pred = nullptr;
  fdmi_port_attr_ent_t* p = fdmi_db_port_find(vsan, wwn, &pred);
  if (p == nullptr) return;
  note_port_ent(p);
  note_hba_ent(p->hba);
  if (attr_only != 0) {
    // Cleared together, so the stored record claims no attribute bytes.
    p->port_attr.reset();
    p->port_attr_len = 0;
    port_write(p, FDMI_VARN_OP_ADD, "fdmi_port_attr_del");
    return;
  }
  hba_ent_t* hba = p->hba;
  plist_remove_wwn(hba->port_list.get(), wwn);
  port_ent_destroy(p, pred);
  hba_write(hba, FDMI_VARN_OP_ADD, "fdmi_port_attr_del");
}

int fdmi_port_list_replace(hba_ent_t* hba, std::span<const uint8_t> new_list) {
  if (hba == nullptr) return FDMI_PLIST_MALFORMED;
  plist_names_t names;
  const int rc = plist_check(new_list, names);
  if (rc != FDMI_PLIST_OK) return rc;
  const uint32_t n = names.count;
  if (n == 0) return FDMI_PLIST_OK;
  note_hba_ent(hba);
  // Ports that stay keep their entries and attributes; those the new list
  // leaves out go.
  if (hba->port_list != nullptr) {
    for (uint32_t i = 0, held = plist_count(*hba->port_list); i < held; ++i) {
      const fdmi_wwn_t wwn = fdmi_db_port_list_wwn(*hba->port_list, i);
      const bool stays = std::any_of(names.wwn.begin(), names.wwn.begin() + n, [&](const auto& x) {
        return wwn_eq(x, wwn);
      });
      if (stays) continue;
      fdmi_port_attr_ent_t* pred = nullptr;
      fdmi_port_attr_ent_t* p = fdmi_db_port_find(hba->vsan, wwn, &pred);
      if (p != nullptr && p->hba == hba) port_ent_destroy(p, pred);
    }
  }
  hba->port_list.reset();
  // The list is installed in its order with each WWN once, at its first
  // occurrence; a later copy would have no port entry of its own.
  try {
    auto fresh = fdmi_db_port_list_make(n);
    for (uint32_t i = 0; i < n; ++i) fdmi_db_port_list_set_wwn(*fresh, i, names.wwn[i]);
    hba->port_list = std::move(fresh);
  } catch (const std::bad_alloc&) {
    return FDMI_PLIST_NOMEM;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const fdmi_wwn_t wwn = fdmi_db_port_list_wwn(*hba->port_list, i);
    (void)fdmi_port_attr_add(hba, wwn, {});
  }
  hba_write(hba, FDMI_VARN_OP_ADD, "fdmi_port_list_replace");
  return FDMI_PLIST_OK;
}

fdmi_port_attr_ent_t* fdmi_db_port_ent_link(std::unique_ptr<fdmi_port_attr_ent_t> p) {
  if (p == nullptr) return nullptr;
  fdmi_port_attr_ent_t* raw = p.release();
  queue_push_head(bucket_of(raw->port_wwn), &raw->next);
  return raw;
}

std::span<const uint8_t> fdmi_db_port_attr(const fdmi_port_attr_ent_t* p) {
  if (p == nullptr || p->port_attr == nullptr) return {};
  return {p->port_attr.get(), p->port_attr_len};
}

uint32_t fdmi_db_port_list_count(const port_list_t* pl) { return pl != nullptr ? plist_count(*pl) : 0; }

fdmi_wwn_t fdmi_db_port_list_wwn(const port_list_t& pl, uint32_t i) {
  fdmi_wwn_t w{};
  if (i < plist_count(pl)) std::memcpy(w.data(), plist_at(pl, i).data(), WWN_LEN);
  return w;
}

bool fdmi_db_port_list_has(const port_list_t* pl, std::span<const uint8_t, 8> wwn) {
  const uint32_t n = fdmi_db_port_list_count(pl);
  for (uint32_t i = 0; i < n; ++i)
    if (wwn_eq(plist_at(*pl, i), wwn)) return true;
  return false;
}

std::unique_ptr<port_list_t> fdmi_db_port_list_make(uint32_t count) {
  auto pl = std::make_unique<port_list_t>();
  pl->wire.assign(PLIST_HDR + WWN_LEN * size_t{count}, 0);
  bio::put_be32(pl->wire, 0, count);
  return pl;
}

void fdmi_db_port_list_set_wwn(port_list_t& pl, uint32_t i, std::span<const uint8_t, 8> wwn) {
  if (i >= plist_count(pl)) return;
  std::memcpy(pl.wire.data() + PLIST_HDR + WWN_LEN * i, wwn.data(), WWN_LEN);
}

