// Forced into the instrumented fuzz build under clang 14 with libstdc++ 12,
// where std::unique_ptr is not standard-layout, so the server's checks that
// its queue entries are (their link first, read through a cast) fail to
// compile although the layout they rely on holds: no bases, no virtuals, the
// link declared first. The gcc builds keep the real checks.
#pragma once

#include <type_traits>

#include "feature/fdmi/server/fdmi_db.h"
#include "feature/fdmi/server/fdmi_fabric.h"
#include "feature/fdmi/server/fdmi_isw.h"

namespace std {
template <>
inline constexpr bool is_standard_layout_v<hba_ent_t> = true;
template <>
inline constexpr bool is_standard_layout_v<fdmi_port_attr_ent_t> = true;
template <>
inline constexpr bool is_standard_layout_v<fdmi_wait_q_ent_t> = true;
template <>
inline constexpr bool is_standard_layout_v<inter_sw_iu_t> = true;
}  // namespace std
