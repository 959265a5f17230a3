// Seed corpus of manager_fuzzer: one run of well-formed requests per family
// (lookup, registration, notifications, listings), encoded with the parcel.
// Regenerate: build-asan/bin/manager_fuzzer_seeds tests/fuzz/corpus/manager

#include <functional>
#include <string>
#include <vector>

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <hwbinder/Parcel.h>

#include "ManagerFuzzerInput.h"
#include "SeedTool.h"

namespace {

using android::hardware::Parcel;
using android::hidl::manager::V1_0::IServiceManager;
using camres::fuzz::Seed;
using namespace camres::fuzz::manager;

// Each seed is a session written as a list of Requests. The helpers strings, add and notify return
// closures that write a request's arguments, and run encodes every request in turn, interface
// token first, into one flat byte vector. Order within a session matters, because lookups and
// listings are meant to meet what earlier requests registered. Binders travel as slot numbers
// only, so the input holds no objects. The seed tool called from main receives the finished, named
// inputs.
struct Request {
    uint32_t code;
    // May be empty, as in the listing requests given nullptr; the request then consists of the
    // token alone.
    std::function<void(Parcel&)> write;  // after the token
};

// A binder item naming entry `slot` of the fuzzer's side table (-1: null):
// only the index goes into the data.
void writeSlot(Parcel& p, int32_t slot) {
    (void)p.writeUint32(Parcel::kBinderTag);
    (void)p.writeInt32(slot);
}

// Gives every request a parcel of its own, so each payload starts with its own token and its size
// covers that request only. The order of the vector is the order in the input.
std::vector<uint8_t> run(const std::vector<Request>& requests) {
    std::vector<uint8_t> input;
    for (const Request& r : requests) {
        Parcel p;
        (void)p.writeInterfaceToken(IServiceManager::descriptor);
        // Calling an empty std::function throws, so requests without arguments have to skip this
        // step.
        if (r.write) r.write(p);
        appendRequest(&input, r.code, p.data(), p.dataSize());
    }
    return input;
}

std::function<void(Parcel&)> strings(std::vector<std::string> values) {
    return [values](Parcel& p) {
        for (const std::string& v : values) (void)p.writeString(v);
    };
}

std::vector<Seed> seeds() {
    const std::string kIA = "fuzz.a@1.0::IA";
    // Captures by value because the closure outlives this call. add("y", -1) writes the name "y"
    // followed by a null binder item.
    auto add = [](const std::string& name, int32_t slot) {
        return Request{codes::kAddTransaction, [name, slot](Parcel& p) {
                           (void)p.writeString(name);
                           writeSlot(p, slot);
                       }};
    };
    // Registering and unregistering share one argument layout (interface, instance name,
    // listener), so only the code differs between them.
    auto notify = [](uint32_t code, const std::string& fq, const std::string& name) {
        return Request{code, [fq, name](Parcel& p) {
                           (void)p.writeString(fq);
                           (void)p.writeString(name);
                           writeSlot(p, kListener);
                       }};
    };
    // The last entry takes two codes from kCodes by position, so reordering that table changes
    // what the seed covers.
    return {
            {"add_then_get", run({add("default", kServiceA), {codes::kGetTransaction, strings({kIA, "default"})}})},
            {"replace_then_list", run({add("default", kServiceA),
                                       add("default", kServiceB),
                                       {codes::kListTransaction, nullptr},
                                       {codes::kDebugDumpTransaction, nullptr}})},
            {"add_plain_binder_and_null", run({add("x", kPlain), add("y", -1), {codes::kListTransaction, nullptr}})},
            {"list_by_interface",
             run({add("one", kServiceA), add("two", kServiceB), {codes::kListByInterfaceTransaction, strings({kIA})}})},
            {"notifications", run({notify(codes::kRegisterForNotificationsTransaction, kIA, ""), add("n", kServiceA),
                                   notify(codes::kUnregisterForNotificationsTransaction, kIA, ""),
                                   notify(codes::kRegisterForNotificationsTransaction, kIA, "n")})},
            {"add_then_try_unregister", run({add("gone", kServiceA),
                                             add("kept", kServiceB),
                                             {codes::kTryUnregisterTransaction,
                                              [kIA](Parcel& p) {
                                                  (void)p.writeString(kIA);
                                                  (void)p.writeString(std::string("gone"));
                                                  // Names the same slot that "gone" was added with, so
                                                  // object and name match here; "kept" was added with
                                                  // kServiceB, which makes the next request the
                                                  // mismatching case.
                                                  writeSlot(p, kServiceA);
                                              }},
                                             {codes::kTryUnregisterTransaction,
                                              [kIA](Parcel& p) {
                                                  (void)p.writeString(kIA);
                                                  (void)p.writeString(std::string("kept"));
                                                  writeSlot(p, kServiceA);  // not the registered object
                                              }},
                                             {codes::kListTransaction, nullptr}})},
            {"get_missing_and_base_codes",
             run({{codes::kGetTransaction, strings({kIA, "missing"})}, {kCodes[7], nullptr}, {kCodes[8], nullptr}})},
    };
}

}  // namespace

int main(int argc, char** argv) { return camres::fuzz::runSeedTool(argc, argv, seeds()); }
