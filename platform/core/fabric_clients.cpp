// Clients of the WWN manager, domain manager, name server and VSAN manager,
// shared by both backends: requests are encoded and sent with zuno_request,
// responses and notifications are decoded through bio::reader within their
// payload. Layouts: docs/fabric-services.md. Pairing a response with its
// request, and logging, belong to the caller.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>

#include "platform/bitset.h"
#include "platform/byte_io.h"
#include "platform/domain_mgr.h"
#include "platform/name_server.h"
#include "platform/pelta.h"
#include "platform/vsan_mgr.h"
#include "platform/zuno.h"

// Countdown of the allocation fault, armed by the test backend
// (fake::fail_vsan_bmp_new); never set in the runtime.
extern uint32_t g_fabric_vsan_bmp_fail_countdown;
// Zero means disarmed. A value n makes the n-th following call of pelta_vsan_bmp_new return null:
// with 2, the first call lowers it to 1 and allocates, the second reaches 0 and fails, and later
// calls allocate again.
uint32_t g_fabric_vsan_bmp_fail_countdown = 0;

namespace {

// Lets the shared helpers answer with the calling service's own error numbers. The tables below
// fill it by position and all fields are int, so a swapped pair would still compile and report the
// wrong failure.
struct codes {
  int arg, send, shortr, reject, opcode;
};
constexpr codes k_pelta{PELTA_ERR_ARG, PELTA_ERR_SEND, PELTA_ERR_SHORT, PELTA_ERR_REJECT, PELTA_ERR_OPCODE};
constexpr codes k_dm{DOMAIN_MGR_ERR_ARG, DOMAIN_MGR_ERR_SEND, DOMAIN_MGR_ERR_SHORT, DOMAIN_MGR_ERR_REJECT,
                     DOMAIN_MGR_ERR_OPCODE};
constexpr codes k_ns{NAME_SERVER_ERR_ARG, NAME_SERVER_ERR_SEND, NAME_SERVER_ERR_SHORT, NAME_SERVER_ERR_REJECT,
                     NAME_SERVER_ERR_OPCODE};

// Sends the payload as one piece to a service on the local node. Once sent is known to be
// non-null, *sent is cleared first, so it holds a message only when the result is 0.
int send_request(int32_t endpoint, uint32_t service, uint32_t opcode, std::span<const uint8_t> payload,
                 zuno_msg_t** sent, const codes& c) {
  if (sent == nullptr) return c.arg;
  *sent = nullptr;
  const zuno_addr_t dst{ZUNO_NODE_LOCAL, service};
  const zuno_piece_t piece{payload.data(), payload.size()};
  zuno_msg_t* m = zuno_request(endpoint, &dst, opcode, {&piece, 1});
  if (m == nullptr) return c.send;
  *sent = m;
  return 0;
}

// Opens a response of this opcode past its status word. 0 with *r on the
// first field after the status; otherwise the failure, or the status itself
// when the service reported one (also in *status when given).
int open_response(const zuno_msg_t* resp, uint32_t opcode, const codes& c, bio::reader* r,
                  uint32_t* status = nullptr) {
  if (resp == nullptr) return c.arg;
  // Tested before the opcode, so a reject is reported as one whatever opcode it carries.
  if (zuno_is_reject(resp) != 0) return c.reject;
  if (zuno_opc_get(resp) != opcode) return c.opcode;
  bio::reader in(zuno_payload_get(resp), zuno_payload_size(resp));
  const uint32_t st = in.be32();
  // A short read yields 0, which would pass for a good status, so the reader's error has to be
  // checked before st is looked at.
  if (in.failed()) return c.shortr;
  if (st != 0) {
    if (status != nullptr) *status = st;
    // Service statuses share the return value with the local error codes. The cast turns a status
    // with its top bit set into a negative number; *status keeps the unsigned value.
    return static_cast<int>(st);
  }
  *r = in;
  return 0;
}

// The common head of both domain-manager responses: VSAN and count, with
// the count's entries known to be present. *r is left on the first entry.
struct dm_head {
  uint32_t vsan = 0;
  uint8_t count = 0;
};
// With need_count false, reading stops after the VSAN: h->count stays 0 and a response that ends
// there is still accepted. Extra bytes after the entries are not refused.
int open_dm(const zuno_msg_t* resp, uint32_t opcode, size_t entry_len, bool need_count, dm_head* h,
            bio::reader* r) {
  int rc = open_response(resp, opcode, k_dm, r);
  if (rc != 0) return rc;
  h->vsan = r->be32();
  if (need_count) {
    h->count = r->u8();
    // Whole entries are counted by division: with 17 bytes left and 9-byte entries only 1 fits, so
    // a count of 2 is refused. When the count itself could not be read, the final return reports
    // the short response.
    if (r->ok() && r->left() / entry_len < h->count) return DOMAIN_MGR_ERR_SHORT;
  }
  return r->ok() ? 0 : DOMAIN_MGR_ERR_SHORT;
}

void put_vsan_set(bio::writer& w, const vsan_set_t& s) {
  w.be32(s.size);
  w.bytes(s.bits);
}

// False has two causes that the caller tells apart through r.failed(): the payload ran out, or the
// size word was not VSAN_SET_BYTES. *out may already be changed when this fails, so pass a scratch
// set.
bool get_vsan_set(bio::reader& r, vsan_set_t* out) {
  if (r.be32() != VSAN_SET_BYTES) return false;
  r.bytes(out->bits);
  out->size = VSAN_SET_BYTES;
  return r.ok();
}

}  // namespace

