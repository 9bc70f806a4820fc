// Client of the VSAN manager: readers of its configuration-change
// notification (opcode 145). Both read within the payload given and never
// past it; the layout is in docs/fabric-services.md. What the server does
// with a change is its own business.
#pragma once

#include <cstdint>
#include <span>

#include "platform/pelta.h"

constexpr uint32_t VSAN_MGR_SERVICE = 23;
constexpr uint32_t VSAN_MGR_OPC_CFG_CHANGE = 145;  // notification
constexpr uint32_t VSAN_MGR_ATTR_INTEROP_MODE = 24;

constexpr int VSAN_MGR_ERR_ARG = 0x40a40001;      // null output or bad set size
constexpr int VSAN_MGR_ERR_SHORT = 0x40a40002;    // shorter than its fields or than its count
constexpr int VSAN_MGR_ERR_NO_ATTR = 0x40a40003;  // the attribute is not carried

// Fixed part before the attribute records: four words, three sets, a count.
constexpr uint32_t VSAN_MGR_CHANGE_FIXED_LEN = 16 + 3 * VSAN_SET_WIRE_LEN + 4;
constexpr uint32_t VSAN_MGR_ATTR_LEN = 12;

// 0 with every output written; nonzero with every output untouched. A
// payload cut short anywhere, its attribute records included, is refused.
[[nodiscard]] int vsan_change_parse(std::span<const uint8_t> payload, int32_t* range_flag, vsan_set_t* configure,
                                    int32_t* single, uint32_t* word, uint32_t* deleted, vsan_set_t* second,
                                    vsan_set_t* del);
// 0 with the first record of that attribute number in *value and *word2;
// nonzero (VSAN_MGR_ERR_NO_ATTR when none carries it) with both untouched.
[[nodiscard]] int vsan_change_attr_get(std::span<const uint8_t> payload, uint32_t attribute, uint32_t* value,
                                       uint32_t* word2);
