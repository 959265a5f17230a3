// The fault injector: the rules of this process, the transaction observer
// that applies them, the "fault" control topic and CAMRES_FAULTS.
#define LOG_TAG "HwBinderFaults"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <hidl/Faults.h>
#include <hidl/MethodNames.h>
#include <hidl/ProcessControl.h>
#include <hidl/TransactionObserver.h>
#include <hwbinder/IBinder.h>
#include <log/log.h>
#include <utils/ParseInt.h>
#include <utils/Settings.h>

#include "faults/FaultRule.h"
#include "lookup/ManagerInterfaces.h"

namespace android::hardware::details {
namespace {

using std::chrono::nanoseconds;

// What a dropped one-way call ends with, as the observers' kEnd sees it; its
// caller hears nothing either way.
constexpr status_t kDroppedStatus = FAILED_TRANSACTION;

// One installed rule and what it has done.
struct LiveRule {
    LiveRule(uint32_t i, FaultRule r, uint64_t s) : id(i), rule(std::move(r)), text(formatFaultRule(rule)), seed(s) {}

    const uint32_t id;
    const FaultRule rule;
    const std::string text;
    const uint64_t seed;  // of percent=
    std::atomic<uint64_t> matched{0};
    std::atomic<uint64_t> fired{0};
    std::atomic<bool> announced{false};
    std::atomic<bool> cleared{false};
    // Calls a hang holds wait here until the rule is cleared.
    std::mutex lock;
    std::condition_variable released;
    std::condition_variable holdingChanged;
    uint32_t holding = 0;  // guarded by lock
};

using RuleList = std::vector<std::shared_ptr<LiveRule>>;

class FaultObserver : public TransactionObserver {
  public:
    void onTransaction(const CallEvent& event, CallAction* action) override;
};

// Copy on write, as the observers are: a call copies one pointer under
// `publishLock` and reads its list without a lock.
struct Injector {
    std::mutex lock;  // one change at a time; guards the fields below it
    uint32_t nextId = 1;
    bool observing = false;
    RuleList rules;
    sp<FaultObserver> observer = sp<FaultObserver>::make();

    std::mutex publishLock;
    std::shared_ptr<const RuleList> current;  // guarded by publishLock

