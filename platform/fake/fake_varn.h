// Test side of the store: a countdown fault injector for varn (platform/varn.h)
// that tests and fuzz targets arm to make one store operation fail, and the
// folders a test's stores are kept in.
#pragma once

#include <cstdint>
#include <filesystem>

// The n-th call (from 1) of the named operation from now on fails with code;
// op null clears every fault. Operation names are the function names without
// the "varn_" prefix ("store", "delete", "open", "create", "snapshot",
// "txn_begin", "txn_commit", ...; varn2_fetch is "fetch"). A firing fault
// leaves the store untouched (a commit that it fails rolls the transaction
// back); a pointer- or handle-returning operation then returns null/0 with
// *err (or *status) = code. nth 0 disarms op's faults.
void varn_fault_set(const char* op, uint32_t nth, int code);

// Points the stores at dir/volatile and dir/nonvolatile (FDMI_VOLATILE_DIR,
// FDMI_NONVOLATILE_DIR), making the folders that are not there yet.
void varn_use_dirs(const std::filesystem::path& dir);
