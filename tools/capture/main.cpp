// camres-capture: shows, replays and compares the call recordings that
// CAMRES_CAPTURE_DIR (or `camres-lshal capture start`) makes. See usageText()
// for commands and exit codes.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <camres/tools/Json.h>
#include <hidl/CaptureFile.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/IBinder.h>
#include <utils/ParseInt.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

#include "Calls.h"
#include "Replay.h"
#include "Signatures.h"

namespace {

using namespace camres::capture;
using ::camres::tools::dumpJson;
using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

// Exit codes, for scripts; documented in the usage text and
// docs/camres-capture.md. Keep them stable.
enum ExitCode : int {
    // Returned as well when a replay skipped calls but found no differing field: skips are printed
    // and counted, yet leave the exit code alone.
    kExitOk = 0,
    kExitDifferent = 1,   // replay or diff found a differing field
    kExitUsage = 2,       // unknown command or option, wrong arguments
    kExitBadFile = 3,     // a file cannot be read as a recording (a cut-short one is read up to the cut)
    kExitNoInstance = 4,  // replay: the instance cannot be reached
};

// Written out unchanged by main() for help. The commands, options and exit codes named here are
// implemented in main(), parseOptions() and ExitCode, so a change in one place needs the same
// change in the other.
const char kUsage[] =
        "usage: camres-capture show FILE... [--json] [--method NAME] [--pid PID]\n"
        "       camres-capture replay FILE --instance NAME [--json]\n"
        "       camres-capture diff A B [--json]\n"
        "       camres-capture methods [--json]\n"
        "       camres-capture --version | --help\n"
        "\n"
        "  show     every call of the recordings, both sides paired by call id, in time order:\n"
        "             [client pid C -> service pid S] method(arguments) = results, status, duration\n"
        "           --json: an array of calls, each with its client and server side; --method and\n"
        "           --pid keep the calls of that method, or with that client or service pid\n"
        "  replay   sends FILE's client-side calls again to the camera-resource service NAME, one\n"
        "           thread per recorded thread, and prints each reply field that differs:\n"
        "             method #N field: recorded X, now Y\n"
        "           pids, addresses, binders and descriptors compare by kind, not value; a call\n"
        "           whose objects cannot be given again is skipped, with the reason\n"
        "  diff     the same comparison between two recordings (arguments too), calls matched by\n"
        "           thread, method and number\n"
        "  methods  the method table: descriptor, code, name, one-way, arguments, results\n"
        "\n"
        "A method the table does not know is shown as its bytes. A file cut short (a process killed\n"
        "while recording) is read up to the cut, and stderr says so.\n"
        "\n"
        "exit codes: 0 ok (no differences), 1 differences, 2 usage error, 3 a file is not a readable\n"
        "            recording, 4 replay: the instance cannot be reached\n";

// exit(), not _exit(): the transport's exit handler removes this process's
// socket from the runtime directory.
[[noreturn]] void endProcess(int code) {
    // exit() runs its registered handlers before it flushes the standard streams; flushing first
    // puts the output out before any handler runs.
    fflush(stdout);
    fflush(stderr);
    exit(code);
}

// It does not return, so callers go on without a return or an else after it; parseOptions() relies
// on that even inside its lambda.
[[noreturn]] void usageError(const std::string& message) {
    fprintf(stderr, "camres-capture: %s\nrun `camres-capture --help` for usage\n", message.c_str());
    endProcess(kExitUsage);
}

// Reads every file's records; a file that cannot be read ends the command,
// a cut-short one is noted on stderr.
std::vector<CaptureRecord> readFiles(const std::vector<std::string>& paths) {
    // The records of all files end up in one list, in the order of the arguments. show() needs
    // that: the client side and the service side of a call may come from different files.
    std::vector<CaptureRecord> records;
    int failed = 0;
    for (const std::string& path : paths) {
        ::android::hardware::details::CaptureFileHeader header;
        std::string error;
        // readCaptureFile() adds to the records already there, so the count for this file is a
        // difference: 10 records before and 25 after means 15 whole records in this one.
        const size_t before = records.size();
        const ::android::status_t err = ::android::hardware::details::readCaptureFile(path, &header, &records, &error);
        if (err != ::android::OK) {
            fprintf(stderr, "camres-capture: %s\n", error.c_str());
            ++failed;
            // The loop goes on after a failure, so one run names every unreadable file instead of
            // only the first.
            continue;
        }
        // A cut is no failure: the whole records before it stay in the list and the exit code is
        // not touched.
        if (header.truncated) {
            fprintf(stderr,
                    "camres-capture: %s: cut short after %zu whole records (the process was killed while "
                    "recording, or still records); showing those\n",
                    path.c_str(), records.size() - before);
        }
        if (header.recordsDropped != 0) {
            fprintf(stderr, "camres-capture: %s: the recording process dropped %llu records\n", path.c_str(),
                    static_cast<unsigned long long>(header.recordsDropped));
        }
    }
    // Checked only after the loop. One unreadable file is enough to end the command with
    // kExitBadFile, even if the others were read.
    if (failed != 0) endProcess(kExitBadFile);
    return records;
}

// One set of options for all commands. The optional members keep "not given" apart from any value,
// which lets each command refuse an option it does not take.
struct Options {
    bool json = false;
    // The arguments that are not options, in order, without the command itself.
    std::vector<std::string> words;
    std::optional<std::string> method;
    std::optional<pid_t> pid;
    std::optional<std::string> instance;
};

// Options and file names may come in any order, and a repeated option keeps its last value.
// Whether an option makes sense for the command is left to the command's own function.
Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves the loop's own index past the value, so the loop does not see it again: for
        // {"--pid", "42", "x"} i goes from 0 to 1 here and the loop continues at 2. The next
        // argument is taken whatever it looks like, so "--method --json" asks for a method called
        // "--json".
        auto value = [&](const char* option) {
            if (i + 1 >= args.size()) usageError(std::string(option) + " needs a value");
            return args[++i];
        };
        if (a == "--json") {
            o.json = true;
        } else if (a == "--method") {
            o.method = value("--method");
        } else if (a == "--pid") {
            const std::string text = value("--pid");
            std::optional<int> pid = ::android::parseInt<int>(text);
            // Text that is no int gives an empty optional; "0" and "-5" parse but name no single
            // process, so they are refused as well.
            if (!pid || *pid <= 0) usageError("--pid wants a process id, not \"" + text + "\"");
            o.pid = *pid;
        } else if (a == "--instance") {
            o.instance = value("--instance");
        } else if (a.size() > 1 && a[0] == '-') {
            // The test asks for more than one character, so a lone "-" is not an unknown option
            // but goes to the words below.
            usageError("unknown option \"" + a + "\"");
        } else {
            o.words.push_back(a);
        }
    }
    return o;
}