    // Set once at load, before any rule exists.
    uint64_t processSeed = 0;
};

// Never destroyed: calls may still run, or be held, while the process exits.
Injector& injector() {
    static Injector* const i = new Injector;
    return *i;
}

std::shared_ptr<const RuleList> snapshot() {
    Injector& in = injector();
    std::lock_guard<std::mutex> guard(in.publishLock);
    return in.current;
}

// With `in.lock` held. The observer is installed only while rules exist, so
// a process without faults keeps the unobserved road of every call.
void publish(Injector& in) {
    std::shared_ptr<const RuleList> next = in.rules.empty() ? nullptr : std::make_shared<const RuleList>(in.rules);
    {
        std::lock_guard<std::mutex> guard(in.publishLock);
        in.current.swap(next);
    }
    if (!in.rules.empty() && !in.observing) {
        addTransactionObserver(in.observer);
        in.observing = true;
    } else if (in.rules.empty() && in.observing) {
        removeTransactionObserver(in.observer);
        in.observing = false;
    }
}

void release(LiveRule& rule) {
    {
        std::lock_guard<std::mutex> guard(rule.lock);
        rule.cleared.store(true, std::memory_order_release);
    }
    rule.released.notify_all();
    rule.holdingChanged.notify_all();
}

uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// Whether match number `n` (counted from 0, after the skipped ones) is one
// of the percent= picks: a function of the seed and n alone, so a seed
// picks the same calls however the calls' threads interleave.
bool picked(const LiveRule& r, uint64_t n) {
    if (r.rule.percent >= 100) return true;
    return mix(r.seed ^ mix(n)) % 100 < r.rule.percent;
}

bool servesInstance(const FaultRule& rule) {
    for (const auto& [descriptor, name] : registeredServices()) {
        if (name == rule.instance && (rule.instanceInterface.empty() || descriptor == rule.instanceInterface)) {
            return true;
        }
    }
    return false;
}

bool selects(const FaultRule& rule, const CallEvent& e) {
    if (e.side != rule.side || e.phase != rule.phase) return false;
    if (rule.kind == FaultKind::kDrop && (e.flags & IBinder::FLAG_ONEWAY) == 0) return false;
    if (rule.code && e.code != *rule.code) return false;
    if (rule.caller && e.callingPid != *rule.caller) return false;
    if (!rule.interface.empty() || !rule.methodKeys.empty()) {
        std::string_view package, interface;
        splitDescriptor(e.interfaceDescriptor, &package, &interface);
        if (!rule.interface.empty()) {
            const bool whole = rule.interface.find("::") != std::string::npos;
            if (whole ? e.interfaceDescriptor != rule.interface : interface != rule.interface) return false;
        }
        if (!rule.methodKeys.empty()) {
            bool any = false;
            for (const MethodKey& key : rule.methodKeys) {
                any = any || (key.code == e.code && key.interface == interface && key.package == package);
            }
            if (!any) return false;
        }
    }
    // Last: it asks the registry of this process's services.
    return rule.instance.empty() || servesInstance(rule);
}

// Counts a match and says whether the rule fires on it.
bool fires(LiveRule& r) {
    const uint64_t n = r.matched.fetch_add(1, std::memory_order_relaxed);
    if (n < r.rule.after || !picked(r, n - r.rule.after)) return false;
    if (!r.rule.count) {
        r.fired.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    uint64_t fired = r.fired.load(std::memory_order_relaxed);
    while (fired < *r.rule.count) {
        if (r.fired.compare_exchange_weak(fired, fired + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

std::string describeCall(const CallEvent& e) {
    std::string what = std::string(e.interfaceDescriptor.empty() ? "(no interface token)" : e.interfaceDescriptor) +
                       " code " + std::to_string(e.code);
    if (const std::string_view name = methodName(e.interfaceDescriptor, e.code); !name.empty()) {
        what += " (" + std::string(name) + ")";
    }
    if ((e.flags & IBinder::FLAG_ONEWAY) != 0) what += ", one-way,";
    if (e.callingPid != 0) what += " from pid " + std::to_string(e.callingPid);
    return what;
}

void announce(LiveRule& r, const CallEvent& e) {
    if (r.announced.exchange(true, std::memory_order_relaxed)) return;
    ALOGI("fault rule %u (%s) fires for the first time, on a call of %s", r.id, r.text.c_str(),
          describeCall(e).c_str());
}

[[noreturn]] void die(LiveRule& r, const CallEvent& e) {
    ALOGI("fault rule %u (%s) ends this process with SIGKILL, at a call of %s", r.id, r.text.c_str(),
          describeCall(e).c_str());
    kill(getpid(), SIGKILL);
    // The signal is taken on the way back from kill(); never reached.
    std::_Exit(128 + SIGKILL);
}

void FaultObserver::onTransaction(const CallEvent& event, CallAction* action) {
    const std::shared_ptr<const RuleList> rules = snapshot();
    if (rules == nullptr) return;
    bool fired = false;
    bool replaced = false;
    status_t status = OK;
    nanoseconds delay{0};
    std::vector<LiveRule*> holds;
    for (const std::shared_ptr<LiveRule>& r : *rules) {
        if (r->cleared.load(std::memory_order_acquire) || !selects(r->rule, event) || !fires(*r)) continue;
        fired = true;
        switch (r->rule.kind) {
            case FaultKind::kStatus:
            case FaultKind::kDrop:
                // The first rule in id order decides what the call ends with.
                if (!replaced) {
                    replaced = true;
                    status = r->rule.kind == FaultKind::kDrop ? kDroppedStatus : r->rule.status;
                }
                break;
            case FaultKind::kDelay: delay += r->rule.delay; break;
            case FaultKind::kHang: {
                // Counted before it is announced: whoever reads the
                // announcement finds the call held.
                std::lock_guard<std::mutex> guard(r->lock);
                if (!r->cleared.load(std::memory_order_relaxed)) {
                    ++r->holding;
                    holds.push_back(r.get());
                    r->holdingChanged.notify_all();
                }
                break;
            }
            case FaultKind::kDie: die(*r, event);
        }
        announce(*r, event);
    }
    if (!fired) return;
    // The list holds the rules while this call waits on them.
    for (LiveRule* r : holds) {
        std::unique_lock<std::mutex> guard(r->lock);
        r->released.wait(guard, [r] { return r->cleared.load(std::memory_order_relaxed); });
        --r->holding;
    }
    action->injected = true;
    action->delay = delay;
    action->replace = replaced;
    action->status = status;
    // The seam marks a call as injected only by a delay or a replacement it
    // applies: a call that was only held gets the shortest delay, so that
    // statistics and traces count it too.
    if (!holds.empty() && delay == nanoseconds::zero() && !replaced) action->delay = nanoseconds(1);
}

// ==== Changing the rules =====================================================

status_t parseAll(std::string_view text, std::vector<FaultRule>* rules, std::string* error) {
    const std::vector<FaultRuleText> texts = splitFaultRules(text);
    if (texts.empty()) {
        *error = "no fault rule given (docs/faults.md has the grammar)";
        return BAD_VALUE;
    }
    for (const FaultRuleText& t : texts) {
        FaultRule rule;
        FaultRuleError why;
        if (!parseFaultRule(t.text, &rule, &why)) {
            *error = describeFaultRuleError(t, why);
            return BAD_VALUE;
        }
        rules->push_back(std::move(rule));
    }
    return OK;
}

// Installs parsed rules; returns their ids.
std::vector<std::shared_ptr<LiveRule>> install(std::vector<FaultRule> rules) {
    Injector& in = injector();
    std::vector<std::shared_ptr<LiveRule>> added;
    std::lock_guard<std::mutex> guard(in.lock);
    for (FaultRule& rule : rules) {
        const uint32_t id = in.nextId++;
        // A rule's own seed picks the same calls whatever its id; the
        // process's seed gives each rule a pattern of its own.
        const uint64_t seed = rule.seed ? *rule.seed : in.processSeed ^ mix(id);
        auto live = std::make_shared<LiveRule>(id, std::move(rule), seed);
        ALOGI("fault rule %u installed: %s", id, live->text.c_str());
        in.rules.push_back(live);
        added.push_back(std::move(live));
    }
    publish(in);
    return added;
}

// ==== The "fault" control topic ==============================================

constexpr char kUsage[] = "fault add RULE[;RULE...] | fault list | fault clear [ID...|--all]";

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

status_t answer(status_t status, const std::string& text, bool json, std::string* out) {
    *out = json && status != OK ? "{\"error\":" + jsonString(text) + "}" : text;
    return status;
}

status_t handleAdd(const std::vector<std::string>& args, bool json, std::string* out) {
    std::string text;
    for (size_t i = 1; i < args.size(); ++i) text += args[i] + ";";
    std::vector<FaultRule> rules;
    std::string error;
    if (parseAll(text, &rules, &error) != OK) return answer(BAD_VALUE, error, json, out);
    const std::vector<std::shared_ptr<LiveRule>> added = install(std::move(rules));
    std::string listed;
    for (const auto& r : added) {
        if (json) {
            listed += (listed.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(r->id) +
                      ",\"rule\":" + jsonString(r->text) + "}";
        } else {
            listed += "added fault rule " + std::to_string(r->id) + ": " + r->text + "\n";
        }
    }
    *out = json ? "{\"added\":[" + listed + "]}" : listed;
    return OK;
}

status_t handleList(bool json, std::string* out) {
    const std::shared_ptr<const RuleList> rules = snapshot();
    std::string listed;
    for (const std::shared_ptr<LiveRule>& r : rules != nullptr ? *rules : RuleList{}) {
        const uint64_t matched = r->matched.load(std::memory_order_relaxed);
        const uint64_t fired = r->fired.load(std::memory_order_relaxed);
        const bool spent = r->rule.count && fired >= *r->rule.count;
        uint32_t holding = 0;
        {
            std::lock_guard<std::mutex> guard(r->lock);
            holding = r->holding;
        }
        if (json) {
            listed += (listed.empty() ? "" : ",") + std::string("{\"id\":") + std::to_string(r->id) +
                      ",\"rule\":" + jsonString(r->text) + ",\"matched\":" + std::to_string(matched) +
                      ",\"fired\":" + std::to_string(fired) + ",\"spent\":" + (spent ? "true" : "false") +
                      ",\"holding\":" + std::to_string(holding) + "}";
        } else {
            listed += "fault rule " + std::to_string(r->id) + ": " + r->text + " (matched " + std::to_string(matched) +
                      ", fired " + std::to_string(fired) + (spent ? ", spent" : "") +
                      (holding != 0 ? ", holding " + std::to_string(holding) + " calls" : "") + ")\n";
        }
    }
    if (json) {
        *out = "{\"rules\":[" + listed + "]}";
    } else {
        *out = listed.empty() ? "no fault rules\n" : listed;
    }
    return OK;
}

status_t handleClear(const std::vector<std::string>& args, bool json, std::string* out) {
    std::vector<uint32_t> ids;
    bool all = args.size() == 1;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::optional<uint32_t> id = parseInt<uint32_t>(args[i]);
        if (args[i] == "--all") {
            all = true;
        } else if (id) {
            ids.push_back(*id);
        } else {
            return answer(BAD_VALUE, "fault clear wants rule ids or --all, not \"" + args[i] + "\"", json, out);
        }
    }
    if (all && !ids.empty()) return answer(BAD_VALUE, "fault clear wants rule ids or --all, not both", json, out);
    if (all) {
        Injector& in = injector();
        std::lock_guard<std::mutex> guard(in.lock);
        for (const auto& r : in.rules) ids.push_back(r->id);
    }
    std::string listed;
    for (uint32_t id : ids) {
        // With --all, a rule another request cleared meanwhile is no failure.
        if (clearFaultRule(id) != OK && !all) {
            return answer(NAME_NOT_FOUND,
                          "no fault rule " + std::to_string(id) + " in process " + std::to_string(getpid()) +
                                  (listed.empty() ? "" : " (cleared before it: " + listed + ")"),
                          json, out);
        }
        listed += (listed.empty() ? "" : json ? "," : ", ") + std::to_string(id);
    }
    if (json) {
        *out = "{\"cleared\":[" + listed + "]}";
    } else {
        *out = ids.empty() ? "no fault rules to clear\n" : "cleared fault rules " + listed + "\n";
    }
    return OK;
}

status_t handleFaultRequest(const std::vector<std::string>& args, bool json, std::string* out) {
    const std::string verb = args.empty() ? "" : args[0];
    if (verb == "add") return handleAdd(args, json, out);
    if (verb == "list" && args.size() == 1) return handleList(json, out);
    if (verb == "clear") return handleClear(args, json, out);
    return answer(BAD_VALUE, std::string("usage: ") + kUsage, json, out);
}

// ==== At load ================================================================

uint64_t randomSeed() {
    uint64_t seed = 0;
    if (getrandom(&seed, sizeof(seed), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(seed))) {
        seed = mix(static_cast<uint64_t>(getpid()) ^
                   static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    }
    return seed;
}

uint64_t seedSetting() {
    const std::optional<std::string_view> setting = settingText("CAMRES_FAULTS_SEED");
    if (!setting) return randomSeed();
    const std::string_view text = *setting;
    const std::optional<uint64_t> seed = parseNumber<uint64_t>(text);
    if (!seed) {
        // A seed is 64 bits, beyond the integer settings' range: the refusal is
        // ours, in their form.
        ALOGE("%s", settingRefusal("CAMRES_FAULTS_SEED", text, "a whole number (decimal, or hex after 0x)",
                                   "a random seed for the percent= rules")
                            .c_str());
        return randomSeed();
    }
    return *seed;
}

// Rules of CAMRES_FAULTS one by one: a bad one is refused and the others
// still go in.
void loadSetting() {
    // Rules have a grammar of their own (FaultRule.h): the text as it is.
    const std::optional<std::string_view> value = settingText("CAMRES_FAULTS");
    if (!value) return;
    std::vector<FaultRule> rules;
    for (const FaultRuleText& t : splitFaultRules(*value)) {
        FaultRule rule;
        FaultRuleError why;
        if (parseFaultRule(t.text, &rule, &why)) {
            rules.push_back(std::move(rule));
        } else {
            ALOGE("CAMRES_FAULTS: %s; the rule is not installed", describeFaultRuleError(t, why).c_str());
        }
    }
    if (!rules.empty()) install(std::move(rules));
}

[[maybe_unused]] const bool kLoaded = [] {
    injector().processSeed = seedSetting();
    setControlHandler("fault", handleFaultRequest);
    loadSetting();
    return true;
}();

}  // namespace

// ==== API ====================================================================

status_t addFaultRules(std::string_view text, std::vector<uint32_t>* ids, std::string* error) {
    std::vector<FaultRule> rules;
    std::string why;
    if (parseAll(text, &rules, &why) != OK) {
        if (error != nullptr) *error = why;
        return BAD_VALUE;
    }
    for (const auto& r : install(std::move(rules))) {
        if (ids != nullptr) ids->push_back(r->id);
    }
    return OK;
}

status_t clearFaultRule(uint32_t id) {
    Injector& in = injector();
    std::shared_ptr<LiveRule> gone;
    {
        std::lock_guard<std::mutex> guard(in.lock);
        for (auto it = in.rules.begin(); it != in.rules.end(); ++it) {
            if ((*it)->id == id) {
                gone = *it;
                in.rules.erase(it);
                break;
            }
        }
        if (gone == nullptr) return NAME_NOT_FOUND;
        publish(in);
    }
    release(*gone);
    ALOGI("fault rule %u cleared (matched %llu, fired %llu)", id,
          static_cast<unsigned long long>(gone->matched.load(std::memory_order_relaxed)),
          static_cast<unsigned long long>(gone->fired.load(std::memory_order_relaxed)));
    return OK;
}

status_t waitForHeldCalls(uint32_t id, uint32_t calls, std::chrono::milliseconds timeout) {
    std::shared_ptr<LiveRule> rule;
    {
        Injector& in = injector();
        std::lock_guard<std::mutex> guard(in.lock);
        for (const auto& r : in.rules) {
            if (r->id == id) rule = r;
        }
    }
    if (rule == nullptr) return NAME_NOT_FOUND;
    std::unique_lock<std::mutex> guard(rule->lock);
    const bool held = rule->holdingChanged.wait_for(
            guard, timeout, [&] { return rule->holding >= calls || rule->cleared.load(std::memory_order_relaxed); });
    if (rule->cleared.load(std::memory_order_relaxed)) return NAME_NOT_FOUND;
    return held ? OK : TIMED_OUT;
}

size_t clearFaultRules() {
    std::vector<uint32_t> ids;
    {
        Injector& in = injector();
        std::lock_guard<std::mutex> guard(in.lock);
        for (const auto& r : in.rules) ids.push_back(r->id);
    }
    size_t cleared = 0;
    for (uint32_t id : ids) cleared += clearFaultRule(id) == OK ? 1 : 0;
    return cleared;
}

}  // namespace android::hardware::details
