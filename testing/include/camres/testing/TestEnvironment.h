#pragma once

// A private system for client tests: a service manager of the test's own and
// services published in it, gone again when the environment ends.
//
//   camres::testing::TestEnvironment env;
//   ASSERT_EQ(env.start(), android::OK) << env.error();
//   sp<MockCameraResourceService> mock = new MockCameraResourceService;
//   ASSERT_EQ(env.serve("default", mock), android::OK) << env.error();
//   ... code under test: IHwCameraResourceService::getService("default") ...
//   EXPECT_EQ(env.stop(), android::OK) << env.error();   // or at destruction
//
// The runtime directory: the first start() in a process makes a fresh one
// (mode 0700, under $TMPDIR or /tmp), sets CAMRES_RUNTIME_DIR to it for the
// process and its children, and it is removed at exit. A process's transport
// stays in the directory it first used, so later environments of the same
// process use that directory again, each with a manager of its own that
// starts empty. Start the first environment before anything in the process
// uses the transport.
//
// The road of a call (Road):
//  - kRemote (default): the code under test gets, by getService, a proxy of
//    an object in a relay process (camres-testing-relay) that passes every
//    call, with its arguments, results and callbacks, on to the served object
//    in this process through the real transport: both directions are
//    marshalled and cross the socket (or shared-memory) channel, as in
//    production, and a failed status or a result callback that is never
//    called reaches the client as it would from a service process. The
//    served object runs on a transport thread of this process (often the
//    calling thread itself, which waits in that call chain).
//  - kInProcess: the object is registered from this process; getService
//    here then returns a local object and calls are plain virtual calls,
//    with no marshalling.
// Either way what is published is a forwarder to the served object, so
// getService never returns that object itself, and the environment lets go
// of it at stop() whatever the transport still holds.
//
// Failures are values: a status_t, and error() in words.
// Thread rule: one thread drives an environment; one environment runs per
// process at a time. Lifetime rule: the destructor stops what still runs.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <utils/Errors.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace camres::testing {

enum class Road { kRemote, kInProcess };

class TestEnvironment {
  public:
    using Service = ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

    // Where the programs are; empty: found beside the installed (or built)
    // kit, in the bin/ directory next to its lib/.
    struct Programs {
        std::string serviceManager;  // hwservicemanager
        std::string relay;           // camres-testing-relay
    };

    TestEnvironment();
    explicit TestEnvironment(Programs programs, std::chrono::milliseconds bound = std::chrono::seconds(20));
    ~TestEnvironment();
    TestEnvironment(const TestEnvironment&) = delete;
    TestEnvironment& operator=(const TestEnvironment&) = delete;

    // Starts the manager and waits until this process reaches it. OK;
    // INVALID_OPERATION when this or another environment of the process runs;
    // NAME_NOT_FOUND when a program is missing; NO_INIT when the runtime
    // directory or the manager does not come up; TIMED_OUT past the bound.
    ::android::status_t start();
    // Publishes `service` as `instance` of IHwCameraResourceService 1.6 over
    // `road`; registered once this returns. OK, BAD_VALUE for a null service
    // or empty name, INVALID_OPERATION when not started or `instance` is
    // served already, else what failed.
    ::android::status_t serve(const std::string& instance, const ::android::sp<Service>& service,
                              Road road = Road::kRemote);
    // Removes every registration it made (each by the process that made it),
    // ends the relays and the manager, and lets go of the served objects. OK
    // when all of that went as it should; otherwise the first thing that did
    // not (error() names it), with everything ended anyway.
    ::android::status_t stop();

    bool running() const;
    const std::string& error() const;
    pid_t managerPid() const;
    // The process that serves `instance` to a client: a relay, or this
    // process for kInProcess; 0 when it is not served.
    pid_t servingPid(const std::string& instance) const;
    // This process's runtime directory; empty before the first start().
    static std::string runtimeDirectory();

  private:
    struct State;
    std::unique_ptr<State> state;
};

// The same as a gtest global environment, for a test binary whose tests all
// share one system:
//   auto* env = static_cast<camres::testing::GlobalTestEnvironment*>(
//           ::testing::AddGlobalTestEnvironment(new camres::testing::GlobalTestEnvironment));
// SetUp starts it (a failure fails every test), TearDown stops it.
class GlobalTestEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_EQ(env.start(), ::android::OK) << env.error(); }
    void TearDown() override { EXPECT_EQ(env.stop(), ::android::OK) << env.error(); }
    TestEnvironment& environment() { return env; }

  private:
    TestEnvironment env;
};

}  // namespace camres::testing
