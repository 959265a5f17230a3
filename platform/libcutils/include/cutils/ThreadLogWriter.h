#pragma once

// Per-thread logs of records appended without a lock, and the one writer
// thread that drains them: the machinery under the trace export
// (libcutils) and call recording (libhidlbase). Each user keeps its own
// buffers, record format and file; this part moves buffers between the
// threads that fill them and the writer.
//
// A user derives from ThreadLogWriter<Self, Log, Buffer> and provides:
//   Buffer: std::atomic<size_t> used; std::atomic<Buffer*> next;
//           size_t taken (writer only); unsigned char* or array `bytes`.
//   Log:    derives from ThreadLogLinks<Buffer>.
//   static Log*& currentLog();               the calling thread's log (a thread_local)
//   Buffer* takeBuffer(size_t need, bool handOff);   a buffer of at least `need`, or null
//   void recycle(Buffer*);                   a drained buffer back to the pool
//   static ThreadLogRecord recordAt(const unsigned char*);   the frame of one record
//   bool boundedWait(bool busy);             `lock` held: whether an idle writer wakes on its own
//   void beginPass();                        `lock` held: the pass's copy of the file
//   bool pass(bool partial, bool closing);   no lock: drains (drainAll) and writes; true if any record
//   void endPass(bool closing);              `lock` held: the file after the pass
//   static constexpr std::chrono::milliseconds kBusyInterval, kIdleInterval;
//   static constexpr bool kLeavesFillingBuffers;   see writerLoop

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace android::details {

// A thread's chain of buffers, made at its first record and freed by the
// writer once the thread has ended and its chain is drained.
//
// The owner appends to `tail` and publishes `used` (release); the writer
// reads up to `used` while the owner goes on. The owner never writes below
// `used` and never touches a buffer again once it has linked `next`; only
// the writer recycles a buffer, and only after `next` is linked. So the two
// never write the same bytes.
template <typename Buffer>
struct ThreadLogLinks {
    std::atomic<Buffer*> first{nullptr};  // published once by the owner
    std::atomic<bool> finished{false};    // set when the thread ends
    Buffer* tail = nullptr;               // owner only: the buffer being filled
    // Writer only, on a line of its own: the owner stores into the line of
    // `tail` on every buffer change.
    alignas(64) Buffer* head = nullptr;  // the oldest buffer not fully taken
};

// Where a record sits in a buffer: the session it was made for and its
// length in the buffer.
struct ThreadLogRecord {
    uint32_t session;
    size_t bytes;
};

template <typename Self, typename Log, typename Buffer>
class ThreadLogWriter {
  protected:
    ThreadLogWriter() { pthread_key_create(&threadKey, retireThread); }

    Self& self() { return static_cast<Self&>(*this); }

    // ---- the recording threads ---------------------------------------------

    // Makes `log` the calling thread's; null (and `log` freed) when memory
    // runs out.
    Log* registerThread(Log* log) {
        try {
            std::lock_guard<std::mutex> hold(lock);
            logs.push_back(log);
        } catch (const std::bad_alloc&) {
            delete log;
            return nullptr;
        }
        // The key's destructor retires the log when the thread ends.
        pthread_setspecific(threadKey, log);
        Self::currentLog() = log;
        return log;
    }

    // Runs on the ending thread. If a later destructor of the thread records
    // again, it gets a new log (and the key calls this once more).
    static void retireThread(void* log) {
        Self::currentLog() = nullptr;
        static_cast<Log*>(log)->finished.store(true, std::memory_order_release);
    }

    // The buffer the owner fills next: its first one, or a fresh one linked
    // behind the full one, which goes to the writer with it. Null when none
    // can be had; the record is then dropped.
    Buffer* nextBuffer(Log* log, size_t need) {
        const bool handOff = log->tail != nullptr;
        Buffer* fresh = self().takeBuffer(need, handOff);
        if (fresh == nullptr) return nullptr;
        if (handOff) {
            log->tail->next.store(fresh, std::memory_order_release);
            // Only now can the writer take the whole of the full buffer.
            std::lock_guard<std::mutex> hold(lock);
            ++handOffs;
            writerWake.notify_one();
        } else {
            log->first.store(fresh, std::memory_order_release);
        }
        log->tail = fresh;
        return fresh;
    }

    // After appending: the first record after a quiet spell wakes the writer.
    void recordAdded() {
        if (writerIdle.load(std::memory_order_relaxed)) wakeWriter();
    }

    void wakeWriter() {
        std::lock_guard<std::mutex> hold(lock);
        if (!writerIdle.load(std::memory_order_relaxed)) return;
        writerIdle.store(false, std::memory_order_relaxed);
        activity = true;
        writerWake.notify_one();
    }

    // ---- control -------------------------------------------------------------

    // Starts the writer once; false (with *error saying why) when no thread
    // can be made. `lock` is held.
    bool startWriterLocked(std::string* error) {
        if (writerStarted) return true;
        try {
            std::thread(&ThreadLogWriter::writerLoop, this).detach();
        } catch (const std::system_error& e) {
            *error = e.what();
            return false;
        }
        writerStarted = true;
        return true;
    }

    // Asks the writer for a full pass (and closing the file) and waits until
    // a pass that started after this request is done. `hold` holds `lock`.
    void waitForDrain(std::unique_lock<std::mutex>& hold, bool close) {
        const uint64_t target = ++drainsWanted;
        if (close) closeWanted = true;
        writerWake.notify_one();
        drained.wait(hold, [&] { return drainsDone >= target; });
    }

    // ---- the writer ------------------------------------------------------------

    // Takes what every log holds (with `partial`, the buffers still being
    // filled too), handing each record of a session up to `newest` to
    // take(log, record bytes, frame); true when there was any record. On
    // the writer, without the lock.
    template <typename Take>
    bool drainAll(uint32_t newest, bool partial, Take&& take) {
        bool found = false;
        for (Log* log : snapshot) {
            // Read before draining: once the thread has ended, its chain
            // holds all it will ever hold.
            const bool finished = log->finished.load(std::memory_order_acquire);
            found |= drainLog(log, newest, partial || finished, take);
            if (finished && isDrained(*log)) {
                if (log->head != nullptr) self().recycle(log->head);
                finishedLogs.push_back(log);
            }
        }
        return found;
    }

    std::mutex lock;
    std::condition_variable writerWake;
    std::condition_variable drained;
    // Read on every record without the lock.
    std::atomic<bool> writerIdle{false};
    // Guarded by `lock`.
    std::vector<Log*> logs;

    // Writer only: the logs of the running pass.
    std::vector<Log*> snapshot;

  private:
    static bool isDrained(const Log& log) {
        const Buffer* head = log.head;
        return head == nullptr || (head->next.load(std::memory_order_acquire) == nullptr &&
                                   head->taken == head->used.load(std::memory_order_acquire));
    }

    // Takes the records of one thread (but for the buffer being filled,
    // unless `partial`). One of a session newer than `newest` (started while
    // this pass began) ends this thread's part of the pass, to be taken by
    // the next one.
    template <typename Take>
    bool drainLog(Log* log, uint32_t newest, bool partial, Take& take) {
        if (log->head == nullptr) log->head = log->first.load(std::memory_order_acquire);
        bool found = false;
        Buffer* buffer = log->head;
        while (buffer != nullptr) {
            // `next` first: once it is set, `used` is final.
            Buffer* next = buffer->next.load(std::memory_order_acquire);
            if (next == nullptr && !partial) {
                found = true;  // its thread is writing: there will be more
                break;
            }
            const size_t used = buffer->used.load(std::memory_order_acquire);
            size_t at = buffer->taken;
            while (at < used) {
                const unsigned char* record = buffer->bytes + at;
                const ThreadLogRecord frame = Self::recordAt(record);
                found = true;
                if (frame.session > newest) {
                    buffer->taken = at;
                    log->head = buffer;
                    return found;
                }
                take(log, record, frame);
                at += frame.bytes;
            }
            buffer->taken = at;
            if (next == nullptr) break;
            self().recycle(buffer);
            buffer = next;
        }
        log->head = buffer;
        return found;
    }

    void writerLoop() {
        std::unique_lock<std::mutex> hold(lock);
        bool busy = false;
        for (;;) {
            auto due = [&] { return drainsWanted != drainsDone || handOffs != 0 || activity; };
            if (!due()) {
                // A pass that found nothing lets the writer sleep until the
                // next record wakes it; the idle interval only bounds a
                // wake-up lost to a stale read of the flag.
                writerIdle.store(!busy, std::memory_order_relaxed);
                if (self().boundedWait(busy)) {
                    writerWake.wait_for(hold, busy ? Self::kBusyInterval : Self::kIdleInterval, due);
                } else {
                    writerWake.wait(hold, due);
                }
                writerIdle.store(false, std::memory_order_relaxed);
            }
            bool partial = true;
            if constexpr (Self::kLeavesFillingBuffers) {
                const bool draining = drainsWanted != drainsDone || handOffs != 0;
                if (activity && !draining) {
                    // The first record after a quiet spell: collect for one
                    // interval rather than writing a block per record.
                    activity = false;
                    busy = true;
                    continue;
                }
                // A pass for full buffers only leaves the buffers being
                // filled alone: reading them while their threads write would
                // take the cache lines from under those threads. They are
                // taken on a flush, when the interval is up, and from ended
                // threads.
                const auto now = std::chrono::steady_clock::now();
                partial = drainsWanted != drainsDone || handOffs == 0 || now - lastPartialDrain >= Self::kBusyInterval;
                if (partial) lastPartialDrain = now;
            }
            activity = false;
            handOffs = 0;
            const uint64_t target = drainsWanted;
            const bool closing = closeWanted;
            closeWanted = false;
            snapshot.assign(logs.begin(), logs.end());
            self().beginPass();
            hold.unlock();

            busy = self().pass(partial, closing);

            hold.lock();
            self().endPass(closing);
            for (Log* log : finishedLogs) {
                logs.erase(std::find(logs.begin(), logs.end(), log));
                delete log;
            }
            finishedLogs.clear();
            drainsDone = target;
            drained.notify_all();
        }
    }

    pthread_key_t threadKey{};
    // Guarded by `lock`.
    bool writerStarted = false;
    uint64_t drainsWanted = 0;
    uint64_t drainsDone = 0;
    bool closeWanted = false;
    uint64_t handOffs = 0;
    bool activity = false;
    // Writer only.
    std::chrono::steady_clock::time_point lastPartialDrain;
    std::vector<Log*> finishedLogs;
};

}  // namespace android::details
