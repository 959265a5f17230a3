#pragma once

// A gMock double of IHwCameraResourceService 1.6: every method of versions
// 1.0 to 1.6 and every base query is a mock method.
//
// Without an action of the test's own:
//  - an interface method (codes 1 to 17) fails: its Return carries
//    EX_UNSUPPORTED_OPERATION with a message naming the method, and a result
//    callback is not called. gMock also reports the call as uninteresting
//    (a warning; nothing with NiceMock<>, a failure with StrictMock<>) unless
//    an EXPECT_CALL covers it;
//  - a base query (interfaceChain, interfaceDescriptor, getHashChain, debug,
//    getDebugInfo, ping, setHALInstrumentation, notifySyspropsChanged,
//    linkToDeath, unlinkToDeath) answers as any 1.6 object does, and is
//    expected any number of times: the platform asks these while it
//    registers, looks up and casts the object, also under StrictMock<>.
//    An EXPECT_CALL of the test's own on one of them takes precedence.
// isRemote() is not mocked: it says where the object lives, and the
// platform relies on it.
//
// Actions for the move-only Return<T> results: camres/testing/Actions.h.
//
// Thread rule: the platform calls the mock on its own threads; set
// expectations before the code under test runs. Lifetime rule: reference
// counted like every interface object: hold it in an sp, create it with new.

#include <string>

#include <gmock/gmock.h>

#include <camres/testing/Actions.h>
#include <camres/testing/ServiceMethods.h>

namespace camres::testing {

class MockCameraResourceService
    : public ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService {
  public:
    using Base = ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

#define CAMRES_TESTING_MOCK(R, name, params, args) MOCK_METHOD(R, name, params, (override));
    CAMRES_TESTING_SERVICE_METHODS(CAMRES_TESTING_MOCK)
    CAMRES_TESTING_BASE_CALLS(CAMRES_TESTING_MOCK)
    CAMRES_TESTING_DEATH_LINKS(CAMRES_TESTING_MOCK)
#undef CAMRES_TESTING_MOCK

    MockCameraResourceService() { setDefaults(); }

    // The status an interface method without an action returns.
    static ::android::hardware::Status unsetStatus(const char* method) {
        return ::android::hardware::Status::fromExceptionCode(
                ::android::hardware::Status::EX_UNSUPPORTED_OPERATION,
                std::string("MockCameraResourceService::") + method +
                        " has no action (give it one with EXPECT_CALL(...).WillOnce(...) or "
                        "ON_CALL(...).WillByDefault(...))");
    }

    // Installs the defaults above, again after ::testing::Mock::VerifyAndClear
    // took them away.
    void setDefaults() {
#define CAMRES_TESTING_UNSET(R, name, params, args) \
    ON_CALL(*this, name).WillByDefault([](auto&&...) { return R(unsetStatus(#name)); });
        CAMRES_TESTING_SERVICE_METHODS(CAMRES_TESTING_UNSET)
#undef CAMRES_TESTING_UNSET
#define CAMRES_TESTING_AS_BASE(R, name, params, args)             \
    ON_CALL(*this, name).WillByDefault([this](auto&&... a) -> R { \
        return this->Base::name(std::forward<decltype(a)>(a)...); \
    });                                                           \
    EXPECT_CALL(*this, name).Times(::testing::AnyNumber());
        CAMRES_TESTING_BASE_CALLS(CAMRES_TESTING_AS_BASE)
        CAMRES_TESTING_DEATH_LINKS(CAMRES_TESTING_AS_BASE)
#undef CAMRES_TESTING_AS_BASE
    }
};

}  // namespace camres::testing
