// FDMI database, attribute blocks: merging a registration's attributes into
// those an entry holds (one slot per attribute type, a later one replacing
// an earlier one), and owned copies of a block.
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_int.h"
#include "platform/byte_io.h"

using namespace fdmi_db_int;

namespace {

using merge_slots_t = std::array<std::span<const uint8_t>, FDMI_MERGE_SLOTS>;

// Fills the slots from one block; false when an entry runs past the block,
// its length is below 4 or its type has no slot.
bool merge_collect(std::span<const uint8_t> block, merge_slots_t& slots) {
  if (block.empty()) return true;
  bio::reader r(block);
  const uint32_t count = r.be32();
  if (r.failed()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.has(ATTR_HDR)) return false;
    const std::span<const uint8_t> at = r.rest();
    const uint16_t type = bio::get_be16(at, 0);
    const uint16_t len = bio::get_be16(at, 2);
    if (len < ATTR_HDR || len > r.left() || type >= FDMI_MERGE_SLOTS) return false;
    slots[type] = r.view(len);
  }
  return true;
}

}  // namespace

// too_large: well formed, but above limit (the room of the record it goes to).
merge_rc fdmi_db_int::attr_merge(std::span<const uint8_t> old_block, std::span<const uint8_t> new_block,
                                 std::unique_ptr<uint8_t[]>& out, uint32_t& size, uint32_t limit) {
  size = 0;
  merge_slots_t slots{};
  if (!merge_collect(old_block, slots) || !merge_collect(new_block, slots)) return merge_rc::malformed;
  uint32_t filled = 0;
  size_t total = ATTR_COUNT;
  for (const auto& s : slots) {
    if (s.empty()) continue;
    ++filled;
    total += s.size();
  }
  if (total > ATTR_BLOCK_MAX) return merge_rc::malformed;
  if (total > limit) return merge_rc::too_large;
  try {
    out = std::make_unique<uint8_t[]>(total);
  } catch (const std::bad_alloc&) {
    return merge_rc::nomem;
  }
  bio::writer w(out.get(), total);
  w.be32(filled);
  for (const auto& s : slots) w.bytes(s);
  size = static_cast<uint32_t>(total);
  return merge_rc::ok;
}

std::unique_ptr<uint8_t[]> fdmi_attr_merge(std::span<const uint8_t> old_block, std::span<const uint8_t> new_block,
                                           uint32_t& size) {
  std::unique_ptr<uint8_t[]> out;
  if (attr_merge(old_block, new_block, out, size) != merge_rc::ok) return nullptr;
  return out;
}

std::unique_ptr<uint8_t[]> fdmi_db_attr_block_copy(std::span<const uint8_t> block) {
  if (block.empty()) return nullptr;
  auto out = std::make_unique<uint8_t[]>(block.size());
  std::memcpy(out.get(), block.data(), block.size());
  return out;
}
