#pragma once

#include <string>
#include <vector>

#include "Checks.h"
#include "Json.h"

namespace camres::check {

// What the tool found about one instance.
struct InstanceReport {
    std::string name;       // "fqName/instance"
    std::string transport;  // "hwbinder" or "passthrough"
    int32_t pid = -1;       // the serving process (this one for passthrough), -1 when unknown
    std::vector<CheckResult> checks;
};

struct Counts {
    size_t passed = 0, failed = 0, skipped = 0;
};
Counts countOf(const std::vector<CheckResult>& checks);

// One header line per instance, one line per check, a total at the end.
std::string textReport(const std::vector<InstanceReport>& reports);

// {"instances": [{"name", "transport", "pid", "passed", "failed", "skipped",
//  "checks": [{"name", "result", "message", "ms"}]}], "passed", "failed", "skipped"}
lshal::Json jsonReport(const std::vector<InstanceReport>& reports);

// A JUnit XML document: a testsuite per instance, a testcase per check, a
// failure or skipped element with the message.
std::string junitReport(const std::vector<InstanceReport>& reports);

}  // namespace camres::check