// The part that replay() and diff() entries have in common; the callers add the reason or the
// field and its two values to the object.
Json labelJson(const CallLabel& l) {
    return Json::object({{"method", l.method}, {"call", l.number}, {"thread", l.thread}});
}

// With threads set the text reads "connect #2 (thread 3)", without it "connect #2".
std::string labelText(const CallLabel& l, bool threads) {
    std::string text = l.method + " #" + std::to_string(l.number);
    if (threads) text += " (thread " + std::to_string(l.thread) + ")";
    return text;
}

// Decides once for a whole report whether labels carry the thread. Only entries that will be
// printed count: if each of them is on thread 1, the thread is left out.
bool severalThreads(const std::vector<ReplayDifference>& d, const std::vector<ReplaySkip>& s) {
    for (const auto& x : d) {
        if (x.call.thread > 1) return true;
    }
    for (const auto& x : s) {
        if (x.call.thread > 1) return true;
    }
    return false;
}

int show(const Options& o) {
    if (o.words.empty()) usageError("show needs at least one FILE");
    if (o.instance) usageError("show takes no --instance");
    // Calls are paired before the filters run, so a call kept for one of its sides is still shown
    // with both.
    const std::vector<Call> calls = mergeCalls(readFiles(o.words));
    Json all = Json::array();
    for (const Call& call : calls) {
        if (o.method && methodName(call.any()) != *o.method) continue;
        // Dropped only when neither side matches: with --pid 42 a call from 42 to 7 and one from 7
        // to 42 both stay.
        if (o.pid && call.clientPid() != *o.pid && call.servicePid() != *o.pid) continue;
        if (o.json) {
            all.push_back(callJson(call));
        } else {
            printf("%s\n", callText(call).c_str());
        }
    }
    // Printed once after the loop so that the output is a single JSON document; when no call
    // passes the filters it is an empty array.
    if (o.json) printf("%s\n", dumpJson(all).c_str());
    return kExitOk;
}

