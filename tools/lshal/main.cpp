// camres-lshal: lists, calls, pings and dumps the services of this system,
// in the spirit of the device's HAL lister. See usageText() for commands
// and exit codes.

#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"

int main(int argc, char** argv) {
    using namespace camres::lshal;
    bool json = false;
    std::vector<std::string> words;
    bool passThrough = false;  // after "--": everything is an argument
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!passThrough && arg == "--") {
            passThrough = true;
        } else if (!passThrough && arg == "--json") {
            json = true;
        } else if (!passThrough && (arg == "--help" || arg == "-h")) {
            words.insert(words.begin(), "help");
        } else {
            words.push_back(arg);
        }
    }

    Outcome outcome;
    const std::string command = words.empty() ? "" : words.front();
    const std::vector<std::string> args(words.empty() ? words.end() : words.begin() + 1, words.end());
    if (command == "help") {
        fputs(usageText().c_str(), stdout);
        return kExitOk;
    } else if (command == "list") {
        outcome = listInstances(args);
    } else if (command == "call") {
        outcome = callMethod(args);
    } else if (command == "ping") {
        outcome = pingInstance(args);
    } else if (command == "debug") {
        outcome = debugInstance(args);
    } else {
        outcome.exitCode = kExitUsage;
        outcome.error = command.empty() ? "no command given" : "unknown command \"" + command + "\"";
    }

    if (json) {
        if (outcome.exitCode != kExitOk) {
            outcome.json.set("error", Json::object().set("code", outcome.exitCode).set("message", outcome.error));
        }
        printf("%s\n", outcome.json.dump().c_str());
    } else {
        fputs(outcome.text.c_str(), stdout);
    }
    if (outcome.exitCode != kExitOk) {
        fprintf(stderr, "camres-lshal: %s\n", outcome.error.c_str());
        if (outcome.exitCode == kExitUsage) fputs("run `camres-lshal help` for usage\n", stderr);
    }
    return outcome.exitCode;
}
