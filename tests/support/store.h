// Store helpers shared by the suites: names from integers, one stored record
// fetched by key, and a store fault that is cleared when it goes out of scope.
//
//   const fdmi_wwn_t id = fdmi_test::wwn(0x1000000000000001);  // NAA 1, company id 00:00:00
//   std::optional<bytes> v = fdmi_test::stored_value(h, key);
//   {
//     fdmi_test::store_fault f("store", 1, VARN_ERR_IO);     // the next write fails
//     ...                                                    // the change under test
//   }                                                        // every fault cleared here
//   auto* p = fdmi_test::under_store_fault("store", 1, VARN_ERR_IO, [&] { return add(...); });
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/byte_io.h"
#include "platform/fake/fake_varn.h"
#include "platform/varn.h"

namespace fdmi_test {

// An 8-byte name, big-endian.
inline std::array<uint8_t, 8> wwn(uint64_t v) {
  std::array<uint8_t, 8> w{};
  bio::put_be64(w, 0, v);
  return w;
}

// The value stored under key in the open store h; nullopt when there is none
// or the fetch fails.
inline std::optional<std::vector<uint8_t>> stored_value(varn_hdl_t h, std::span<const uint8_t> key) {
  const varn_data_t k{key.data(), static_cast<uint32_t>(key.size())};
  int err = 0;
  const varn_data_t* v = varn2_fetch(h, &k, &err);
  if (v == nullptr || err != 0) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(v->data);
  return std::vector<uint8_t>(p, p + v->len);
}

// Arms varn_fault_set(op, nth, code) for its lifetime and clears every store
// fault when it ends, so a case that fails half-way leaves none armed.
// A default-made guard arms nothing and only clears.
class store_fault {
 public:
  store_fault() = default;
  store_fault(const char* op, uint32_t nth, int code) { varn_fault_set(op, nth, code); }
  ~store_fault() { varn_fault_set(nullptr, 0, 0); }
  store_fault(const store_fault&) = delete;
  store_fault& operator=(const store_fault&) = delete;

  // Arms one more fault under the same guard.
  void also(const char* op, uint32_t nth, int code) { varn_fault_set(op, nth, code); }
};

// f's result, with the one fault armed while f runs.
template <typename F>
decltype(auto) under_store_fault(const char* op, uint32_t nth, int code, F&& f) {
  const store_fault guard(op, nth, code);
  return f();
}

}  // namespace fdmi_test
