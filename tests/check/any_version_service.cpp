// Serves the implementation of any interface version, as the service
// helper does for 1.6: loads "<package>@<version>-impl.so" for FQNAME from
// the passthrough path and registers what it gives as INSTANCE under every
// entry of its chain. For the versions before 1.6, which have no
// registerAsService of their own.
//
//   usage: check_any_version_service FQNAME INSTANCE
//
// Prints "ready pid=<pid> instance=<name>" once registered.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/PassthroughLoader.h>
#include <hidl/ServiceManagement.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FQNAME INSTANCE\n", argv[0]);
        return 2;
    }
    const std::string fqName = argv[1];
    const std::string instance = argv[2];
    ::android::hardware::configureRpcThreadpool(4, /*callerWillJoin=*/true);
    ::android::hardware::details::PassthroughLoadReport report;
    const ::android::sp<::android::hidl::base::V1_0::IBase> service =
            ::android::hardware::details::loadPassthroughImplementation(fqName, instance, &report);
    if (service == nullptr) {
        std::fprintf(stderr, "no %s on the passthrough path gave an object\n", report.library.c_str());
        return 1;
    }
    const ::android::sp<::android::hidl::manager::V1_0::IServiceManager> manager =
            ::android::hardware::defaultServiceManager();
    if (manager == nullptr) {
        std::fprintf(stderr, "no service manager\n");
        return 1;
    }
    ::android::hardware::Return<bool> added = manager->add(instance, service);
    if (!added.isOk() || !static_cast<bool>(added)) {
        std::fprintf(stderr, "the service manager did not register %s/%s: %s\n", fqName.c_str(), instance.c_str(),
                     added.isOk() ? "refused" : added.description().c_str());
        return 1;
    }
    std::printf("ready pid=%d instance=%s\n", getpid(), instance.c_str());
    std::fflush(stdout);
    ::android::hardware::joinRpcThreadpool();
    return 1;
}
