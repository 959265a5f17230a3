#include "Signatures.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <camres/hidl/Call.h>
#include <camres/hidl/CameraResourceMethods.h>
#include <camres/tools/Format.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hidl/WireLists.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BnHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/BpHwHwCameraResourceService.h>
#include <vendor/tavro/hardware/camera/camResource/1.6/IHwCameraResourceService.h>

namespace camres::capture {
namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::base::V1_0::DebugInfo;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::android::hidl::manager::V1_0::IServiceNotification;

// The spellings the method lists of CameraResourceMethods.h use.
namespace camResource = ::vendor::tavro::hardware::camera::camResource;
namespace V1_0 = camResource::V1_0;
namespace V1_2 = camResource::V1_2;
namespace V1_6 = camResource::V1_6;
namespace orbService = camResource::orbService;
namespace matcherService = camResource::matcherService;
namespace algoService = camResource::algoService;
namespace dceService = camResource::dceService;

// ============================================================================
// The objects of a recorded parcel

// Stands for one binder object of a recorded parcel. Nothing is ever called
// on it; a value read from the parcel leads back to the recorded object.
class RecordedBinder : public IBinder {
  public:
    // Keeps its own copy of the recorded object, so the binder does not depend on the list it was
    // built from.
    explicit RecordedBinder(const CaptureObject& recorded) : object(recorded) {}
    status_t transact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) override {
        return ::android::INVALID_OPERATION;
    }
    const CaptureObject object;
};

// The recorded fds of the parcel being decoded on this thread, by the inode
// of the memfd that stands for each (the stub's reads dup() them).
thread_local std::map<ino_t, CaptureObject>* decodingFds = nullptr;

// Makes its map the current one of this thread for as long as it lives, and restores the earlier
// one afterwards, so nested decodings do not lose theirs. It cannot be copied because decodingFds
// points at the member of this very object.
class DecodingFds {
  public:
    DecodingFds() : previous(decodingFds) { decodingFds = &fds; }
    ~DecodingFds() { decodingFds = previous; }
    DecodingFds(const DecodingFds&) = delete;
    DecodingFds& operator=(const DecodingFds&) = delete;
    std::map<ino_t, CaptureObject> fds;

  private:
    std::map<ino_t, CaptureObject>* previous;
};

// Makes an empty memfd and files the recorded object under its inode. A dup() has the same inode
// but another number, which is why the map is not keyed by fd. Returns -1 if no memfd can be made;
// if just fstat fails, the fd works but later decodes as an unknown one.
int standInFd(const CaptureObject& object, std::map<ino_t, CaptureObject>* fds) {
    int fd = memfd_create("camres-capture-fd", MFD_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) == 0) (*fds)[st.st_ino] = object;
    return fd;
}

// The recorded bytes as a parcel whose side tables hold a stand-in for each
// recorded object, at the index its item names.
status_t rebuildParcel(const std::vector<uint8_t>& bytes, const std::vector<CaptureObject>& objects, Parcel* out,
                       std::map<ino_t, CaptureObject>* fds) {
    // Objects that have no usable place in the bytes are passed over, not treated as errors;
    // whether the parcel can still be read is left to setIpcData and the decoder.
    std::vector<sp<IBinder>> binders;
    std::vector<int> fdTable;
    const CaptureObject blank;
    for (const CaptureObject& object : objects) {
        if (object.offset == CaptureObject::kUnknownOffset || object.kind == CaptureObjectKind::kNullBinder) continue;
        // An object needs 8 bytes at its offset: a tag word and the index word read below. With
        // 100 bytes, offset 92 just fits and offset 96 is passed over.
        if (object.offset > bytes.size() || bytes.size() - object.offset < 8) continue;
        uint32_t word = 0;
        std::memcpy(&word, bytes.data() + object.offset + 4, sizeof(word));
        // A parcel's indexes count its binders and its fds from 0, so none
        // reaches the number of recorded objects (which bounds the stand-in
        // fds a damaged file can ask for).
        const auto index = static_cast<size_t>(word);
        if (index >= objects.size()) continue;
        if (object.kind == CaptureObjectKind::kFd) {
            if (fdTable.size() <= index) fdTable.resize(index + 1, -1);
            if (fdTable[index] < 0) fdTable[index] = standInFd(object, fds);
        } else {
            if (binders.size() <= index) binders.resize(index + 1);
            binders[index] = new RecordedBinder(object);
        }
    }
    // An index no recorded object filled still needs a descriptor.
    for (int& fd : fdTable) {
        // For example, a single fd object with index 1 among two recorded objects leaves slot 0 at
        // -1. The blank object filling it has default fields.
        if (fd < 0) fd = standInFd(blank, fds);
    }
    return out->setIpcData(bytes, std::move(binders), std::move(fdTable));
}

std::string hexText(uint64_t v) { return ::camres::tools::addressText(v); }

const char* kindText(CaptureObjectKind kind) {
    switch (kind) {
        case CaptureObjectKind::kNullBinder: return "null";
        case CaptureObjectKind::kLocalBinder: return "local";
        case CaptureObjectKind::kRemoteBinder: return "remote";
        case CaptureObjectKind::kFd: return "fd";
    }
    // Reached when the kind is none of the enumerators, which a value taken from a file can be.
    return "?";
}

