// camres-trace-merge: merges the trace files that the processes of one run
// wrote (one each, CAMRES_TRACE_DIR or CAMRES_TRACE_FILE) into one Chrome
// trace-event file. The events keep their pids, tids and CLOCK_MONOTONIC
// timestamps, so a client's section and the service's section inside it lie
// on one time axis in ui.perfetto.dev or chrome://tracing.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TraceFile.h"

namespace {

namespace fs = std::filesystem;
using camres::tracemerge::TraceEvents;

constexpr int kExitOk = 0;
constexpr int kExitBadInput = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
        "usage: camres-trace-merge [-o OUTPUT] [--failed] INPUT...\n"
        "       camres-trace-merge --help | --version\n"
        "\n"
        "Merges per-process Chrome trace files into one file whose events share one\n"
        "time axis. An INPUT that is a directory stands for the *.json files in it,\n"
        "in name order. The merged file goes to OUTPUT, or to standard output.\n"
        "\n"
        "--failed lists the calls the traces say failed instead, one line each in\n"
        "time order (time, pid, tid, side, interface::method, status or exception,\n"
        "the section it lies in), and a count; with -o the merged file is written\n"
        "too.\n"
        "\n"
        "A file cut short (its process was killed while writing it) is read up to\n"
        "its last whole event, with a warning.\n"
        "\n"
        "exit codes: 0 merged; 1 an input cannot be read or is no trace file\n"
        "(nothing is written); 2 usage.\n";

// Returns the exit code so that main can report and leave in one statement; inputError works the
// same way.
int usageError(const std::string& message) {
    std::fprintf(stderr, "camres-trace-merge: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

int inputError(const std::string& path, const std::string& message) {
    std::fprintf(stderr, "camres-trace-merge: %s: %s\n", path.c_str(), message.c_str());
    return kExitBadInput;
}

// Compares the files themselves, not their spelling, so "out.json" and "./out.json" match. The
// error_code overload does not throw: an output that does not exist yet simply counts as
// different. The local ec keeps that error out of the one the directory loop in main reports.
bool sameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec);
}

}  // namespace

int main(int argc, char** argv) {
    std::string output;
    bool listFailed = false;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Help and version act as soon as they are met, so later arguments are not checked, but a
        // bad option before them is still an error.
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        }
        if (arg == "--version") {
            std::printf("camres-trace-merge %s\n", CAMRES_VERSION);
            return kExitOk;
        }
        if (arg == "--failed") {
            listFailed = true;
        } else if (arg == "-o") {
            if (i + 1 == argc) return usageError("-o needs a file name");
            // Takes the next argument whatever it looks like, even if it starts with a dash. When
            // -o is repeated, the last one wins.
            output = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has size 1 and passes this test, so it is treated as an input path of
            // that name.
            return usageError("unknown option " + arg);
        } else {
            inputs.push_back(arg);
        }
    }
    if (inputs.empty()) return usageError("no input given");

    // Directories become their *.json files; the output itself is left out,
    // so that merging a directory into a file inside it can be repeated.
    std::vector<std::string> files;
    for (const std::string& input : inputs) {
        std::error_code ec;
        // A path that does not exist is no directory either; it is kept as a file, and opening it
        // later reports the error with its name.
        if (!fs::is_directory(input, ec)) {
            files.push_back(input);
            continue;
        }
        std::vector<std::string> found;
        // If the directory cannot be opened, the iterator starts at its end and the loop body
        // never runs; ec then holds the reason that is reported after the loop.
        for (const fs::directory_entry& entry : fs::directory_iterator(input, ec)) {
            if (entry.path().extension() == ".json" && entry.is_regular_file(ec) &&
                (output.empty() || !sameFile(entry.path(), output))) {
                found.push_back(entry.path().string());
            }
        }
        if (ec) return inputError(input, ec.message());
        if (found.empty()) return inputError(input, "no *.json trace files in this directory");
        // Directory iteration has no defined order, so sorting makes the result repeatable. Only
        // the files of this directory are sorted; the inputs keep their command-line order.
        std::sort(found.begin(), found.end());
        files.insert(files.end(), found.begin(), found.end());
    }

    // Every input is read before the output is opened: a bad input leaves
    // an earlier merged file alone.
    std::vector<std::string> events;
    for (size_t i = 0; i < files.size(); ++i) {
        // Binary mode keeps the bytes as they are in the file, so the byte offset in a parse error
        // points to the right place.
        std::ifstream in(files[i], std::ios::binary);
        if (!in) return inputError(files[i], std::strerror(errno));
        const std::string text(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) return inputError(files[i], "read error");
        TraceEvents trace;
        std::string error;
        if (!camres::tracemerge::readTrace(text, &trace, &error)) {
            return inputError(files[i], "not a trace file: " + error);
        }
        // A cut trace is still a success: its whole events are merged and the exit code stays 0,
        // so the warning is the only sign.
        if (trace.cutShort) {
            std::fprintf(stderr,
                         "camres-trace-merge: warning: %s ends inside its events (its process was killed while "
                         "writing it?); using its %zu whole events\n",
                         files[i].c_str(), trace.events.size());
        }
        // Events are appended file by file and not sorted by time. failedCalls depends on this,
        // because it pairs the begin and end events of a thread in the order they stand.
        events.insert(events.end(), std::make_move_iterator(trace.events.begin()),
                      std::make_move_iterator(trace.events.end()));
    }

    if (listFailed) {
        const std::vector<camres::tracemerge::FailedCall> failed = camres::tracemerge::failedCalls(events);
        std::string text;
        for (const camres::tracemerge::FailedCall& call : failed) text += camres::tracemerge::describe(call) + "\n";
        text += std::to_string(failed.size()) + (failed.size() == 1 ? " failed call\n" : " failed calls\n");
        // Output to stdout is buffered, so a full disk may show only at the flush; both results
        // are needed to know that the text was written.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            return inputError("standard output", std::strerror(errno));
        }
        // With -o the run goes on and writes the merged file as well; without it, the list must be
        // the only thing on standard output.
        if (output.empty()) return kExitOk;
    }

    const std::string merged = camres::tracemerge::mergedTrace(events);
    if (output.empty()) {
        if (std::fwrite(merged.data(), 1, merged.size(), stdout) != merged.size() || std::fflush(stdout) != 0) {
            return inputError("standard output", std::strerror(errno));
        }
        return kExitOk;
    }
    // Opening truncates the file, so this must stay after the last input has been read and
    // accepted.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(merged.data(), static_cast<std::streamsize>(merged.size()));
    out.close();
    // One test covers opening, writing and closing, since a failure of any of them stays in the
    // stream state. It has to follow close(), which flushes the last buffered bytes.
    if (!out) return inputError(output, "cannot write the merged file");
    return kExitOk;
}
