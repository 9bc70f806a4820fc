// Encoders and decoders of the platform's own formats, written down in
// docs/platform-messages.md and docs/frames.md. Every read goes through
// bio::reader, every write through bio::writer or the put_be helpers; nothing
// here touches a socket.
#include "platform/wire/wire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/byte_io.h"

namespace wire {

namespace {

// Turns the platform's records into big-endian bytes and back. Decoders built on bio::reader read
// their fields straight through and judge the outcome afterwards, so they rely on the reader
// remembering an earlier failure; bad input comes back as an empty optional or a cmd_result. Whole
// datagrams are a fixed-size header followed by the payload, and the descriptor helpers at the end
// all sit on frame_desc_decode and frame_desc_encode. No state is kept between calls, but an
// encoder and its decoder must keep the same field order and widths.
constexpr uint8_t k_magic[4] = {'Z', 'U', 'N', 'O'};
constexpr uint8_t k_bind_magic[4] = {'F', 'C', 'B', 'D'};
constexpr uint16_t k_bind_version = 1;

// u16 length, then the bytes; length 0 is "none". A zero byte inside would
// silently shorten the text once it is used as a C string, so it is refused.
bool read_text(bio::reader& r, std::optional<std::string>& out) {
  const uint16_t n = r.be16();
  const std::span<const uint8_t> v = r.view(n);
  // Checked before n is looked at: after a failed read n says nothing, and taking it for 0 would
  // turn a cut-off payload into "none".
  if (r.failed()) return false;
  if (n == 0) {
    out.reset();
    return true;
  }
  if (std::find(v.begin(), v.end(), uint8_t{0}) != v.end()) return false;
  out.emplace(v.begin(), v.end());
  return true;
}

void put_text(bio::writer& w, std::string_view t) {
  w.be16(static_cast<uint32_t>(t.size()));
  w.bytes({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
}

// The text an optional holds, empty for none (both travel as length 0).
std::string_view text_or_none(const std::optional<std::string>& t) {
  // The view points into the optional's own string, so it is good only while that optional is
  // alive and unchanged.
  return t ? std::string_view(*t) : std::string_view();
}

// Exactly n bytes, all written by fill: a size worked out wrong is a
// programming error, stopped at once rather than sent short or padded.
template <typename Fill>
bytes sized(size_t n, Fill fill) {
  bytes out(n);
  bio::writer w(out);
  fill(w);
  // The buffer has its final size before fill runs, so a sum that is too small shows as a failed
  // writer and one that is too large as w.size() below n.
  if (w.failed() || w.size() != n) std::abort();
  return out;
}

// What a command's payload holds, in this order: a context word if context is set, then so many
// u32 words, then so many length-prefixed texts. corvin_cmd_decode uses the counts as loop bounds
// on corvin_cmd's arrays without a further check, so words may not exceed 4 nor texts 2 unless
// those arrays grow.
struct cmd_row {
  uint32_t opcode;
  bool context;
  uint8_t words;
  uint8_t texts;
};
// The switchover row, for example, takes a context and 4 words, 20 bytes in all; the cfg-write row
// takes a context and two texts, at least 4 + 2 + 2 = 8 bytes.
constexpr cmd_row k_cmds[] = {
    {OPC_CMD_CFG_WRITE, true, 0, 2},      {OPC_CMD_VARN_SHRINK, true, 1, 0},
    {OPC_CMD_GSYNC_SNAPSHOT, true, 0, 1}, {OPC_CMD_GSYNC_READY, true, 0, 1},
    {OPC_CMD_GSYNC_FAILED, true, 0, 0},   {OPC_CMD_SWITCHOVER, true, 4, 0},
    {OPC_CMD_SWITCHOVER_DONE, false, 0, 0}, {OPC_CMD_ACTIVE_MARKER, false, 0, 0},
};

}  // namespace

// The fields add up to ZUNO_HDR_LEN: 4 bytes of magic, two u16 and seven u32 make 4 + 4 + 28 = 36.
// zuno_decode reads them in the same order.
void zuno_hdr_encode(const zuno_hdr& h, std::span<uint8_t, ZUNO_HDR_LEN> out) {
  bio::writer w(out);
  w.bytes(k_magic);
  w.be16(ZUNO_VERSION);
  w.be16(h.flags);
  w.be32(h.opcode);
  w.be32(h.token);
  w.be32(h.src.node);
  w.be32(h.src.service);
  w.be32(h.dst.node);
  w.be32(h.dst.service);
  w.be32(h.payload_len);
}

// Leaves src at 0, 0 and payload_len at 0. zuno_encode fills in the length later but not the
// source, so that is left to the caller.
zuno_hdr answer_hdr(const zuno_hdr& request, uint16_t flags) {
  zuno_hdr h;
  h.flags = flags;
  h.opcode = request.opcode;
  h.token = request.token;
  h.dst = request.src;
  return h;
}

bytes zuno_encode(const zuno_hdr& h, std::span<const uint8_t> payload) {
  bytes out(ZUNO_HDR_LEN + payload.size());
  // Works on a copy so that the length can be set: a 10-byte payload gives a 46-byte datagram with
  // 10 in its length word.
  zuno_hdr head = h;
  head.payload_len = static_cast<uint32_t>(payload.size());
  zuno_hdr_encode(head, std::span<uint8_t, ZUNO_HDR_LEN>(out.data(), ZUNO_HDR_LEN));
  bio::writer w(std::span<uint8_t>(out).subspan(ZUNO_HDR_LEN));
  w.bytes(payload);
  return out;
}

std::optional<zuno_datagram> zuno_decode(std::span<const uint8_t> in) {
  bio::reader r(in);
  uint8_t magic[4];
  r.bytes(magic);
  const uint16_t version = r.be16();
  zuno_datagram d;
  d.hdr.flags = r.be16();
  d.hdr.opcode = r.be32();
  d.hdr.token = r.be32();
  d.hdr.src.node = r.be32();
  d.hdr.src.service = r.be32();
  d.hdr.dst.node = r.be32();
  d.hdr.dst.service = r.be32();
  d.hdr.payload_len = r.be32();
  // failed() comes first, so magic is not compared when a short input may have left it unset.
  if (r.failed() || std::memcmp(magic, k_magic, sizeof magic) != 0 || version != ZUNO_VERSION) return std::nullopt;
  // A cut-off and a padded datagram are both refused: 40 bytes leave 4 after the header, and only
  // payload_len 4 passes.
  if (r.left() != d.hdr.payload_len || d.hdr.payload_len > ZUNO_MAX_PAYLOAD) return std::nullopt;
  d.payload = r.rest();
  return d;
}

bytes corvin_hello_encode(const corvin_hello& h) {
  const std::string_view startup = text_or_none(h.startup_cfg_base), running = text_or_none(h.running_cfg_base),
                         debug = text_or_none(h.debug_cfg_base);
  // 24 is the six u32 words and 8 the four u16 text lengths. A field added below must be added to
  // this sum too, or sized aborts.
  return sized(24 + 8 + startup.size() + running.size() + debug.size() + h.file_prefix.size(), [&](bio::writer& w) {
    w.be32(static_cast<uint32_t>(h.heartbeat_ms));
    w.be32(h.start_kind);
    w.be32(h.stateless);
    w.be32(h.srv_type);
    w.be32(h.handshake_done);
    w.be32(h.condition_verified);
    put_text(w, startup);
    put_text(w, running);
    put_text(w, debug);
    put_text(w, h.file_prefix);
  });
}

std::optional<corvin_hello> corvin_hello_decode(std::span<const uint8_t> payload) {
  bio::reader r(payload);
  corvin_hello h;
  h.heartbeat_ms = static_cast<int32_t>(r.be32());
  h.start_kind = r.be32();
  h.stateless = r.be32();
  h.srv_type = r.be32();
  h.handshake_done = r.be32();
  h.condition_verified = r.be32();
  std::optional<std::string> prefix;
  // These calls also catch a payload that ended within the six words, since read_text returns
  // false once the reader has failed.
  if (!read_text(r, h.startup_cfg_base) || !read_text(r, h.running_cfg_base) || !read_text(r, h.debug_cfg_base) ||
      !read_text(r, prefix))
    return std::nullopt;
  h.file_prefix = prefix.value_or("");
  return h;
}

// Reads what the opcode's row prescribes into a local command and moves it to out only on ok, so
// after another result out still holds what the caller put there. short_payload also covers a text
// with a zero byte in it, because read_text refuses both alike. Bytes after the last field are
// ignored.
cmd_result corvin_cmd_decode(uint32_t opcode, std::span<const uint8_t> payload, corvin_cmd& out) {
  const auto* row = std::find_if(std::begin(k_cmds), std::end(k_cmds),
                                 [opcode](const cmd_row& c) { return c.opcode == opcode; });
  if (row == std::end(k_cmds)) return cmd_result::not_command;
  bio::reader r(payload);
  corvin_cmd c;
  c.opcode = opcode;
  if (row->context) c.context = r.be32();
  for (size_t i = 0; i < row->words; ++i) c.words[i] = r.be32();
  for (size_t i = 0; i < row->texts; ++i)
    if (!read_text(r, c.texts[i])) return cmd_result::short_payload;
  // Needed for rows without texts, where no read_text has looked at the reader: a shrink command
  // of 6 bytes gets its context, fails on the word and ends here.
  if (r.failed()) return cmd_result::short_payload;
  out = std::move(c);
  return cmd_result::ok;
}

bytes cfg_write_cmd_encode(uint32_t context, std::string_view cfg_base, std::string_view dbg_base) {
  // One 4 is the context, the other the two text lengths: "ab" and an empty text give 10 bytes.
  // corvin_cmd_decode reads them back as texts[0] and texts[1], the empty one as nullopt.
  return sized(4 + 4 + cfg_base.size() + dbg_base.size(), [&](bio::writer& w) {
    w.be32(context);
    put_text(w, cfg_base);
    put_text(w, dbg_base);
  });
}

bytes shrink_cmd_encode(uint32_t context, int32_t threshold) {
  return sized(8, [&](bio::writer& w) {
    w.be32(context);
    // A negative threshold travels as its two's complement, -1 as 0xFFFFFFFF. corvin_cmd_decode
    // hands it back unsigned in words[0], so a receiver must cast it to see the sign.
    w.be32(static_cast<uint32_t>(threshold));
  });
}

// Needs 8 bytes and accepts more, so a completion with a further word, such as the flags of
// OPC_CORVIN_SNAPSHOT_DONE, decodes too.
std::optional<completion> completion_decode(std::span<const uint8_t> payload) {
  bio::reader r(payload);
  completion c;
  c.context = r.be32();
  c.status = static_cast<int32_t>(r.be32());
  if (r.failed()) return std::nullopt;
  return c;
}

std::optional<store_status> store_status_decode(std::span<const uint8_t> payload) {
  bio::reader r(payload);
  store_status s;
  s.failed_writes = r.be32();
  s.last_error = r.be32();
  // Any nonzero word counts as failing, not just 1.
  s.failing = r.be32() != 0;
  if (r.failed()) return std::nullopt;
  return s;
}

void frame_hdr_encode(const fc_hdr& h, std::span<uint8_t, FRAME_HDR_LEN> out) {
  bio::writer w(out);
  // VFT: R_CTL, version 0 and type 0 (Fibre Channel) in byte 1, priority 0,
  // VF_ID in bits 12..1 of the low half-word, then the hop count.
  w.u8(VFT_R_CTL);
  w.u8(0);
  // Masking before the shift keeps an oversized VSAN out of the priority bits 15..13. VSAN 10
  // becomes 0x0014 and 4095 becomes 0x1FFE.
  w.be16((uint32_t{h.vsan} & 0xFFFu) << 1);
  w.u8(h.hop_count);
  w.zeros(3);
  w.u8(h.r_ctl);
  w.be24(h.d_id);
  w.u8(h.cs_ctl);
  w.be24(h.s_id);
  w.u8(h.type);
  w.be24(h.f_ctl);
  w.u8(h.seq_id);
  w.u8(h.df_ctl);
  w.be16(h.seq_cnt);
  w.be16(h.ox_id);
  w.be16(h.rx_id);
  w.be32(h.param);
}

bytes frame_encode(const fc_hdr& h, std::span<const uint8_t> payload) {
  bytes out(FRAME_HDR_LEN + payload.size());
  frame_hdr_encode(h, std::span<uint8_t, FRAME_HDR_LEN>(out.data(), FRAME_HDR_LEN));
  bio::writer w(std::span<uint8_t>(out).subspan(FRAME_HDR_LEN));
  w.bytes(payload);
  return out;
}

std::optional<fc_frame> frame_decode(std::span<const uint8_t> in) {
  bio::reader r(in);
  const uint8_t vft_r_ctl = r.u8();
  const uint8_t ver_type = r.u8();
  const uint16_t vf = r.be16();
  fc_frame f;
  f.hdr.hop_count = r.u8();
  r.skip(3);
  f.hdr.r_ctl = r.u8();
  f.hdr.d_id = r.be24();
  f.hdr.cs_ctl = r.u8();
  f.hdr.s_id = r.be24();
  f.hdr.type = r.u8();
  f.hdr.f_ctl = r.be24();
  f.hdr.seq_id = r.u8();
  f.hdr.df_ctl = r.u8();
  f.hdr.seq_cnt = r.be16();
  f.hdr.ox_id = r.be16();
  f.hdr.rx_id = r.be16();
  f.hdr.param = r.be32();
  // Byte 1 holds the version (top two bits) and the tagged frame's type
  // (next four); only version 0 over Fibre Channel (type 0) is carried.
  if (r.failed() || vft_r_ctl != VFT_R_CTL || (ver_type & 0xFC) != 0) return std::nullopt;
  // The shift drops bit 0 and the mask the priority bits, so 0x0014 and 0x6014 both give VSAN 10.
  f.hdr.vsan = static_cast<uint16_t>((vf >> 1) & 0xFFFu);
  // The check above has proved that both headers are there, so the subspan is in range. fc2 starts
  // at byte 8 and payload at byte 32 of the same buffer.
  f.fc2 = in.subspan(VFT_HDR_LEN);
  f.payload = r.rest();
  return f;
}

frame_filter frame_filter_decode(std::span<const uint8_t, FRAME_FILTER_LEN> f) {
  frame_filter out;
  // The address sits in a 32-bit word; its top byte is dropped so that stray bits there cannot
  // upset the comparison with a 24-bit D_ID.
  out.d_id = bio::get_be32(f, FRAME_FILTER_DID_AT) & 0xFFFFFF;
  out.d_id_mask = bio::get_be32(f, FRAME_FILTER_DID_MASK_AT) & 0xFFFFFF;
  out.type = f[FRAME_FILTER_TYPE_AT];
  out.r_ctl = f[FRAME_FILTER_RCTL_AT];
  out.gs_type = f[FRAME_FILTER_GS_TYPE_AT];
  out.gs_subtype = f[FRAME_FILTER_GS_SUBTYPE_AT];
  return out;
}

bool frame_filter_admits(const frame_filter& f, const fc_hdr& h, std::span<const uint8_t> payload) {
  // Both sides are masked: d_id 0x010200 with mask 0xFFFF00 admits 0x010200 to 0x0102FF, and mask
  // 0 admits any address.
  if ((h.d_id & f.d_id_mask) != (f.d_id & f.d_id_mask)) return false;
  if (h.type != f.type || h.r_ctl != f.r_ctl) return false;
  // GS_TYPE and GS_SUBTYPE are bytes 4 and 5 of the CT header.
  constexpr size_t ct_gs_type_at = 4, ct_gs_subtype_at = 5;
  // The size test guards the two reads, so a payload under 6 bytes is not admitted.
  return payload.size() > ct_gs_subtype_at && payload[ct_gs_type_at] == f.gs_type &&
         payload[ct_gs_subtype_at] == f.gs_subtype;
}

std::array<uint8_t, BIND_MSG_LEN> bind_msg_encode(const frame_filter& f) {
  std::array<uint8_t, BIND_MSG_LEN> out{};
  bio::writer w(out);
  w.bytes(k_bind_magic);
  w.be16(k_bind_version);
  w.be16(0);
  w.be32(f.d_id & 0xFFFFFFu);
  w.be32(f.d_id_mask & 0xFFFFFFu);
  // These four bytes do not follow the member order of frame_filter: r_ctl goes last.
  // bind_msg_decode reads them the same way.
  w.u8(f.type);
  w.u8(f.gs_type);
  w.u8(f.gs_subtype);
  w.u8(f.r_ctl);
  return out;
}

std::optional<frame_filter> bind_msg_decode(std::span<const uint8_t> in) {
  bio::reader r(in);
  uint8_t magic[4];
  r.bytes(magic);
  const uint16_t version = r.be16();
  // The two bytes sent as 0 are skipped unread, so another value there is accepted.
  r.skip(2);
  frame_filter f;
  f.d_id = r.be32() & 0xFFFFFFu;
  f.d_id_mask = r.be32() & 0xFFFFFFu;
  f.type = r.u8();
  f.gs_type = r.u8();
  f.gs_subtype = r.u8();
  f.r_ctl = r.u8();
  // left() must be 0, so only a message of exactly 20 bytes is taken.
  if (r.failed() || r.left() != 0 || std::memcmp(magic, k_bind_magic, sizeof magic) != 0 || version != k_bind_version)
    return std::nullopt;
  return f;
}

}  // namespace wire

// ---- the frame descriptor (declared in platform/frame_sock.h) ----------------

frame_desc_t frame_desc_decode(std::span<const uint8_t, FRAME_DESC_LEN> d) {
  // The number in an at field's name is its byte offset in the descriptor.
  frame_desc_t f;
  f.flags = bio::get_be16(d, FRAME_DESC_FLAGS_AT);
  f.at2 = bio::get_be16(d, 2);
  f.length = bio::get_be32(d, FRAME_DESC_LENGTH_AT);
  f.exchange = bio::get_be32(d, FRAME_DESC_EXCHANGE_AT);
  f.context = bio::get_be32(d, FRAME_DESC_CONTEXT_AT);
  f.at16 = d[16];
  f.at17 = d[17];
  f.at18 = d[18];
  f.at19 = d[19];
  f.at20 = bio::get_be32(d, 20);
  f.at24 = bio::get_be32(d, 24);
  f.at32 = bio::get_be32(d, 32);
  f.vsan = bio::get_be16(d, FRAME_DESC_VSAN_AT);
  f.at46 = bio::get_be16(d, 46);
  f.s_id = bio::get_be32(d, FRAME_DESC_SID_AT);
  f.d_id = bio::get_be32(d, FRAME_DESC_DID_AT);
  f.ox_id = bio::get_be16(d, FRAME_DESC_OXID_AT);
  f.rx_id = bio::get_be16(d, FRAME_DESC_RXID_AT);
  f.at60 = d[60];
  f.type = d[FRAME_DESC_TYPE_AT];
  f.at62 = d[62];
  f.at63 = d[63];
  f.at64 = d[64];
  f.r_ctl = d[FRAME_DESC_RCTL_AT];
  f.at66 = d[66];
  f.at67 = d[67];
  f.f_ctl = bio::get_be32(d, FRAME_DESC_FCTL_AT);
  f.at72 = bio::get_be32(d, 72);
  f.at78 = d[78];
  f.at79 = d[79];
  return f;
}

// Writes only the bytes a field covers and leaves the rest as they were, so frame_desc_bytes and
// rx_desc_fill zero the descriptor first. The offsets must stay those of frame_desc_decode.
void frame_desc_encode(const frame_desc_t& f, std::span<uint8_t, FRAME_DESC_LEN> d) {
  bio::put_be16(d, FRAME_DESC_FLAGS_AT, f.flags);
  bio::put_be16(d, 2, f.at2);
  bio::put_be32(d, FRAME_DESC_LENGTH_AT, f.length);
  bio::put_be32(d, FRAME_DESC_EXCHANGE_AT, f.exchange);
  bio::put_be32(d, FRAME_DESC_CONTEXT_AT, f.context);
  d[16] = f.at16;
  d[17] = f.at17;
  d[18] = f.at18;
  d[19] = f.at19;
  bio::put_be32(d, 20, f.at20);
  bio::put_be32(d, 24, f.at24);
  bio::put_be32(d, 32, f.at32);
  bio::put_be16(d, FRAME_DESC_VSAN_AT, f.vsan);
  bio::put_be16(d, 46, f.at46);
  bio::put_be32(d, FRAME_DESC_SID_AT, f.s_id);
  bio::put_be32(d, FRAME_DESC_DID_AT, f.d_id);
  bio::put_be16(d, FRAME_DESC_OXID_AT, f.ox_id);
  bio::put_be16(d, FRAME_DESC_RXID_AT, f.rx_id);
  d[60] = f.at60;
  d[FRAME_DESC_TYPE_AT] = f.type;
  d[62] = f.at62;
  d[63] = f.at63;
  d[64] = f.at64;
  d[FRAME_DESC_RCTL_AT] = f.r_ctl;
  d[66] = f.at66;
  d[67] = f.at67;
  bio::put_be32(d, FRAME_DESC_FCTL_AT, f.f_ctl);
  bio::put_be32(d, 72, f.at72);
  d[78] = f.at78;
  d[79] = f.at79;
}

namespace wire {

std::array<uint8_t, FRAME_DESC_LEN> frame_desc_bytes(const frame_desc_t& f) {
  std::array<uint8_t, FRAME_DESC_LEN> d{};
  frame_desc_encode(f, d);
  return d;
}

tx_desc tx_desc_decode(std::span<const uint8_t, FRAME_DESC_LEN> d) {
  const frame_desc_t f = frame_desc_decode(d);
  tx_desc t;
  t.exchange = f.exchange;
  t.context = f.context;
  t.vsan = f.vsan;
  // The descriptor keeps 24-bit values in 32-bit words, so 0xFF010203 is read as 0x010203.
  t.s_id = f.s_id & 0xFFFFFF;
  t.d_id = f.d_id & 0xFFFFFF;
  t.ox_id = f.ox_id;
  t.rx_id = f.rx_id;
  t.type = f.type;
  t.r_ctl = f.r_ctl;
  t.f_ctl = f.f_ctl & 0xFFFFFF;
  return t;
}

void rx_desc_fill(std::span<uint8_t, FRAME_DESC_LEN> d, const fc_hdr& h, uint32_t length, uint32_t exchange,
                  uint32_t context) {
  // Clears whatever an earlier use left in bytes that frame_desc_encode does not write.
  std::fill(d.begin(), d.end(), uint8_t{0});
  frame_desc_t f;
  f.length = length;
  f.exchange = exchange;
  f.context = context;
  f.vsan = h.vsan;
  f.s_id = h.s_id;
  f.d_id = h.d_id;
  f.ox_id = h.ox_id;
  f.rx_id = h.rx_id;
  f.type = h.type;
  f.r_ctl = h.r_ctl;
  f.f_ctl = h.f_ctl;
  frame_desc_encode(f, d);
}

}  // namespace wire