// A recorded fd: what it was, never what it held. Shared memory and regular
// files compare by size and bytes (their hash); pipes and sockets by kind.
Value fdValue(const CaptureObject* object) {
    // Without a recorded object, as for the fds of a live parcel, nothing is known but that it is
    // an fd, so both forms say just that.
    if (object == nullptr) return {"fd", "fd"};
    // The identity is shown but kept out of the shape, so two recordings of equal contents under
    // different identities compare equal. A hashed fd of 4096 bytes has the shape "fd of 4096
    // bytes, hash " and the hash.
    Json shown = Json::object({{"fd", hexText(object->identity)}, {"size", object->size}});
    std::string shape = "fd of " + std::to_string(object->size) + " bytes";
    if (object->hashed) {
        shown["hash"] = hexText(object->hash);
        shape += ", hash " + hexText(object->hash);
    }
    return {std::move(shown), shape};
}

// ============================================================================
// Values by type: their names in the table and their decoded form

template <typename T>
struct TypeName;
// Types without parts, by name.
template <typename T>
struct Leaf {
    using Type = T;
    const char* name;
};
// The one list of types without parts. A type added here gets its table name through TypeName, but
// it also needs a valueOf overload before a method can use it.
constexpr auto kLeafTypes = std::make_tuple(Leaf<bool>{"bool"}, Leaf<int32_t>{"int32_t"}, Leaf<uint32_t>{"uint32_t"},
                                            Leaf<uint64_t>{"uint64_t"}, Leaf<hidl_string>{"string"},
                                            Leaf<hidl_handle>{"handle"}, Leaf<DebugInfo>{"DebugInfo"});
// True when T is exactly one of the listed types; the fold compares T with each entry in turn.
template <typename T>
constexpr bool kIsLeaf =
        std::apply([](auto... leaf) { return (std::is_same_v<typename decltype(leaf)::Type, T> || ...); }, kLeafTypes);
template <typename T>
requires kIsLeaf<T>
struct TypeName<T> {
    // std::get by type compiles only while Leaf<T> occurs once in the tuple, so a type must not be
    // listed twice.
    static std::string text() { return std::get<Leaf<T>>(kLeafTypes).name; }
};
// Builds the name from the element's own name, so nesting works: a vector of strings becomes
// "vec<string>".
template <typename T>
struct TypeName<hidl_vec<T>> {
    static std::string text() { return "vec<" + TypeName<T>::text() + ">"; }
};
template <size_t N>
struct TypeName<hidl_array<uint8_t, N>> {
    static std::string text() { return "uint8_t[" + std::to_string(N) + "]"; }
};

// Short name of an interface type: the descriptor after "::".
std::string shortName(const char* descriptor) {
    const std::string d = descriptor;
    const size_t at = d.rfind("::");
    return at == std::string::npos ? d : d.substr(at + 2);
}
// An interface argument or result is named by the interface it is declared with, not by what the
// object turns out to be.
template <typename I>
requires std::is_base_of_v<IBase, I>
struct TypeName<sp<I>> {
    static std::string text() { return shortName(I::descriptor); }
};

// The fields of a record, by name, for showing what the library's own
// reader made of it.
template <typename C, typename M>
struct Field {
    const char* name;
    M C::*member;
};
// Declared without a body, so the constraints further down that ask for kName or kFields hold just
// for the records specialised here. A new record type needs its own specialisation listing its
// fields; a field left out of the list is neither shown nor compared.
template <typename T>
struct RecordShape;
template <>
struct RecordShape<V1_0::HwJpegEncoderConfig> {
    using T = V1_0::HwJpegEncoderConfig;
    static constexpr const char* kName = "HwJpegEncoderConfig";
    static constexpr auto kFields =
            std::make_tuple(Field<T, uint32_t>{"width", &T::width}, Field<T, uint32_t>{"height", &T::height},
                            Field<T, int32_t>{"format", &T::format}, Field<T, uint32_t>{"quality", &T::quality},
                            Field<T, uint64_t>{"inputBufferId", &T::inputBufferId},
                            Field<T, uint64_t>{"outputBufferId", &T::outputBufferId});
};
template <>
struct RecordShape<V1_0::HwCopybitParam> {
    using T = V1_0::HwCopybitParam;
    static constexpr const char* kName = "HwCopybitParam";
    static constexpr auto kFields = std::make_tuple(
            Field<T, int32_t>{"srcFormat", &T::srcFormat}, Field<T, int32_t>{"dstFormat", &T::dstFormat},
            Field<T, uint32_t>{"srcWidth", &T::srcWidth}, Field<T, uint32_t>{"srcHeight", &T::srcHeight},
            Field<T, uint32_t>{"dstWidth", &T::dstWidth}, Field<T, uint32_t>{"dstHeight", &T::dstHeight},
            Field<T, uint32_t>{"transform", &T::transform}, Field<T, uint32_t>{"flags", &T::flags});
};
template <>
struct RecordShape<V1_2::HwOffLineAlgoParam> {
    using T = V1_2::HwOffLineAlgoParam;
    static constexpr const char* kName = "HwOffLineAlgoParam";
    static constexpr auto kFields =
            std::make_tuple(Field<T, uint32_t>{"algoType", &T::algoType}, Field<T, uint32_t>{"width", &T::width},
                            Field<T, uint32_t>{"height", &T::height}, Field<T, int32_t>{"format", &T::format},
                            Field<T, uint32_t>{"flags", &T::flags}, Field<T, hidl_string>{"algoName", &T::algoName},
                            Field<T, hidl_vec<int32_t>>{"params", &T::params});
};
template <typename T>
requires requires { RecordShape<T>::kName; }
struct TypeName<T> {
    static std::string text() { return RecordShape<T>::kName; }
};

