#pragma once

// Input layout of manager_fuzzer, shared with its seed tool: a run of
// requests to one fresh service manager, each
//   u8   which transaction: kCodes[byte % size]
//   u16  little-endian length n of the request
//   n    bytes: the request parcel's data, interface token first
// Binder items of a request index one side table, the same for every
// request of an input: kServiceA, kServiceB (services that register under
// their chain), kListener (a notification callback) and kPlain (a binder
// that implements no interface).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ManagerInterfaces.h"

namespace camres::fuzz::manager {

namespace codes = ::android::hidl::manager::V1_0::detail;

// The manager's own transactions, and two that its base stub answers.
constexpr uint32_t kCodes[] = {
        codes::kGetTransaction,
        codes::kAddTransaction,
        codes::kListTransaction,
        codes::kListByInterfaceTransaction,
        codes::kRegisterForNotificationsTransaction,
        codes::kDebugDumpTransaction,
        codes::kUnregisterForNotificationsTransaction,
        0x0f504e47,  // ping
        0x0f43484e,  // interfaceChain
        codes::kTryUnregisterTransaction,
};
constexpr size_t kCodeCount = sizeof(kCodes) / sizeof(kCodes[0]);

enum SideTable : int32_t { kServiceA, kServiceB, kListener, kPlain, kSideTableSize };

// Requests of one input beyond this are not run (each may start threads).
constexpr size_t kMaxRequests = 16;

// The index of `code` in kCodes.
constexpr uint8_t codeIndex(uint32_t code) {
    for (size_t i = 0; i < kCodeCount; ++i) {
        if (kCodes[i] == code) return static_cast<uint8_t>(i);
    }
    return 0;
}

inline void appendRequest(std::vector<uint8_t>* input, uint32_t code, const uint8_t* data, size_t n) {
    input->push_back(codeIndex(code));
    input->push_back(static_cast<uint8_t>(n & 0xff));
    input->push_back(static_cast<uint8_t>((n >> 8) & 0xff));
    input->insert(input->end(), data, data + n);
}

}  // namespace camres::fuzz::manager
