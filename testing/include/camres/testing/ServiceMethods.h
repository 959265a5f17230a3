#pragma once

// The methods of IHwCameraResourceService 1.6, each once, for the classes of
// the kit that have one member per method (the mock, the relay): each X(...)
// is given the result type, the name, the parameter list and the argument
// list that passes those parameters on. Expanded inside a class that derives
// from V1_6::IHwCameraResourceService, so the callback types are its own.

#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace camres::testing::detail {
namespace camResource = ::vendor::tavro::hardware::camera::camResource;
using ::android::sp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using DceService = sp<camResource::dceService::V1_0::IHwDceService>;
using OrbService = sp<camResource::orbService::V1_0::IHwORBService>;
using MatcherService = sp<camResource::matcherService::V1_0::IHwMatcherService>;
using AlgoService = sp<camResource::algoService::V1_0::IAlgoService>;
}  // namespace camres::testing::detail

// Versions 1.0 to 1.6, codes 1 to 17.
#define CAMRES_TESTING_SERVICE_METHODS(X)                                                                             \
    X(::camres::testing::detail::Return<bool>, isCopybitSupportedOutFormat, (int32_t format), (format))               \
    X(::camres::testing::detail::Return<int32_t>, getCopybitDefaultOutFormat, (), ())                                 \
    X(::camres::testing::detail::Return<int32_t>, getCopybitOutUsage, (uint32_t format), (format))                    \
    X(::camres::testing::detail::Return<void>, jpegencode,                                                            \
      (const ::camres::testing::detail::camResource::V1_0::HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb),      \
      (config, _hidl_cb))                                                                                             \
    X(::camres::testing::detail::Return<int32_t>, copybit,                                                            \
      (const ::camres::testing::detail::camResource::V1_0::HwCopybitParam& param), (param))                           \
    X(::camres::testing::detail::Return<int32_t>, jpegOpenClient, (uint32_t width, uint32_t height), (width, height)) \
    X(::camres::testing::detail::Return<int32_t>, jpegCloseClient, (), ())                                            \
    X(::camres::testing::detail::Return<int32_t>, connect,                                                            \
      (const ::camres::testing::detail::sp<::camres::testing::detail::IBase>& client, int32_t clientType),            \
      (client, clientType))                                                                                           \
    X(::camres::testing::detail::Return<int32_t>, disconnect,                                                         \
      (const ::camres::testing::detail::sp<::camres::testing::detail::IBase>& client, int32_t clientType),            \
      (client, clientType))                                                                                           \
    X(::camres::testing::detail::Return<bool>, offLineAlgoQueryCap,                                                   \
      (const ::camres::testing::detail::hidl_string& algoName), (algoName))                                           \
    X(::camres::testing::detail::Return<int32_t>, offLineAlgoInit,                                                    \
      (const ::camres::testing::detail::camResource::V1_2::HwOffLineAlgoParam& param), (param))                       \
    X(::camres::testing::detail::Return<int32_t>, offLineAlgoProcess,                                                 \
      (const ::camres::testing::detail::camResource::V1_2::HwOffLineAlgoParam& param), (param))                       \
    X(::camres::testing::detail::Return<int32_t>, offLineAlgoDeinit,                                                  \
      (const ::camres::testing::detail::camResource::V1_2::HwOffLineAlgoParam& param), (param))                       \
    X(::camres::testing::detail::Return<::camres::testing::detail::OrbService>, getORBService, (), ())                \
    X(::camres::testing::detail::Return<::camres::testing::detail::MatcherService>, getMatcherService, (), ())        \
    X(::camres::testing::detail::Return<::camres::testing::detail::AlgoService>, createAlgoService, (), ())           \
    X(::camres::testing::detail::Return<::camres::testing::detail::DceService>, getDceService, (), ())

// The base queries that are calls on the object (a proxy sends them).
#define CAMRES_TESTING_BASE_CALLS(X)                                                                               \
    X(::camres::testing::detail::Return<void>, interfaceChain, (interfaceChain_cb _hidl_cb), (_hidl_cb))           \
    X(::camres::testing::detail::Return<void>, debug,                                                              \
      (const ::camres::testing::detail::hidl_handle& fd,                                                           \
       const ::camres::testing::detail::hidl_vec<::camres::testing::detail::hidl_string>& options),                \
      (fd, options))                                                                                               \
    X(::camres::testing::detail::Return<void>, interfaceDescriptor, (interfaceDescriptor_cb _hidl_cb), (_hidl_cb)) \
    X(::camres::testing::detail::Return<void>, getHashChain, (getHashChain_cb _hidl_cb), (_hidl_cb))               \
    X(::camres::testing::detail::Return<void>, setHALInstrumentation, (), ())                                      \
    X(::camres::testing::detail::Return<void>, ping, (), ())                                                       \
    X(::camres::testing::detail::Return<void>, getDebugInfo, (getDebugInfo_cb _hidl_cb), (_hidl_cb))               \
    X(::camres::testing::detail::Return<void>, notifySyspropsChanged, (), ())

// The base queries about death links, which a proxy answers on its own side
// (they never reach the object behind it).
#define CAMRES_TESTING_DEATH_LINKS(X)                                                                   \
    X(::camres::testing::detail::Return<bool>, linkToDeath,                                             \
      (const ::camres::testing::detail::sp<::camres::testing::detail::hidl_death_recipient>& recipient, \
       uint64_t cookie),                                                                                \
      (recipient, cookie))                                                                              \
    X(::camres::testing::detail::Return<bool>, unlinkToDeath,                                           \
      (const ::camres::testing::detail::sp<::camres::testing::detail::hidl_death_recipient>& recipient), (recipient))
