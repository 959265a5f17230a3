// `capture`, `stats` and `fault`: requests to running processes, answered
// by each process's transport (hidl/ProcessControl.h), never by a HAL object.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <hidl/ProcessControl.h>
#include <utils/ParseInt.h>

#include "BoundedCall.h"
#include "Commands.h"
#include "Lookup.h"

namespace camres::lshal {
namespace {

using ::android::status_t;
namespace details = ::android::hardware::details;

// A topic's first word, when it has verbs; none for `stats`.
const std::vector<std::string>* verbsOf(const std::string& topic) {
    // The lists are function-local statics, so the pointers returned below stay valid for the
    // whole run and the caller frees nothing.
    static const std::vector<std::string> kCapture{"start", "stop", "status"};
    static const std::vector<std::string> kFault{"add", "list", "clear"};
    if (topic == "capture") return &kCapture;
    if (topic == "fault") return &kFault;
    return nullptr;
}

// After parseTarget succeeds, at most one of the three is set. With none set the request goes to
// the same processes as --all.
struct Target {
    std::optional<pid_t> pid;
    std::string instance;
    bool all = false;
};

// Splits `args` into the target options and the words for the handler.
bool parseTarget(const std::string& topic, const std::vector<std::string>& args, Target* target,
                 std::vector<std::string>* words, std::string* error) {
    const std::vector<std::string>* verbs = verbsOf(topic);
    size_t i = 0;
    // A topic with verbs must have one as its very first word, ahead of any target option:
    // `capture --pid 7 start` is refused, `capture start --pid 7` is accepted.
    if (verbs != nullptr) {
        if (args.empty() || std::find(verbs->begin(), verbs->end(), args[0]) == verbs->end()) {
            std::string list;
            // Joins the verbs for the message; `fault foo` yields: fault wants add|list|clear, not
            // "foo".
            for (const std::string& v : *verbs) list += (list.empty() ? "" : "|") + v;
            *error = topic + " wants " + list + (args.empty() ? "" : ", not \"" + args[0] + "\"");
            return false;
        }
        // The verb is the handler's first word, and moving i to 1 keeps the loop below from
        // reading it again.
        words->push_back(args[i++]);
    }
    // Words that match no target option are not rejected here: they go on in their given order,
    // and the process that answers decides what they mean.
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::string value;
        if (arg == "--pid" || arg == "--instance") {
            // Checked before the increment below, so a trailing `--pid` gives a usage error
            // instead of a read past the end of args.
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            value = args[++i];
        } else if (arg.rfind("--pid=", 0) == 0 || arg.rfind("--instance=", 0) == 0) {
            // Cuts at the first '=' only, so a value may itself contain one.
            value = arg.substr(arg.find('=') + 1);
        }
        if (arg.rfind("--pid", 0) == 0) {
            // Both spellings arrive here with the number already in value. Zero and negative
            // numbers are refused, as is text that does not parse.
            const std::optional<pid_t> pid = ::android::parseInt<pid_t>(value);
            if (!pid || *pid <= 0) {
                *error = "--pid wants a process id, not \"" + value + "\"";
                return false;
            }
            target->pid = *pid;
        } else if (arg.rfind("--instance", 0) == 0) {
            target->instance = value;
        } else if (arg == "--all") {
            target->all = true;
        } else if (verbs == nullptr && target->instance.empty() && arg[0] != '-') {
            // Only a topic without verbs takes a bare instance, and only the first one; in `stats
            // A B`, B goes on to the handler as a word.
            target->instance = arg;  // `stats INSTANCE`
        } else {
            words->push_back(arg);
        }
    }
    // Counts kinds of target, not options: `--pid 5 --all` adds up to 2 and fails, while `--pid 5
    // --pid 6` counts 1 and the later pid wins.
    if ((target->pid ? 1 : 0) + (target->instance.empty() ? 0 : 1) + (target->all ? 1 : 0) > 1) {
        *error = "name one target: INSTANCE, --pid PID or --all";
        return false;
    }
    return true;
}

// The processes a target names; false with *failure when it names none.
bool resolveTarget(const Target& target, std::vector<pid_t>* pids, Outcome* failure) {
    if (target.pid) {
        // A pid given by hand is not looked up first; whether a process answers there shows when
        // controlCommand calls it.
        pids->push_back(*target.pid);
        return true;
    }
    if (!target.instance.empty()) {
        InstanceName name;
        std::string error;
        if (!parseInstance(target.instance, &name, &error)) {
            *failure = fail(kExitUsage, error);
            return false;
        }
        // The manager's record needs no call into the service itself.
        const std::optional<pid_t> registered = boundedCall<pid_t>([name] { return registrantPid(name); });
        // No answer in time and a record without a positive pid are treated alike: both fall
        // through to asking the service itself.
        if (registered && *registered > 0) {
            pids->push_back(*registered);
            return true;
        }
        ::android::sp<::android::hidl::base::V1_0::IBase> object;
        // findInstance writes *failure itself, so its reason reaches the user unchanged.
        if (!findInstance(name, &object, failure)) return false;
        // The lambda holds its own strong reference, so the object stays alive for as long as the
        // call runs.
        const std::optional<int32_t> pid = boundedCall<int32_t>([object] { return servingPid(object); });
        if (!pid || *pid <= 0) {
            *failure = fail(kExitNotResponding, notResponding(name.full()));
            return false;
        }
        pids->push_back(*pid);
        return true;
    }
    const std::optional<std::vector<pid_t>> all =
            boundedCall<std::vector<pid_t>>([] { return details::transportProcesses(); });
    if (!all) {
        *failure = fail(kExitNotResponding, "listing the processes of the runtime directory does not finish");
        return false;
    }
    // This tool leaves itself out. If it is the only process listed, pids stays empty and the
    // check below reports that nothing runs.
    for (pid_t pid : *all) {
        if (pid != getpid()) pids->push_back(pid);
    }
    if (pids->empty()) {
        *failure = fail(kExitUnknownInstance,
                        "no process with a transport runs in this runtime directory (is CAMRES_RUNTIME_DIR right?)");
        return false;
    }
    return true;
}

}  // namespace

