/*
 * Turns the text of fault rules into FaultRule values and back. splitFaultRules cuts a list at
 * semicolons; parseFaultRule resets the given rule and runs a Parser, which cuts it at commas,
 * fills the rule item by item and then checks the items against each other. The first problem
 * stops the parse and fills a FaultRuleError, which describeFaultRuleError joins with the rule's
 * text and number into one message. formatFaultRule writes items in a fixed order, whatever order
 * they were typed in. Nothing is quoted or escaped, so a comma or semicolon cannot be part of a
 * value.
 */
#include "faults/FaultRule.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>

#include <utils/ParseInt.h>

namespace android::hardware::details {
namespace {

using std::chrono::nanoseconds;

// Read in both directions: parseFaultStatus looks up by name, faultStatusText by value. Both take
// the first match, so if two names shared a value, the earlier one would be printed.
struct StatusName {
    std::string_view name;
    status_t status;
};
// Every failure utils/Errors.h names; OK is no fault.
constexpr StatusName kStatusNames[] = {
        {"UNKNOWN_ERROR", UNKNOWN_ERROR},
        {"BAD_TYPE", BAD_TYPE},
        {"FDS_NOT_ALLOWED", FDS_NOT_ALLOWED},
        {"UNEXPECTED_NULL", UNEXPECTED_NULL},
        {"NO_MEMORY", NO_MEMORY},
        {"INVALID_OPERATION", INVALID_OPERATION},
        {"BAD_VALUE", BAD_VALUE},
        {"NAME_NOT_FOUND", NAME_NOT_FOUND},
        {"PERMISSION_DENIED", PERMISSION_DENIED},
        {"NO_INIT", NO_INIT},
        {"ALREADY_EXISTS", ALREADY_EXISTS},
        {"DEAD_OBJECT", DEAD_OBJECT},
        {"BAD_INDEX", BAD_INDEX},
        {"NOT_ENOUGH_DATA", NOT_ENOUGH_DATA},
        {"WOULD_BLOCK", WOULD_BLOCK},
        {"TIMED_OUT", TIMED_OUT},
        {"UNKNOWN_TRANSACTION", UNKNOWN_TRANSACTION},
        {"FAILED_TRANSACTION", FAILED_TRANSACTION},
};

// Upper bound for delay:. It also keeps the multiplication in parseDuration far below the limit of
// a 64-bit nanosecond count.
constexpr nanoseconds kLongestDelay = std::chrono::hours(1);

// Used only in error messages. A new key has to be added here by hand as well as to Key and
// kKeyNames.
constexpr std::string_view kKeys =
        "side=, phase=, instance=, interface=, method=, code=, caller=, after=, count=, percent=, seed=";
constexpr std::string_view kActions = "status:STATUS, delay:DURATION, drop, hang, die";

// The keys of a rule, each allowed once.
enum Key : size_t {
    kSide,
    kPhase,
    kInstance,
    kInterface,
    kMethod,
    kCode,
    kCaller,
    kAfter,
    kCount,
    kPercent,
    kSeed,
    // Has no name of its own: every action claims this one slot, which is how a second action in a
    // rule is noticed.
    kAction,
    kKeyCount
};
// Indexed by Key, so the order must follow the enum: parseItem casts the position of a found name
// straight to a Key. The empty last entry stands for kAction and is left out of that search.
constexpr std::array<std::string_view, kKeyCount> kKeyNames = {
        "side", "phase", "instance", "interface", "method", "code", "caller", "after", "count", "percent", "seed", ""};

// Strips white space at both ends; text that is all blank comes back empty. skipped receives the
// number of leading characters dropped, which parse needs to report columns in the untrimmed text.
// The casts to unsigned char matter because std::isspace is undefined for negative values.
std::string_view trim(std::string_view s, size_t* skipped = nullptr) {
    size_t begin = 0;
    while (begin < s.size() && std::isspace(static_cast<unsigned char>(s[begin]))) ++begin;
    size_t end = s.size();
    while (end > begin && std::isspace(static_cast<unsigned char>(s[end - 1]))) --end;
    if (skipped != nullptr) *skipped = begin;
    return s.substr(begin, end - begin);
}

bool isIdentifier(std::string_view s) {
    // The empty test has to come first, since s[0] is read right after it.
    if (s.empty() || !(std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// "package@major.minor::Name"
bool isDescriptor(std::string_view s) {
    std::string_view package, interface;
    splitDescriptor(s, &package, &interface);
    if (package.empty() || !isIdentifier(interface)) return false;
    const std::string_view version = s.substr(package.size() + 1, s.size() - package.size() - 3 - interface.size());
    const size_t dot = version.find('.');
    // Splitting at the first dot means "1.0.2" is refused, because "0.2" is not an integer.
    if (dot == std::string_view::npos || !parseInt<uint32_t>(version.substr(0, dot)) ||
        !parseInt<uint32_t>(version.substr(dot + 1))) {
        return false;
    }
    return std::all_of(package.begin(), package.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; });
}

// Needs a whole number directly followed by a unit; a bare number, zero or anything above
// kLongestDelay gives nullopt. The first suffix that fits decides, with no second try: were "s"
// tested first, "250ms" would be read as "250m" seconds and refused.
std::optional<nanoseconds> parseDuration(std::string_view text) {
    struct Unit {
        std::string_view suffix;
        nanoseconds size;
    };
    // Longer suffixes first: "ms" before "s".
    constexpr Unit kUnits[] = {{"ns", nanoseconds(1)},
                               {"us", std::chrono::microseconds(1)},
                               {"ms", std::chrono::milliseconds(1)},
                               {"s", std::chrono::seconds(1)}};
    for (const Unit& unit : kUnits) {
        // With <= a suffix alone, such as "ns", is not taken as a number with a unit.
        if (text.size() <= unit.suffix.size() || !text.ends_with(unit.suffix)) continue;
        const std::optional<uint64_t> n = parseInt<uint64_t>(text.substr(0, text.size() - unit.suffix.size()));
        // The quotient is the largest count allowed in this unit, 3600 for "s" and 3600000 for
        // "ms". Comparing before multiplying means an enormous count is refused instead of
        // overflowing.
        if (!n || *n == 0 || *n > static_cast<uint64_t>(kLongestDelay / unit.size)) return std::nullopt;
        return unit.size * static_cast<int64_t>(*n);
    }
    return std::nullopt;
}

// Picks the largest unit that divides the delay without remainder, so nothing is rounded: 2000ms
// becomes "2s", while 1500ms stays "1500ms".
std::string durationText(nanoseconds d) {
    struct Unit {
        const char* suffix;
        nanoseconds size;
    };
    constexpr Unit kUnits[] = {
            {"s", std::chrono::seconds(1)}, {"ms", std::chrono::milliseconds(1)}, {"us", std::chrono::microseconds(1)}};
    for (const Unit& unit : kUnits) {
        if (d % unit.size == nanoseconds::zero()) return std::to_string(d / unit.size) + unit.suffix;
    }
    return std::to_string(d.count()) + "ns";
}

// A rule without an interface matches every key. A bare name such as "IFoo" is compared with the
// interface name alone, in whatever package; a full descriptor must agree in package and name. Its
// version is not compared.
bool interfaceMatches(const FaultRule& rule, const MethodKey& key) {
    if (rule.interface.empty()) return true;
    std::string_view package, interface;
    splitDescriptor(rule.interface, &package, &interface);
    if (interface.empty()) return key.interface == rule.interface;
    return key.package == package && key.interface == interface;
}

// One item of a rule, where it stands.
struct Item {
    std::string_view text;
    // Counted from 1 in the text given to parse, after leading blanks.
    size_t column;
};

// Serves a single parse: seen and kept gather what the rule has claimed and are not reset. After a
// failure the rule may be partly filled, so it is meaningful only when parse returned true.
class Parser {
  public:
    Parser(FaultRule* r, FaultRuleError* e) : rule(r), error(e) {}

    bool parse(std::string_view text) {
        std::vector<Item> items;
        size_t start = 0;
        for (;;) {
            const size_t comma = text.find(',', start);
            // npos as a length means "to the end", which covers the last item. After a trailing
            // comma start equals text.size(), which substr accepts, giving an empty item that
            // parseItem refuses.
            const std::string_view raw = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
            size_t skipped = 0;
            const std::string_view item = trim(raw, &skipped);
            // In "side=server, drop" the second piece starts at offset 12 and skips one blank, so
            // "drop" is reported at column 14.
            items.push_back(Item{item, start + skipped + 1});
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        for (const Item& item : items) {
            if (!parseItem(item)) return false;
        }
        // Runs only once all items are stored, because its rules must not depend on the order in
        // which items were written.
        return check(text);
    }

  private:
    // Returns false so that callers can write return fail(...). The item's text is copied, so the
    // error does not depend on the parsed text staying alive.
    bool fail(const Item& item, std::string expected) {
        error->column = item.column;
        error->item = std::string(item.text);
        error->expected = std::move(expected);
        return false;
    }

    bool parseItem(const Item& item) {
        if (item.text.empty()) return fail(item, "an item between the commas");
        // An equals sign anywhere makes the item a key; only items without one are tried as
        // actions.
        const size_t equals = item.text.find('=');
        if (equals == std::string_view::npos) return parseAction(item);
        const std::string_view name = item.text.substr(0, equals);
        const std::string_view value = item.text.substr(equals + 1);
        // The search stops before the last entry; otherwise an item like "=x" would match its
        // empty name and be treated as kAction.
        const auto known = std::find(kKeyNames.begin(), kKeyNames.end() - 1, name);
        if (known == kKeyNames.end() - 1) {
            return fail(item, "one of " + std::string(kKeys) + " or an action (" + std::string(kActions) + ")");
        }
        const Key key = static_cast<Key>(known - kKeyNames.begin());
        // Claimed before the value is looked at, so a repeated key is reported as a repeat even
        // when its second value is also bad.
        if (!claim(key, item)) return false;
        if (value.empty()) return fail(item, "a value after " + std::string(name) + "=");
        switch (key) {
            case kSide:
                if (value == "server") {
                    rule->side = CallSide::kServer;
                } else if (value == "client") {
                    rule->side = CallSide::kClient;
                } else {
                    return fail(item, "side=server or side=client");
                }
                return true;
            case kPhase:
                if (value == "start") {
                    rule->phase = CallPhase::kStart;
                } else if (value == "end") {
                    rule->phase = CallPhase::kEnd;
                } else {
                    return fail(item, "phase=start or phase=end");
                }
                return true;
            case kInstance: {
                const size_t slash = value.rfind('/');
                const std::string_view name = slash == std::string_view::npos ? value : value.substr(slash + 1);
                if (name.empty() || name.find_first_of(" \t") != std::string_view::npos ||
                    (slash != std::string_view::npos && !isDescriptor(value.substr(0, slash)))) {
                    return fail(item, "instance=NAME or instance=PACKAGE@VERSION::INTERFACE/NAME");
                }
                rule->instance = std::string(name);
                if (slash != std::string_view::npos) rule->instanceInterface = std::string(value.substr(0, slash));
                return true;
            }
            case kInterface:
                if (!isDescriptor(value) && !isIdentifier(value)) {
                    return fail(item,
                                "interface=PACKAGE@VERSION::INTERFACE or interface=INTERFACE (the name after ::)");
                }
                rule->interface = std::string(value);
                return true;
            case kMethod:
                if (!isIdentifier(value)) return fail(item, "method=NAME");
                rule->method = std::string(value);
                return true;
            case kCode:
                // The optional is stored before it is tested: a failed parse leaves it empty, and
                // fail then ends the parse. caller=, count= and seed= work the same way.
                rule->code = parseNumber<uint32_t>(value);
                return rule->code ? true : fail(item, "code=N, a transaction code (decimal, or hex after 0x)");
            case kCaller:
                rule->caller = parseNumber<pid_t>(value);
                return rule->caller && *rule->caller > 0 ? true : fail(item, "caller=PID, a process id above 0");
            case kAfter:
                if (const auto n = parseNumber<uint64_t>(value); n) {
                    rule->after = *n;
                    return true;
                }
                return fail(item, "after=N, how many matching calls to let pass first (0 or more)");
            case kCount:
                rule->count = parseNumber<uint64_t>(value);
                return rule->count && *rule->count > 0 ? true
                                                       : fail(item, "count=N, how many times to fire (1 or more)");
            case kPercent:
                // 0 is refused, as such a rule could never fire.
                if (const auto p = parseNumber<uint32_t>(value); p && *p >= 1 && *p <= 100) {
                    rule->percent = *p;
                    return true;
                }
                return fail(item, "percent=P, a whole number from 1 to 100");
            case kSeed:
                rule->seed = parseNumber<uint64_t>(value);
                return rule->seed ? true : fail(item, "seed=N, a whole number (decimal, or hex after 0x)");
            case kAction:
            case kKeyCount: break;
        }
        return fail(item, "a known key");
    }

    bool parseAction(const Item& item) {
        const size_t colon = item.text.find(':');
        const std::string_view name = item.text.substr(0, colon);
        const std::string_view arg = colon == std::string_view::npos ? std::string_view() : item.text.substr(colon + 1);
        // Kept apart from arg because an empty arg is ambiguous: "drop:" has a colon and is
        // refused, and so is "status" without one.
        const bool hasArg = colon != std::string_view::npos;
        if (name == "status" && hasArg) {
            const std::optional<status_t> status = parseFaultStatus(arg);
            if (!status) {
                return fail(item,
                            "status:NAME with a failure as utils/Errors.h spells it (e.g. DEAD_OBJECT, TIMED_OUT) "
                            "or status:-N, a negative number");
            }
            rule->kind = FaultKind::kStatus;
            rule->status = *status;
        } else if (name == "delay" && hasArg) {
            const std::optional<nanoseconds> delay = parseDuration(arg);
            if (!delay) {
                return fail(item,
                            "delay:DURATION, a whole number with ns, us, ms or s (e.g. 250ms), above 0 and at "
                            "most 1 hour");
            }
            rule->kind = FaultKind::kDelay;
            rule->delay = *delay;
        } else if (!hasArg && (name == "drop" || name == "hang" || name == "die")) {
            rule->kind = name == "drop" ? FaultKind::kDrop : name == "hang" ? FaultKind::kHang : FaultKind::kDie;
        } else {
            return fail(item, "one of " + std::string(kKeys) + " or an action (" + std::string(kActions) + ")");
        }
        // Claimed last, unlike keys, so a malformed second action is reported for its form rather
        // than for being one too many.
        return claim(kAction, item);
    }

    // Records the item as the one holder of its key, or fails naming the earlier holder, for
    // example "one action (column 1 has drop)". check later uses the recorded items to point its
    // errors at the right column.
    bool claim(Key key, const Item& item) {
        if (seen[key] != nullptr) {
            return fail(item, std::string(key == kAction ? "one action" : "each key once") + " (column " +
                                      std::to_string(seen[key]->column) + " has " + std::string(seen[key]->text) + ")");
        }
        kept.push_back(item);
        seen[key] = &kept.back();
        return true;
    }

    // What items say together.
    bool check(std::string_view text) {
        if (seen[kAction] == nullptr) {
            // No single item is at fault here, so the whole rule is quoted.
            return fail(Item{trim(text), 1}, "an action (" + std::string(kActions) + ")");
        }
        const Item& action = *seen[kAction];
        if (rule->side == CallSide::kClient) {
            if (rule->kind == FaultKind::kDie) {
                return fail(action,
                            "an action a client can take: die ends the serving process, so it needs "
                            "side=server");
            }
            if (rule->kind == FaultKind::kDrop) {
                return fail(action,
                            "an action a client can take: drop loses a one-way call at its receiver, so it "
                            "needs side=server (a client that must not send uses status:)");
            }
            if (seen[kInstance] != nullptr) {
                return fail(*seen[kInstance],
                            "no instance= with side=client: a client's calls do not know the "
                            "instance they reach (select by interface=)");
            }
        }
        if (rule->kind == FaultKind::kDrop && rule->phase == CallPhase::kEnd) {
            return fail(action, "drop with phase=start: at the end the call was delivered already");
        }
        if (seen[kMethod] != nullptr && seen[kCode] != nullptr) {
            return fail(*seen[kCode], "method= or code=, not both");
        }
        if (seen[kPercent] == nullptr && seen[kSeed] != nullptr) {
            return fail(*seen[kSeed], "seed= only with percent=");
        }
        // Resolves the name to the method keys that calls can be compared with. It waits until
        // here because interface=, which narrows the candidates, may come after method=. A name
        // that leaves no key is refused, as the rule could never match.
        if (!rule->method.empty()) {
            for (const MethodKey& key : methodsNamed(rule->method)) {
                if (interfaceMatches(*rule, key)) rule->methodKeys.push_back(key);
            }
            if (rule->methodKeys.empty()) {
                return fail(*seen[kMethod],
                            "a method this process knows by name" +
                                    (rule->interface.empty() ? std::string() : " of " + rule->interface) +
                                    " (base, service manager and camera-resource methods; name others by code=N)");
            }
        }
        return true;
    }

    FaultRule* rule;
    FaultRuleError* error;
    // Points into kept; null means the key has not been given.
    std::array<const Item*, kKeyCount> seen{};
    // Each key is claimed at most once, so there are never more than kKeyCount entries and
    // push_back does not reallocate.
    std::vector<Item> kept = [] {
        std::vector<Item> v;
        v.reserve(kKeyCount);  // pointers into it stay valid
        return v;
    }();
};

}  // namespace

// Takes a name from the table, case-sensitively, or a negative number. Zero and positive numbers
// are refused, and so is "OK", since it is not in the table.
std::optional<status_t> parseFaultStatus(std::string_view text) {
    for (const StatusName& s : kStatusNames) {
        if (s.name == text) return s.status;
    }
    const std::optional<status_t> n = parseInt<status_t>(text);
    if (n && *n < 0) return n;
    return std::nullopt;
}

std::string faultStatusText(status_t status) {
    for (const StatusName& s : kStatusNames) {
        if (s.status == status) return std::string(s.name);
    }
    // Codes without a name are printed as plain numbers, a form parseFaultStatus reads too when
    // they are negative.
    return std::to_string(status);
}

// The rule is reset first, so nothing from an earlier use survives. error is written only on
// failure and otherwise keeps its old content.
bool parseFaultRule(std::string_view text, FaultRule* rule, FaultRuleError* error) {
    *rule = FaultRule{};
    return Parser(rule, error).parse(text);
}

std::string formatFaultRule(const FaultRule& rule) {
    // The side is written even if the rule's text left it out, so the output has at least one item
    // and add can put a comma before each further one.
    std::string out = rule.side == CallSide::kServer ? "side=server" : "side=client";
    auto add = [&out](std::string_view item) {
        out += ',';
        out += item;
    };
    if (rule.phase == CallPhase::kEnd) add("phase=end");
    if (!rule.instance.empty()) {
        add("instance=" + (rule.instanceInterface.empty() ? "" : rule.instanceInterface + "/") + rule.instance);
    }
    if (!rule.interface.empty()) add("interface=" + rule.interface);
    if (!rule.method.empty()) add("method=" + rule.method);
    // Numbers come out in decimal, even if they were typed in hex.
    if (rule.code) add("code=" + std::to_string(*rule.code));
    if (rule.caller) add("caller=" + std::to_string(*rule.caller));
    switch (rule.kind) {
        case FaultKind::kStatus: add("status:" + faultStatusText(rule.status)); break;
        case FaultKind::kDelay: add("delay:" + durationText(rule.delay)); break;
        case FaultKind::kDrop: add("drop"); break;
        case FaultKind::kHang: add("hang"); break;
        case FaultKind::kDie: add("die"); break;
    }
    if (rule.after != 0) add("after=" + std::to_string(rule.after));
    if (rule.count) add("count=" + std::to_string(*rule.count));
    if (rule.percent != 100) add("percent=" + std::to_string(rule.percent));
    if (rule.seed) add("seed=" + std::to_string(*rule.seed));
    return out;
}

// Blank pieces are dropped and not counted, so stray or trailing semicolons do no harm: "drop;;
// hang;" gives "drop" as rule 1 and "hang" as rule 2.
std::vector<FaultRuleText> splitFaultRules(std::string_view list) {
    std::vector<FaultRuleText> rules;
    size_t start = 0;
    for (;;) {
        const size_t semicolon = list.find(';', start);
        const std::string_view raw =
                list.substr(start, semicolon == std::string_view::npos ? semicolon : semicolon - start);
        const std::string_view rule = trim(raw);
        if (!rule.empty()) rules.push_back(FaultRuleText{rule, rules.size() + 1});
        if (semicolon == std::string_view::npos) break;
        start = semicolon + 1;
    }
    return rules;
}

// The column counts within the quoted rule, not within the whole list, provided that
// parseFaultRule was given rule.text.
std::string describeFaultRuleError(const FaultRuleText& rule, const FaultRuleError& error) {
    return "fault rule " + std::to_string(rule.number) + " \"" + std::string(rule.text) + "\" refused at column " +
           std::to_string(error.column) + " (\"" + error.item + "\"): expected " + error.expected;
}

}  // namespace android::hardware::details