// For values that mean the same in every run: what is shown is also what is compared.
Value same(Json v) { return {v, v}; }

Value valueOf(bool v) { return same(v); }
Value valueOf(int32_t v) { return same(v); }
Value valueOf(uint32_t v) { return same(v); }
Value valueOf(uint64_t v) { return same(v); }
Value valueOf(const hidl_string& v) { return same(v.str()); }

template <size_t N>
Value valueOf(const hidl_array<uint8_t, N>& v) {
    // Two lowercase digits per byte, leading zero kept, so the bytes 0x0a and 0xff give "0aff".
    // The buffer has room for the two digits and the terminator.
    std::string hex;
    char digits[3];
    for (size_t i = 0; i < N; ++i) {
        std::snprintf(digits, sizeof(digits), "%02x", v[i]);
        hex += digits;
    }
    return same(hex);
}

template <typename T>
Value valueOf(const hidl_vec<T>& v) {
    // Starts from explicit arrays, so an empty vector decodes as [] and not as null. Elements keep
    // their order, and shapes compare by position.
    Value out{Json::array(), Json::array()};
    for (const T& item : v) {
        Value one = valueOf(item);
        out.shown.push_back(std::move(one.shown));
        out.shape.push_back(std::move(one.shape));
    }
    return out;
}

template <typename T>
requires requires { RecordShape<T>::kFields; }
// Goes through the fields listed in RecordShape and decodes each by its own type, so a record
// holding a vector needs no extra code. Both forms use the field names as keys.
Value valueOf(const T& record) {
    Value out{Json::object(), Json::object()};
    auto add = [&](const char* name, Value v) {
        out.shown[name] = std::move(v.shown);
        out.shape[name] = std::move(v.shape);
    };
    std::apply([&](const auto&... field) { (add(field.name, valueOf(record.*(field.member))), ...); },
               RecordShape<T>::kFields);
    return out;
}

// The pid and the address differ between runs of the same service.
Value valueOf(const DebugInfo& info) {
    Json shape = ::camres::tools::debugInfoJson(info);
    // Just a positive pid becomes the word "pid". Pids 1234 and 5678 therefore compare equal,
    // while 0 against 5678 is still a difference. The address is treated likewise, with null kept
    // as "0x0".
    shape["pid"] = info.pid > 0 ? Json("pid") : Json(info.pid);
    shape["ptr"] = info.ptr != 0 ? Json("address") : Json("0x0");
    return {::camres::tools::debugInfoJson(info), std::move(shape)};
}

// A binder read through the library: the recorded object it stands for, with
// the interface type the method declares.
Value binderValue(const sp<IBinder>& binder, const std::string& declared) {
    // A null binder is null in both forms, so it differs from any object.
    if (binder == nullptr) return same(nullptr);
    // The cast fails for binders of a live parcel. Those are shown with kind "?" and no identity,
    // but their shape depends on the declared interface alone, so a live reply can still be
    // compared with a recorded one.
    const auto* recorded = dynamic_cast<const RecordedBinder*>(binder.get());
    Json shown = Json::object(
            {{"binder", recorded != nullptr ? kindText(recorded->object.kind) : "?"}, {"interface", declared}});
    if (recorded != nullptr) shown["identity"] = hexText(recorded->object.identity);
    // One leaf, so that an object against null is one difference.
    return {std::move(shown), "binder of " + declared};
}

template <typename I>
requires std::is_base_of_v<IBase, I> Value valueOf(const sp<I>& object) {
    if (object == nullptr) return same(nullptr);
    // The stub or proxy has wrapped the parcel's binder in an interface object; this gets the
    // binder back out, so that binderValue can look for the recorded object behind it.
    return binderValue(::android::hardware::getOrCreateCachedBinder(object.get()), I::descriptor);
}

// Returns null when no recorded parcel is being decoded on this thread or the inode is not in the
// map. The pointer refers into that map, so it is good only while the DecodingFds lives.
const CaptureObject* recordedFd(int fd) {
    struct stat st {};
    if (decodingFds == nullptr || fstat(fd, &st) != 0) return nullptr;
    auto it = decodingFds->find(st.st_ino);
    return it == decodingFds->end() ? nullptr : &it->second;
}

Value valueOf(const hidl_handle& handle) {
    // A handle without a native handle decodes as null, which is distinct from a handle with no
    // fds and no ints.
    const native_handle_t* h = handle.getNativeHandle();
    if (h == nullptr) return same(nullptr);
    Value out{Json::object({{"fds", Json::array()}, {"ints", Json::array()}}),
              Json::object({{"fds", Json::array()}, {"ints", Json::array()}})};
    for (int i = 0; i < h->numFds; ++i) {
        Value fd = fdValue(recordedFd(h->data[i]));
        out.shown["fds"].push_back(std::move(fd.shown));
        out.shape["fds"].push_back(std::move(fd.shape));
    }
    // The ints follow the fds in the same data array. With one fd and two ints, data[0] is the fd
    // and data[1] and data[2] are the ints.
    for (int i = 0; i < h->numInts; ++i) {
        out.shown["ints"].push_back(h->data[h->numFds + i]);
        out.shape["ints"].push_back(h->data[h->numFds + i]);
    }
    return out;
}

