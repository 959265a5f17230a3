// camres-lshal: lists, calls, pings and dumps the services of this system,
// in the spirit of the device's HAL lister. See usageText() for commands
// and exit codes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <utils/ParseInt.h>

#include "BoundedCall.h"
#include "Commands.h"

namespace {

using namespace camres::lshal;

// --timeout MS or --timeout=MS. False when `arg` is neither; sets `error`
// when it is one with a bad value.
bool timeoutOption(const std::vector<std::string>& argv, size_t* i, std::string* error) {
    // True means that the argument was consumed, not that its value was good; the caller must look
    // at the error string as well.
    const std::string& arg = argv[*i];
    std::string value;
    if (arg == "--timeout") {
        if (*i + 1 >= argv.size()) {
            *error = "--timeout needs a number of milliseconds";
            return true;
        }
        // Advances the caller's loop index, so the value is not read again as a command word. The
        // "--timeout=" form below leaves the index alone.
        value = argv[++*i];
    } else if (arg.rfind("--timeout=", 0) == 0) {
        value = arg.substr(10);
    } else {
        return false;
    }
    const std::optional<int64_t> ms = ::android::parseInt<int64_t>(value);
    // Both ends of the range are included: 1 and 3600000 pass, while 0, 3600001 and text that is
    // no number are refused and leave the timeout unchanged.
    if (!ms || *ms <= 0 || *ms > 3600 * 1000) {
        *error = "--timeout wants milliseconds from 1 to 3600000, not \"" + value + "\"";
    } else {
        setCallTimeout(std::chrono::milliseconds(*ms));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    bool json = false;
    bool help = false;
    bool version = false;
    std::string optionError;
    std::vector<std::string> words;
    bool passThrough = false;  // after "--": everything is an argument
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string& arg = all[i];
        // Tested before the options, so that after the first "--" even "--json" or a second "--"
        // reaches the command as a plain argument.
        if (passThrough) {
            words.push_back(arg);
        } else if (arg == "--") {
            passThrough = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--help" || arg == "-h") {
            help = true;
        } else if (arg == "--version") {
            version = true;
        } else if (!timeoutOption(all, &i, &optionError)) {
            // Options are recognised before and after the command word. An unknown one such as
            // "--foo" is kept as a word, so it becomes the command or one of its arguments.
            words.push_back(arg);
        }
    }
    if (version) {
        printf("camres-lshal %s\n", CAMRES_VERSION);
        endProcess(kExitOk);
    }
    // No command lists, as the device's lister does.
    const std::string command = help ? "help" : words.empty() ? "list" : words.front();
    // With no words, begin() + 1 would step past the end of an empty vector, so the range is made
    // empty instead.
    const std::vector<std::string> args(words.empty() ? words.end() : words.begin() + 1, words.end());

    Outcome outcome;
    // Checked before any command is chosen, so a bad timeout never lets a call run; it also takes
    // precedence over --help, but not over --version.
    if (!optionError.empty()) {
        outcome = fail(kExitUsage, optionError);
    } else if (command == "help") {
        fputs(usageText().c_str(), stdout);
        endProcess(kExitOk);
    } else if (command == "list") {
        outcome = listInstances(args, json);
    } else if (command == "call") {
        outcome = callMethod(args);
    } else if (command == "ping") {
        outcome = pingInstance(args);
    } else if (command == "debug") {
        outcome = debugInstance(args);
    } else if (command == "wait") {
        outcome = waitForInstance(args);
    } else if (command == "capture" || command == "stats" || command == "fault") {
        outcome = controlCommand(command, args, json);
    } else {
        outcome = fail(kExitUsage, "unknown command \"" + command + "\"");
    }

    if (json) {
        if (outcome.exitCode != kExitOk) {
            // The error is added to the members the command already set, such as the suggestions
            // for an unknown instance. Standard output thus holds one JSON document on failure
            // too, and the message still goes to standard error below.
            outcome.json["error"] = Json::object({{"code", outcome.exitCode}, {"message", outcome.error}});
        }
        printf("%s\n", dumpJson(outcome.json).c_str());
    } else {
        fputs(outcome.text.c_str(), stdout);
    }
    if (outcome.exitCode != kExitOk) {
        fprintf(stderr, "camres-lshal: %s\n", outcome.error.c_str());
        if (outcome.exitCode == kExitUsage) fputs("run `camres-lshal help` for usage\n", stderr);
    }
    endProcess(outcome.exitCode);
}
