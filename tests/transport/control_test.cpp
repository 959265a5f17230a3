// Requests of tools to running processes, answered by their transports:
// a process that registered nothing is reached by its pid, its handlers'
// answers and failures come back as they are, and a process that is gone or
// a user that is not its own is told apart.
#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <hidl/ProcessControl.h>

#include "ProcessFixture.h"

namespace camres::transport_test {
namespace {

using ::android::BAD_VALUE;
using ::android::NAME_NOT_FOUND;
using ::android::OK;
using ::android::PERMISSION_DENIED;
using ::android::status_t;
namespace details = ::android::hardware::details;

class ControlTest : public ProcessFixture {
  protected:
    std::unique_ptr<Child> startControlled() {
        std::unique_ptr<Child> child = Child::spawn(CAMRES_TRANSPORT_PEER_PATH, {"control"});
        if (child == nullptr || !child->waitForLine("control-ready")) return nullptr;
        return child;
    }
};

TEST_F(ControlTest, HandlersOfAnotherProcessAnswerByPid) {
    std::unique_ptr<Child> child = startControlled();
    ASSERT_NE(child, nullptr);
    struct Case {
        std::string topic;
        std::vector<std::string> args;
        bool json;
        status_t status;
        std::string answer;  // the whole answer, or a part of it for NAME_NOT_FOUND
    };
    const Case cases[] = {
            {"echo", {"a", "b c"}, false, OK, "a b c"},
            {"echo", {"a", "b"}, true, OK, R"({"args":["a","b"]})"},
            {"echo", {}, false, OK, ""},
            {"refuse", {"x", "y"}, false, BAD_VALUE, "refused 2 words"},
            // The library's own topics are listed too (capture and fault here; stats sorts after).
            {"nosuch", {}, false, NAME_NOT_FOUND, "has no control topic \"nosuch\" (it has: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        std::string out;
        EXPECT_EQ(details::controlProcess(child->pid(), c.topic, c.args, c.json, &out), c.status);
        if (c.status == NAME_NOT_FOUND) {
            // Beside the library's own topics, which every process has.
            EXPECT_NE(out.find(c.answer), std::string::npos) << out;
            EXPECT_NE(out.find("echo, "), std::string::npos) << out;
            EXPECT_NE(out.find("refuse"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, c.answer);
        }
    }
}

TEST_F(ControlTest, ProcessesAreListedWhileTheyLive) {
    std::unique_ptr<Child> child = startControlled();
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->pid();
    std::vector<pid_t> pids = details::transportProcesses();
    EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
    EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());

    child->kill9();
    ASSERT_TRUE(child->waitExit().has_value());
    pids = details::transportProcesses();
    EXPECT_EQ(std::find(pids.begin(), pids.end(), pid), pids.end());
    std::string out;
    EXPECT_EQ(details::controlProcess(pid, "echo", {}, false, &out), NAME_NOT_FOUND);
    EXPECT_NE(out.find("no process " + std::to_string(pid)), std::string::npos) << out;
}

TEST_F(ControlTest, OwnProcessAnswersAndOtherUsersAreRefused) {
    details::setControlHandler("self", [](const std::vector<std::string>& args, bool, std::string* out) {
        *out = std::to_string(args.size());
        return OK;
    });
    std::string out;
    EXPECT_EQ(details::controlProcess(getpid(), "self", {"1", "2", "3"}, false, &out), OK);
    EXPECT_EQ(out, "3");
    const uid_t stranger = getuid() + 4242;
    EXPECT_EQ(details::answerControlRequest(stranger, "self", {}, false, &out), PERMISSION_DENIED);
    EXPECT_NE(out.find("not from uid " + std::to_string(stranger)), std::string::npos) << out;
    EXPECT_EQ(details::answerControlRequest(0, "self", {}, false, &out), OK);

    details::setControlHandler("self", nullptr);
    EXPECT_EQ(details::controlProcess(getpid(), "self", {}, false, &out), NAME_NOT_FOUND);
}

}  // namespace
}  // namespace camres::transport_test
