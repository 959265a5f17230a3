// A 1.6 client and a 1.6 service, proxy and stub, with every parcel really
// encoded and decoded in between (CopyingBinder).

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <utils/UniqueFd.h>
#include <utils/misc.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/dceService/1.0/BpHwHwDceService.h>

#include "CopyingBinder.h"
#include "ProductFakes.h"
#include "TraceRecorder.h"

namespace {

using namespace camres::product_testing;
using ::android::DEAD_OBJECT;
using ::android::UNKNOWN_ERROR;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hidl::base::V1_0::DebugInfo;
using ::camres::testing::CopyingBinder;
using ::camres::testing::TraceEvent;
using ::camres::testing::TraceRecorder;
using ::vendor::tavro::hardware::camera::camResource::dceService::V1_0::BpHwHwDceService;
using I16 = V1_6::IHwCameraResourceService;

// Compared as whole strings with the recorded section names, so they must match what proxy and
// stub emit to the letter.
constexpr const char* kClientTrace = "HIDL::IHwCameraResourceService::getDceService::client";
constexpr const char* kServerTrace = "HIDL::IHwCameraResourceService::getDceService::server";

// Answers the base queries with values of its own, so that a proxy that
// answered locally, or a stub that did not reach the implementation, shows.
struct E2EService : TestService16 {
    Return<void> getDebugInfo(getDebugInfo_cb cb) override {
        DebugInfo info;
        info.pid = 4242;
        info.ptr = 0x1234;
        info.arch = DebugInfo::Architecture::IS_32BIT;
        cb(info);
        return ::android::hardware::Void();
    }
    // Writes the options into the handle's first fd.
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        // Each option is closed by a semicolon, so the boundaries stay visible: {"--all", "-v"}
        // becomes "--all;-v;", nine bytes.
        std::string text;
        for (const hidl_string& o : options) text += o.str() + ";";
        // A null handle or one without descriptors is accepted; the call then succeeds and writes
        // nothing.
        if (fd.getNativeHandle() != nullptr && fd->numFds > 0) {
            if (::write(fd->data[0], text.data(), text.size()) < 0) text.clear();
        }
        return ::android::hardware::Void();
    }
    Return<void> setHALInstrumentation() override {
        ++instrumentationCalls;
        return ::android::hardware::Void();
    }
    std::atomic<int> instrumentationCalls{0};
};

// The sysprop callback is a plain function without a context argument, so its counter has to be
// global. It is not reset, so readers must work with differences.
std::atomic<int> gSyspropReports{0};
void onSyspropChange() { ++gSyspropReports; }

class EndToEndTest : public ::testing::Test {
  protected:
    // The members are already built when this runs. A fatal failure here makes gtest skip the test
    // body, so no test goes on with a missing stub or one of another version.
    void SetUp() override {
        ASSERT_NE(stub, nullptr);
        ASSERT_NE(dynamic_cast<V1_6::BnHwHwCameraResourceService*>(stub.get()), nullptr);
    }

    // Declaration order matters from here on: impl, stub, wire and proxy are initialised in this
    // order, and each initialiser uses the member before it.
    sp<E2EService> impl = new E2EService;
    // The stub the platform makes through the registered constructor.
    sp<IBinder> stub = ::android::hardware::getOrCreateCachedBinder(impl.get());
    // Sits between proxy and stub, so tests can count the transactions or cut the connection with
    // setDead.
    sp<CopyingBinder> wire = new CopyingBinder(stub);
    sp<I16> proxy = new V1_6::BpHwHwCameraResourceService(wire);
};

// The angle bracket marks a failure. The table test searches the renderings for it, so no
// successful rendering may contain one.
std::string text(const Status& s) { return "<" + s.description() + ">"; }
template <typename T>
std::string text(const Return<T>& r) {
    if (!r.isOk()) return text(r.getStatus());
    return std::to_string(static_cast<T>(r));
}
// Return<void> has no value to convert, so it needs this overload, which is preferred over the
// template.
std::string text(const Return<void>& r) { return r.isOk() ? "ok" : text(r.getStatus()); }
// A direct call returns the object and a remote call a proxy of it, so pointers cannot be
// compared. The descriptor and the chain length are rendered instead; they are asked through the
// handle, which therefore has to work.
template <typename H>
std::string handleText(const Return<sp<H>>& r) {
    if (!r.isOk()) return text(r.getStatus());
    sp<H> h = r;
    if (h == nullptr) return "null";
    return descriptorOf(h) + " chain=" + std::to_string(chainOf(h).size());
}

