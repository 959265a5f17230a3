// A stub lends the request's bytes to the implementation: a block vector in
// the arguments points into the request parcel for the call, and whatever the
// implementation keeps of it is a copy of its own, which must outlive the
// parcel. A failed implementation and a hostile count change nothing of that.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeRemoteBinder.h"
#include "SiblingFixtures.h"

namespace camres::testing::siblings {
namespace {

using ::android::NOT_ENOUGH_DATA;
using ::android::OK;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::android::hardware::Status;

bool lies(const void* p, const Parcel& parcel) {
    const auto* at = static_cast<const uint8_t*>(p);
    return at >= parcel.data() && at < parcel.data() + parcel.dataSize();
}

// Keeps a copy of every parameter it is given and notes whether the vector
// it saw pointed into `request`; fails with `failWith` when that is set. The
// other methods are the sibling fake's, never called here.
class KeepingFake : public FakeV1_2<cr::V1_2::IHwCameraResourceService> {
  public:
    KeepingFake() : FakeV1_2(&log) {}

    Return<int32_t> offLineAlgoProcess(const cr::V1_2::HwOffLineAlgoParam& param) override {
        sawRequestBytes = request != nullptr && !param.params.empty() && lies(param.params.data(), *request);
        kept.push_back(param);
        if (!failWith.isOk()) return failWith;
        return static_cast<int32_t>(param.params.size());
    }

    CallLog log;
    Status failWith = Status::ok();
    const Parcel* request = nullptr;
    bool sawRequestBytes = false;
    std::vector<cr::V1_2::HwOffLineAlgoParam> kept;
};

cr::V1_2::HwOffLineAlgoParam sampleParam(size_t count) {
    cr::V1_2::HwOffLineAlgoParam param;
    param.algoType = 3;
    param.width = 640;
    param.height = 480;
    param.format = 17;
    param.flags = 1;
    param.algoName = "hdr";
    param.params.resize(count);
    // Small values: the fake sums them into an int32.
    for (size_t i = 0; i < count; ++i) param.params[i] = static_cast<int32_t>(i % 13) - 6;
    return param;
}

struct Served {
    status_t status;
    int callbacks;
    Status replyStatus;
};

// Serves code 12 with `data` on a 1.2 stub of `impl`.
Served serve(const sp<KeepingFake>& impl, const Parcel& data) {
    sp<::android::hidl::base::V1_0::BnHwBase> stub = makeStub(2, impl);
    impl->request = &data;
    Parcel reply;
    Served served{OK, 0, Status::ok()};
    served.status = stub->onTransact(12, data, &reply, 0, [&](Parcel& r) {
        ++served.callbacks;
        EXPECT_EQ(::android::hardware::readFromParcel(&served.replyStatus, r), OK);
    });
    impl->request = nullptr;
    return served;
}

// The request a 1.2 proxy writes for offLineAlgoProcess(param), caught
// before it leaves.
std::unique_ptr<Parcel> request(const cr::V1_2::HwOffLineAlgoParam& param) {
    std::vector<uint8_t> bytes;
    sp<FakeRemoteBinder> wire = new FakeRemoteBinder([&](uint32_t code, const Parcel& data, Parcel*, uint32_t) {
        EXPECT_EQ(code, 12u);
        bytes.assign(data.data(), data.data() + data.dataSize());
        return ::android::UNKNOWN_TRANSACTION;
    });
    sp<IBase> proxy = makeProxy(2, wire);
    EXPECT_FALSE(static_cast<cr::V1_2::IHwCameraResourceService*>(proxy.get())->offLineAlgoProcess(param).isOk());
    auto data = std::make_unique<Parcel>();
    EXPECT_EQ(data->setIpcData(std::move(bytes), {}, {}), OK);
    return data;
}

TEST(LentArgumentsTest, ImplementationSeesTheRequestBytesAndKeepsItsOwnCopy) {
    // Large enough to leave the parcel's inline bytes, and one that stays in them.
    for (size_t count : {size_t{100000}, size_t{3}}) {
        SCOPED_TRACE(std::to_string(count) + " elements");
        sp<KeepingFake> impl = new KeepingFake();
        const cr::V1_2::HwOffLineAlgoParam param = sampleParam(count);
        std::unique_ptr<Parcel> data = request(param);

        Served served = serve(impl, *data);
        ASSERT_EQ(served.status, OK);
        EXPECT_EQ(served.callbacks, 1);
        EXPECT_TRUE(served.replyStatus.isOk());
        EXPECT_TRUE(impl->sawRequestBytes) << "the vector was copied, not lent";

        // The kept copy owns its bytes: it must outlive the request, whose
        // bytes are overwritten first so that a copy still pointing there shows.
        ASSERT_EQ(impl->kept.size(), 1u);
        EXPECT_FALSE(lies(impl->kept[0].params.data(), *data));
        std::fill(data->ipcData(), data->ipcData() + data->dataSize(), uint8_t{0xa5});
        data.reset();
        EXPECT_EQ(impl->kept[0], param);
    }
}

TEST(LentArgumentsTest, FailedImplementationLeavesTheRequestAndTheKeptCopyIntact) {
    sp<KeepingFake> impl = new KeepingFake();
    impl->failWith = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "busy");
    const cr::V1_2::HwOffLineAlgoParam param = sampleParam(5000);
    std::unique_ptr<Parcel> data = request(param);
    const std::vector<uint8_t> before(data->data(), data->data() + data->dataSize());

    Served served = serve(impl, *data);
    ASSERT_EQ(served.status, OK);
    EXPECT_EQ(served.callbacks, 1);
    EXPECT_EQ(served.replyStatus.exceptionCode(), Status::EX_ILLEGAL_STATE);
    EXPECT_TRUE(impl->sawRequestBytes);
    EXPECT_EQ(std::vector<uint8_t>(data->data(), data->data() + data->dataSize()), before);
    data.reset();
    ASSERT_EQ(impl->kept.size(), 1u);
    EXPECT_EQ(impl->kept[0], param);
}

TEST(LentArgumentsTest, HostileCountIsRefusedBeforeAnythingIsLent) {
    const cr::V1_2::HwOffLineAlgoParam param = sampleParam(4);
    std::unique_ptr<Parcel> good = request(param);
    // The count is the last word before the elements.
    const size_t countAt = good->dataSize() - 4 * sizeof(int32_t) - sizeof(uint32_t);
    for (uint32_t count : {5u, 1u << 20, UINT32_MAX}) {
        SCOPED_TRACE(count);
        std::vector<uint8_t> bytes(good->data(), good->data() + good->dataSize());
        std::memcpy(bytes.data() + countAt, &count, sizeof(count));
        Parcel data;
        ASSERT_EQ(data.setIpcData(std::move(bytes), {}, {}), OK);
        sp<KeepingFake> impl = new KeepingFake();
        Served served = serve(impl, data);
        EXPECT_EQ(served.status, NOT_ENOUGH_DATA);
        EXPECT_EQ(served.callbacks, 0);
        EXPECT_TRUE(impl->kept.empty());
    }
}

}  // namespace
}  // namespace camres::testing::siblings
