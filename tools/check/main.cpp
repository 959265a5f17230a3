// camres-check: runs the compliance checks of the camera-resource interface
// (any version 1.0 to 1.6) against named instances or every one of this
// system, on the road a client takes to each: its service process, or the
// implementation loaded into this process when the manifest declares it
// passthrough. See usageText() and docs/camres-check.md.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <hidl/HidlPassthroughSupport.h>
#include <hidl/Manifest.h>
#include <hidl/PassthroughLoader.h>
#include <hidl/ServiceManagement.h>
#include <utils/ParseInt.h>

#include "BoundedCall.h"
#include "Checks.h"
#include "Lookup.h"
#include "Outcome.h"
#include "Report.h"

namespace {

using namespace camres;
using camres::check::InstanceReport;
using camres::check::Target;
namespace details = ::android::hardware::details;

// The exit codes and defaults are spelled out by hand: the 2000 repeats the initial value of
// Arguments::timeout, so the two have to change together.
std::string usageText() {
    return "usage: camres-check [INSTANCE...] [--all] [--json | --junit FILE] [--destructive]\n"
           "                    [--timeout MS] [--restart-timeout MS]\n"
           "\n"
           "Checks instances of vendor.tavro.hardware.camera.camResource@1.N::IHwCameraResourceService\n"
           "(N from 0 to 6) against this library: identity, base queries, every method's contract,\n"
           "conversions to each version and the sub-services. INSTANCE is NAME (of version 1.6) or\n"
           "FQNAME/NAME; --all checks every registered instance and every one the manifest declares.\n"
           "\n"
           "  --json               one JSON document on stdout instead of text\n"
           "  --junit FILE         also write a JUnit XML file (a testsuite per instance)\n"
           "  --destructive        also kill each service process and wait for its restart\n"
           "  --timeout MS         bound of each call (default 2000)\n"
           "  --restart-timeout MS bound of the death notice and of the re-registration (default 10000)\n"
           "\n"
           "exit codes: 0 every check passed or was skipped, 1 a check failed, 2 usage,\n"
           "            3 no service manager, 4 unknown instance, 5 the service manager does not respond,\n"
           "            6 unusable runtime directory, 7 a declared passthrough implementation cannot be loaded\n";
}

// "--name MS" or "--name=MS" at argv[*i]: false when it is neither; sets
// `error` for a bad value.
bool msOption(const std::vector<std::string>& argv, size_t* i, const std::string& name, std::string* error,
              std::chrono::milliseconds* out) {
    // Returning true means that the argument was this option, even if its value was bad. That way
    // the caller reports the value error and does not go on to call the option unknown.
    const std::string& arg = argv[*i];
    std::string value;
    if (arg == name) {
        if (*i + 1 >= argv.size()) {
            *error = name + " needs a number of milliseconds";
            return true;
        }
        // Moves the caller's index onto the value, so that its loop does not read the number as
        // the next argument. Whatever follows is taken: "--timeout --json" fails as a bad number.
        value = argv[++*i];
    } else if (arg.rfind(name + "=", 0) == 0) {
        // For "--timeout=500" the name has 9 characters, so the value starts at position 10 and is
        // "500". The "=" in the prefix test keeps a longer option name from matching.
        value = arg.substr(name.size() + 1);
    } else {
        return false;
    }
    // Text that does not parse, zero, negative values and more than an hour end in the same error,
    // and *out then keeps its default.
    const std::optional<int64_t> ms = ::android::parseInt<int64_t>(value);
    if (!ms || *ms <= 0 || *ms > 3600 * 1000) {
        *error = name + " wants milliseconds from 1 to 3600000, not \"" + value + "\"";
    } else {
        *out = std::chrono::milliseconds(*ms);
    }
    return true;
}

// The parsed command line. A non-empty error means that the other fields may be only partly
// filled, because parsing stops at the first error.
struct Arguments {
    std::vector<std::string> instances;
    bool all = false;
    bool json = false;
    std::string junit;
    bool help = false;
    check::Options options;
    std::chrono::milliseconds timeout{2000};
    std::string error;
};

// Reads the arguments from left to right and then checks the combinations. Options and instance
// names may be mixed in any order, and an option given twice keeps its last value.
Arguments parse(const std::vector<std::string>& argv) {
    Arguments a;
    for (size_t i = 0; i < argv.size() && a.error.empty(); ++i) {
        const std::string& arg = argv[i];
        if (arg == "--all") {
            a.all = true;
        } else if (arg == "--json") {
            a.json = true;
        } else if (arg == "--destructive") {
            a.options.destructive = true;
        } else if (arg == "--help" || arg == "-h") {
            a.help = true;
        } else if (arg == "--junit") {
            if (i + 1 >= argv.size()) {
                a.error = "--junit needs a file name";
            } else {
                a.junit = argv[++i];
            }
        } else if (arg.rfind("--junit=", 0) == 0) {
            // The prefix "--junit=" is 8 characters long. An empty name has to be refused here,
            // because an empty junit field means that no file was asked for.
            a.junit = arg.substr(8);
            if (a.junit.empty()) a.error = "--junit needs a file name";
        } else if (msOption(argv, &i, "--timeout", &a.error, &a.timeout) ||
                   msOption(argv, &i, "--restart-timeout", &a.error, &a.options.restartTimeout)) {
        } else if (!arg.empty() && arg[0] == '-') {
            // Reached only after both millisecond options have declined the argument. Their branch
            // has an empty body because msOption has already stored the value or the error.
            a.error = "unknown option \"" + arg + "\"";
        } else {
            a.instances.push_back(arg);
        }
    }
    // Help skips the checks below, so that "--help" alone is not refused for naming no instance.
    if (!a.error.empty() || a.help) return a;
    if (a.json && !a.junit.empty()) {
        // Exactly one way of choosing targets must be used. The comparison below is true when both
        // are given (true == true) or neither is (false == false), and the value of all then tells
        // which message fits.
        a.error = "--json and --junit exclude each other";
    } else if (a.all == !a.instances.empty()) {
        a.error = a.all ? "--all checks every instance: name none besides it" : "name an INSTANCE, or give --all";
    }
    return a;
}

// The targets of --all: every camera-resource instance the manager has (at
// the newest version it is registered as) and every one the manifest
// declares; the manifest's road wins, as it does for a client.
bool everyInstance(std::vector<Target>* out, lshal::Outcome* failure) {
    ::android::sp<::android::hidl::manager::V1_0::IServiceManager> manager;
    if (!lshal::reachManager(&manager, failure)) return false;
    std::vector<::android::hidl::manager::V1_0::IServiceManager::InstanceDebugInfo> entries;
    if (!lshal::dumpRegistrations(manager, &entries, failure)) return false;
    std::map<std::string, std::string> newest;  // instance -> descriptor
    for (const auto& e : entries) {
        const std::string fqName = e.interfaceName.str();
        const int minor = check::cameraResourceMinor(fqName);
        if (minor < 0) continue;
        // A name seen for the first time gets an empty string here, which the next line takes as
        // "no version yet". If one instance is listed as 1.2, 1.6 and 1.4, best goes from 1.2 to
        // 1.6 and stays there.
        std::string& best = newest[e.instanceName.str()];
        if (best.empty() || check::cameraResourceMinor(best) < minor) best = fqName;
    }
    const details::Manifest manifest = details::readManifest();
    // The map holds addresses of elements of manifest.entries, and the shadowing test below
    // compares such addresses too. The manifest must therefore stay alive and unchanged until the
    // last use of this map.
    std::map<std::string, const details::ManifestEntry*> declared;  // instance -> its entry
    for (const details::ManifestEntry& e : manifest.entries) {
        // Entries of other interfaces are passed over, and so is "*", which gives no single
        // instance name to check.
        if (check::cameraResourceMinor(e.fqName) < 0 || e.instance == "*") continue;
        if (manifest.find(e.fqName, e.instance) != &e) continue;  // shadowed by an earlier line
        const details::ManifestEntry*& best = declared[e.instance];
        if (best == nullptr || check::cameraResourceMinor(best->fqName) < check::cameraResourceMinor(e.fqName)) {
            best = &e;
        }
    }
    // Merges both lists under the instance name, so an instance that is registered and also
    // declared is checked once. The map also puts the targets in order of name, whatever order the
    // manager lists them in.
    std::map<std::string, Target> targets;
    for (const auto& [instance, fqName] : newest) targets[instance].name = {fqName, instance};
    for (const auto& [instance, entry] : declared) {
        Target& t = targets[instance];
        // Has to be read before the name is overwritten below, since both conditions depend on
        // whether the manager knew the instance.
        const bool registered = !t.name.fqName.empty();
        // A registered instance keeps its registered version unless the manifest says passthrough,
        // in which case the declared version replaces it. An unregistered one has only the
        // declared name.
        if (entry->transport == details::ManifestTransport::kPassthrough || !registered) {
            t.name = {entry->fqName, instance};
        }
        // A declared service that is not registered stays in the list with a reason, so that it
        // shows up in the report. A passthrough entry needs no registration, because reach() loads
        // it.
        if (entry->transport != details::ManifestTransport::kPassthrough && !registered) {
            t.unreachable = "declared " + entry->fqName + "/" + instance + " (" + manifest.path + ":" +
                            std::to_string(entry->line) + "), but nothing is registered under that name";
        }
    }
    for (auto& [instance, t] : targets) out->push_back(std::move(t));
    return true;
}

// An instance the manifest declares passthrough, loaded here and wrapped as
// a client gets it. An object no wrapper is registered for (its descriptor
// names another interface) is checked as it is, so that the checks can say
// what is wrong with it. False with *failure when nothing could be loaded.
bool loadDeclared(Target* t, const details::ManifestEntry& entry, const std::string& manifest,
                  lshal::Outcome* failure) {
    // Carries everything out of the worker thread in one value. The load report comes along even
    // when raw is null, as the error text is built from it.
    struct Loaded {
        ::android::sp<::android::hidl::base::V1_0::IBase> raw, wrapped;
        details::PassthroughLoadReport report;
    };
    // Copies for the worker to capture by value: after a timeout it may still run when this frame
    // and the target are gone.
    const std::string fqName = t->name.fqName;
    const std::string instance = t->name.instance;
    // Loading runs the library's own code in this process, so it is bounded like a remote call.
    // Wrapping happens inside the same bound.
    const std::optional<Loaded> loaded = lshal::boundedCall<Loaded>([fqName, instance] {
        Loaded l;
        l.raw = details::loadPassthroughImplementation(fqName, instance, &l.report);
        if (l.raw != nullptr) l.wrapped = details::wrapPassthroughInternal(l.raw);
        return l;
    });
    // No value means that the time ran out, which is a different failure from a load that finished
    // without an object.
    if (!loaded) {
        *failure = lshal::fail(lshal::kExitNotResponding,
                               lshal::notResponding("loading the implementation of " + t->name.full()));
        return false;
    }
    if (loaded->raw == nullptr) {
        std::string text = t->name.full() + " is declared passthrough (" + manifest + ":" + std::to_string(entry.line) +
                           "), but no " + loaded->report.library + " on the passthrough path gave an object";
        // Lists each attempt on a line of its own, so that the user can see where the loader
        // looked.
        for (const std::string& attempt : loaded->report.attempts) text += "\n  tried " + attempt;
        *failure = lshal::fail(lshal::kExitCannotLoad, text);
        return false;
    }
    // The fields are set only after a successful load, so a failed one leaves the target as it
    // was. The object runs in this process, hence the own pid.
    t->passthrough = true;
    t->unwrapped = loaded->wrapped == nullptr;
    t->object = t->unwrapped ? loaded->raw : loaded->wrapped;
    t->servingPid = static_cast<int32_t>(getpid());
    return true;
}

// Reaches a target's object; false with the tool's failure when even the
// lookup could not be made (for --all, a failure becomes the target's own).
bool reach(Target* t, lshal::Outcome* failure) {
    // The reason is already known from everyInstance, so no lookup is made. True here means only
    // that there is no new failure to record; the object stays unset.
    if (!t->unreachable.empty()) return true;
    const details::Manifest manifest = details::readManifest();
    // The manifest is asked before the service manager: an instance declared passthrough is loaded
    // here even if one is also registered under the same name.
    if (const details::ManifestEntry* entry = manifest.find(t->name.fqName, t->name.instance);
        entry != nullptr && entry->transport == details::ManifestTransport::kPassthrough) {
        return loadDeclared(t, *entry, manifest.path, failure);
    }
    if (!lshal::findInstance(t->name, &t->object, failure)) return false;
    // The lookup can also yield an object that lives in this process. It then counts as
    // passthrough, and its pid is our own.
    t->passthrough = !t->object->isRemote();
    if (t->passthrough) t->servingPid = static_cast<int32_t>(getpid());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments args = parse(std::vector<std::string>(argv + 1, argv + argc));
    // Help is tested before the error, so "--help --bogus" prints the usage and exits with
    // success.
    if (args.help) {
        fputs(usageText().c_str(), stdout);
        lshal::endProcess(lshal::kExitOk);
    }
    if (!args.error.empty()) {
        fprintf(stderr, "camres-check: %s\nrun `camres-check --help` for usage\n", args.error.c_str());
        lshal::endProcess(lshal::kExitUsage);
    }
    // Must come before the first lookup, because boundedCall reads this value as its default bound
    // each time it is called without one.
    lshal::setCallTimeout(args.timeout);

    std::vector<Target> targets;
    lshal::Outcome failure;
    if (args.all) {
        if (!everyInstance(&targets, &failure)) {
            fprintf(stderr, "camres-check: %s\n", failure.error.c_str());
            lshal::endProcess(failure.exitCode);
        }
    } else {
        // All names are parsed and checked before the first lookup, so a mistyped one ends the run
        // with a usage error before anything is contacted.
        for (const std::string& text : args.instances) {
            Target t;
            std::string error;
            if (!lshal::parseInstance(text, &t.name, &error)) {
                fprintf(stderr, "camres-check: %s\n", error.c_str());
                lshal::endProcess(lshal::kExitUsage);
            }
            if (check::cameraResourceMinor(t.name.fqName) < 0) {
                fprintf(stderr, "camres-check: %s is not a version 1.0 to 1.6 of the camera-resource interface\n",
                        t.name.fqName.c_str());
                lshal::endProcess(lshal::kExitUsage);
            }
            targets.push_back(std::move(t));
        }
    }
    // Every target is reached before the first check runs. With named instances, one that cannot
    // be found thus ends the run without a partial report.
    for (Target& t : targets) {
        if (reach(&t, &failure)) continue;
        // A named instance the tool cannot find ends the run before any
        // check; one that --all listed is a failure of its own.
        if (!args.all) {
            fprintf(stderr, "camres-check: %s\n", failure.error.c_str());
            lshal::endProcess(failure.exitCode);
        }
        // Keeps the reason with the target, so that the run goes on with the others and runChecks
        // receives this one with its failure text.
        t.unreachable = failure.error;
    }

    std::vector<InstanceReport> reports;
    for (Target& t : targets) {
        InstanceReport r;
        r.name = t.name.full();
        // runChecks gets the target by pointer and may change it, so the transport and the pid are
        // read only afterwards.
        r.checks = check::runChecks(&t, args.options);
        r.transport = t.passthrough ? (t.unwrapped ? "passthrough, unwrapped" : "passthrough") : "hwbinder";
        r.pid = t.servingPid;
        reports.push_back(std::move(r));
    }

    if (args.json) {
        printf("%s\n", lshal::dumpJson(check::jsonReport(reports)).c_str());
    } else {
        fputs(check::textReport(reports).c_str(), stdout);
    }
    if (!args.junit.empty()) {
        std::ofstream file(args.junit, std::ios::trunc);
        file << check::junitReport(reports);
        // Closing flushes what is still buffered, so the test below catches a full disk as well as
        // a file that could not be opened. By then the text report is already on stdout.
        file.close();
        if (!file) {
            fprintf(stderr, "camres-check: cannot write %s\n", args.junit.c_str());
            lshal::endProcess(lshal::kExitUsage);
        }
    }
    bool anyFailed = false;
    // Skipped checks do not count as failures: a run with 10 passed and 3 skipped still ends with
    // the success code.
    for (const InstanceReport& r : reports) anyFailed = anyFailed || check::countOf(r.checks).failed > 0;
    lshal::endProcess(anyFailed ? lshal::kExitCallFailed : lshal::kExitOk);
}
