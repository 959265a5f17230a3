// The failed calls of a trace: the runtime notes a call that fails while
// tracing is on, and camres-trace-merge --failed names it with the section
// it lies in.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <cutils/trace.h>
#include <cutils/trace_control.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>

#include "TraceFile.h"

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::OK;
using android::sp;
using android::status_t;
using android::hardware::BHwBinder;
using android::hardware::BinderConnection;
using android::hardware::BpHwBinder;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Status;
using camres::tracemerge::FailedCall;
using camres::tracemerge::failedCalls;

// Drives failing calls through a local stub and through a proxy whose connection is dead while a
// trace export runs, then parses the exported file and checks the failures extracted from it. A
// second test gives the same extraction hand-written events, so that section matching and ordering
// are checked against fixed times and thread ids. Tracing is state of the whole process: the first
// test switches it on around its calls and flushes the export before reading the file.
constexpr char kDescriptor[] = "vendor.test.trace@1.0::IEcho";

// Code 1 replies an ok status, 2 fails, 3 replies an exception.
class Echo : public BHwBinder {
  protected:
    status_t onTransact(uint32_t code, const Parcel&, Parcel* reply, uint32_t, TransactCallback cb) override {
        if (code == 2) return BAD_VALUE;
        // The exception travels inside the reply while the transaction itself still returns OK, so
        // code 3 is a failure that only the reply's contents show.
        const Status s = code == 3 ? Status::fromExceptionCode(Status::EX_UNSUPPORTED_OPERATION) : Status::ok();
        (void)android::hardware::writeToParcel(s, reply);
        if (cb) cb(*reply);
        return OK;
    }
};

class DeadConnection : public BinderConnection {
  public:
    // Fails whatever the handle or code and leaves the reply untouched, so a proxy on this
    // connection fails the same way every time without a driver or a second process.
    status_t transact(uint64_t, uint32_t, const Parcel&, Parcel*, uint32_t) override { return DEAD_OBJECT; }
    void releaseHandle(uint64_t) override {}
};

// Returns the transport status only and drops the reply, so an exception reply looks like OK to
// the caller. The token written first carries the interface name that the failed calls are later
// expected to show.
status_t call(const sp<IBinder>& target, uint32_t code) {
    Parcel data, reply;
    EXPECT_EQ(data.writeInterfaceToken(kDescriptor), OK);
    return target->transact(code, data, &reply);
}

