/*
 * Checks the order, uniqueness, threading and snapshot behaviour of the system property change
 * callbacks. Each test registers some of the callbacks below, triggers a report and compares the
 * names that record() logged with the expected sequence. The registry and the log both outlive a
 * single test, so the fixture clears them before and after each one.
 */
#include <utils/misc.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using android::add_sysprop_change_callback;
using android::remove_sysprop_change_callback;
using android::report_sysprop_change;
using android::sysprop_change_callback;

// Callbacks take no context, so the record is process-wide.
std::mutex gLock;
std::vector<std::string> gCalls;
std::vector<std::thread::id> gThreads;

void record(const char* name) {
    std::lock_guard<std::mutex> lock(gLock);
    gCalls.emplace_back(name);
    gThreads.push_back(std::this_thread::get_id());
}

void callA() { record("A"); }
void callB() { record("B"); }
void callC() { record("C"); }
void callD() { record("D"); }
// Changes the registry while a report runs.
void callEditor() {
    record("editor");
    remove_sysprop_change_callback(callB);
    add_sysprop_change_callback(callC, 0);
}

// A callback missing from this list would stay registered after its test and show up in later
// ones.
const std::vector<sysprop_change_callback> kAll = {callA, callB, callC, callD, callEditor};

class SyspropTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset() {
        for (sysprop_change_callback cb : kAll) remove_sysprop_change_callback(cb);
        std::lock_guard<std::mutex> lock(gLock);
        gCalls.clear();
        gThreads.clear();
    }
    // The callbacks run by one report, in order.
    static std::vector<std::string> report() {
        {
            // This scope must close before the report starts: record() takes gLock on the same
            // thread, and std::mutex is not recursive.
            std::lock_guard<std::mutex> lock(gLock);
            gCalls.clear();
        }
        report_sysprop_change();
        std::lock_guard<std::mutex> lock(gLock);
        return gCalls;
    }
};

using Calls = std::vector<std::string>;

TEST_F(SyspropTest, HigherPriorityFirstThenRegistrationOrder) {
    add_sysprop_change_callback(callA, 0);
    add_sysprop_change_callback(callB, 10);
    add_sysprop_change_callback(callC, 0);
    // Registered last with the lowest priority: 10 puts B first, A and C tie at 0 and keep their
    // order, and -5 puts D last.
    add_sysprop_change_callback(callD, -5);
    EXPECT_EQ((Calls{"B", "A", "C", "D"}), report());
}

TEST_F(SyspropTest, DuplicatesAndRemoval) {
    EXPECT_EQ(Calls{}, report());
    add_sysprop_change_callback(callA, 1);
    // The first priority is kept too: at 5, A would run before B, which has 2.
    add_sysprop_change_callback(callA, 5);  // already there: one entry stays
    add_sysprop_change_callback(callB, 2);
    EXPECT_EQ((Calls{"B", "A"}), report());
    remove_sysprop_change_callback(callB);
    remove_sysprop_change_callback(callD);  // never registered: ignored
    EXPECT_EQ(Calls{"A"}, report());
    remove_sysprop_change_callback(callA);
    EXPECT_EQ(Calls{}, report());
}

TEST_F(SyspropTest, CallbacksRunSynchronouslyOnTheReportingThread) {
    add_sysprop_change_callback(callA, 0);
    add_sysprop_change_callback(callB, 0);
    std::thread::id reporter;
    std::thread t([&] {
        reporter = std::this_thread::get_id();
        report_sysprop_change();
        // Done by the time the call returns.
        std::lock_guard<std::mutex> lock(gLock);
        EXPECT_EQ((Calls{"A", "B"}), gCalls);
    });
    // The join also makes reporter readable here without a lock.
    t.join();
    std::lock_guard<std::mutex> lock(gLock);
    // Fatal on mismatch, since the lines below index both entries.
    ASSERT_EQ(2u, gThreads.size());
    EXPECT_EQ(reporter, gThreads[0]);
    EXPECT_EQ(reporter, gThreads[1]);
}

TEST_F(SyspropTest, ChangesMadeByACallbackApplyFromTheNextReport) {
    add_sysprop_change_callback(callEditor, 10);
    add_sysprop_change_callback(callB, 0);
    // The editor runs first and removes B, yet B still runs in this report and C does not.
    EXPECT_EQ((Calls{"editor", "B"}), report());
    EXPECT_EQ((Calls{"editor", "C"}), report());
}

}  // namespace
