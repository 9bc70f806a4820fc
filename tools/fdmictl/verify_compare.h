// What verify finds when it lays the switches' copies of one VSAN side by
// side: every HBA that some switch lacks, and for the HBAs all hold, each
// HBA attribute, port list and port attribute that differs, with the value
// at each switch. The copies are walked once in identifier order (a merge of
// sorted lists), so tens of thousands of HBAs at a few switches cost a sort
// and one pass, and values are compared as the bytes the switches sent,
// decoded text only for what differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/fdmictl/fdmi_view.h"

namespace fdmictl {

// One switch's copy of the VSAN, as a reader gave it.
struct switch_copy {
  std::string sw;
  const vsan_view* view = nullptr;
};

// One difference: its JSON object (kind, hba_id, ... as docs/fdmictl.md
// lists them) and its line of text.
struct copy_difference {
  nlohmann::json j;
  std::string text;
};

struct vsan_comparison {
  std::vector<copy_difference> differences;
  size_t hba_count = 0;                  // distinct HBAs over every copy
  std::map<std::string, size_t> lacking;  // per switch: HBAs others hold that it has not
};

// Compares the copies of one VSAN; the switches are reported in the order
// given.
vsan_comparison compare_copies(uint32_t vsan, std::span<const switch_copy> copies);

}  // namespace fdmictl