// ---- VSAN set ------------------------------------------------------------

std::unique_ptr<vsan_set_t> pelta_vsan_bmp_new() {
  if (g_fabric_vsan_bmp_fail_countdown != 0 && --g_fabric_vsan_bmp_fail_countdown == 0) return nullptr;
  // nothrow turns exhausted memory into a null result, the same one the armed countdown gives, so
  // callers have a single failure to handle.
  return std::unique_ptr<vsan_set_t>(new (std::nothrow) vsan_set_t());
}

void vsan_set_clear(vsan_set_t* set) {
  if (set == nullptr) return;
  // The size is restored along with the bits because pelta_nbs_get_vsan_wwn refuses a set with any
  // other size.
  set->size = VSAN_SET_BYTES;
  set->bits.fill(0);
}

int vsan_set_add(vsan_set_t* set, uint32_t vsan) {
  if (set == nullptr) return PELTA_ERR_ARG;
  // bitmap_set ignores an index outside its span without a word, so the range is checked here to
  // give the caller an error.
  if (vsan >= VSAN_SET_BITS) return PELTA_ERR_RANGE;
  bitmap_set(set->bits, vsan);
  return 0;
}

bool vsan_set_has(const vsan_set_t* set, uint32_t vsan) {
  return set != nullptr && bitmap_test(set->bits, vsan);
}

// The search includes from itself, so a loop over the set continues with the last result plus one.
// With VSANs 1 and 10 set, from 2 gives 10 and from 11 gives -1.
int32_t vsan_set_next(const vsan_set_t* set, uint32_t from) {
  if (set == nullptr) return -1;
  return bitmap_next_set(set->bits, from);
}

// ---- WWN manager ---------------------------------------------------------

int pelta_nbs_get_vsan_wwn(int32_t endpoint, const vsan_set_t* set, zuno_msg_t** sent) {
  // Cleared ahead of the argument check, so that a refused set also leaves no stale message
  // pointer behind.
  if (sent != nullptr) *sent = nullptr;
  if (set == nullptr || set->size != VSAN_SET_BYTES) return PELTA_ERR_ARG;
  std::array<uint8_t, VSAN_SET_WIRE_LEN> buf{};
  bio::writer w(buf);
  put_vsan_set(w, *set);
  return send_request(endpoint, PELTA_SERVICE, PELTA_OPC_GET_VSAN_WWN, {buf.data(), w.size()}, sent, k_pelta);
}

