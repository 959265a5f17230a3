// Cost of carrying a large scalar vector through a parcel: the write of a
// hidl_vec<int32_t> into a fresh parcel plus the read back into a fresh
// vector, as a proxy and a stub do for every such argument. The element-wise
// loop next to it is the encoding done one item at a time, the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>

#include <camres/hidl/Marshal.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>

namespace {

using ::android::OK;
using ::android::hardware::hidl_vec;
using ::android::hardware::Parcel;

hidl_vec<int32_t> makeVector(size_t count) {
    hidl_vec<int32_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<int32_t>(i * 2654435761u);
    return v;
}

void setBytes(benchmark::State& state, size_t count) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(count * sizeof(int32_t)));
}

void BM_VectorThroughMarshal(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const hidl_vec<int32_t> in = makeVector(count);
    for (auto _ : state) {
        Parcel parcel;
        if (camres::hidl::writeValue(parcel, in) != OK) state.SkipWithError("write failed");
        parcel.setDataPosition(0);
        hidl_vec<int32_t> out;
        if (camres::hidl::readValue(parcel, &out) != OK) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, count);
}
BENCHMARK(BM_VectorThroughMarshal)->Arg(16384)->Arg(131072);

void BM_VectorItemByItem(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const hidl_vec<int32_t> in = makeVector(count);
    for (auto _ : state) {
        Parcel parcel;
        bool ok = parcel.writeUint32(static_cast<uint32_t>(count)) == OK;
        for (size_t i = 0; ok && i < count; ++i) ok = parcel.writeInt32(in[i]) == OK;
        parcel.setDataPosition(0);
        uint32_t n = 0;
        ok = ok && parcel.readUint32(&n) == OK;
        hidl_vec<int32_t> out(n);
        for (size_t i = 0; ok && i < n; ++i) ok = parcel.readInt32(&out[i]) == OK;
        if (!ok) state.SkipWithError("item failed");
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, count);
}
BENCHMARK(BM_VectorItemByItem)->Arg(16384)->Arg(131072);

}  // namespace

BENCHMARK_MAIN();