// Expands to one name per tuple element, in order. Decaying drops const and references, since
// TypeName is specialised for the plain types.
template <typename Tuple, size_t... I>
std::vector<std::string> typeNames(std::index_sequence<I...>) {
    return {TypeName<std::decay_t<std::tuple_element_t<I, Tuple>>>::text()...};
}

// Pairs the names written in a table row with the types taken from the method's signature, so the
// types cannot drift from the interface. Two names against one type give a second entry with an
// empty type.
template <typename Tuple>
std::vector<Param> params(const std::vector<const char*>& names) {
    const std::vector<std::string> types = typeNames<Tuple>(std::make_index_sequence<std::tuple_size_v<Tuple>>());
    std::vector<Param> out;
    // A row whose names do not match its types keeps the longer list, so the
    // table test sees the mismatch as an unnamed or untyped entry.
    for (size_t i = 0; i < std::max(names.size(), types.size()); ++i) {
        out.push_back({i < names.size() ? names[i] : "", i < types.size() ? types[i] : ""});
    }
    return out;
}

// Pairs values with names by position. A value beyond the names is kept as "#" and its index, for
// example "#2" for the third, so nothing decoded is dropped.
DecodedParcel named(std::vector<Value> values, const std::vector<Param>& names) {
    DecodedParcel out;
    out.decoded = true;
    for (size_t i = 0; i < values.size(); ++i) {
        out.values.push_back({i < names.size() ? names[i].name : "#" + std::to_string(i), std::move(values[i])});
    }
    return out;
}

// Leaves `decoded` untouched, which is how decodeLive knows to add the raw bytes.
DecodedParcel undecodable(std::string error) {
    DecodedParcel out;
    out.error = std::move(error);
    return out;
}

// ============================================================================
// Requests through the real stub

// An implementation that notes the arguments the stub hands it and answers
// with default values; the reply the stub then writes is thrown away.
template <typename F>
struct IsFunction : std::false_type {};
template <typename... A>
struct IsFunction<std::function<void(A...)>> : std::true_type {};

// Answers a method that returns its results through a callback, giving each one its type's default
// value. An empty callback is left alone.
template <typename... A>
void answerDefaults(const std::function<void(A...)>& cb) {
    if (cb) cb(std::decay_t<A>{}...);
}

// Every method handed to the stub ends in note(), or is one without arguments that answers
// directly. The values gather in `noted` in argument order, and decodeRequestByStub takes them
// from there.
class NotingImplementation : public V1_6::IHwCameraResourceService {
  public:
    std::vector<Value> noted;

// Turns each row of the method list into an override that forwards its arguments to note(). A
// method added to that list is covered without further code here.
#define CAMRES_CAPTURE_NOTING_METHOD(version, code, method, Ret, params, args) \
    Ret method params override { return note<Ret> args; }
    CAMRES_METHODS_V1_5(CAMRES_CAPTURE_NOTING_METHOD)
#undef CAMRES_CAPTURE_NOTING_METHOD

    Return<sp<dceService::V1_0::IHwDceService>> getDceService() override { return nullptr; }
    // Overridden by hand because it takes arguments: they must be noted like those of the camera
    // methods, or the count check in decodeRequestByStub would fail.
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        return note<Return<void>>(fd, options);
    }
    // The base calls must not reach the process's own settings.
    Return<void> setHALInstrumentation() override { return {}; }
    Return<void> notifySyspropsChanged() override { return {}; }

  private:
    template <typename Ret, typename... A>
    Ret note(const A&... args) {
        (noteOne(args), ...);
        // Methods without a direct result have either answered through their callback or have
        // nothing to say, so an empty Return is enough.
        if constexpr (std::is_same_v<Ret, Return<void>>) {
            return {};
        } else {
            return Ret(Status::ok());  // an ok status with a default value
        }
    }
    template <typename A>
    void noteOne(const A& arg) {
        // The callback comes in as an argument of the C++ method but is not part of the request,
        // so it is answered and not noted. Otherwise jpegencode, with one argument, would count
        // two.
        if constexpr (IsFunction<A>::value) {
            answerDefaults(arg);
        } else {
            noted.push_back(valueOf(arg));
        }
    }
};

// The stub of this thread's noting implementation: one is enough, and it
// keeps nothing between requests but what was noted last.
struct NotingStub {
    // The order matters: `stub` is initialised from `impl`, and members are initialised as
    // declared.
    sp<NotingImplementation> impl = new NotingImplementation;
    sp<V1_6::BnHwHwCameraResourceService> stub = new V1_6::BnHwHwCameraResourceService(impl);
};

DecodedParcel decodeRequestByStub(const Parcel& request, uint32_t code, uint32_t flags,
                                  const std::vector<Param>& args) {
    // One per thread, because `noted` is filled without a lock and would mix the arguments of
    // requests decoded at the same time.
    thread_local NotingStub noting;
    // Empties what the last request left: values moved out on success, or a partial or unexpected
    // list after a failure.
    noting.impl->noted.clear();
    Parcel reply;
    const status_t err = noting.stub->onTransact(code, request, &reply, flags, nullptr);
    if (err != OK) return undecodable("the stub refused the request: " + ::android::statusToString(err));
    // The table and the stub must agree on the number of arguments. A mismatch is reported as
    // undecodable, so values are not paired with the wrong names.
    if (noting.impl->noted.size() != args.size()) return undecodable("the stub did not read every argument");
    return named(std::move(noting.impl->noted), args);
}

