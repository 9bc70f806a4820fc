// The store records of the server: key types, the key layout, every value
// layout and the mirror message that carries a record to the standby. Pure
// encode and decode over bytes, with no process state, so that a tool
// reading a store file decodes it with the same code that wrote it.
//
// Key (20 bytes): u16 type, u16 0, u32 VSAN, 8-byte name, u32 0. Types with
// the high bit set are database records (runtime_db), the others
// configuration (runtime_cfg).
// Values, big-endian:
//   SNMP notification  u32 enable
//   VSAN information   switch WWN[8], u32 ISW timeout s, u32 us, u8 local
//                      domain, u8 interop mode, u16 0, then 240 domain entries
//                      of {u32 reachable, u32 reserved, switch WWN[8], u32 virtual}
//   HBA entry          principal switch WWN[8], registering port WWN[8],
//                      u8 principal domain, 3 x 0, u32 FCID, u16 attribute
//                      length, u16 0, u32 locally registered, u32 ports,
//                      32 port WWNs (unused ones 0), the attribute block
//   port entry         u32 attribute length, the attribute block
//   suppress update    512-byte VSAN bitmap
//   FDMI-2 VSANs       512-byte VSAN bitmap (configuration), the same layout
//   pending announcement (name: u64 sequence number)
//                      u16 command, u16 0, origin descriptor[128], client
//                      CT preamble[16], client extended preamble[88], u32
//                      payload length p, the payload, u8 destination count
//                      n, n destination domains
// Mirror message (7802 write, 7803 deletion): u16 key length, u16 value
// length, the key, the value (none in a deletion).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint32_t FDMI_VARN_OP_ADD = 0xADD;
constexpr uint32_t FDMI_VARN_OP_DEL = 0xDE1;

constexpr uint16_t FDMI_VARN_KEY_SNMP_NOTIF = 0x0001;
// The VSANs whose HBAs may register FDMI-2 attributes: configuration, so it
// is saved with the startup configuration and survives a stateless start.
constexpr uint16_t FDMI_VARN_KEY_FDMI2 = 0x0002;
constexpr uint16_t FDMI_VARN_KEY_VSAN_INFO = 0x8000;
constexpr uint16_t FDMI_VARN_KEY_HBA_ENT = 0x8010;
constexpr uint16_t FDMI_VARN_KEY_PORT_ENT = 0x8020;
constexpr uint16_t FDMI_VARN_KEY_SUPPRESS_UPDATE = 0x8030;
// An announcement of the transmission queue that some domain has not
// answered yet; after the suppress list in key order, in sequence order.
constexpr uint16_t FDMI_VARN_KEY_ISW_PENDING = 0x8040;

constexpr uint32_t FDMI_VARN_KEY_LEN = 20;
constexpr uint32_t FDMI_VARN_KEY_FIELDS_LEN = 16;  // a key up to the end of its name
constexpr uint32_t FDMI_VARN_VAL_MAX = 5120;      // value limit of runtime_cfg / runtime_db
constexpr uint32_t FDMI_VARN_DBG_KEY_MAX = 128;   // key limit of runtime_dbg
constexpr uint32_t FDMI_VARN_DOMAINS = 240;       // domain entries of a VSAN value
constexpr uint32_t FDMI_VARN_DM_ENTRY_LEN = 20;
constexpr uint32_t FDMI_VARN_DM_TABLE_LEN = FDMI_VARN_DOMAINS * FDMI_VARN_DM_ENTRY_LEN;
constexpr uint32_t FDMI_VARN_VSAN_VAL_LEN = 20 + FDMI_VARN_DM_TABLE_LEN;
constexpr uint32_t FDMI_VARN_HBA_PORTS_MAX = 32;   // port names an HBA value has room for
constexpr uint32_t FDMI_VARN_HBA_PORTS_AT = 36;    // offset of the first port name
constexpr uint32_t FDMI_VARN_HBA_VAL_FIXED = FDMI_VARN_HBA_PORTS_AT + 8 * FDMI_VARN_HBA_PORTS_MAX;  // then the block
constexpr uint32_t FDMI_VARN_PORT_VAL_FIXED = 4;   // then the block
constexpr uint32_t FDMI_VARN_SNMP_VAL_LEN = 4;
constexpr uint32_t FDMI_VARN_SUPPRESS_VAL_LEN = 512;
constexpr uint32_t FDMI_VARN_PENDING_ORIGIN_AT = 4;
constexpr uint32_t FDMI_VARN_PENDING_CLIENT_AT = 132;
constexpr uint32_t FDMI_VARN_PENDING_EXT_AT = 148;
constexpr uint32_t FDMI_VARN_PENDING_PLEN_AT = 236;
constexpr uint32_t FDMI_VARN_PENDING_VAL_FIXED = 240;  // then payload, count, domains
constexpr uint32_t FDMI_VARN_PENDING_DESTS_MAX = 255;   // what the count holds
constexpr uint32_t FDMI_VARN_MIRROR_HEAD_LEN = 4;
constexpr uint32_t FDMI_OPC_VARN_ADD_SYNC = 7802;
constexpr uint32_t FDMI_OPC_VARN_DEL_SYNC = 7803;

