// A peer process for the service manager tests.
//
//   manager_peer stall-chain <instance>
//       Registers a TestService as <instance> whose interfaceChain never
//       answers: prints "in-chain" when the manager asks it, then
//       "registered" or "register-failed <status>", and waits to be killed.
//
// Output lines are the events the tests wait on.

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>

#include "TestService.h"

namespace {

using namespace camres::transport_test;
using ::android::OK;
using ::android::sp;
using ::android::hardware::Return;

void say(const std::string& line) {
    const std::string out = line + "\n";
    (void)!write(STDOUT_FILENO, out.data(), out.size());
}

struct StallingService : TestService {
    Return<void> interfaceChain(interfaceChain_cb) override {
        say("in-chain");
        std::unique_lock<std::mutex> guard(lock);
        never.wait(guard, [] { return false; });
        return ::android::hardware::Void();
    }
    std::mutex lock;
    std::condition_variable never;
};

int stallChain(const std::string& instance) {
    registerTestStub();
    ::android::hardware::configureRpcThreadpool(2, true);
    sp<TestService> service = new StallingService();
    const ::android::status_t err = ::android::hardware::details::registerAsServiceInternal(service, instance);
    say(err == OK ? "registered" : "register-failed " + std::to_string(err));
    ::android::hardware::joinRpcThreadpool();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "stall-chain") return stallChain(argv[2]);
    return 2;
}