int pelta_nbp_get_vsan_wwn(const zuno_msg_t* resp, pelta_vsan_wwn_t* out) {
  if (out == nullptr) return PELTA_ERR_ARG;
  bio::reader r;
  if (int rc = open_response(resp, PELTA_OPC_GET_VSAN_WWN, k_pelta, &r); rc != 0) return rc;
  pelta_vsan_wwn_t v;
  // The VSAN is 16 bits wide in this response, while the domain manager's responses carry it in
  // 32.
  v.vsan = r.be16();
  r.bytes(v.switch_wwn);
  if (r.failed()) return PELTA_ERR_SHORT;
  *out = v;
  return 0;
}

// ---- domain manager ------------------------------------------------------

namespace {
constexpr size_t k_domain_id_len = 1;
// One domain byte followed by the eight bytes of the switch WWN.
constexpr size_t k_assigned_len = 9;

// The whole request is the VSAN as four big-endian bytes: VSAN 10 goes out as 00 00 00 0A.
int dm_request(int32_t endpoint, uint32_t opcode, uint32_t vsan, zuno_msg_t** sent) {
  std::array<uint8_t, 4> buf{};
  bio::put_be32(buf, 0, vsan);
  return send_request(endpoint, DOMAIN_MGR_SERVICE, opcode, buf, sent, k_dm);
}
}  // namespace

int domain_mgr_get_domain_ids(int32_t endpoint, uint32_t vsan, zuno_msg_t** sent) {
  return dm_request(endpoint, DOMAIN_MGR_OPC_GET_DOMAIN_IDS, vsan, sent);
}

int domain_mgr_get_principal_info(int32_t endpoint, uint32_t vsan, zuno_msg_t** sent) {
  return dm_request(endpoint, DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO, vsan, sent);
}

int domain_mgr_parse_vsan(const zuno_msg_t* resp, uint32_t* vsan) {
  if (vsan == nullptr) return DOMAIN_MGR_ERR_ARG;
  dm_head h;
  bio::reader r;
  if (int rc = open_dm(resp, DOMAIN_MGR_OPC_GET_DOMAIN_IDS, k_domain_id_len, false, &h, &r); rc != 0) return rc;
  *vsan = h.vsan;
  return 0;
}

int domain_mgr_parse_num_domain_ids(const zuno_msg_t* resp, uint8_t* count) {
  if (count == nullptr) return DOMAIN_MGR_ERR_ARG;
  dm_head h;
  bio::reader r;
  if (int rc = open_dm(resp, DOMAIN_MGR_OPC_GET_DOMAIN_IDS, k_domain_id_len, true, &h, &r); rc != 0) return rc;
  *count = h.count;
  return 0;
}

// Each call opens the response again from its start, so entries can be read in any order and
// nothing is kept between calls. The index is zero-based, and *domain is written only on success.
int domain_mgr_parse_domain_id(const zuno_msg_t* resp, uint32_t index, uint8_t* domain) {
  if (domain == nullptr) return DOMAIN_MGR_ERR_ARG;
  dm_head h;
  bio::reader r;
  if (int rc = open_dm(resp, DOMAIN_MGR_OPC_GET_DOMAIN_IDS, k_domain_id_len, true, &h, &r); rc != 0) return rc;
  if (index >= h.count) return DOMAIN_MGR_ERR_INDEX;
  r.skip(size_t{index} * k_domain_id_len);
  const uint8_t d = r.u8();
  if (r.failed()) return DOMAIN_MGR_ERR_SHORT;
  *domain = d;
  return 0;
}

int domain_mgr_parse_principal_vsan(const zuno_msg_t* resp, uint32_t* vsan) {
  if (vsan == nullptr) return DOMAIN_MGR_ERR_ARG;
  dm_head h;
  bio::reader r;
  if (int rc = open_dm(resp, DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO, k_assigned_len, false, &h, &r); rc != 0) return rc;
  *vsan = h.vsan;
  return 0;
}

