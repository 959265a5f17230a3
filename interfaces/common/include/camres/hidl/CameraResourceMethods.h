#pragma once

// The methods of IHwCameraResourceService 1.0 to 1.5, each written once, as
// X-macro lists. A row is
//
//   X(version, code, method, ReturnType, (parameters), (arguments))
//
// with `version` the namespace of the version that introduced the method,
// `code` its transaction code, the parameters as the interface declares them
// and the arguments that pass them on. The types are spelled as seen from a
// version namespace (camResource::V1_N), where every list is expanded.
//
//   CAMRES_METHODS_ADDED_V1_N(X)   the rows that version 1.N introduced
//   CAMRES_METHODS_V1_N(X)         every row of 1.0 to 1.N, in code order
//   CAMRES_CHAIN_V1_N(X)           X(V1_N) X(V1_N-1) ... X(V1_0): the
//                                  interface chain below IBase

#define CAMRES_METHODS_ADDED_V1_0(X)                                                                        \
    X(V1_0, 1, isCopybitSupportedOutFormat, ::android::hardware::Return<bool>, (int32_t format), (format))  \
    X(V1_0, 2, getCopybitDefaultOutFormat, ::android::hardware::Return<int32_t>, (), ())                    \
    X(V1_0, 3, getCopybitOutUsage, ::android::hardware::Return<int32_t>, (uint32_t format), (format))       \
    X(V1_0, 4, jpegencode, ::android::hardware::Return<void>,                                               \
      (const V1_0::HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb), (config, _hidl_cb))                \
    X(V1_0, 5, copybit, ::android::hardware::Return<int32_t>, (const V1_0::HwCopybitParam& param), (param)) \
    X(V1_0, 6, jpegOpenClient, ::android::hardware::Return<int32_t>, (uint32_t width, uint32_t height),     \
      (width, height))                                                                                      \
    X(V1_0, 7, jpegCloseClient, ::android::hardware::Return<int32_t>, (), ())

#define CAMRES_METHODS_ADDED_V1_1(X)                                                                               \
    X(V1_1, 8, connect, ::android::hardware::Return<int32_t>,                                                      \
      (const ::android::sp<::android::hidl::base::V1_0::IBase>& client, int32_t clientType), (client, clientType)) \
    X(V1_1, 9, disconnect, ::android::hardware::Return<int32_t>,                                                   \
      (const ::android::sp<::android::hidl::base::V1_0::IBase>& client, int32_t clientType), (client, clientType))

#define CAMRES_METHODS_ADDED_V1_2(X)                                                                               \
    X(V1_2, 10, offLineAlgoQueryCap, ::android::hardware::Return<bool>,                                            \
      (const ::android::hardware::hidl_string& algoName), (algoName))                                              \
    X(V1_2, 11, offLineAlgoInit, ::android::hardware::Return<int32_t>, (const V1_2::HwOffLineAlgoParam& param),    \
      (param))                                                                                                     \
    X(V1_2, 12, offLineAlgoProcess, ::android::hardware::Return<int32_t>, (const V1_2::HwOffLineAlgoParam& param), \
      (param))                                                                                                     \
    X(V1_2, 13, offLineAlgoDeinit, ::android::hardware::Return<int32_t>, (const V1_2::HwOffLineAlgoParam& param),  \
      (param))

#define CAMRES_METHODS_ADDED_V1_3(X) \
    X(V1_3, 14, getORBService, ::android::hardware::Return<::android::sp<orbService::V1_0::IHwORBService>>, (), ())

#define CAMRES_METHODS_ADDED_V1_4(X) \
    X(V1_4, 15, getMatcherService,   \
      ::android::hardware::Return<::android::sp<matcherService::V1_0::IHwMatcherService>>, (), ())

#define CAMRES_METHODS_ADDED_V1_5(X) \
    X(V1_5, 16, createAlgoService, ::android::hardware::Return<::android::sp<algoService::V1_0::IAlgoService>>, (), ())

#define CAMRES_METHODS_V1_0(X) CAMRES_METHODS_ADDED_V1_0(X)
#define CAMRES_METHODS_V1_1(X) CAMRES_METHODS_V1_0(X) CAMRES_METHODS_ADDED_V1_1(X)
#define CAMRES_METHODS_V1_2(X) CAMRES_METHODS_V1_1(X) CAMRES_METHODS_ADDED_V1_2(X)
#define CAMRES_METHODS_V1_3(X) CAMRES_METHODS_V1_2(X) CAMRES_METHODS_ADDED_V1_3(X)
#define CAMRES_METHODS_V1_4(X) CAMRES_METHODS_V1_3(X) CAMRES_METHODS_ADDED_V1_4(X)
#define CAMRES_METHODS_V1_5(X) CAMRES_METHODS_V1_4(X) CAMRES_METHODS_ADDED_V1_5(X)

#define CAMRES_CHAIN_V1_0(X) X(V1_0)
#define CAMRES_CHAIN_V1_1(X) X(V1_1) CAMRES_CHAIN_V1_0(X)
#define CAMRES_CHAIN_V1_2(X) X(V1_2) CAMRES_CHAIN_V1_1(X)
#define CAMRES_CHAIN_V1_3(X) X(V1_3) CAMRES_CHAIN_V1_2(X)
#define CAMRES_CHAIN_V1_4(X) X(V1_4) CAMRES_CHAIN_V1_3(X)
#define CAMRES_CHAIN_V1_5(X) X(V1_5) CAMRES_CHAIN_V1_4(X)
