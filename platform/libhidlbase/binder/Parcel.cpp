#include <hwbinder/Parcel.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include <hidl/HidlSupport.h>
#include <hwbinder/IBinder.h>

namespace android::hardware {
namespace {

constexpr size_t kAlign = 4;

constexpr size_t padded(size_t n) { return (n + (kAlign - 1)) & ~(kAlign - 1); }

// dup() that keeps the copy out of exec()ed children; -errno style status on
// failure, BAD_VALUE for a descriptor that is not open.
status_t dupFd(int fd, int* out) {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return errno == EBADF ? BAD_VALUE : -errno;
    *out = copy;
    return OK;
}

// Restores the read position when a read fails half way, so that a failed
// read never moves the parcel.
class ReadGuard {
  public:
    explicit ReadGuard(size_t& pos) : pos(pos), start(pos) {}
    ~ReadGuard() {
        if (!committed) pos = start;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    status_t commit() {
        committed = true;
        return OK;
    }

  private:
    size_t& pos;
    size_t start;
    bool committed = false;
};

// Closes descriptors handed to us that we will not keep.
void closeOwned(const std::vector<int>& fds) {
    for (int fd : fds) {
        if (fd >= 0) close(fd);
    }
}

// The checks shared by every way a transport installs side tables: the caps
// of the write side (a transport must not hand us a parcel that could not
// have been built here) and no negative fd.
status_t checkObjects(const std::vector<sp<IBinder>>& binders, const std::vector<int>& fds) {
    if (binders.size() > Parcel::kMaxObjects || fds.size() > Parcel::kMaxObjects - binders.size()) {
        return NO_MEMORY;
    }
    if (std::any_of(fds.begin(), fds.end(), [](int fd) { return fd < 0; })) return BAD_VALUE;
    return OK;
}

// One freed large block per thread, handed to the next parcel of this
// thread that needs that much. Every call builds fresh parcels, and glibc
// gives freed blocks of these sizes back to the kernel: without the spare,
// each large parcel would fault all its pages in anew, which costs far more
// than copying its bytes. Bounded, so that a thread never keeps more than
// kSpareMax for this.
constexpr size_t kSpareMin = 32 * 1024;
constexpr size_t kSpareMax = 1024 * 1024;
static_assert(kSpareMax <= Parcel::kMaxDataSize, "a kept block must not lift a capacity past the cap");

// Trivially destructible, so that it stays usable after the thread's
// destructors ran (a parcel with static storage may die after them).
struct SpareBlock {
    uint8_t* bytes;
    size_t capacity;
    bool closed;  // the thread is ending: free instead of keeping
};
thread_local SpareBlock spare = {nullptr, 0, false};

// A few freed small blocks per thread, all of one size: a parcel just past
// its inline bytes takes one, so that a warm call allocates nothing. Every
// parcel leaving its inline bytes for at most this much takes a block of this
// size.
constexpr size_t kSmallBlock = 512;
constexpr size_t kSmallBlocksKept = 8;
struct SmallBlocks {
    uint8_t* blocks[kSmallBlocksKept];
    size_t count;
};
thread_local SmallBlocks smallBlocks = {{}, 0};

struct SpareRelease {
    ~SpareRelease() {
        std::free(spare.bytes);
        spare = {nullptr, 0, true};
        for (size_t i = 0; i < smallBlocks.count; ++i) std::free(smallBlocks.blocks[i]);
        smallBlocks.count = 0;
    }
};
thread_local SpareRelease spareRelease;

// Takes the spare block when it holds at least `n` bytes; null otherwise.
uint8_t* takeSpare(size_t n, size_t* capacity) {
    if (n < kSpareMin || spare.capacity < n) return nullptr;
    uint8_t* bytes = spare.bytes;
    *capacity = spare.capacity;
    spare.bytes = nullptr;
    spare.capacity = 0;
    return bytes;
}

// Keeps `bytes` as the spare when it is the most useful block seen, frees it
// otherwise. Its contents are stale; a parcel never exposes bytes it has not
// written.
void releaseBlock(uint8_t* bytes, size_t capacity) {
    if (bytes == nullptr) return;
    if (capacity == kSmallBlock && !spare.closed && smallBlocks.count < kSmallBlocksKept) {
        (void)&spareRelease;
        smallBlocks.blocks[smallBlocks.count++] = bytes;
        return;
    }
    if (spare.closed || capacity < kSpareMin || capacity > kSpareMax || capacity <= spare.capacity) {
        std::free(bytes);
        return;
    }
    (void)&spareRelease;  // registers the thread-exit release
    std::free(spare.bytes);
    spare.bytes = bytes;
    spare.capacity = capacity;
}

}  // namespace

// ====================================================================
// Storage
// ====================================================================

void Parcel::Storage::releaseHeap() { releaseBlock(bytes, capacity); }

bool Parcel::Storage::reserve(size_t n) {
    if (n <= capacity) return true;
    uint8_t* fresh = nullptr;
    size_t freshCapacity = 0;
    if (n <= kSmallBlock) {
        // Only the inline bytes are smaller than a small block.
        fresh = smallBlocks.count != 0 ? smallBlocks.blocks[--smallBlocks.count]
                                       : static_cast<uint8_t*>(std::malloc(kSmallBlock));
        freshCapacity = kSmallBlock;
    } else if ((fresh = takeSpare(n, &freshCapacity)) == nullptr && bytes != inlineBytes) {
        void* grown = std::realloc(bytes, n);
        if (grown == nullptr) return false;
        bytes = static_cast<uint8_t*>(grown);
        capacity = n;
        return true;
    } else if (fresh == nullptr) {
        fresh = static_cast<uint8_t*>(std::malloc(n));
        freshCapacity = n;
    }
    if (fresh == nullptr) return false;
    if (length != 0) std::memcpy(fresh, bytes, length);
    if (bytes != inlineBytes) releaseBlock(bytes, capacity);
    bytes = fresh;
    capacity = freshCapacity;
    return true;
}

uint8_t* Parcel::Storage::appendGrowing(size_t n) {
    // Callers bound n and length by kMaxDataSize, so this cannot overflow.
    const size_t needed = length + n;
    // Doubling keeps element-by-element writes linear; the clamp keeps a
    // parcel near the cap from reserving twice the cap.
    const size_t doubled = std::max(needed, 2 * capacity);
    if (!reserve(std::min(doubled, std::max(needed, kMaxDataSize)))) return nullptr;
    return appendInPlace(n);
}

// ====================================================================
// Construction, raw contents, side tables
// ====================================================================

// Out of line only because the binder table needs IBinder complete.
Parcel::~Parcel() {
    if (!mFds.empty()) closeOwned(mFds);
}

void Parcel::closeFds() {
    if (mFds.empty()) return;
    closeOwned(mFds);
    mFds.clear();
}

void Parcel::installObjects(std::vector<sp<IBinder>> binders, std::vector<int> fds) {
    closeFds();
    mBinders = std::move(binders);
    mFds = std::move(fds);
    mPos = 0;
}

void Parcel::freeData() {
    closeFds();
    storage.clear();
    mBinders.clear();
    mPos = 0;
}

void Parcel::setDataPosition(size_t pos) const { mPos = pos < storage.size() ? pos : storage.size(); }

status_t Parcel::copyFrom(const Parcel& other) {
    if (this == &other) {
        mPos = 0;
        return OK;
    }
    std::vector<int> fds;
    fds.reserve(other.mFds.size());
    for (int fd : other.mFds) {
        int copy = -1;
        if (status_t err = dupFd(fd, &copy); err != OK) {
            // Nothing of ours changed yet; release what we made.
            for (int c : fds) close(c);
            return err;
        }
        fds.push_back(copy);
    }
    if (!storage.resize(other.storage.size())) {
        closeOwned(fds);
        return NO_MEMORY;
    }
    if (other.storage.size() != 0) {
        std::memcpy(storage.data(), other.storage.data(), other.storage.size());
    }
    installObjects(other.mBinders, std::move(fds));
    return OK;
}

status_t Parcel::setIpcData(std::vector<uint8_t> data, std::vector<sp<IBinder>> binders, std::vector<int> fds) {
    // Everything that can fail comes before the first change, so a rejected
    // set leaves the parcel as it was.
    status_t err = data.size() > kMaxDataSize ? NO_MEMORY : checkObjects(binders, fds);
    if (err == OK && !storage.resize(data.size())) err = NO_MEMORY;
    if (err != OK) {
        // We own the fds either way; a rejected set must not leak them.
        closeOwned(fds);
        return err;
    }
    if (!data.empty()) std::memcpy(storage.data(), data.data(), data.size());
    installObjects(std::move(binders), std::move(fds));
    return OK;
}

status_t Parcel::ipcSetObjects(std::vector<sp<IBinder>> binders, std::vector<int> fds) {
    if (status_t err = checkObjects(binders, fds); err != OK) {
        closeOwned(fds);
        return err;
    }
    installObjects(std::move(binders), std::move(fds));
    return OK;
}

// ====================================================================
// Primitive writes and reads
// ====================================================================

uint8_t* Parcel::grow(size_t n) {
    // Within the capacity the cap holds already. Checked before growing: the
    // cap is what keeps a reader of our length fields from being told to
    // allocate more than a parcel can hold.
    if (n <= storage.room()) return storage.appendInPlace(n);
    if (n > kMaxDataSize - storage.size()) return nullptr;
    return storage.append(n);
}

status_t Parcel::appendItem(bool lengthPrefix, const void* data, size_t len, size_t minZeros) {
    if (len != 0 && data == nullptr) return BAD_VALUE;
    if (len > kMaxDataSize) return NO_MEMORY;
    const size_t prefix = lengthPrefix ? 4 : 0;
    const size_t body = padded(len + minZeros);
    // Growing may move the storage; a source inside it is found again by
    // its offset.
    const auto src = reinterpret_cast<uintptr_t>(data);
    const auto base = reinterpret_cast<uintptr_t>(storage.data());
    const bool inside = storage.size() != 0 && src >= base && src - base < storage.size();
    // One growth for the whole item: it goes in completely or not at all.
    uint8_t* at = grow(prefix + body);
    if (at == nullptr) return NO_MEMORY;
    if (lengthPrefix) storeWord<uint32_t>(at, static_cast<uint32_t>(len));
    // The zeros after the bytes are fewer than four when minZeros is at most
    // one: a zero last word, written before the bytes that overlap it,
    // covers them all.
    if (minZeros <= 1) {
        if (body != 0) storeWord<uint32_t>(at + prefix + body - 4, 0);
    } else {
        std::memset(at + prefix + len, 0, body - len);
    }
    if (len != 0) std::memcpy(at + prefix, inside ? storage.data() + (src - base) : data, len);
    return OK;
}

status_t Parcel::write(const void* data, size_t len) {
    return appendItem(/*lengthPrefix=*/false, data, len, /*minZeros=*/0);
}

const void* Parcel::readInplace(size_t len) const {
    const size_t size = storage.size();
    if (mPos > size || len > size || padded(len) > size - mPos) return nullptr;
    // Never null: an empty parcel still has its inline bytes.
    const uint8_t* at = storage.data() + mPos;
    mPos += padded(len);
    return at;
}

status_t Parcel::read(void* outData, size_t len) const {
    if (len != 0 && outData == nullptr) return BAD_VALUE;
    const void* at = readInplace(len);
    if (at == nullptr) return NOT_ENOUGH_DATA;
    if (len != 0) std::memcpy(outData, at, len);
    return OK;
}

namespace {

// Small integers travel in a 4-byte slot; a read narrows the slot back to the
// type it was written from.
template <typename Small>
status_t readNarrow(const Parcel& parcel, Small* out) {
    using Wide = std::conditional_t<std::is_signed_v<Small>, int32_t, uint32_t>;
    Wide wide{};
    status_t err = OK;
    if constexpr (std::is_signed_v<Small>) {
        err = parcel.readInt32(&wide);
    } else {
        err = parcel.readUint32(&wide);
    }
    if (err == OK) *out = static_cast<Small>(wide);
    return err;
}

}  // namespace

status_t Parcel::readInt8(int8_t* out) const { return readNarrow(*this, out); }
status_t Parcel::readUint8(uint8_t* out) const { return readNarrow(*this, out); }
status_t Parcel::readInt16(int16_t* out) const { return readNarrow(*this, out); }
status_t Parcel::readUint16(uint16_t* out) const { return readNarrow(*this, out); }

status_t Parcel::readBool(bool* out) const {
    ReadGuard guard(mPos);
    uint32_t v = 0;
    if (status_t err = readAligned(&v); err != OK) return err;
    if (v > 1) return BAD_VALUE;
    *out = v == 1;
    return guard.commit();
}

// ====================================================================
// Strings and buffers
// ====================================================================

status_t Parcel::writeStringItem(const char* s, size_t len) {
    // Most strings (every interface token) fit in the room left: then the
    // source, even one inside this parcel, stays where it is and lies before
    // the new item.
    if (len < storage.room() && 4 + padded(len + 1) <= storage.room()) {
        const size_t body = padded(len + 1);
        uint8_t* at = storage.appendInPlace(4 + body);
        storeWord<uint32_t>(at, static_cast<uint32_t>(len));
        // The NUL and the padding: a zero last word, under the bytes.
        storeWord<uint32_t>(at + body, 0);
        std::memcpy(at + 4, s, len);
        return OK;
    }
    // The NUL is the first of the zero bytes after the characters.
    return appendItem(/*lengthPrefix=*/true, s, len, /*minZeros=*/1);
}

status_t Parcel::writeCString(const char* s) {
    if (s == nullptr) return BAD_VALUE;
    return writeStringItem(s, std::strlen(s));
}

status_t Parcel::writeString(const std::string& s) { return writeStringItem(s.data(), s.size()); }

status_t Parcel::writeString(const hidl_string& s) { return writeString(s.str()); }

status_t Parcel::readString(std::string* out) const {
    ReadGuard guard(mPos);
    uint32_t length = 0;
    if (status_t err = readUint32(&length); err != OK) return err;
    // The length comes from the peer: check it against what is really there
    // before allocating anything.
    const size_t avail = storage.size() - mPos;
    if (length >= avail || padded(size_t(length) + 1) > avail) return NOT_ENOUGH_DATA;
    const char* bytes = reinterpret_cast<const char*>(storage.data() + mPos);
    if (bytes[length] != '\0') return BAD_VALUE;
    out->assign(bytes, length);
    mPos += padded(size_t(length) + 1);
    return guard.commit();
}

status_t Parcel::readString(hidl_string* out) const {
    std::string s;
    if (status_t err = readString(&s); err != OK) return err;
    *out = hidl_string(std::move(s));
    return OK;
}

status_t Parcel::writeBuffer(const void* data, size_t length) {
    return appendItem(/*lengthPrefix=*/true, data, length, /*minZeros=*/0);
}

status_t Parcel::readBuffer(const void** data, size_t* length) const {
    ReadGuard guard(mPos);
    uint32_t n = 0;
    if (status_t err = readUint32(&n); err != OK) return err;
    const size_t avail = storage.size() - mPos;
    if (n > avail || padded(n) > avail) return NOT_ENOUGH_DATA;
    *data = storage.data() + mPos;
    *length = n;
    mPos += padded(n);
    return guard.commit();
}

status_t Parcel::writeInterfaceToken(const char* interface) {
    if (interface == nullptr) return BAD_VALUE;
    return writeStringItem(interface, std::strlen(interface));
}

bool Parcel::enforceInterface(const char* interface) const {
    if (interface == nullptr) return false;
    // Compared where it lies: every call checks one, and a copy would cost
    // an allocation each time. The length is the peer's: bounded by what is
    // there before it is padded.
    const size_t size = storage.size();
    if (mPos > size || size - mPos < 4) return false;
    const uint8_t* at = storage.data() + mPos;
    const size_t length = loadWord<uint32_t>(at);
    const size_t avail = size - mPos - 4;
    if (length >= avail || padded(length + 1) > avail || at[4 + length] != 0) return false;
    if (std::strlen(interface) != length || std::memcmp(at + 4, interface, length) != 0) return false;
    mPos += 4 + padded(length + 1);
    return true;
}

// ====================================================================
// Objects: binders, file descriptors, native handles
// ====================================================================

status_t Parcel::readObjectIndex(uint32_t tag, int32_t* index) const {
    // Tag and index checked at once; the position moves only when both are
    // there and the tag is right.
    const size_t left = mPos < storage.size() ? storage.size() - mPos : 0;
    if (left < 4) return NOT_ENOUGH_DATA;
    const uint8_t* at = storage.data() + mPos;
    if (loadWord<uint32_t>(at) != tag) return BAD_TYPE;
    if (left < 8) return NOT_ENOUGH_DATA;
    *index = static_cast<int32_t>(loadWord<uint32_t>(at + 4));
    mPos += 8;
    return OK;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
    if (binder == nullptr) {
        if (padded(8) > kMaxDataSize - storage.size()) return NO_MEMORY;
        (void)writeUint32(kBinderTag);
        return writeInt32(-1);
    }
    if (padded(8) > kMaxDataSize - storage.size() || mBinders.size() + mFds.size() >= kMaxObjects) {
        return NO_MEMORY;
    }
    (void)writeUint32(kBinderTag);
    (void)writeInt32(static_cast<int32_t>(mBinders.size()));
    mBinders.push_back(binder);
    return OK;
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* out) const {
    const size_t start = mPos;
    int32_t index = 0;
    if (status_t err = readObjectIndex(kBinderTag, &index); err != OK) return err;
    if (index == -1) {
        *out = nullptr;
        return OK;
    }
    if (index < 0 || static_cast<size_t>(index) >= mBinders.size()) {
        mPos = start;
        return BAD_VALUE;
    }
    *out = mBinders[static_cast<size_t>(index)];
    return OK;
}

status_t Parcel::readStrongBinder(sp<IBinder>* out) const {
    ReadGuard guard(mPos);
    sp<IBinder> binder;
    if (status_t err = readNullableStrongBinder(&binder); err != OK) return err;
    if (binder == nullptr) return UNEXPECTED_NULL;
    *out = std::move(binder);
    return guard.commit();
}

status_t Parcel::writeFileDescriptor(int fd) {
    if (fd < 0) return BAD_VALUE;
    if (padded(8) > kMaxDataSize - storage.size() || mBinders.size() + mFds.size() >= kMaxObjects) {
        return NO_MEMORY;
    }
    int copy = -1;
    if (status_t err = dupFd(fd, &copy); err != OK) return err;
    (void)writeUint32(kFdTag);
    (void)writeUint32(static_cast<uint32_t>(mFds.size()));
    mFds.push_back(copy);
    return OK;
}

status_t Parcel::readFileDescriptor(int* out) const {
    ReadGuard guard(mPos);
    int32_t index = 0;
    if (status_t err = readObjectIndex(kFdTag, &index); err != OK) return err;
    if (index < 0 || static_cast<size_t>(index) >= mFds.size()) return BAD_VALUE;
    *out = mFds[static_cast<size_t>(index)];
    return guard.commit();
}

status_t Parcel::writeNativeHandle(const native_handle_t* handle) {
    if (handle == nullptr) {
        if (padded(8) > kMaxDataSize - storage.size()) return NO_MEMORY;
        (void)writeInt32(-1);
        return writeInt32(-1);
    }
    if (handle->numFds < 0 || handle->numInts < 0 || handle->numFds > NATIVE_HANDLE_MAX_FDS ||
        handle->numInts > NATIVE_HANDLE_MAX_INTS) {
        return BAD_VALUE;
    }
    const size_t numFds = static_cast<size_t>(handle->numFds);
    const size_t numInts = static_cast<size_t>(handle->numInts);
    // Everything is checked and every fd dup()ed before the first byte goes
    // in, so a failure leaves the parcel exactly as it was.
    if (8 + 8 * numFds + 4 * numInts > kMaxDataSize - storage.size() ||
        numFds > kMaxObjects - (mBinders.size() + mFds.size())) {
        return NO_MEMORY;
    }
    std::vector<int> copies;
    copies.reserve(numFds);
    for (size_t i = 0; i < numFds; ++i) {
        int copy = -1;
        if (status_t err = dupFd(handle->data[i], &copy); err != OK) {
            for (int c : copies) close(c);
            return err;
        }
        copies.push_back(copy);
    }
    (void)writeInt32(handle->numFds);
    (void)writeInt32(handle->numInts);
    for (int copy : copies) {
        (void)writeUint32(kFdTag);
        (void)writeUint32(static_cast<uint32_t>(mFds.size()));
        mFds.push_back(copy);
    }
    for (size_t i = 0; i < numInts; ++i) (void)writeInt32(handle->data[numFds + i]);
    return OK;
}

status_t Parcel::readNativeHandle(native_handle_t** out) const {
    ReadGuard guard(mPos);
    int32_t numFds = 0;
    int32_t numInts = 0;
    if (status_t err = readInt32(&numFds); err != OK) return err;
    if (status_t err = readInt32(&numInts); err != OK) return err;
    if (numFds == -1 && numInts == -1) {
        *out = nullptr;
        return guard.commit();
    }
    // Counts come from the peer: bound them, and make sure the items are
    // really there, before allocating.
    if (numFds < 0 || numInts < 0 || numFds > NATIVE_HANDLE_MAX_FDS || numInts > NATIVE_HANDLE_MAX_INTS) {
        return BAD_VALUE;
    }
    if (8 * size_t(numFds) + 4 * size_t(numInts) > storage.size() - mPos) return NOT_ENOUGH_DATA;

    native_handle_t* h = native_handle_create(numFds, numInts);
    if (h == nullptr) return NO_MEMORY;
    // Frees the handle on a failure half way; `made` counts the fds dup()ed.
    int made = 0;
    auto fail = [&](status_t err) {
        h->numFds = made;
        native_handle_close(h);
        native_handle_delete(h);
        return err;
    };
    for (; made < numFds;) {
        int fd = -1;
        if (status_t err = readFileDescriptor(&fd); err != OK) return fail(err);
        int copy = -1;
        if (status_t err = dupFd(fd, &copy); err != OK) return fail(err);
        h->data[made++] = copy;
    }
    for (int32_t i = 0; i < numInts; ++i) {
        if (status_t err = readInt32(&h->data[numFds + i]); err != OK) return fail(err);
    }
    *out = h;
    return guard.commit();
}

}  // namespace android::hardware