// ============================================================================
// Replies through the real proxy

// The binder under the decoding proxy: it answers every call with the
// recorded reply.
class RecordedReply : public IBinder {
  public:
    // Ignores the code and the request, which is why the proxy can be called with default
    // arguments. The reply is delivered both in *reply and through the callback when one is given.
    status_t transact(uint32_t, const Parcel&, Parcel* reply, uint32_t, TransactCallback callback) override {
        if (status_t err = reply->copyFrom(parcel); err != OK) return err;
        if (callback) callback(*reply);
        return OK;
    }
    Parcel parcel;
};

template <typename F>
struct Collector;
template <typename... A>
struct Collector<std::function<void(A...)>> {
    // The returned function writes through the pointer, so the vector has to outlive the call it
    // is passed to. Results are added in parameter order.
    static std::function<void(A...)> into(std::vector<Value>* out) {
        return [out](A... results) { (out->push_back(valueOf(results)), ...); };
    }
};

// Gets the results by calling the real method on a proxy whose binder returns the given reply.
// kMethod fixes at compile time which method runs and whether the results arrive through a
// callback or as the return value.
template <auto kMethod>
DecodedParcel decodeReplyByProxy(const Parcel& reply, const std::vector<Param>& results) {
    using Traits = ::camres::hidl::detail::MethodTraits<decltype(kMethod)>;
    using R = typename Traits::ReturnValue;
    // Works on a copy, so the caller's parcel is not consumed by the two passes over it.
    sp<RecordedReply> binder = new RecordedReply;
    if (status_t err = binder->parcel.copyFrom(reply); err != OK) {
        return undecodable("the reply cannot be copied: " + ::android::statusToString(err));
    }
    // The status record first, as the proxy reads it: an exception is shown
    // as such, not as a failure to decode.
    Status status;
    if (status_t err = ::android::hardware::readFromParcel(&status, binder->parcel); err != OK) {
        return undecodable("no status record: " + ::android::statusToString(err));
    }
    // An exception counts as decoded: it has a description and no values, so no raw bytes are
    // added for it.
    if (!status.isOk()) {
        DecodedParcel out;
        out.decoded = true;
        out.exception = status.description();
        return out;
    }
    // Reading the status moved the position, and the proxy reads the same record again, so it has
    // to start from the beginning.
    binder->parcel.setDataPosition(0);

    sp<V1_6::BpHwHwCameraResourceService> proxy = new V1_6::BpHwHwCameraResourceService(binder);
    // Placeholders to make the call compile; the binder never looks at the request they produce.
    typename Traits::Args args{};
    std::vector<Value> values;
    std::string failure;
    // With a callback, `values` is filled while the call runs and the return value tells just
    // whether it worked. Without one, the value is taken from the Return, and only after isOk,
    // since a failed Return has no result.
    if constexpr (Traits::kHasCallback) {
        auto collect = Collector<typename Traits::LastParam>::into(&values);
        Return<void> ret = std::apply([&](auto&... a) { return (proxy.get()->*kMethod)(a..., collect); }, args);
        if (!ret.isOk()) failure = ret.description();
    } else {
        Return<R> ret = std::apply([&](auto&... a) { return (proxy.get()->*kMethod)(a...); }, args);
        if (!ret.isOk()) {
            failure = ret.description();
        } else if constexpr (!std::is_void_v<R>) {
            values.push_back(valueOf(static_cast<R>(ret)));
        }
    }
    // Any values collected before a failure are dropped; the result is the error alone.
    if (!failure.empty()) return undecodable("the proxy could not read the reply: " + failure);
    return named(std::move(values), results);
}

// One row of a method the libraries marshal: `kMethod` is its member pointer
// on the interface that declares it, whose descriptor is the request's token.
template <auto kMethod>
MethodSignature libraryMethod(uint32_t code, const char* name, bool oneway, const std::vector<const char*>& argNames,
                              const std::vector<const char*>& resultNames) {
    using Traits = ::camres::hidl::detail::MethodTraits<decltype(kMethod)>;
    MethodSignature m;
    // The descriptor is that of the version declaring the method, so a row for connect carries
    // version 1.1 even though the stub and proxy used are those of 1.6.
    m.descriptor = Traits::Class::descriptor;
    m.code = code;
    m.name = name;
    m.oneway = oneway;
    m.args = params<typename Traits::Args>(argNames);
    m.results = params<typename Traits::Results>(resultNames);
    const uint32_t flags = oneway ? uint32_t{IBinder::FLAG_ONEWAY} : 0u;
    // Captures by value, since the decoder stays in the table long after this function has
    // returned.
    m.decodeRequest = [code, flags, args = m.args](const Parcel& request) {
        return decodeRequestByStub(request, code, flags, args);
    };
    // A one-way call has no reply, so its row keeps an empty decodeReply.
    if (!oneway) {
        m.decodeReply = [results = m.results](const Parcel& reply) {
            return decodeReplyByProxy<kMethod>(reply, results);
        };
    }
    return m;
}

// ============================================================================
// The manager's interfaces, read by their wire table (ManagerInterfaces.h)