// Parses the target, resolves it to pids, then asks them one after another, each under its own
// time bound. One silent or failing process does not stop the rest: its trouble is added to
// failures, and the exit code is settled after the loop.
Outcome controlCommand(const std::string& topic, const std::vector<std::string>& args, bool json) {
    Target target;
    std::vector<std::string> words;
    std::string error;
    if (!parseTarget(topic, args, &target, &words, &error)) return fail(kExitUsage, error);
    // No target: every process of the runtime directory.
    const bool many = !target.pid && target.instance.empty();
    std::vector<pid_t> pids;
    Outcome outcome;
    // On failure resolveTarget has filled outcome with the error and exit code, so it is returned
    // as it is.
    if (!resolveTarget(target, &pids, &outcome)) return outcome;

    outcome.json = Json::object({{"processes", Json::array()}});
    std::string failures;
    for (pid_t pid : pids) {
        struct Answer {
            status_t status;
            std::string text;
        };
        // An empty optional means the process did not answer in time; a refusal or a dead process
        // still gives an Answer, with its status and text. The lambda captures copies and returns
        // its result by value, so it shares no local of this loop.
        const std::optional<Answer> answer = boundedCall<Answer>([pid, topic, words, json] {
            Answer a;
            a.status = details::controlProcess(pid, topic, words, json, &a.text);
            return a;
        });
        const std::string who = "pid " + std::to_string(pid);
        Json entry = Json::object({{"pid", pid}, {"command", commandLine(pid)}});
        if (!answer) {
            entry["status"] = "NOT_RESPONDING";
            entry["answer"] = notResponding("process " + std::to_string(pid), pid);
            failures += (failures.empty() ? "" : "; ") + who + " does not respond";
        } else {
            entry["status"] = ::android::statusToString(answer->status);
            // The third argument turns off exceptions: text that is not JSON comes back as a
            // discarded value, and the next line then keeps it as a plain string.
            Json parsed = json ? Json::parse(answer->text, nullptr, false) : Json();
            entry["answer"] = json && !parsed.is_discarded() ? parsed : Json(answer->text);
            // A process that ended since it was listed is no failure of --all.
            const bool gone =
                    many && (answer->status == ::android::DEAD_OBJECT || answer->status == ::android::NAME_NOT_FOUND);
            // A process that is gone still gets its entry and status in the output; it only stays
            // out of failures and so leaves the exit code alone.
            if (answer->status != ::android::OK && !gone) {
                failures += (failures.empty() ? "" : "; ") + who + ": " + answer->text;
            }
        }
        // A single named target prints its bare answer. The heading appears for --all or no
        // target, even when just one process was found.
        if (pids.size() > 1 || many) {
            outcome.text += "== " + who + " (" + entry["command"].get<std::string>() +
                            "): " + entry["status"].get<std::string>() + "\n";
        }
        // An answer parsed into a JSON object or array adds nothing to the text; it is carried in
        // outcome.json only.
        if (entry["answer"].is_string()) {
            std::string text = entry["answer"].get<std::string>();
            if (!text.empty() && text.back() != '\n') text.push_back('\n');
            outcome.text += text;
        }
        outcome.json["processes"].push_back(std::move(entry));
    }
    // Text and JSON collected so far stay in the outcome, so the answers that did arrive are not
    // lost with the error.
    if (!failures.empty()) {
        outcome.exitCode = kExitCallFailed;
        outcome.error = topic + " failed: " + failures;
    }
    return outcome;
}

}  // namespace camres::lshal