int replay(const Options& o) {
    if (o.words.size() != 1 || !o.instance) usageError("usage: replay FILE --instance NAME");
    if (o.method || o.pid) usageError("replay takes no --method or --pid");
    // Read before the service is looked up: an unreadable file gives exit code 3 whether or not
    // the service is running.
    const std::vector<CaptureRecord> records = readFiles(o.words);
    ::android::sp<IHwCameraResourceService> service = IHwCameraResourceService::getService(*o.instance);
    if (service == nullptr) {
        fprintf(stderr,
                "camres-capture: no %s/%s to replay to (is its service running, and CAMRES_RUNTIME_DIR the "
                "one it runs in? `camres-lshal list` shows what is registered)\n",
                IHwCameraResourceService::descriptor, o.instance->c_str());
        return kExitNoInstance;
    }
    // The replay is handed the binder behind the typed handle, not the handle itself.
    const ReplayReport report = replayCalls(records, ::android::hardware::getOrCreateCachedBinder(service.get()));
    // Taken over both lists, so that differences and skips are labelled the same way within one
    // report.
    const bool threads = severalThreads(report.differences, report.skipped);
    if (o.json) {
        // Both arrays are created empty up front, so a reader finds the keys even when nothing was
        // skipped or nothing differs.
        Json out = Json::object({{"instance", *o.instance},
                                 {"calls", report.calls},
                                 {"replayed", report.replayed},
                                 {"skipped", Json::array()},
                                 {"differences", Json::array()}});
        for (const ReplaySkip& s : report.skipped) {
            Json j = labelJson(s.call);
            j["reason"] = s.reason;
            out["skipped"].push_back(std::move(j));
        }
        for (const ReplayDifference& d : report.differences) {
            Json j = labelJson(d.call);
            j.update({{"field", d.field.field}, {"recorded", d.field.was}, {"now", d.field.now}});
            out["differences"].push_back(std::move(j));
        }
        printf("%s\n", dumpJson(out).c_str());
    } else {
        for (const ReplayDifference& d : report.differences) {
            printf("%s %s: recorded %s, now %s\n", labelText(d.call, threads).c_str(), d.field.field.c_str(),
                   d.field.was.c_str(), d.field.now.c_str());
        }
        for (const ReplaySkip& s : report.skipped) {
            printf("skipped %s: %s\n", labelText(s.call, threads).c_str(), s.reason.c_str());
        }
        printf("replayed %zu of %zu calls, %zu skipped, %zu differing fields\n", report.replayed, report.calls,
               report.skipped.size(), report.differences.size());
    }
    return report.differences.empty() ? kExitOk : kExitDifferent;
}

int diff(const Options& o) {
    if (o.words.size() != 2) usageError("usage: diff A B");
    if (o.method || o.pid || o.instance) usageError("diff takes no --method, --pid or --instance");
    // Read one at a time because the comparison needs the two recordings apart. An unreadable A
    // ends the command before B is opened.
    const std::vector<CaptureRecord> a = readFiles({o.words[0]});
    const std::vector<CaptureRecord> b = readFiles({o.words[1]});
    const std::vector<ReplayDifference> differences = diffRecordings(a, b);
    // A comparison of two files has no skipped calls, hence the empty second list.
    const bool threads = severalThreads(differences, {});
    if (o.json) {
        Json out = Json::array();
        for (const ReplayDifference& d : differences) {
            Json j = labelJson(d.call);
            // The same difference type as in replay(): its "was" value belongs to the first
            // recording and its "now" value to the second.
            j.update({{"field", d.field.field}, {"a", d.field.was}, {"b", d.field.now}});
            out.push_back(std::move(j));
        }
        printf("%s\n", dumpJson(out).c_str());
    } else {
        for (const ReplayDifference& d : differences) {
            printf("%s %s: A %s, B %s\n", labelText(d.call, threads).c_str(), d.field.field.c_str(),
                   d.field.was.c_str(), d.field.now.c_str());
        }
    }
    return differences.empty() ? kExitOk : kExitDifferent;
}

