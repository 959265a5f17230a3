/*
 * Turns the finished results of a run into three renderings of the same data: plain text, a JSON
 * value and a JUnit XML string. Each renderer makes one pass over the instances, gets the verdict
 * counts of each from countOf and adds them to its own grand total, so the three agree on the
 * numbers. Nothing is printed or written here, and no state is kept between calls. The XML
 * renderer also needs helpers that escape text and format durations, because it builds its markup
 * by plain string concatenation.
 */
#include "Report.h"

#include <cstdio>

namespace camres::check {
namespace {

// JUnit times are in seconds, so milliseconds become a decimal with three places: 1234 ms gives
// "1.234" and 0 ms gives "0.000".
std::string secondsText(std::chrono::milliseconds ms) {
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%.3f", static_cast<double>(ms.count()) / 1000.0);
    return buffer;
}

// The length of the UTF-8 sequence at text[i], or 0 when none starts there
// (a stray or missing continuation byte, an overlong or out-of-range lead).
size_t utf8Length(const std::string& text, size_t i) {
    // The cast matters where char is signed: a byte such as 0xc3 would otherwise be negative and
    // count as less than 0x80, that is as ASCII.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    const size_t n = lead < 0x80                   ? 1
                     : lead >= 0xc2 && lead < 0xe0 ? 2
                     : lead >= 0xe0 && lead < 0xf0 ? 3
                     : lead >= 0xf0 && lead < 0xf5 ? 4
                                                   : 0;
    // A sequence cut off by the end of the text counts as invalid, which also keeps the loop below
    // from reading past the end.
    if (n == 0 || i + n > text.size()) return 0;
    // Continuation bytes have the form 10xxxxxx. For 0xc3 0x28 the lead promises two bytes, but
    // 0x28 & 0xc0 is 0, so the result is 0.
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return 0;
    }
    return n;
}

// XML attribute text: the five characters XML reserves escaped, other control
// characters (not allowed in XML 1.0) as a space and bytes that are not
// UTF-8 as U+FFFD, so that any message a service provoked stays a
// well-formed document.
std::string xmlText(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8Length(text, i);
        // Only one byte is dropped for each replacement, so a valid character right after a bad
        // byte survives: 0xc3 followed by "(" gives U+FFFD and then "(".
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        // From here n is 1, so the byte is plain ASCII and can be handled alone.
        const unsigned char ch = static_cast<unsigned char>(text[i++]);
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            // A parser turns a raw newline or tab in an attribute into a space, and the character
            // references keep them. A carriage return has no case of its own and becomes a space
            // through the default branch.
            case '\n': out += "&#10;"; break;
            case '\t': out += "&#9;"; break;
            default: out += ch < 0x20 ? ' ' : static_cast<char>(ch);
        }
    }
    return out;
}

std::chrono::milliseconds totalTime(const std::vector<CheckResult>& checks) {
    std::chrono::milliseconds total{0};
    for (const CheckResult& c : checks) total += c.elapsed;
    return total;
}

}  // namespace

// Counts the verdicts of one instance afresh on each call. An empty list gives three zeros, and
// main takes the exit code from the same function, so the reports and the exit code cannot
// disagree.
Counts countOf(const std::vector<CheckResult>& checks) {
    Counts n;
    for (const CheckResult& c : checks) {
        switch (c.verdict) {
            case Verdict::kPass: ++n.passed; break;
            case Verdict::kFail: ++n.failed; break;
            case Verdict::kSkip: ++n.skipped; break;
        }
    }
    return n;
}

// Builds the whole report as one string. An instance heads its block as "NAME (hwbinder, pid
// 812)", and the pid part is dropped when the pid is not positive.
std::string textReport(const std::vector<InstanceReport>& reports) {
    std::string out;
    Counts all;
    for (const InstanceReport& r : reports) {
        out += r.name + " (" + r.transport;
        if (r.pid > 0) out += ", pid " + std::to_string(r.pid);
        out += ")\n";
        for (const CheckResult& c : r.checks) {
            // Indexed by the numeric value of the verdict, so the labels must stay in the order of
            // the Verdict enumerators, starting at 0.
            static const char* const kLabel[] = {"PASS", "FAIL", "SKIP"};
            out += std::string("  ") + kLabel[static_cast<int>(c.verdict)] + "  " + c.name;
            if (!c.message.empty()) out += ": " + c.message;
            out += "\n";
        }
        const Counts n = countOf(r.checks);
        all.passed += n.passed;
        all.failed += n.failed;
        all.skipped += n.skipped;
    }
    out += std::to_string(reports.size()) + (reports.size() == 1 ? " instance: " : " instances: ") +
           std::to_string(all.passed) + " passed, " + std::to_string(all.failed) + " failed, " +
           std::to_string(all.skipped) + " skipped\n";
    return out;
}