struct WireString {
    // The Wire types below share one form: type() gives the table's name, and read() takes one
    // value from the parcel's current position, setting *out only on success. Wire strings them
    // together, so each must consume exactly its own bytes.
    static std::string type() { return "string"; }
    static status_t read(const Parcel& p, Value* out) {
        hidl_string s;
        if (status_t err = p.readString(&s); err != OK) return err;
        *out = valueOf(s);
        return OK;
    }
};
struct WireBool {
    static std::string type() { return "bool"; }
    static status_t read(const Parcel& p, Value* out) {
        bool b = false;
        if (status_t err = p.readBool(&b); err != OK) return err;
        *out = valueOf(b);
        return OK;
    }
};
template <typename I>
struct WireBinder {
    static std::string type() { return shortName(I::descriptor); }
    static status_t read(const Parcel& p, Value* out) {
        // Reads a nullable binder, so a null one is a valid value, decoded as null, and not an
        // error.
        sp<IBinder> binder;
        if (status_t err = p.readNullableStrongBinder(&binder); err != OK) return err;
        *out = binderValue(binder, I::descriptor);
        return OK;
    }
};
struct WireStringList {
    static std::string type() { return "vec<string>"; }
    static status_t read(const Parcel& p, Value* out) {
        hidl_vec<hidl_string> list;
        if (status_t err = ::android::hardware::details::readStringList(p, &list); err != OK) return err;
        *out = valueOf(list);
        return OK;
    }
};
// debugDump's entries: u32 count, then (string, string, i32 pid, u32 uid).
struct WireDebugEntries {
    static std::string type() { return "vec<InstanceDebugInfo>"; }
    static status_t read(const Parcel& p, Value* out) {
        // The fewest bytes an entry can take: two strings at their minimum, plus 4 bytes each for
        // pid and uid, hence the 8.
        constexpr size_t kMinEntryBytes = 2 * ::android::hardware::details::kMinWireStringBytes + 8;
        uint32_t count = 0;
        if (status_t err = ::android::hardware::details::readListCount(p, kMinEntryBytes, &count); err != OK) {
            return err;
        }
        Value list{Json::array(), Json::array()};
        for (uint32_t i = 0; i < count; ++i) {
            IServiceManager::InstanceDebugInfo e;
            // The reads follow the wire order. After the first failure the others are passed over,
            // and the whole list is given up with that error.
            status_t err = p.readString(&e.interfaceName);
            if (err == OK) err = p.readString(&e.instanceName);
            if (err == OK) err = p.readInt32(&e.pid);
            if (err == OK) err = p.readUint32(&e.uid);
            if (err != OK) return err;
            Json shown = Json::object({{"interfaceName", e.interfaceName.str()},
                                       {"instanceName", e.instanceName.str()},
                                       {"pid", e.pid},
                                       {"uid", e.uid}});
            // Takes everything over and replaces just a positive pid, so a service that restarted
            // compares equal while a change of uid still shows.
            Json shape = shown;
            shape["pid"] = e.pid > 0 ? Json("pid") : Json(e.pid);
            list.shown.push_back(std::move(shown));
            list.shape.push_back(std::move(shape));
        }
        *out = std::move(list);
        return OK;
    }
};

template <typename... W>
struct Wire {
    // Like params() above, but the types come from the Wire types. Uneven lists again keep the
    // longer length.
    static std::vector<Param> params(const std::vector<const char*>& names) {
        const std::vector<std::string> types = {W::type()...};
        std::vector<Param> out;
        for (size_t i = 0; i < std::max(names.size(), types.size()); ++i) {
            out.push_back({i < names.size() ? names[i] : "", i < types.size() ? types[i] : ""});
        }
        return out;
    }
    static status_t read(const Parcel& p, std::vector<Value>* out) {
        status_t err = OK;
        // Reads in pack order and stops at the first failure, whose status stays in err. For
        // Wire<Str, SmBase> a bad string means the binder is never read. An empty pack reads
        // nothing and returns OK.
        if constexpr (sizeof...(W) > 0) (void)((((err = readOne<W>(p, out)) == OK) && ...));
        return err;
    }
    template <typename One>
    static status_t readOne(const Parcel& p, std::vector<Value>* out) {
        Value v;
        if (status_t err = One::read(p, &v); err != OK) return err;
        out->push_back(std::move(v));
        return OK;
    }
};

// The counterpart of libraryMethod for interfaces read by their wire layout: Args and Results are
// Wire lists that supply both the table's types and the reading.
template <typename Args, typename Results>
MethodSignature wireMethod(const char* descriptor, uint32_t code, const char* name, bool oneway,
                           const std::vector<const char*>& argNames, const std::vector<const char*>& resultNames) {
    MethodSignature m;
    m.descriptor = descriptor;
    m.code = code;
    m.name = name;
    m.oneway = oneway;
    m.args = Args::params(argNames);
    m.results = Results::params(resultNames);
    // Copied into a string so that the decoder owns its token.
    const std::string token = descriptor;
    m.decodeRequest = [token, args = m.args](const Parcel& p) {
        // Has to come first: it reads the interface token at the front of the request, and the
        // arguments start right behind it.
        if (!p.enforceInterface(token.c_str())) return undecodable("the request's token is not " + token);
        std::vector<Value> values;
        if (status_t err = Args::read(p, &values); err != OK) {
            return undecodable("the arguments do not read: " + ::android::statusToString(err));
        }
        return named(std::move(values), args);
    };
    if (!oneway) {
        m.decodeReply = [results = m.results](const Parcel& p) {
            // The status record precedes the results. If it holds an exception, no results are
            // read and the exception is the decoded answer, as in decodeReplyByProxy.
            Status status;
            if (status_t err = ::android::hardware::readFromParcel(&status, p); err != OK) {
                return undecodable("no status record: " + ::android::statusToString(err));
            }
            if (!status.isOk()) {
                DecodedParcel out;
                out.decoded = true;
                out.exception = status.description();
                return out;
            }
            std::vector<Value> values;
            if (status_t err = Results::read(p, &values); err != OK) {
                return undecodable("the results do not read: " + ::android::statusToString(err));
            }
            return named(std::move(values), results);
        };
    }
    return m;
}

