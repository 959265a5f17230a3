#pragma once

// Wire encoding of the values that the camera-resource interfaces carry.
//
// Every value is written with the platform parcel's own items, in order:
//   bool, int32_t, uint32_t  one 4-byte item (bool as 0 or 1)
//   uint64_t                 one 8-byte item
//   hidl_string              a parcel string
//   hidl_vec<T>              uint32 count, then each element; for int32_t,
//                            uint32_t and uint64_t elements the items are
//                            written and read as one block (same bytes)
//   record                   its fields in declaration order (RecordFields)
//   sp<I>, I an interface    one binder item, null for a null handle
//
// Every readValue leaves *out and the read position unchanged on failure and
// returns the parcel's error (NOT_ENOUGH_DATA, BAD_TYPE, BAD_VALUE). The data
// come from a peer, so counts are checked against the bytes left before
// anything is allocated: otherwise four bytes could ask for 16 GiB.
//
// Thread rule: the functions keep no state; a parcel is used by one thread at
// a time. Lifetime rule: a handle read from a parcel holds its own strong
// reference; a value from readValues owns everything it holds, while one
// from readLentValues may point into the parcel (its block vectors, where
// they are aligned for their elements) and must not outlive it.

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <tuple>
#include <type_traits>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>
#include <utils/Errors.h>
#include <utils/StrongPointer.h>

namespace camres::hidl {

// Field list of a record type, specialised next to the code that marshals it:
//   template <> struct RecordFields<Foo> {
//       static constexpr auto kFields = std::make_tuple(&Foo::a, &Foo::b);
//   };
template <typename T>
struct RecordFields;

template <typename T>
concept Record = requires {
    RecordFields<T>::kFields;
};

// Proxy and stub classes of an interface, which fromBinder needs to turn a
// binder back into a handle. Specialised once per interface:
//   template <> struct InterfaceTraits<IFoo> : InterfaceClasses<BpHwFoo, BnHwFoo> {};
template <typename Proxy, typename Stub>
struct InterfaceClasses {
    using ProxyType = Proxy;
    using StubType = Stub;
};

template <typename I>
struct InterfaceTraits;

template <>
struct InterfaceTraits<::android::hidl::base::V1_0::IBase>
    : InterfaceClasses<::android::hidl::base::V1_0::BpHwBase, ::android::hidl::base::V1_0::BnHwBase> {};

template <typename I>
concept Interface = std::is_base_of_v<::android::hidl::base::V1_0::IBase, I>;

namespace detail {

// Restores the read position unless dismissed: a composite read that fails
// half-way must not leave the parcel pointing into the middle of a value.
class ReadRollback {
  public:
    explicit ReadRollback(const ::android::hardware::Parcel& parcel) : target(parcel), start(parcel.dataPosition()) {}
    ~ReadRollback() {
        if (!dismissed) target.setDataPosition(start);
    }
    ReadRollback(const ReadRollback&) = delete;
    ReadRollback& operator=(const ReadRollback&) = delete;
    void dismiss() { dismissed = true; }