// Each row calls one method with fixed arguments and renders everything that
// came back. Run on the implementation directly and through proxy and stub,
// the two renderings must be the same.
struct MethodCase {
    const char* name;
    std::function<std::string(I16& service)> call;
};

// The table is built once, on the first call. Its functions capture nothing and get the service as
// an argument, so the same row can be run on the implementation and on the proxy.
const std::vector<MethodCase>& methodCases() {
    static const std::vector<MethodCase> cases = {
            {"isCopybitSupportedOutFormat",
             [](I16& s) {
                 // Renders "10": bool prints as 1 or 0, and the fake accepts only 0x11. The
                 // negative argument also has to cross the parcel with its sign.
                 return text(s.isCopybitSupportedOutFormat(0x11)) + text(s.isCopybitSupportedOutFormat(-5));
             }},
            {"getCopybitDefaultOutFormat", [](I16& s) { return text(s.getCopybitDefaultOutFormat()); }},
            {"getCopybitOutUsage", [](I16& s) { return text(s.getCopybitOutUsage(0x80000001u)); }},
            {"jpegencode",
             [](I16& s) {
                 V1_0::HwJpegEncoderConfig config;
                 config.width = 640;
                 config.height = 480;
                 config.format = 3;
                 config.quality = 90;
                 // Wider than 32 bits, so a truncated id shows. The fake computes id * 3 + 42 =
                 // 3752999689515 as the size, and 90 - 3 = 87 as the result.
                 config.inputBufferId = 0x123456789abull;
                 config.outputBufferId = 42;
                 // The callback has to run exactly once; counting the runs makes a missing or
                 // repeated one part of the compared text.
                 int calls = 0;
                 std::string got;
                 Return<void> r = s.jpegencode(config, [&](uint64_t outSize, int32_t result) {
                     ++calls;
                     got = std::to_string(outSize) + "," + std::to_string(result);
                 });
                 return text(r) + " " + got + " calls=" + std::to_string(calls);
             }},
            {"copybit",
             [](I16& s) {
                 // The fake returns 1 * 1000 + 2 * 100 + (1920 - 720 + 4 + 8) = 2412.
                 V1_0::HwCopybitParam p;
                 p.srcFormat = 1;
                 p.dstFormat = 2;
                 p.srcWidth = 1920;
                 p.srcHeight = 1080;
                 p.dstWidth = 1280;
                 p.dstHeight = 720;
                 p.transform = 4;
                 p.flags = 8;
                 return text(s.copybit(p));
             }},
            {"jpegOpenClient", [](I16& s) { return text(s.jpegOpenClient(100, 3)); }},
            {"jpegCloseClient", [](I16& s) { return text(s.jpegCloseClient()); }},
            {"connect", [](I16& s) { return text(s.connect(new TestOrb, 4)) + text(s.connect(nullptr, 5)); }},
            {"disconnect", [](I16& s) { return text(s.disconnect(new TestOrb, 4)) + text(s.disconnect(nullptr, 5)); }},
            {"offLineAlgoQueryCap",
             [](I16& s) { return text(s.offLineAlgoQueryCap("hdr")) + text(s.offLineAlgoQueryCap("bokeh")); }},
            {"offLineAlgoInit",
             [](I16& s) {
                 // Gives 3 * 100 + 4 = 304, where 4 is the number of params, so a vector that lost
                 // an element in the parcel shows.
                 V1_2::HwOffLineAlgoParam p;
                 p.algoType = 3;
                 p.params = hidl_vec<int32_t>{1, 2, 3, 4};
                 return text(s.offLineAlgoInit(p));
             }},
            {"offLineAlgoProcess",
             [](I16& s) {
                 // The params are folded as decimal digits into 789, so their order counts: 4000 -
                 // 3000 + 789 = 1789.
                 V1_2::HwOffLineAlgoParam p;
                 p.width = 4000;
                 p.height = 3000;
                 p.params = hidl_vec<int32_t>{7, 8, 9};
                 return text(s.offLineAlgoProcess(p));
             }},
            {"offLineAlgoDeinit",
             [](I16& s) {
                 // Gives 64 + 5 = 69: the flags plus the length of the name.
                 V1_2::HwOffLineAlgoParam p;
                 p.flags = 0x40;
                 p.algoName = "night";
                 return text(s.offLineAlgoDeinit(p));
             }},
            {"getORBService", [](I16& s) { return handleText(s.getORBService()); }},
            {"getMatcherService", [](I16& s) { return handleText(s.getMatcherService()); }},
            {"createAlgoService", [](I16& s) { return handleText(s.createAlgoService()); }},
            {"getDceService", [](I16& s) { return handleText(s.getDceService()); }},
            {"interfaceChain",
             [](I16& s) {
                 std::string out;
                 // The temporary sp takes and drops a reference on s. That is harmless only
                 // because the fixture holds a strong reference to both impl and proxy; otherwise
                 // dropping it would delete the object.
                 for (const std::string& d : chainOf(sp<IBase>(&s))) out += d + ";";
                 return out;
             }},
            {"interfaceDescriptor", [](I16& s) { return descriptorOf(sp<IBase>(&s)); }},
            {"getHashChain",
             [](I16& s) {
                 std::string out;
                 Return<void> r = s.getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
                     for (const auto& d : chain) {
                         // Two hex digits and the terminating zero.
                         char buf[3];
                         for (size_t i = 0; i < 32; ++i) {
                             std::snprintf(buf, sizeof(buf), "%02x", d[i]);
                             out += buf;
                         }
                         out += ";";
                     }
                 });
                 return text(r) + " " + out;
             }},
            {"getDebugInfo",
             [](I16& s) {
                 std::string out;
                 Return<void> r = s.getDebugInfo([&](const DebugInfo& i) {
                     // The values E2EService makes up are rendered, beginning "4242,4660," since
                     // 0x1234 is 4660. A proxy that filled in the data of the running process
                     // would differ.
                     out = std::to_string(i.pid) + "," + std::to_string(i.ptr) + "," +
                           std::to_string(static_cast<int32_t>(i.arch));
                 });
                 return text(r) + " " + out;
             }},
            {"ping", [](I16& s) { return text(s.ping()); }},
            {"debug",
             [](I16& s) {
                 // Non-blocking because this process keeps the write end open: if debug wrote
                 // nothing, a blocking read would hang, whereas this one returns -1 and the text
                 // stays empty.
                 int fds[2];
                 if (::pipe2(fds, O_NONBLOCK) != 0) return std::string("<pipe>");
                 const android::UniqueFd readEnd(fds[0]);
                 const android::UniqueFd writeEnd(fds[1]);
                 native_handle_t* h = native_handle_create(1, 0);
                 // The handle only borrows the descriptor; writeEnd remains its owner and closes
                 // it.
                 h->data[0] = fds[1];
                 Return<void> r = s.debug(hidl_handle(h), hidl_vec<hidl_string>{"--all", "-v"});
                 char buf[64] = {};
                 const ssize_t n = ::read(readEnd.get(), buf, sizeof(buf) - 1);
                 // Frees the handle structure without closing its descriptor. Closing it here as
                 // well would make writeEnd close the same number a second time.
                 native_handle_delete(h);
                 return text(r) + " " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
             }},
            {"notifySyspropsChanged",
             [](I16& s) {
                 const int before = gSyspropReports.load();
                 // Only reports that arrive before the call returns are counted, so direct and
                 // remote runs have to deliver them equally promptly.
                 Return<void> r = s.notifySyspropsChanged();
                 return text(r) + " reports=" + std::to_string(gSyspropReports.load() - before);
             }},
    };
    return cases;
}

