// FDMI database, attribute blocks: merging a registration's attributes into
// those an entry holds (one entry per attribute type, a later one replacing
// an earlier one), and owned copies of a block.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_db_int.h"
#include "platform/byte_io.h"

using namespace fdmi_db_int;

namespace {

// One entry per type, a later one replacing an earlier one; written back in
// ascending type order whatever the order received.
struct merge_entry {
  uint16_t type;
  std::span<const uint8_t> bytes;  // the whole entry, header included
};
using merge_set_t = std::vector<merge_entry>;

// Adds the entries of one block; false when an entry runs past the block or
// its length is below 4.
bool merge_collect(std::span<const uint8_t> block, merge_set_t& set) {
  if (block.empty()) return true;
  bio::reader r(block);
  const uint32_t count = r.be32();
  if (r.failed()) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!r.has(ATTR_HDR)) return false;
    const std::span<const uint8_t> at = r.rest();
    const uint16_t type = bio::get_be16(at, 0);
    const uint16_t len = bio::get_be16(at, 2);
    if (len < ATTR_HDR || len > r.left()) return false;
    const std::span<const uint8_t> entry = r.view(len);
    auto same = std::find_if(set.begin(), set.end(), [type](const merge_entry& m) { return m.type == type; });
    if (same != set.end())
      same->bytes = entry;
    else
      set.push_back({type, entry});
  }
  return true;
}

}  // namespace

// too_large: well formed, but above limit (the room of the record it goes to).
merge_rc fdmi_db_int::attr_merge(std::span<const uint8_t> old_block, std::span<const uint8_t> new_block,
                                 std::unique_ptr<uint8_t[]>& out, uint32_t& size, uint32_t limit) {
  size = 0;
  merge_set_t set;
  try {
    set.reserve(FDMI_ATTR_ROWS_MAX);
    if (!merge_collect(old_block, set) || !merge_collect(new_block, set)) return merge_rc::malformed;
  } catch (const std::bad_alloc&) {
    return merge_rc::nomem;
  }
  std::sort(set.begin(), set.end(), [](const merge_entry& a, const merge_entry& b) { return a.type < b.type; });
  size_t total = ATTR_COUNT;
  for (const merge_entry& m : set) total += m.bytes.size();
  if (total > ATTR_BLOCK_MAX) return merge_rc::malformed;
  if (total > limit) return merge_rc::too_large;
  try {
    out = std::make_unique<uint8_t[]>(total);
  } catch (const std::bad_alloc&) {
    return merge_rc::nomem;
  }
  bio::writer w(out.get(), total);
  w.be32(static_cast<uint32_t>(set.size()));
  for (const merge_entry& m : set) w.bytes(m.bytes);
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
  // Every byte is copied over: not zeroed first.
  auto out = std::make_unique_for_overwrite<uint8_t[]>(block.size());
  std::memcpy(out.get(), block.data(), block.size());
  return out;
}