int methods(const Options& o) {
    // The table is built in, so file names are refused along with the filters.
    if (!o.words.empty() || o.method || o.pid || o.instance) usageError("usage: methods [--json]");
    auto params = [](const std::vector<Param>& list) {
        Json out = Json::array();
        for (const Param& p : list) out.push_back(Json::object({{"name", p.name}, {"type", p.type}}));
        return out;
    };
    auto text = [](const std::vector<Param>& list) {
        std::string out;
        // The separator goes before every entry but the first: two parameters give "int32_t a,
        // bool b", none gives an empty string.
        for (const Param& p : list) out += (out.empty() ? "" : ", ") + p.type + " " + p.name;
        return out;
    };
    // Filled only with --json; in text mode the loops print directly and this object is never
    // written out.
    Json all = Json::object({{"interfaces", Json::array()}, {"methods", Json::array()}});
    for (const MethodSignature& m : methodSignatures()) {
        if (o.json) {
            all["methods"].push_back(Json::object({{"interface", m.descriptor},
                                                   {"code", m.code},
                                                   {"method", m.name},
                                                   {"oneway", m.oneway},
                                                   {"arguments", params(m.args)},
                                                   {"results", params(m.results)}}));
            continue;
        }
        // Base codes are four letters: hex reads better.
        printf(m.code >= ::android::hardware::IBinder::FIRST_RESERVED_TRANSACTION ? "%s 0x%08x %s%s(%s)"
                                                                                  : "%s %u %s%s(%s)",
               m.descriptor.c_str(), m.code, m.oneway ? "oneway " : "", m.name.c_str(), text(m.args).c_str());
        // A one-way method sends no reply, so it has no results to list, not even an empty pair of
        // parentheses.
        if (!m.oneway) printf(" generates (%s)", text(m.results).c_str());
        printf("\n");
    }
    // The interfaces whose objects the methods hand out: those without rows
    // of their own are called only through the base interface's.
    for (const auto& [descriptor, name] : knownInterfaces()) {
        // Counts the table rows that carry this descriptor. JSON lists every known interface with
        // its count, while the text names just those with a count of 0, since the rows above
        // already show the others.
        size_t own = 0;
        for (const MethodSignature& m : methodSignatures()) own += m.descriptor == descriptor ? 1 : 0;
        if (o.json) {
            all["interfaces"].push_back(Json::object({{"descriptor", descriptor}, {"name", name}, {"methods", own}}));
        } else if (own == 0) {
            printf("%s: no methods of its own; its calls are android.hidl.base@1.0::IBase's\n", descriptor.c_str());
        }
    }
    if (o.json) printf("%s\n", dumpJson(all).c_str());
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all(argv + 1, argv + argc);
    // Scanned before anything is parsed, so these two work at any position: "show a.cap --help"
    // prints the usage and exits with 0 without opening the file.
    for (const std::string& a : all) {
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            endProcess(kExitOk);
        }
        if (a == "--version") {
            printf("camres-capture %s\n", CAMRES_VERSION);
            endProcess(kExitOk);
        }
    }
    if (all.empty()) usageError("no command");
    const std::string command = all[0];
    // Options are parsed before the command is looked at, so a bad option is reported ahead of an
    // unknown command.
    const Options options = parseOptions(std::vector<std::string>(all.begin() + 1, all.end()));
    int code = kExitUsage;
    if (command == "show") {
        code = show(options);
    } else if (command == "replay") {
        code = replay(options);
    } else if (command == "diff") {
        code = diff(options);
    } else if (command == "methods") {
        code = methods(options);
    } else if (command == "help") {
        fputs(kUsage, stdout);
        code = kExitOk;
    } else {
        usageError("unknown command \"" + command + "\"");
    }
    // Leaves through endProcess() rather than a return, the same way out as the error paths take.
    endProcess(code);
}
