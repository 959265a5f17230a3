// A client of transport_peer's test service for the recording tests. It
// prints each call it makes, so that the test can hold the recorded bytes
// against what was really sent and received:
//   call <n> <code> <flags> <status> <request hex> <reply hex, or - without one>
//
//   capture_client calls <instance> [--hold]
//       makes the calls below, prints "calls-done", then exits (with --hold:
//       waits to be killed)
//   capture_client status
//       prints "status <on|off> <file> <max bytes>" of this process's recording

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/Capture.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

#include "TestService.h"

using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using namespace camres::transport_test;

namespace {

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

std::string hex(const Parcel& p) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < p.dataSize(); ++i) {
        out.push_back(kDigits[p.data()[i] >> 4]);
        out.push_back(kDigits[p.data()[i] & 15]);
    }
    return out.empty() ? std::string("_") : out;  // "_": no bytes
}

int calls(const std::string& instance, bool hold) {
    registerTestStub();
    sp<IBinder> service = ::android::hardware::getOrCreateCachedBinder(
            ::android::hardware::details::getRawServiceInternal(kTestServiceDescriptor, instance, true, false).get());
    if (service == nullptr) {
        say("no-service");
        return 1;
    }
    int n = 0;
    auto call = [&](uint32_t code, const Parcel& request, uint32_t flags) {
        Parcel reply;
        const status_t err = service->transact(code, request, &reply, flags);
        const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
        say("call " + std::to_string(n++) + " " + std::to_string(code) + " " + std::to_string(flags) + " " +
            std::to_string(err) + " " + hex(request) + " " + (oneway ? std::string("-") : hex(reply)));
    };
    auto echoOf = [&](const std::vector<uint8_t>& bytes) {
        Parcel p;
        (void)p.writeBuffer(bytes.data(), bytes.size());
        call(kEcho, p, 0);
    };
    echoOf({});
    echoOf({'a', 'b', 'c'});
    std::vector<uint8_t> pattern(300);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
    echoOf(pattern);
    {
        Parcel p;
        sp<TestService> local = new TestService();
        (void)p.writeStrongBinder(::android::hardware::getOrCreateCachedBinder(local.get()));
        call(kSendBack, p, 0);
    }
    {
        const int fd = memfd_create("capture-test", MFD_CLOEXEC);
        const char text[] = "capture!";
        if (fd < 0 || write(fd, text, sizeof(text) - 1) != static_cast<ssize_t>(sizeof(text) - 1)) return 1;
        Parcel p;
        (void)p.writeFileDescriptor(fd);
        close(fd);
        call(kWriteFd, p, 0);
    }
    // Two notes, then a two-way call that returns once both ran: one-way
    // calls to one object run in order, so the first note's handler (and
    // its record) is done by then.
    for (int32_t seq = 1; seq <= 2; ++seq) {
        Parcel p;
        (void)p.writeInt32(static_cast<int32_t>(getpid()));
        (void)p.writeInt32(seq);
        call(kOnewayNote, p, IBinder::FLAG_ONEWAY);
    }
    {
        Parcel p;
        (void)p.writeInt32(2);
        call(kOnewayLog, p, 0);
    }
    {
        Parcel p;
        (void)p.writeInterfaceToken(::android::hidl::base::V1_0::IBase::descriptor);
        call(::android::hidl::base::V1_0::kPingTransaction, p, 0);
    }
    say("calls-done");
    if (hold) {
        for (;;) pause();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if ((args.size() == 2 || args.size() == 3) && args[0] == "calls") {
        return calls(args[1], args.size() == 3 && args[2] == "--hold");
    }
    if (args.size() == 1 && args[0] == "status") {
        const ::android::hardware::details::CaptureStatus st = ::android::hardware::details::captureStatus();
        say("status " + std::string(st.recording ? "on" : "off") + " " + (st.file.empty() ? "-" : st.file) + " " +
            std::to_string(st.maxBytes));
        return 0;
    }
    std::fprintf(stderr, "usage: capture_client calls <instance> [--hold] | status\n");
    return 2;
}