static_assert(FDMI_VARN_DM_TABLE_LEN == 4800);
static_assert(FDMI_VARN_VSAN_VAL_LEN == 4820);
static_assert(FDMI_VARN_HBA_VAL_FIXED == 292);
static_assert(FDMI_VARN_VSAN_VAL_LEN <= FDMI_VARN_VAL_MAX);
static_assert(FDMI_VARN_PENDING_PLEN_AT + 4 == FDMI_VARN_PENDING_VAL_FIXED);

using fdmi_varn_key_t = std::array<uint8_t, FDMI_VARN_KEY_LEN>;
using fdmi_rec_wwn_t = std::array<uint8_t, 8>;

// ---- keys ------------------------------------------------------------------

struct fdmi_rec_key_t {
  uint16_t type = 0;
  uint32_t vsan = 0;
  fdmi_rec_wwn_t name{};
};

fdmi_varn_key_t fdmi_rec_key_encode(uint16_t type, uint32_t vsan, std::span<const uint8_t, 8> name);
fdmi_varn_key_t fdmi_rec_key_encode(uint16_t type);
// The key's type; 0 for a key shorter than its type field.
uint16_t fdmi_rec_key_type(std::span<const uint8_t> key);
// Type, VSAN and name; false for a key shorter than FDMI_VARN_KEY_FIELDS_LEN.
bool fdmi_rec_key_decode(std::span<const uint8_t> key, fdmi_rec_key_t* out);
// True for a database key type (runtime_db), false for configuration.
constexpr bool fdmi_rec_is_db_type(uint16_t type) { return (type & 0x8000u) != 0; }

// ---- values ----------------------------------------------------------------

// Why a value does not decode. need is the length the value would need;
// ports the port count an HBA value claims.
enum class fdmi_rec_fault : uint8_t { none, short_value, too_many_ports };
struct fdmi_rec_check_t {
  fdmi_rec_fault fault = fdmi_rec_fault::none;
  size_t need = 0;
  uint32_t ports = 0;
  [[nodiscard]] bool ok() const { return fault == fdmi_rec_fault::none; }
};

struct fdmi_rec_dm_t {
  uint32_t reachable = 0;
  uint32_t reserved = 0;
  fdmi_rec_wwn_t switch_wwn{};
  uint32_t virtual_dm = 0;
};

struct fdmi_rec_vsan_t {
  fdmi_rec_wwn_t switch_wwn{};
  uint32_t isw_timeout_sec = 0;
  uint32_t isw_timeout_usec = 0;
  uint8_t local_dm_id = 0;
  uint8_t interop_mode = 0;
  std::array<fdmi_rec_dm_t, FDMI_VARN_DOMAINS> dm{};
};

// The attribute block is a view: into the caller's bytes when encoding, into
// the value when decoded. attr_len is the length field as stored, set by the
// decoder (the encoder writes attr's size); a decoded block is that long.
struct fdmi_rec_hba_t {
  fdmi_rec_wwn_t principal_sw_wwn{};
  fdmi_rec_wwn_t reg_port_wwn{};
  uint8_t principal_dm_id = 0;
  uint32_t fcid = 0;
  uint32_t locally_registered = 0;
  uint32_t port_count = 0;
  std::array<fdmi_rec_wwn_t, FDMI_VARN_HBA_PORTS_MAX> ports{};
  std::span<const uint8_t> attr;
  uint16_t attr_len = 0;
};

