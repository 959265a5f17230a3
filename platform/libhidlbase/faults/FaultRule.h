#pragma once

// One fault rule as written (docs/faults.md) and as the injector keeps it:
// what it selects, what it does, and how often.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hidl/TransactionObserver.h>
#include <utils/Errors.h>
#include <utils/ParseInt.h>

#include "observe/MethodTable.h"

namespace android::hardware::details {

enum class FaultKind : uint8_t { kStatus, kDelay, kDrop, kHang, kDie };

struct FaultRule {
    // ---- what it selects; an empty or unset field selects every call ----
    CallSide side = CallSide::kServer;
    CallPhase phase = CallPhase::kStart;
    std::string instance;           // a name this process registered
    std::string instanceInterface;  // of instance=FQNAME/NAME: the fqName
    std::string interface;          // a whole descriptor, or the name after "::"
    std::optional<uint32_t> code;
    std::string method;
    std::vector<MethodKey> methodKeys;  // what `method` resolved to
    std::optional<pid_t> caller;

    // ---- what it does ----
    FaultKind kind = FaultKind::kStatus;
    status_t status = OK;
    std::chrono::nanoseconds delay{0};

    // ---- how often ----
    uint64_t after = 0;
    std::optional<uint64_t> count;
    uint32_t percent = 100;
    std::optional<uint64_t> seed;
};

// Where a rule went wrong: the 1-based column of the item in the rule, the
// item, and what was expected there.
struct FaultRuleError {
    size_t column = 1;
    std::string item;
    std::string expected;
};

// Parses one rule (no ';').
bool parseFaultRule(std::string_view text, FaultRule* rule, FaultRuleError* error);

// The rule in the grammar, its items in one fixed order; parses back to the
// same rule.
std::string formatFaultRule(const FaultRule& rule);

// The rules of a ';'-separated list, with the 1-based number of each among
// the list's non-empty rules; blanks around rules and items are allowed.
struct FaultRuleText {
    std::string_view text;
    size_t number = 0;
};
std::vector<FaultRuleText> splitFaultRules(std::string_view list);

// One line saying why `rule` (number `number` of its list) was refused.
std::string describeFaultRuleError(const FaultRuleText& rule, const FaultRuleError& error);

// The status of a name as utils/Errors.h spells it, or of a negative number.
std::optional<status_t> parseFaultStatus(std::string_view text);
// The name of a status for a rule's text: its Errors.h name, else the number.
std::string faultStatusText(status_t status);

// Decimal, or hex after "0x" (no octal: a leading 0 means nothing): rule
// numbers and the seed setting.
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return parseInt<T>(text.substr(2), 16);
    }
    return parseInt<T>(text, 10);
}

}  // namespace android::hardware::details