TEST_F(EndToEndTest, EveryMethodAndBaseQueryReturnsTheImplementationsValues) {
    ::android::add_sysprop_change_callback(onSyspropChange, 0);
    for (const MethodCase& c : methodCases()) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row: the direct call must leave the count as it is, and the proxy
        // call must raise it. Without this, a proxy that answered locally could still give equal
        // texts.
        const size_t before = wire->transactionCount();
        const std::string direct = c.call(*impl);
        EXPECT_EQ(wire->transactionCount(), before) << "the direct call stays local";
        const std::string remote = c.call(*proxy);
        EXPECT_GT(wire->transactionCount(), before) << "the proxy call travelled";
        EXPECT_EQ(remote, direct);
        // Equal texts are not enough, since both sides could fail in the same way.
        EXPECT_EQ(remote.find("<"), std::string::npos) << "no call may fail";
    }
    ::android::remove_sysprop_change_callback(onSyspropChange);
    // This method returns nothing that could be compared, so it is not in the table. The counter
    // in the implementation shows that no row reached it, and then that one proxy call did.
    EXPECT_EQ(impl->instrumentationCalls.load(), 0);
    EXPECT_TRUE(proxy->setHALInstrumentation().isOk());
    EXPECT_EQ(impl->instrumentationCalls.load(), 1);
}

