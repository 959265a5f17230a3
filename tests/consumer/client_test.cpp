// A client developer's unit test, written with the installed test kit only:
// the function under test finds the service by name and makes two calls; a
// mock behind the environment's relay plays the service, well or badly.

#include <cstdint>
#include <optional>
#include <string>

#include <camres/testing/MockCameraResourceService.h>
#include <camres/testing/TestEnvironment.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace camResource = ::vendor::tavro::hardware::camera::camResource;
using ::camres::testing::CallbackNever;
using ::camres::testing::CallbackWith;
using ::camres::testing::MockCameraResourceService;
using ::camres::testing::ReturnStatus;
using ::camres::testing::ReturnValue;
using ::testing::_;
using ::testing::Field;
using ::testing::StrictMock;
using Service = camResource::V1_6::IHwCameraResourceService;

// The code under test: encodes one frame in the service's default format.
struct Encoded {
    int32_t format = 0;
    uint64_t bytes = 0;
};
// Comes back empty when no service is found, when either call fails in transport, when the
// callback does not run, or when it reports a nonzero result. The caller cannot tell these cases
// apart.
std::optional<Encoded> encodeOneFrame(const std::string& instance, uint32_t width, uint32_t height) {
    ::android::sp<Service> service = Service::getService(instance);
    if (service == nullptr) return std::nullopt;
    ::android::hardware::Return<int32_t> format = service->getCopybitDefaultOutFormat();
    if (!format.isOk()) return std::nullopt;
    camResource::V1_0::HwJpegEncoderConfig config;
    config.width = width;
    config.height = height;
    // The conversion takes the value out of the Return, which holds one because isOk() was checked
    // above.
    config.format = format;
    config.quality = 90;
    std::optional<Encoded> out;
    ::android::hardware::Return<void> ret = service->jpegencode(config, [&](uint64_t outSize, int32_t result) {
        // Capturing by reference works because the results arrive during the jpegencode call. A
        // nonzero result leaves out empty.
        if (result == 0) out = Encoded{config.format, outSize};
    });
    if (!ret.isOk()) return std::nullopt;
    return out;
}

// Each test gets its own environment and mock. StrictMock turns a call without an expectation into
// a failure, so a test also proves which calls are not made.
class EncodeOneFrameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so no test runs against an environment that
        // did not start.
        ASSERT_EQ(env.start(), ::android::OK) << env.error();
        ASSERT_EQ(env.serve("default", mock), ::android::OK) << env.error();
    }
    void TearDown() override { EXPECT_EQ(env.stop(), ::android::OK) << env.error(); }

    ::camres::testing::TestEnvironment env;
    ::android::sp<StrictMock<MockCameraResourceService>> mock = new StrictMock<MockCameraResourceService>();
};

TEST_F(EncodeOneFrameTest, UsesTheServicesFormatAndReportsTheSize) {
    EXPECT_CALL(*mock, getCopybitDefaultOutFormat()).WillOnce(ReturnValue(0x11));
    // AllOf has no using-declaration: argument-dependent lookup finds it through the Field
    // matchers. The format must be the 0x11 given by the query above; the height is not matched.
    EXPECT_CALL(*mock, jpegencode(AllOf(Field(&camResource::V1_0::HwJpegEncoderConfig::format, 0x11),
                                        Field(&camResource::V1_0::HwJpegEncoderConfig::width, 640u)),
                                  _))
            .WillOnce(CallbackWith(uint64_t{4096}, int32_t{0}));
    std::optional<Encoded> encoded = encodeOneFrame("default", 640, 480);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(encoded->format, 0x11);
    EXPECT_EQ(encoded->bytes, 4096u);
}

TEST_F(EncodeOneFrameTest, GivesUpWhenTheFormatQueryFails) {
    // With no jpegencode expectation, the strict mock also fails the test if the encoder is
    // reached after the failed query.
    EXPECT_CALL(*mock, getCopybitDefaultOutFormat()).WillOnce(ReturnStatus(::android::DEAD_OBJECT));
    EXPECT_EQ(encodeOneFrame("default", 640, 480), std::nullopt);
}

TEST_F(EncodeOneFrameTest, GivesUpWhenTheEncoderNeverAnswers) {
    EXPECT_CALL(*mock, getCopybitDefaultOutFormat()).WillOnce(ReturnValue(0x11));
    // Only the callback fills the result, so it stays empty whichever status the call returns.
    EXPECT_CALL(*mock, jpegencode(_, _)).WillOnce(CallbackNever());
    EXPECT_EQ(encodeOneFrame("default", 640, 480), std::nullopt);
}

TEST_F(EncodeOneFrameTest, GivesUpWhenTheEncoderFails) {
    EXPECT_CALL(*mock, getCopybitDefaultOutFormat()).WillOnce(ReturnValue(0x11));
    // The -22 handed to the callback is what makes the result empty here.
    EXPECT_CALL(*mock, jpegencode(_, _)).WillOnce(CallbackWith(uint64_t{0}, int32_t{-22}));
    EXPECT_EQ(encodeOneFrame("default", 640, 480), std::nullopt);
}

}  // namespace