// ============================================================================
// The table

using ICam0 = V1_0::IHwCameraResourceService;
using ICam1 = camResource::V1_1::IHwCameraResourceService;
using ICam2 = V1_2::IHwCameraResourceService;
using ICam3 = camResource::V1_3::IHwCameraResourceService;
using ICam4 = camResource::V1_4::IHwCameraResourceService;
using ICam5 = camResource::V1_5::IHwCameraResourceService;
using ICam6 = V1_6::IHwCameraResourceService;
namespace base = ::android::hidl::base::V1_0;
// Codes of the manager's interfaces (libhidlbase's ManagerInterfaces.h).
enum : uint32_t { kGet = 1, kAdd, kList, kListByInterface, kRegisterForNotifications, kDebugDump, kUnregister };
// The same number as kGet, which is no clash: findMethod compares the descriptor as well as the
// code.
constexpr uint32_t kOnRegistration = 1;
using Str = WireString;
using SmBase = WireBinder<IBase>;
using SmNotification = WireBinder<IServiceNotification>;

// Every row needs its names in the order of the method's arguments and results, since values are
// matched to them by position. For a callback method the results are the callback's parameters, so
// jpegencode lists "outSize" before "result".
std::vector<MethodSignature> buildTable() {
    const char* sm = IServiceManager::descriptor;
    return {
            libraryMethod<&ICam0::isCopybitSupportedOutFormat>(1, "isCopybitSupportedOutFormat", false, {"format"},
                                                               {"supported"}),
            libraryMethod<&ICam0::getCopybitDefaultOutFormat>(2, "getCopybitDefaultOutFormat", false, {}, {"format"}),
            libraryMethod<&ICam0::getCopybitOutUsage>(3, "getCopybitOutUsage", false, {"format"}, {"usage"}),
            libraryMethod<&ICam0::jpegencode>(4, "jpegencode", false, {"config"}, {"outSize", "result"}),
            libraryMethod<&ICam0::copybit>(5, "copybit", false, {"param"}, {"result"}),
            libraryMethod<&ICam0::jpegOpenClient>(6, "jpegOpenClient", false, {"width", "height"}, {"result"}),
            libraryMethod<&ICam0::jpegCloseClient>(7, "jpegCloseClient", false, {}, {"result"}),
            libraryMethod<&ICam1::connect>(8, "connect", false, {"client", "clientType"}, {"result"}),
            libraryMethod<&ICam1::disconnect>(9, "disconnect", false, {"client", "clientType"}, {"result"}),
            libraryMethod<&ICam2::offLineAlgoQueryCap>(10, "offLineAlgoQueryCap", false, {"algoName"}, {"supported"}),
            libraryMethod<&ICam2::offLineAlgoInit>(11, "offLineAlgoInit", false, {"param"}, {"result"}),
            libraryMethod<&ICam2::offLineAlgoProcess>(12, "offLineAlgoProcess", false, {"param"}, {"result"}),
            libraryMethod<&ICam2::offLineAlgoDeinit>(13, "offLineAlgoDeinit", false, {"param"}, {"result"}),
            libraryMethod<&ICam3::getORBService>(14, "getORBService", false, {}, {"service"}),
            libraryMethod<&ICam4::getMatcherService>(15, "getMatcherService", false, {}, {"service"}),
            libraryMethod<&ICam5::createAlgoService>(16, "createAlgoService", false, {}, {"service"}),
            libraryMethod<&ICam6::getDceService>(17, "getDceService", false, {}, {"service"}),

            libraryMethod<&IBase::interfaceChain>(base::kInterfaceChainTransaction, "interfaceChain", false, {},
                                                  {"descriptors"}),
            libraryMethod<&IBase::debug>(base::kDebugTransaction, "debug", false, {"fd", "options"}, {}),
            libraryMethod<&IBase::interfaceDescriptor>(base::kInterfaceDescriptorTransaction, "interfaceDescriptor",
                                                       false, {}, {"descriptor"}),
            libraryMethod<&IBase::getHashChain>(base::kGetHashChainTransaction, "getHashChain", false, {},
                                                {"hashchain"}),
            libraryMethod<&IBase::setHALInstrumentation>(base::kSetHALInstrumentationTransaction,
                                                         "setHALInstrumentation", false, {}, {}),
            libraryMethod<&IBase::ping>(base::kPingTransaction, "ping", false, {}, {}),
            libraryMethod<&IBase::getDebugInfo>(base::kGetDebugInfoTransaction, "getDebugInfo", false, {}, {"info"}),
            libraryMethod<&IBase::notifySyspropsChanged>(base::kNotifySyspropsChangedTransaction,
                                                         "notifySyspropsChanged", true, {}, {}),

            wireMethod<Wire<Str, Str>, Wire<SmBase>>(sm, kGet, "get", false, {"fqName", "name"}, {"service"}),
            wireMethod<Wire<Str, SmBase>, Wire<WireBool>>(sm, kAdd, "add", false, {"name", "service"}, {"success"}),
            wireMethod<Wire<>, Wire<WireStringList>>(sm, kList, "list", false, {}, {"fqInstanceNames"}),
            wireMethod<Wire<Str>, Wire<WireStringList>>(sm, kListByInterface, "listByInterface", false, {"fqName"},
                                                        {"instanceNames"}),
            wireMethod<Wire<Str, Str, SmNotification>, Wire<WireBool>>(sm, kRegisterForNotifications,
                                                                       "registerForNotifications", false,
                                                                       {"fqName", "name", "callback"}, {"success"}),
            wireMethod<Wire<>, Wire<WireDebugEntries>>(sm, kDebugDump, "debugDump", false, {}, {"info"}),
            wireMethod<Wire<Str, Str, SmNotification>, Wire<WireBool>>(
                    sm, kUnregister, "unregisterForNotifications", false, {"fqName", "name", "callback"}, {"success"}),
            wireMethod<Wire<Str, Str, WireBool>, Wire<>>(IServiceNotification::descriptor, kOnRegistration,
                                                         "onRegistration", true, {"fqName", "name", "preexisting"}, {}),
    };
}

}  // namespace