struct fdmi_rec_port_t {
  std::span<const uint8_t> attr;
  uint32_t attr_len = 0;
};

// A pending announcement. payload and dests are views, as for attr above.
struct fdmi_rec_pending_t {
  uint16_t command = 0;
  std::array<uint8_t, 128> origin{};
  std::array<uint8_t, 16> client_hdr{};
  std::array<uint8_t, 88> client_ext{};
  std::span<const uint8_t> payload;
  std::span<const uint8_t> dests;  // domain IDs, one byte each
  uint32_t payload_len = 0;        // as stored, set by the decoder
};
// The value length of a pending announcement.
constexpr size_t fdmi_rec_pending_len(size_t payload, size_t dests) {
  return FDMI_VARN_PENDING_VAL_FIXED + payload + 1 + dests;
}

// Encoders write the whole value into out and return its length, or 0 when
// out is too small or the record does not fit its layout (more than 32
// ports, a block longer than its length field holds).
size_t fdmi_rec_snmp_encode(uint32_t enable, std::span<uint8_t> out);
size_t fdmi_rec_vsan_encode(const fdmi_rec_vsan_t& v, std::span<uint8_t> out);
size_t fdmi_rec_hba_encode(const fdmi_rec_hba_t& h, std::span<uint8_t> out);
size_t fdmi_rec_port_encode(const fdmi_rec_port_t& p, std::span<uint8_t> out);
// 0 also for more than 255 destinations.
size_t fdmi_rec_pending_encode(const fdmi_rec_pending_t& p, std::span<uint8_t> out);

// Decoders check the value as the restore does; a value longer than its
// layout decodes (the rest is not read). On a fault out holds the fixed
// fields the value does have (an HBA's port count and length as stored, all
// 32 port slots), so a tool can show a damaged record; attr stays empty.
fdmi_rec_check_t fdmi_rec_snmp_decode(std::span<const uint8_t> v, uint32_t* enable);
fdmi_rec_check_t fdmi_rec_vsan_decode(std::span<const uint8_t> v, fdmi_rec_vsan_t* out);
fdmi_rec_check_t fdmi_rec_hba_decode(std::span<const uint8_t> v, fdmi_rec_hba_t* out);
fdmi_rec_check_t fdmi_rec_port_decode(std::span<const uint8_t> v, fdmi_rec_port_t* out);
// A value too short for its payload, or for its destination list, is a
// short_value naming the length it would need.
fdmi_rec_check_t fdmi_rec_pending_decode(std::span<const uint8_t> v, fdmi_rec_pending_t* out);
// The suppress-update bitmap: the first FDMI_VARN_SUPPRESS_VAL_LEN bytes.
fdmi_rec_check_t fdmi_rec_suppress_decode(std::span<const uint8_t> v, std::span<const uint8_t>* bitmap);
// The FDMI-2 VSAN bitmap, laid out as the suppress-update one.
fdmi_rec_check_t fdmi_rec_fdmi2_decode(std::span<const uint8_t> v, std::span<const uint8_t>* bitmap);

// ---- mirror messages -------------------------------------------------------

// Why a mirror payload does not decode.
enum class fdmi_rec_mirror_fault : uint8_t { none, no_header, overrun, no_type };

struct fdmi_rec_mirror_t {
  uint16_t key_len = 0;    // as announced
  uint16_t value_len = 0;  // as announced
  std::span<const uint8_t> key;
  std::span<const uint8_t> value;  // empty for a deletion, or when none is carried
  fdmi_rec_mirror_fault fault = fdmi_rec_mirror_fault::none;
};

// The 4-byte head {key length, value length}; false for a length over 16 bits.
bool fdmi_rec_mirror_head(uint32_t key_len, uint32_t value_len, std::span<uint8_t, FDMI_VARN_MIRROR_HEAD_LEN> out);
// Reads {k, v, key, value}; with_value false reads no value (a deletion).
// Lengths that run past the payload, and a key too short for its type,
// are faults.
fdmi_rec_mirror_t fdmi_rec_mirror_decode(std::span<const uint8_t> payload, bool with_value);