// The returned sub-service is a proxy of the service's own object, and it
// answers its base queries through its own stub.
TEST_F(EndToEndTest, DceServiceHandleAnswersItsBaseQueries) {
    sp<TestDce> dce = new TestDce;
    impl->setDce(dce);
    Return<sp<IHwDceService>> ret = proxy->getDceService();
    ASSERT_TRUE(ret.isOk()) << ret.description();
    sp<IHwDceService> handle = ret;
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(handle->isRemote());
    auto* dceProxy = dynamic_cast<BpHwHwDceService*>(handle.get());
    ASSERT_NE(dceProxy, nullptr);
    // The binder read from the reply is itself wrapped in a CopyingBinder, so calls on the
    // sub-service are encoded and counted too.
    auto* dceWire = dynamic_cast<CopyingBinder*>(IInterface::asBinder(dceProxy).get());
    ASSERT_NE(dceWire, nullptr);
    // The platform caches one binder per object, so asking again for dce gives the same stub.
    // Equality proves that the handle leads to this object and not to another of its type.
    EXPECT_EQ(dceWire->target(), ::android::hardware::getOrCreateCachedBinder(dce.get()));

    EXPECT_EQ(descriptorOf(handle), IHwDceService::descriptor);
    EXPECT_EQ(chainOf(handle), (std::vector<std::string>{IHwDceService::descriptor, IBase::descriptor}));
    EXPECT_TRUE(handle->ping().isOk());
    // Descriptor, chain and ping each have to travel; a proxy that answered one of them from local
    // constants would leave the count below three.
    EXPECT_GE(dceWire->transactionCount(), 3u);

    // A service without the sub-service is no failure: null crosses the wire as null, with a good
    // status.
    impl->setDce(nullptr);
    Return<sp<IHwDceService>> none = proxy->getDceService();
    ASSERT_TRUE(none.isOk());
    EXPECT_EQ(static_cast<sp<IHwDceService>>(none), nullptr);
}

// Exactly one client and one server section per call on every path that
// reaches the service, in nesting order on the calling thread; the tag
// clear means no section at all.
TEST_F(EndToEndTest, EachCallTracesOneClientAndOneServerSection) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t exception;
        ::android::status_t error;
        // 1 when the stub is reached, whatever the outcome there, and 0 when the transaction dies
        // on the way.
        size_t serverSections;
    };
    const Case cases[] = {
            {"success", [&] { impl->setDce(new TestDce); }, Status::EX_NONE, ::android::OK, 1},
            {"no sub-service", [&] { impl->setDce(nullptr); }, Status::EX_NONE, ::android::OK, 1},
            {"sub-service without a binder", [&] { impl->setDce(new UnregisteredDce); }, Status::EX_TRANSACTION_FAILED,
             UNKNOWN_ERROR, 1},
            {"implementation failed",
             [&] { impl->setFailure(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "offline")); },
             Status::EX_ILLEGAL_STATE, ::android::OK, 1},
            // The service is never reached, so only the client traces.
            {"dead service", [&] { wire->setDead(true); }, Status::EX_TRANSACTION_FAILED, DEAD_OBJECT, 0},
    };
    for (const Case& c : cases) {
        for (uint64_t tags : {static_cast<uint64_t>(ATRACE_TAG_HAL), static_cast<uint64_t>(0)}) {
            SCOPED_TRACE(::testing::Message() << c.name << (tags != 0 ? ", tag set" : ", tag clear"));
            // The previous round may have left a failure or a dead wire, so both are cleared
            // before arrange. The sub-service is not reset: the failing implementation still holds
            // the unregistered object, which does not matter because the fake returns its failure
            // first.
            impl->setFailure(Status::ok());
            wire->setDead(false);
            c.arrange();
            // Created after arrange, so that the recording covers just the one call below.
            TraceRecorder trace(tags);
            Return<sp<IHwDceService>> ret = proxy->getDceService();
            const Status& s = ret.getStatus();
            EXPECT_EQ(s.exceptionCode(), c.exception) << s.description();
            EXPECT_EQ(s.transactionError(), c.error);

            const std::vector<TraceEvent> events = trace.events();
            if (tags == 0) {
                // The status was already checked above, so turning the tag off must change the
                // trace and nothing else.
                EXPECT_TRUE(events.empty());
                continue;
            }
            EXPECT_EQ(trace.begins(kClientTrace), 1u);
            EXPECT_EQ(trace.begins(kServerTrace), c.serverSections);
            EXPECT_EQ(trace.ends(), 1u + c.serverSections);
            // Four events when the service is reached: client begin, server begin, server end,
            // client end. Two when it is dead. This is an ASSERT because the lines below index
            // into the vector.
            ASSERT_EQ(events.size(), 2u + 2u * c.serverSections);
            EXPECT_EQ(events.front().name, kClientTrace);
            if (c.serverSections == 1) {
                EXPECT_EQ(events[1].name, kServerTrace);
                EXPECT_EQ(events[2].kind, TraceEvent::Kind::kEnd);
            }
            EXPECT_EQ(events.back().kind, TraceEvent::Kind::kEnd);
            for (const TraceEvent& e : events) {
                // The wire runs the stub on the calling thread, so the server section carries the
                // same thread id as the client one.
                EXPECT_EQ(e.thread, std::this_thread::get_id());
            }
        }
    }
    wire->setDead(false);
    impl->setFailure(Status::ok());
}