// Built on first use; initialisation of a static local is thread-safe, so the replay's threads may
// come here at once. The table never changes afterwards, which keeps the pointers findMethod
// returns valid.
const std::vector<MethodSignature>& methodSignatures() {
    static const std::vector<MethodSignature> table = buildTable();
    return table;
}

// Both parts have to match, so a camera method is found under the version that declares it and not
// under a later one. Returns null for an unknown method.
const MethodSignature* findMethod(std::string_view descriptor, uint32_t code) {
    for (const MethodSignature& m : methodSignatures()) {
        if (m.code == code && m.descriptor == descriptor) return &m;
    }
    return nullptr;
}

// Pairs of full descriptor and short name. The camera versions run from newest to oldest, and
// since they share a short name, a search from the front by that name meets 1.6 first.
const std::vector<std::pair<std::string, std::string>>& knownInterfaces() {
    static const std::vector<std::pair<std::string, std::string>> list = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char* d :
             {ICam6::descriptor, ICam5::descriptor, ICam4::descriptor, ICam3::descriptor, ICam2::descriptor,
              ICam1::descriptor, ICam0::descriptor, dceService::V1_0::IHwDceService::descriptor,
              orbService::V1_0::IHwORBService::descriptor, matcherService::V1_0::IHwMatcherService::descriptor,
              algoService::V1_0::IAlgoService::descriptor, IBase::descriptor, IServiceManager::descriptor,
              IServiceNotification::descriptor}) {
            out.emplace_back(d, shortName(d));
        }
        return out;
    }();
    return list;
}

// Two digits per byte, high half first: 0x3f becomes "3f". An empty input gives an empty string.
std::string hexBytes(const uint8_t* bytes, size_t size) {
    std::string hex;
    hex.reserve(size * 2);
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 0xf];
    }
    return hex;
}

// Decodes from the start of the parcel wherever its position was, and rewinds afterwards so the
// caller can read it again. An empty decoder means the method is unknown.
DecodedParcel decodeLive(const ParcelDecoder& decoder, const Parcel& parcel) {
    DecodedParcel out;
    if (decoder) {
        parcel.setDataPosition(0);
        out = decoder(parcel);
        parcel.setDataPosition(0);
    } else {
        out.error = "unknown method";
    }
    // The raw bytes are kept just for parcels that did not decode; an exception reply counts as
    // decoded and has none.
    if (!out.decoded) out.bytes = hexBytes(parcel.data(), parcel.dataSize());
    return out;
}

DecodedParcel decodeRecorded(const ParcelDecoder& decoder, const std::vector<uint8_t>& bytes,
                             const std::vector<CaptureObject>& objects) {
    DecodingFds fds;
    Parcel parcel;
    if (status_t err = rebuildParcel(bytes, objects, &parcel, &fds.fds); err != OK) {
        DecodedParcel out = undecodable("the bytes do not make a parcel: " + ::android::statusToString(err));
        out.bytes = hexBytes(bytes.data(), bytes.size());
        return out;
    }
    return decodeLive(decoder, parcel);
}

std::string valueText(const Json& v) {
    if (v.is_null()) return "null";
    // Strings are written as JSON, in quotes, so the text "null" can be told from a null value.
    if (v.is_string()) return ::camres::tools::dumpJson(v);
    if (v.is_array()) {
        std::string out = "[";
        for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + valueText(v[i]);
        return out + "]";
    }
    if (v.is_object()) {
        // A binder is written as its short interface name with kind and identity in brackets, for
        // instance IBase(remote ...). The identity is left out when the binder has none, as in a
        // live reply.
        if (v.contains("binder") && v.contains("interface")) {
            std::string text =
                    shortName(v["interface"].get<std::string>().c_str()) + "(" + v["binder"].get<std::string>();
            if (v.contains("identity")) text += " " + v["identity"].get<std::string>();
            return text + ")";
        }
        // Other objects are written as key=value pairs, so a record with the single field width at
        // 640 gives {width=640}. An empty object gives {}.
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            out += (first ? "" : ", ") + key + "=" + valueText(item);
            first = false;
        }
        return out + "}";
    }
    // What is left are numbers and booleans, whose JSON text is already readable.
    return v.dump();
}

}  // namespace camres::capture
