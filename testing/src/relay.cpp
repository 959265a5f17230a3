// camres-testing-relay TARGET INSTANCE
//
// The service process of a TestEnvironment's remote road: serves, as
// INSTANCE, a forwarder to the object registered as TARGET (in the test's
// process), so that a client in the test gets a proxy by getService and its
// calls cross the transport twice. Says "registered" on stdout once INSTANCE
// is registered; when its stdin ends (the test closes it, or has ended)
// removes that registration and exits: 0 when the manager took the removal,
// 1 when anything failed. Ends at once when the test's process dies.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>

#include "Forwarder.h"

namespace {

using ::android::sp;
using camres::testing::detail::Forwarder;
using Service = Forwarder::Target;

struct EndWithTarget : ::android::hardware::hidl_death_recipient {
    void serviceDied(uint64_t, const ::android::wp<::android::hidl::base::V1_0::IBase>&) override {
        std::fprintf(stderr, "camres-testing-relay: the test's process is gone\n");
        _exit(1);
    }
};

[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    // The transport's threads still run: no static destructors under them.
    _exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: camres-testing-relay TARGET INSTANCE\n");
        return 2;
    }
    const std::string target = argv[1];
    const std::string instance = argv[2];
    ::android::hardware::configureRpcThreadpool(4, false);

    sp<Service> object = Service::getService(target);
    if (object == nullptr || !object->isRemote()) {
        std::fprintf(stderr, "camres-testing-relay: no remote %s/%s to relay to\n", Service::descriptor,
                     target.c_str());
        finish(1);
    }
    sp<EndWithTarget> onDeath = new EndWithTarget();
    ::android::hardware::Return<bool> linked = object->linkToDeath(onDeath, 0);
    if (!linked.isOk() || !static_cast<bool>(linked)) finish(1);

    sp<Forwarder> relay = new Forwarder(object);
    if (::android::status_t err = relay->registerAsService(instance); err != ::android::OK) {
        std::fprintf(stderr, "camres-testing-relay: registering %s failed: status %d\n", instance.c_str(), err);
        finish(1);
    }
    std::printf("registered\n");
    std::fflush(stdout);

    char buffer[64];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    const ::android::status_t removed =
            ::android::hardware::details::unregisterService(Service::descriptor, instance, relay);
    relay->cutOff();
    finish(removed == ::android::OK ? 0 : 1);
}