// Many clients on one proxy at once: every call completes, and each thread's
// sections nest properly.
TEST_F(EndToEndTest, ConcurrentCallsThroughOneProxy) {
    constexpr int kThreads = 4;
    constexpr int kCalls = 25;
    TraceRecorder trace;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is copied, since it changes while the thread runs. The rest is
        // captured by reference and outlives the threads because they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                Return<sp<IHwDceService>> dce = proxy->getDceService();
                if (!dce.isOk() || static_cast<sp<IHwDceService>>(dce) == nullptr) ++failures;
                Return<int32_t> opened = proxy->jpegOpenClient(static_cast<uint32_t>(t), static_cast<uint32_t>(i));
                // The expected value depends on this thread's own arguments, for example 3 * 7 -
                // 24 = -3 for the last call of thread 3, so a reply handed to the wrong caller can
                // show.
                if (!opened.isOk() || static_cast<int32_t>(opened) != t * 7 - i) ++failures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);

    // Other methods trace sections of their own, so the getDceService ones
    // are told apart by nesting: every client section holds exactly one
    // server section, and every section is closed on its own thread.
    std::map<std::thread::id, std::vector<TraceEvent>> byThread;
    // Sections of different threads interleave in the recording; only within one thread do begins
    // and ends have to pair up.
    for (const TraceEvent& e : trace.events()) byThread[e.thread].push_back(e);
    // The main thread makes no calls, so an additional key would mean that a section ran on a
    // thread other than its caller's.
    EXPECT_EQ(byThread.size(), static_cast<size_t>(kThreads));
    for (const auto& [thread, events] : byThread) {
        struct Open {
            std::string name;
            size_t servers = 0;
        };
        // Replays the events: a begin pushes a section, and an end closes the one opened last.
        // Sections of other methods go through the stack as well but are not counted.
        std::vector<Open> stack;
        size_t clients = 0;
        size_t servers = 0;
        for (const TraceEvent& e : events) {
            if (e.kind == TraceEvent::Kind::kBegin) {
                if (e.name == kServerTrace) {
                    ++servers;
                    // Has to stop the test, because back() on an empty vector is undefined.
                    ASSERT_FALSE(stack.empty());
                    EXPECT_EQ(stack.back().name, kClientTrace) << "server section outside a client one";
                    // Counted before the push below, while the top of the stack is still the
                    // enclosing client section.
                    ++stack.back().servers;
                }
                stack.push_back(Open{e.name});
                continue;
            }
            ASSERT_FALSE(stack.empty()) << "end without a begin";
            if (stack.back().name == kClientTrace) {
                ++clients;
                // Checked when the client section closes, since only then is its number of server
                // sections final.
                EXPECT_EQ(stack.back().servers, 1u);
            }
            stack.pop_back();
        }
        EXPECT_TRUE(stack.empty()) << "section left open";
        EXPECT_EQ(clients, static_cast<size_t>(kCalls));
        EXPECT_EQ(servers, static_cast<size_t>(kCalls));
    }
    // The fake's own count, 4 * 25 = 100, confirms independently of the trace that each call
    // reached the service once.
    EXPECT_EQ(impl->dceCalls.load(), kThreads * kCalls);
}

}  // namespace
