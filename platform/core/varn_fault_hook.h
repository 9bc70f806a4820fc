// The store's seam for a fault injector: before it acts, each operation of
// varn asks the installed check whether it is to fail, and with which code.
// The test backend installs one (platform/fake/fake_varn.h); the fdmi binary
// links none, so its stores never ask anything.
#pragma once

#include <optional>
#include <string_view>

// op is the operation's name without the "varn_" prefix ("store", "delete",
// "open", ...; varn2_fetch is "fetch"). A code: the operation fails with it
// and leaves the store untouched.
using varn_fault_check_fn = std::optional<int> (*)(std::string_view op);

// nullptr: no check.
void varn_fault_hook_set(varn_fault_check_fn check);