  private:
    const ::android::hardware::Parcel& target;
    const size_t start;
    bool dismissed = false;
};

// Every parcel item takes at least four bytes, so no honest count exceeds
// the remaining bytes divided by this.
inline constexpr size_t kMinItemSize = 4;

// Element types whose vector travels as one block: a run of their items
// (4 or 8 little-endian bytes each, no padding between) is, on a
// little-endian host, exactly their array in memory. bool is not one: its
// item is 4 bytes and must be checked to be 0 or 1.
template <typename T>
concept BlockScalar = (std::same_as<T, int32_t> || std::same_as<T, uint32_t> ||
                       std::same_as<T, uint64_t>)&&std::endian::native
                      == std::endian::little;

}  // namespace detail

// ---- Scalars and strings ------------------------------------------------

inline ::android::status_t writeValue(::android::hardware::Parcel& parcel, bool value) {
    return parcel.writeBool(value);
}
inline ::android::status_t writeValue(::android::hardware::Parcel& parcel, int32_t value) {
    return parcel.writeInt32(value);
}
inline ::android::status_t writeValue(::android::hardware::Parcel& parcel, uint32_t value) {
    return parcel.writeUint32(value);
}
inline ::android::status_t writeValue(::android::hardware::Parcel& parcel, uint64_t value) {
    return parcel.writeUint64(value);
}
inline ::android::status_t writeValue(::android::hardware::Parcel& parcel,
                                      const ::android::hardware::hidl_string& value) {
    return parcel.writeString(value);
}

inline ::android::status_t readValue(const ::android::hardware::Parcel& parcel, bool* out) {
    return parcel.readBool(out);
}
inline ::android::status_t readValue(const ::android::hardware::Parcel& parcel, int32_t* out) {
    return parcel.readInt32(out);
}
inline ::android::status_t readValue(const ::android::hardware::Parcel& parcel, uint32_t* out) {
    return parcel.readUint32(out);
}
inline ::android::status_t readValue(const ::android::hardware::Parcel& parcel, uint64_t* out) {
    return parcel.readUint64(out);
}
inline ::android::status_t readValue(const ::android::hardware::Parcel& parcel, ::android::hardware::hidl_string* out) {
    return parcel.readString(out);
}

// ---- Interface handles --------------------------------------------------

// Writes the binder object of `value`: null for a null handle, otherwise the
// proxy's remote binder or the stub of an in-process object (made through
// its registered stub constructor). UNKNOWN_ERROR when a non-null handle has
// no binder object (no stub constructor registered), nothing written then.
template <Interface I>
::android::status_t writeValue(::android::hardware::Parcel& parcel, const ::android::sp<I>& value) {
    if (value == nullptr) return parcel.writeStrongBinder(nullptr);
    ::android::sp<::android::hardware::IBinder> binder = ::android::hardware::getOrCreateCachedBinder(value.get());
    if (binder == nullptr) return ::android::UNKNOWN_ERROR;
    return parcel.writeStrongBinder(binder);
}

// Reads a binder item (null allowed) and turns it into a handle with
// fromBinder: a new proxy for a remote binder, the object itself for a stub
// of this process. A stub of this process whose object is not an I gives a
// null handle with OK, as fromBinder decides; an item that is not a binder
// gives the parcel's error.
template <Interface I>
::android::status_t readValue(const ::android::hardware::Parcel& parcel, ::android::sp<I>* out) {
    ::android::sp<::android::hardware::IBinder> binder;
    ::android::status_t err = parcel.readNullableStrongBinder(&binder);
    if (err != ::android::OK) return err;
    using Traits = InterfaceTraits<I>;
    *out = ::android::hardware::fromBinder<I, typename Traits::ProxyType, typename Traits::StubType>(binder);
    return ::android::OK;
}

// ---- Vectors and records ------------------------------------------------

template <typename T>
::android::status_t writeValue(::android::hardware::Parcel& parcel, const ::android::hardware::hidl_vec<T>& value);
template <typename T>
::android::status_t readValue(const ::android::hardware::Parcel& parcel, ::android::hardware::hidl_vec<T>* out);
template <Record T>
::android::status_t writeValue(::android::hardware::Parcel& parcel, const T& value);
template <Record T>
::android::status_t readValue(const ::android::hardware::Parcel& parcel, T* out);

namespace detail {
// The reads of vectors and records, once for both ways of treating a block
// vector's bytes: copied (kLend false) or lent from the parcel.
template <bool kLend, typename T>
::android::status_t readVector(const ::android::hardware::Parcel& parcel, ::android::hardware::hidl_vec<T>* out);
template <bool kLend, Record T>
::android::status_t readRecord(const ::android::hardware::Parcel& parcel, T* out);

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<::android::hardware::hidl_vec<T>> : std::true_type {};

template <bool kLend, typename T>
::android::status_t readAny(const ::android::hardware::Parcel& parcel, T* out) {
    if constexpr (IsVector<T>::value) {
        return readVector<kLend>(parcel, out);
    } else if constexpr (Record<T>) {
        return readRecord<kLend>(parcel, out);
    } else {
        return readValue(parcel, out);
    }
}

template <bool kLend, typename... T>
::android::status_t readTuple(const ::android::hardware::Parcel& parcel, std::tuple<T...>* values) {
    ReadRollback rollback(parcel);
    ::android::status_t err = ::android::OK;
    std::apply([&](T&... v) { (void)((((err = readAny<kLend>(parcel, &v)) == ::android::OK) && ...)); }, *values);
    if (err == ::android::OK) rollback.dismiss();
    return err;
}
}  // namespace detail

// Writes each value in order; stops at and returns the first failure.
template <typename... T>
::android::status_t writeValues(::android::hardware::Parcel& parcel, const T&... values) {
    ::android::status_t err = ::android::OK;
    (void)((((err = writeValue(parcel, values)) == ::android::OK) && ...));
    return err;
}

// Reads into each element of `values` in order. On failure returns the error
// with the read position back where it was; the elements read so far keep
// their new values, so callers read into a fresh tuple.
template <typename... T>
::android::status_t readValues(const ::android::hardware::Parcel& parcel, std::tuple<T...>* values) {
    return detail::readTuple<false>(parcel, values);
}

// As readValues, except that a block vector whose bytes in the parcel are
// aligned for its elements points at them (hidl_vec::setToExternal) instead
// of holding a copy: a stub reads the arguments of a call this way, so that a
// large vector costs no allocation, no fresh pages and no second copy. The
// values must not outlive `parcel`, and it must not be written to while they
// live; a copy of one (hidl_vec's copy is deep) owns its bytes and may be
// kept. A misaligned block (8-byte elements on a 4-byte boundary) is copied.
template <typename... T>
::android::status_t readLentValues(const ::android::hardware::Parcel& parcel, std::tuple<T...>* values) {
    return detail::readTuple<true>(parcel, values);
}

template <typename T>
::android::status_t writeValue(::android::hardware::Parcel& parcel, const ::android::hardware::hidl_vec<T>& value) {
    if constexpr (detail::BlockScalar<T>) {
        const size_t bytes = value.size() * sizeof(T);
        // Checked first, so that a vector the parcel cannot take leaves no
        // dangling count behind.
        if (bytes + sizeof(uint32_t) > ::android::hardware::Parcel::kMaxDataSize - parcel.dataSize()) {
            return ::android::NO_MEMORY;
        }
        ::android::status_t err = parcel.writeUint32(static_cast<uint32_t>(value.size()));
        if (err == ::android::OK) err = parcel.write(value.data(), bytes);
        return err;
    } else {
        ::android::status_t err = parcel.writeUint32(static_cast<uint32_t>(value.size()));
        for (size_t i = 0; err == ::android::OK && i < value.size(); ++i) err = writeValue(parcel, value[i]);
        return err;
    }
}

template <typename T>
::android::status_t readValue(const ::android::hardware::Parcel& parcel, ::android::hardware::hidl_vec<T>* out) {
    return detail::readVector<false>(parcel, out);
}

template <bool kLend, typename T>
::android::status_t detail::readVector(const ::android::hardware::Parcel& parcel,
                                       ::android::hardware::hidl_vec<T>* out) {
    detail::ReadRollback rollback(parcel);
    uint32_t count = 0;
    ::android::status_t err = parcel.readUint32(&count);
    if (err != ::android::OK) return err;
    if (count > parcel.dataAvail() / detail::kMinItemSize) return ::android::NOT_ENOUGH_DATA;
    ::android::hardware::hidl_vec<T> value;
    if constexpr (detail::BlockScalar<T>) {
        // The block is checked to be there before the vector is allocated.
        const size_t bytes = size_t{count} * sizeof(T);
        const void* block = parcel.readInplace(bytes);
        if (block == nullptr) return ::android::NOT_ENOUGH_DATA;
        if (count == 0) {
            // Nothing to lend or copy.
        } else if (kLend && reinterpret_cast<uintptr_t>(block) % alignof(T) == 0) {
            // The parcel's bytes are its own writable memory; the const is
            // the read side's promise, which the lent vector's user keeps by
            // taking it as const (as every method argument is).
            value.setToExternal(static_cast<T*>(const_cast<void*>(block)), count);
        } else {
            // Copied, not cast: the block is only 4-aligned. Not zeroed
            // first: every element is overwritten.
            std::unique_ptr<T[]> copy(new T[count]);
            std::memcpy(copy.get(), block, bytes);
            value.setToExternal(copy.release(), count, /*shouldOwn=*/true);
        }
    } else {
        value.resize(count);
        for (size_t i = 0; i < count; ++i) {
            err = detail::readAny<kLend>(parcel, &value[i]);
            if (err != ::android::OK) return err;
        }
    }
    *out = std::move(value);
    rollback.dismiss();
    return ::android::OK;
}

template <Record T>
::android::status_t writeValue(::android::hardware::Parcel& parcel, const T& value) {
    return std::apply([&](auto... field) { return writeValues(parcel, value.*field...); }, RecordFields<T>::kFields);
}

template <Record T>
::android::status_t readValue(const ::android::hardware::Parcel& parcel, T* out) {
    return detail::readRecord<false>(parcel, out);
}

template <bool kLend, Record T>
::android::status_t detail::readRecord(const ::android::hardware::Parcel& parcel, T* out) {
    detail::ReadRollback rollback(parcel);
    T value{};
    ::android::status_t err = ::android::OK;
    std::apply(
            [&](auto... field) {
                (void)((((err = detail::readAny<kLend>(parcel, &(value.*field))) == ::android::OK) && ...));
            },
            RecordFields<T>::kFields);
    if (err != ::android::OK) return err;
    *out = std::move(value);
    rollback.dismiss();
    return ::android::OK;
}

}  // namespace camres::hidl
