// Cost of carrying a large scalar vector through a parcel: the write of a
// hidl_vec<int32_t> into a parcel plus the read back into a fresh vector, as
// a proxy and a stub do for every such argument. Next to it: the same bytes
// written and read one item at a time, and the floor of two plain copies
// between warm buffers.
//
// The fresh and the reused parcel differ only by the allocation: a fresh
// large parcel gets the thread's spare block, so it does not fault its pages
// in anew on every iteration.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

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
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(count * sizeof(int32_t)));
}

// One write and one read back of `in`, the way a proxy and a stub do it.
void throughParcel(benchmark::State& state, Parcel& parcel, const hidl_vec<int32_t>& in) {
    if (camres::hidl::writeValue(parcel, in) != OK) state.SkipWithError("write failed");
    parcel.setDataPosition(0);
    hidl_vec<int32_t> out;
    if (camres::hidl::readValue(parcel, &out) != OK) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out.data());
}

void BM_VectorThroughMarshal(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const hidl_vec<int32_t> in = makeVector(count);
    for (auto _ : state) {
        Parcel parcel;
        throughParcel(state, parcel, in);
    }
    setBytes(state, count);
}
BENCHMARK(BM_VectorThroughMarshal)->Arg(16384)->Arg(131072);

void BM_VectorThroughReusedParcel(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const hidl_vec<int32_t> in = makeVector(count);
    Parcel parcel;
    for (auto _ : state) {
        parcel.freeData();  // keeps the memory
        throughParcel(state, parcel, in);
    }
    setBytes(state, count);
}
BENCHMARK(BM_VectorThroughReusedParcel)->Arg(16384)->Arg(131072);

void BM_TwoCopiesFloor(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    const size_t bytes = count * sizeof(int32_t);
    const hidl_vec<int32_t> in = makeVector(count);
    // Source, wire and destination at fixed distances of about 1 KiB modulo
    // a page: some CPUs copy much slower when the two sides are only a few
    // bytes apart modulo 4 KiB, and the floor must not depend on the heap.
    constexpr size_t kPage = 4096;
    std::vector<uint8_t> arena(2 * bytes + 4 * kPage);
    const size_t base = kPage - reinterpret_cast<uintptr_t>(arena.data()) % kPage;
    uint8_t* wire = arena.data() + base + 1024;
    uint8_t* out = wire + bytes + kPage + 1024;
    for (auto _ : state) {
        std::memcpy(wire + 4, in.data(), bytes);
        benchmark::ClobberMemory();
        std::memcpy(out, wire + 4, bytes);
        benchmark::DoNotOptimize(out);
    }
    setBytes(state, count);
}
BENCHMARK(BM_TwoCopiesFloor)->Arg(16384)->Arg(131072);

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
