/*
 * Captures what an object writes to the descriptor passed to its debug method. The calling thread
 * makes the call while a reader thread collects the pipe's output in a local string; that string
 * is touched again only after the join, so it needs no lock. Two atomics tell the reader when the
 * call is over and how long it may still wait.
 */
#include <camres/tools/DebugCapture.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cutils/native_handle.h>
#include <hidl/HidlSupport.h>
#include <utils/UniqueFd.h>

namespace camres::tools {

DebugCapture captureDebug(const ::android::sp<::android::hidl::base::V1_0::IBase>& object,
                          const std::vector<std::string>& options, std::chrono::milliseconds drain) {
    DebugCapture capture;
    int fds[2];
    // The null test comes first, so no pipe is opened that would then need closing.
    if (object == nullptr || pipe2(fds, O_CLOEXEC) != 0) {
        capture.error = object == nullptr ? "no object" : "pipe failed";
        return capture;
    }
    const ::android::UniqueFd readEnd(fds[0]);
    ::android::UniqueFd writeEnd(fds[1]);
    std::atomic<bool> returned{false};
    std::atomic<int64_t> deadline{0};
    std::string text;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            pollfd p{readEnd.get(), POLLIN, 0};
            // The 50 ms limit wakes the reader on an idle pipe, so that it can notice the end of
            // the call.
            const int ready = poll(&p, 1, 50);
            if (ready > 0) {
                const ssize_t n = read(readEnd.get(), buf, sizeof(buf));
                if (n <= 0) break;  // end of file: every writer is done
                text.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (returned.load() && std::chrono::steady_clock::now().time_since_epoch().count() > deadline.load()) {
                break;
            }
        }
    });

    native_handle_t* handle = native_handle_create(1, 0);
    handle->data[0] = writeEnd.get();  // lent for the call
    ::android::hardware::hidl_vec<::android::hardware::hidl_string> args(options.size());
    for (size_t i = 0; i < options.size(); ++i) args[i] = options[i];
    ::android::hardware::Return<void> ret = object->debug(::android::hardware::hidl_handle(handle), args);
    capture.ok = ret.isOk();
    if (!capture.ok) capture.error = ret.description();
    native_handle_delete(handle);
    // Has to happen before the join: while our own write end is open, the reader never sees end of
    // file.
    writeEnd.reset();  // the service closes its copy
    // Stored before the flag, so that a reader that sees returned as true also sees the real
    // deadline and not the initial 0.
    deadline.store((std::chrono::steady_clock::now() + drain).time_since_epoch().count());
    returned.store(true);
    reader.join();
    capture.text = std::move(text);
    return capture;
}

}  // namespace camres::tools
