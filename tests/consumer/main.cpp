// Uses the installed 1.6 library the way a HAL client would start: include
// the interface header, link the library, ask something trivial. Exits 0
// when the answers are those of version 1.6.

#include <cstdio>
#include <cstring>

#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

using ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService;

int main() {
    const char* expected = "vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService";
    if (std::strcmp(IHwCameraResourceService::descriptor, expected) != 0) {
        std::fprintf(stderr, "unexpected descriptor %s\n", IHwCameraResourceService::descriptor);
        return 1;
    }
    // A null handle converts to null with a good status.
    ::android::hardware::Return<::android::sp<IHwCameraResourceService>> cast =
            IHwCameraResourceService::castFrom(::android::sp<::android::hidl::base::V1_0::IBase>());
    if (!cast.isOk() || static_cast<::android::sp<IHwCameraResourceService>>(cast) != nullptr) {
        std::fprintf(stderr, "castFrom(null) is not a good null\n");
        return 1;
    }
    std::printf("consumer: linked %s\n", IHwCameraResourceService::descriptor);
    return 0;
}
