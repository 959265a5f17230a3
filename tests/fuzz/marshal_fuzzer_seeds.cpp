// Seed corpus of marshal_fuzzer: values of every kind, encoded by the
// marshalling itself, with a script that reads them back.
// Regenerate: build-asan/bin/marshal_fuzzer_seeds tests/fuzz/corpus/marshal_fuzzer

#include <cstdint>
#include <functional>
#include <vector>

#include <hwbinder/Parcel.h>

#include "MarshalFuzzerInput.h"
#include "SeedTool.h"

namespace {

using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Parcel;
using camres::fuzz::Seed;
using camres::hidl::writeValue;
using namespace camres::fuzz::marshal;

// Pairs a script of value kinds with a closure that writes values of those kinds, and turns each
// pair into one seed. For every message, seeds runs the closure on an empty parcel and joins the
// script to the resulting bytes through input. The script has to list the kinds in the order the
// closure writes them, or the reads would decode one value's bytes as another kind.
struct Message {
    const char* name;
    // One kind per value written: "bools_and_strings" lists kVecBool, kVecString, kString for its
    // three writeValue calls. A value added to the closure needs its kind added here at the same
    // place.
    std::vector<uint8_t> script;
    std::function<void(Parcel&)> write;
};

std::vector<Seed> seeds() {
    const std::vector<Message> messages = {
            {"scalar_vectors",
             {kVecInt32, kVecUint32, kVecUint64},
             [](Parcel& p) {
                 (void)writeValue(p, hidl_vec<int32_t>{-1, 0, 1, INT32_MIN, INT32_MAX});
                 (void)writeValue(p, hidl_vec<uint32_t>{7, 0xffffffffu});
                 (void)writeValue(p, hidl_vec<uint64_t>{0x0102030405060708ull, 0});
             }},
            {"empty_vectors",
             {kVecInt32, kVecUint64, kVecBool, kVecString},
             [](Parcel& p) {
                 (void)writeValue(p, hidl_vec<int32_t>{});
                 (void)writeValue(p, hidl_vec<uint64_t>{});
                 (void)writeValue(p, hidl_vec<bool>{});
                 (void)writeValue(p, hidl_vec<hidl_string>{});
             }},
            {"bools_and_strings",
             {kVecBool, kVecString, kString},
             [](Parcel& p) {
                 (void)writeValue(p, hidl_vec<bool>{true, false, true});
                 (void)writeValue(p, hidl_vec<hidl_string>{"", "abc", "abcd"});
                 (void)writeValue(p, hidl_string("jpeg"));
             }},
            {"record",
             {kRecord},
             [](Parcel& p) {
                 Sample s;
                 s.id = 42;
                 s.stamps = {1, 2, 3};
                 s.on = true;
                 s.name = "copybit";
                 // Puts an empty row between two filled ones, so the decoder must go on correctly
                 // after an inner count of zero.
                 s.grid = {{1, 2}, {}, {3}};
                 (void)writeValue(p, s);
             }},
            {"nested_vectors",
             {kVecVecUint32},
             [](Parcel& p) {
                 (void)writeValue(p, hidl_vec<hidl_vec<uint32_t>>{{5, 6, 7}, {8}});
             }},
    };
    std::vector<Seed> out;
    for (const Message& m : messages) {
        // A new parcel for each message keeps earlier values out of the bytes, so the script's
        // first read starts at the first value.
        Parcel p;
        m.write(p);
        // Copies the encoded bytes into a vector, because p.data() is valid only while this
        // iteration's parcel lives.
        out.push_back({m.name, input(m.script, std::vector<uint8_t>(p.data(), p.data() + p.dataSize()))});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) { return camres::fuzz::runSeedTool(argc, argv, seeds()); }