// A real trace of this process: a proxy's failed call inside a client
// section, a stub's failure and an exception after their server sections,
// and good calls, which leave nothing.
TEST(FailedCalls, TraceOfFailedCallsNamesEachWithItsStatusAndSection) {
    // A writable array, because mkdtemp replaces the trailing X characters in place.
    char dir[] = "/tmp/failed_calls_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/t.json";
    ASSERT_TRUE(android::trace::startChromeTraceExport(path.c_str()));
    android::trace::setEnabledTags(ATRACE_TAG_HAL);

    sp<IBinder> proxy = new BpHwBinder(new DeadConnection, 1);
    sp<IBinder> local = new Echo;
    atrace_begin_body("HIDL::IEcho::ping::client");
    EXPECT_EQ(call(proxy, 9), DEAD_OBJECT);
    atrace_end_body();
    atrace_begin_body("HIDL::IEcho::one::client");
    EXPECT_EQ(call(local, 1), OK);
    atrace_end_body();
    // No section is open on this thread now, so the failure is expected to name the last one that
    // ended, HIDL::IEcho::one::client, with inSection false.
    EXPECT_EQ(call(local, 2), BAD_VALUE);
    EXPECT_EQ(call(local, 3), OK);
    android::trace::setEnabledTags(0);
    EXPECT_EQ(call(local, 2), BAD_VALUE);  // not traced
    // The events have to reach the file before it is read back below.
    ASSERT_TRUE(android::trace::flushChromeTraceExport());
    android::trace::stopChromeTraceExport();

    std::ifstream in(path);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    camres::tracemerge::TraceEvents trace;
    std::string error;
    ASSERT_TRUE(camres::tracemerge::readTrace(text, &trace, &error)) << error;
    const std::vector<FailedCall> failed = failedCalls(trace.events);
    // Five calls were made: code 1 succeeded and the last ran with tags off, which leaves codes 9,
    // 2 and 3.
    ASSERT_EQ(failed.size(), 3u) << text;
    struct Expected {
        const char* side;
        const char* method;
        const char* status;
        const char* exception;
        const char* section;
        // True if the named section was still open at the failure, false if it had already ended.
        bool inSection;
    };
    const Expected expected[] = {
            {"client", "9", "DEAD_OBJECT", "", "HIDL::IEcho::ping::client", true},
            {"server", "2", "BAD_VALUE", "", "HIDL::IEcho::one::client", false},
            {"server", "3", "OK", "EX_UNSUPPORTED_OPERATION", "HIDL::IEcho::one::client", false},
    };
    for (size_t i = 0; i < failed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(failed[i].side, expected[i].side);
        EXPECT_EQ(failed[i].interface, kDescriptor);
        EXPECT_EQ(failed[i].method, expected[i].method);
        EXPECT_EQ(failed[i].status, expected[i].status);
        EXPECT_EQ(failed[i].exception, expected[i].exception);
        EXPECT_EQ(failed[i].section, expected[i].section);
        EXPECT_EQ(failed[i].inSection, expected[i].inSection);
        // The stub runs on the caller's thread, so client and server failures alike carry this
        // thread's ids.
        EXPECT_EQ(failed[i].pid, getpid());
        EXPECT_EQ(failed[i].tid, gettid());
        EXPECT_FALSE(failed[i].injected);
    }
    EXPECT_EQ(camres::tracemerge::describe(failed[0]).find("DEAD_OBJECT  in HIDL::IEcho::ping::client") !=
                      std::string::npos,
              true)
            << camres::tracemerge::describe(failed[0]);
    std::string cmd = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// Merged files of two processes: each thread's sections are its own, and
// the list is in time order across files.
TEST(FailedCalls, SectionsAreThoseOfTheFailingThreadAndTheListIsInTimeOrder) {
    // The list is deliberately out of time order: the failure at 30.0 stands before those at 12.5
    // and 20.0. End events carry no name, so they can be matched to a begin only by process and
    // thread.
    const std::vector<std::string> events = {
            R"({"name":"A::client","ph":"B","ts":10.0,"pid":1,"tid":1})",
            R"({"name":"B::server","ph":"B","ts":11.0,"pid":2,"tid":5})",
            R"({"name":"call failed","ph":"i","s":"t","ts":30.0,"pid":1,"tid":1,)"
            R"("args":{"side":"client","interface":"x@1.0::IA","code":4,"method":"4","status":"TIMED_OUT"}})",
            R"({"ph":"E","ts":12.0,"pid":2,"tid":5})",
            R"({"name":"call failed","ph":"i","s":"t","ts":12.5,"pid":2,"tid":5,)"
            R"("args":{"side":"server","interface":"x@1.0::IA","code":4,"method":"4","status":"DEAD_OBJECT",)"
            R"("injected":true}})",
            R"({"name":"call failed","ph":"i","s":"t","ts":20.0,"pid":2,"tid":6,)"
            R"("args":{"side":"server","interface":"x@1.0::IA","code":5,"method":"5","status":"BAD_VALUE"}})",
            R"({"ph":"E","ts":31.0,"pid":1,"tid":1})",
            R"({"name":"other instant","ph":"i","s":"t","ts":15.0,"pid":1,"tid":1})",
    };
    const std::vector<FailedCall> failed = failedCalls(events);
    ASSERT_EQ(failed.size(), 3u);
    EXPECT_EQ(failed[0].status, "DEAD_OBJECT");
    EXPECT_TRUE(failed[0].injected);
    // B::server ran from 11.0 to 12.0 on thread 5, so at 12.5 it is the latest section but no
    // longer open.
    EXPECT_EQ(failed[0].section, "B::server");
    EXPECT_FALSE(failed[0].inSection);
    EXPECT_EQ(failed[1].status, "BAD_VALUE");
    // Thread 6 shares process 2 with thread 5, yet must not inherit B::server from it.
    EXPECT_EQ(failed[1].section, "");  // its thread has no section
    EXPECT_EQ(failed[2].status, "TIMED_OUT");
    EXPECT_EQ(failed[2].section, "A::client");
    // A::client spans 10.0 to 31.0, so the failure at 30.0 lies inside it.
    EXPECT_TRUE(failed[2].inSection);
    EXPECT_NE(camres::tracemerge::describe(failed[0]).find("(injected)"), std::string::npos);
}

}  // namespace