int domain_mgr_parse_num_assigned(const zuno_msg_t* resp, uint8_t* count) {
  if (count == nullptr) return DOMAIN_MGR_ERR_ARG;
  dm_head h;
  bio::reader r;
  if (int rc = open_dm(resp, DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO, k_assigned_len, true, &h, &r); rc != 0) return rc;
  *count = h.count;
  return 0;
}

int domain_mgr_parse_assigned_domain(const zuno_msg_t* resp, uint32_t index, domain_mgr_assigned_t* out) {
  if (out == nullptr) return DOMAIN_MGR_ERR_ARG;
  dm_head h;
  bio::reader r;
  if (int rc = open_dm(resp, DOMAIN_MGR_OPC_GET_PRINCIPAL_INFO, k_assigned_len, true, &h, &r); rc != 0) return rc;
  if (index >= h.count) return DOMAIN_MGR_ERR_INDEX;
  // Entries are packed without gaps: index 2 starts 18 bytes after the first one.
  r.skip(size_t{index} * k_assigned_len);
  domain_mgr_assigned_t a;
  a.domain = r.u8();
  r.bytes(a.switch_wwn);
  if (r.failed()) return DOMAIN_MGR_ERR_SHORT;
  *out = a;
  return 0;
}

// ---- name server ---------------------------------------------------------

int name_server_query_fcid(int32_t endpoint, uint32_t fcid, const ns_query_desc_t* desc, zuno_msg_t** sent) {
  if (sent != nullptr) *sent = nullptr;
  if (desc == nullptr) return NAME_SERVER_ERR_ARG;
  // The FCID takes 4 bytes and the descriptor 16: VSAN 4, kind 2, two pad bytes, and two reserved
  // words of 4 each. Pad and reserved fields are sent as the caller set them.
  std::array<uint8_t, 4 + NS_QUERY_DESC_LEN> buf{};
  bio::writer w(buf);
  w.be32(fcid);
  w.be32(desc->vsan);
  w.be16(desc->kind);
  w.u8(desc->pad0);
  w.u8(desc->pad1);
  w.be32(desc->rsvd0);
  w.be32(desc->rsvd1);
  return send_request(endpoint, NAME_SERVER_SERVICE, NAME_SERVER_OPC_QUERY, {buf.data(), w.size()}, sent, k_ns);
}

namespace {
struct ns_head {
  uint32_t partial = 0;
  uint32_t count = 0;
};
// The reply past its status, partial flag and count, with the count's
// entries known to be present. A nonzero status is written to *status (when
// given) and returned.
int open_ns(const zuno_msg_t* reply, uint32_t* status, ns_head* h, bio::reader* r) {
  if (int rc = open_response(reply, NAME_SERVER_OPC_QUERY, k_ns, r, status); rc != 0) return rc;
  h->partial = r->be32();
  h->count = r->be32();
  // Dividing the bytes left, instead of multiplying the 32-bit count, keeps a huge count from
  // overflowing the comparison.
  if (r->failed() || r->left() / NS_ENTRY_LEN < h->count) return NAME_SERVER_ERR_SHORT;
  return 0;
}
}  // namespace

// On success the cursor is set to 0, the first index for name_server_reply_entry. When the service
// reports a nonzero status, it is both stored and returned; on any failure *partial and *cursor
// stay untouched.
int name_server_reply_status(const zuno_msg_t* reply, uint32_t* status, uint32_t* partial, uint32_t* cursor) {
  if (status == nullptr || partial == nullptr || cursor == nullptr) return NAME_SERVER_ERR_ARG;
  ns_head h;
  bio::reader r;
  if (int rc = open_ns(reply, status, &h, &r); rc != 0) return rc;
  *status = 0;
  *partial = h.partial;
  *cursor = 0;
  return 0;
}

