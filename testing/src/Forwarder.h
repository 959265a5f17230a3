#pragma once

#include <mutex>

#include <camres/testing/ServiceMethods.h>

namespace camres::testing::detail {

// A 1.6 object that passes every call on to another one (the object a test
// serves, or in the relay process the proxy of it), until it is cut off;
// after that every call fails with DEAD_OBJECT. The environment publishes
// forwarders rather than the test's object itself, so that cutting them off
// at the end lets go of the test's object at once, whatever references the
// transport still holds on the forwarder.
//
// Death links are the forwarder's own: a proxy answers those on its side.
//
// Thread rule: any thread, also while it is cut off. Lifetime rule:
// reference counted.
class Forwarder : public camResource::V1_6::IHwCameraResourceService {
  public:
    using Target = camResource::V1_6::IHwCameraResourceService;
    explicit Forwarder(sp<Target> target) : target(std::move(target)) {}

    // Drops the target; calls from now on fail.
    void cutOff() {
        sp<Target> dropped;  // released after the lock
        std::lock_guard<std::mutex> guard(lock);
        dropped = std::move(target);
    }

#define CAMRES_TESTING_FORWARD(R, name, params, args)                                              \
    R name params override {                                                                       \
        sp<Target> t = current();                                                                  \
        if (t == nullptr) return ::android::hardware::Status::fromStatusT(::android::DEAD_OBJECT); \
        return t->name args;                                                                       \
    }
    CAMRES_TESTING_SERVICE_METHODS(CAMRES_TESTING_FORWARD)
    CAMRES_TESTING_BASE_CALLS(CAMRES_TESTING_FORWARD)
#undef CAMRES_TESTING_FORWARD

  private:
    sp<Target> current() {
        std::lock_guard<std::mutex> guard(lock);
        return target;
    }

    std::mutex lock;
    sp<Target> target;
};

}  // namespace camres::testing::detail