// Builds a value rather than text, which leaves the serialising to the caller. Durations stay
// whole milliseconds here, unlike the seconds of the JUnit form.
lshal::Json jsonReport(const std::vector<InstanceReport>& reports) {
    lshal::Json list = lshal::Json::array();
    Counts all;
    for (const InstanceReport& r : reports) {
        lshal::Json checks = lshal::Json::array();
        for (const CheckResult& c : r.checks) {
            checks.push_back(lshal::Json::object({{"name", c.name},
                                                  {"result", verdictText(c.verdict)},
                                                  {"message", c.message},
                                                  {"ms", c.elapsed.count()}}));
        }
        const Counts n = countOf(r.checks);
        all.passed += n.passed;
        all.failed += n.failed;
        all.skipped += n.skipped;
        // An unknown pid becomes null instead of -1. Both branches of the choice are wrapped in
        // Json because the conditional operator needs one common type. The checks array is moved,
        // so it must not be used after this.
        list.push_back(lshal::Json::object({{"name", r.name},
                                            {"transport", r.transport},
                                            {"pid", r.pid > 0 ? lshal::Json(r.pid) : lshal::Json()},
                                            {"passed", n.passed},
                                            {"failed", n.failed},
                                            {"skipped", n.skipped},
                                            {"checks", std::move(checks)}}));
    }
    return lshal::Json::object(
            {{"instances", std::move(list)}, {"passed", all.passed}, {"failed", all.failed}, {"skipped", all.skipped}});
}

std::string junitReport(const std::vector<InstanceReport>& reports) {
    Counts all;
    size_t tests = 0;
    std::chrono::milliseconds time{0};
    // The root element comes first in the document but carries totals known only after the loop,
    // so the suites are collected here and joined to it at the end.
    std::string suites;
    for (const InstanceReport& r : reports) {
        const Counts n = countOf(r.checks);
        all.passed += n.passed;
        all.failed += n.failed;
        all.skipped += n.skipped;
        tests += r.checks.size();
        time += totalTime(r.checks);
        suites += "  <testsuite name=\"" + xmlText(r.name) + "\" tests=\"" + std::to_string(r.checks.size()) +
                  "\" failures=\"" + std::to_string(n.failed) + "\" errors=\"0\" skipped=\"" +
                  std::to_string(n.skipped) + "\" time=\"" + secondsText(totalTime(r.checks)) + "\">\n";
        suites += "    <properties><property name=\"transport\" value=\"" + r.transport + "\"/>";
        if (r.pid > 0) suites += "<property name=\"pid\" value=\"" + std::to_string(r.pid) + "\"/>";
        suites += "</properties>\n";
        for (const CheckResult& c : r.checks) {
            suites += "    <testcase classname=\"" + xmlText(r.name) + "\" name=\"" + xmlText(c.name) + "\" time=\"" +
                      secondsText(c.elapsed) + "\"";
            if (c.verdict == Verdict::kPass) {
                suites += "/>\n";
                continue;
            }
            // Passed checks have already left the loop body, so anything that is not a failure
            // here is written as skipped.
            const char* element = c.verdict == Verdict::kFail ? "failure" : "skipped";
            suites += ">\n      <" + std::string(element) + " message=\"" + xmlText(c.message) +
                      "\"/>\n    </testcase>\n";
        }
        suites += "  </testsuite>\n";
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"camres-check\" tests=\"" +
           std::to_string(tests) + "\" failures=\"" + std::to_string(all.failed) + "\" errors=\"0\" skipped=\"" +
           std::to_string(all.skipped) + "\" time=\"" + secondsText(time) + "\">\n" + suites + "</testsuites>\n";
}

}  // namespace camres::check