int name_server_reply_entry(const zuno_msg_t* reply, uint32_t cursor, ns_entry_t* entry) {
  if (entry == nullptr) return NAME_SERVER_ERR_ARG;
  ns_head h;
  bio::reader r;
  if (int rc = open_ns(reply, nullptr, &h, &r); rc != 0) return rc;
  // A caller that raises the cursor by one per entry gets this code after the last entry, and at
  // once for an empty reply.
  if (cursor >= h.count) return NAME_SERVER_ERR_CURSOR;
  r.skip(size_t{cursor} * NS_ENTRY_LEN);
  ns_entry_t e;
  e.flags = r.be32();
  e.vsan = r.be32();
  e.fcid = r.be32();
  r.bytes(e.port_wwn);
  r.bytes(e.node_wwn);
  e.port_type = r.be32();
  if (r.failed()) return NAME_SERVER_ERR_SHORT;
  *entry = e;
  return 0;
}

// ---- VSAN manager --------------------------------------------------------

namespace {
// Walks the attribute records after the fixed part; with attribute 0 it
// only checks that every record the count announces is present.
int walk_attrs(bio::reader& r, uint32_t attribute, uint32_t* value, uint32_t* word2) {
  const uint32_t count = r.be32();
  if (r.failed() || r.left() / VSAN_MGR_ATTR_LEN < count) return VSAN_MGR_ERR_SHORT;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t number = r.be32();
    const uint32_t v = r.be32();
    const uint32_t w2 = r.be32();
    // The first record with the wanted number wins over later duplicates. A null value matches
    // nothing, so a check-only walk that finds every record ends in VSAN_MGR_ERR_NO_ATTR, which
    // vsan_change_parse does not treat as an error. word2 must be valid whenever value is.
    if (value != nullptr && number == attribute) {
      *value = v;
      *word2 = w2;
      return 0;
    }
  }
  return VSAN_MGR_ERR_NO_ATTR;
}
}  // namespace

int vsan_change_parse(std::span<const uint8_t> payload, int32_t* range_flag, vsan_set_t* configure, int32_t* single,
                      uint32_t* word, uint32_t* deleted, vsan_set_t* second, vsan_set_t* del) {
  if (range_flag == nullptr || configure == nullptr || single == nullptr || word == nullptr || deleted == nullptr ||
      second == nullptr || del == nullptr)
    return VSAN_MGR_ERR_ARG;
  bio::reader r(payload);
  const uint32_t range = r.be32();
  const uint32_t one = r.be32();
  const uint32_t w = r.be32();
  const uint32_t d = r.be32();
  // Decoded aside, so a refused payload leaves the caller's sets as they were.
  std::array<vsan_set_t, 3> sets;
  // The sets lie in the payload as configure, second, del, which is not the order of the
  // parameters.
  for (vsan_set_t& s : sets) {
    if (!get_vsan_set(r, &s)) return r.failed() ? VSAN_MGR_ERR_SHORT : VSAN_MGR_ERR_ARG;
  }
  // A notification cut inside its attribute records is refused whole.
  if (walk_attrs(r, 0, nullptr, nullptr) == VSAN_MGR_ERR_SHORT) return VSAN_MGR_ERR_SHORT;
  *range_flag = static_cast<int32_t>(range);
  *single = static_cast<int32_t>(one);
  *word = w;
  *deleted = d;
  *configure = sets[0];
  *second = sets[1];
  *del = sets[2];
  return 0;
}

int vsan_change_attr_get(std::span<const uint8_t> payload, uint32_t attribute, uint32_t* value, uint32_t* word2) {
  if (value == nullptr || word2 == nullptr) return VSAN_MGR_ERR_ARG;
  bio::reader r(payload);
  // The fixed length includes the four-byte record count, so stopping 4 short leaves the reader on
  // the count that walk_attrs reads first. The sets are skipped without a look at their size
  // words.
  r.skip(VSAN_MGR_CHANGE_FIXED_LEN - 4);
  if (r.failed()) return VSAN_MGR_ERR_SHORT;
  return walk_attrs(r, attribute, value, word2);
}
