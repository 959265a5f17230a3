#pragma once

// Objects a process makes once and reuses for ever: a thread's reply states
// and reply gates, whose number is bounded by the threads times their nesting
// depth. The list is leaked with them, so that threads ending during exit
// can still give theirs back. Taken from only when a thread's own run out.

#include <mutex>
#include <vector>

namespace android::hardware::details {

template <typename T>
class FreeList {
  public:
    // One from the list, or a new one.
    static T* take() {
        Shared& s = shared();
        {
            std::lock_guard<std::mutex> guard(s.lock);
            if (!s.free.empty()) {
                T* object = s.free.back();
                s.free.pop_back();
                return object;
            }
        }
        return new T();
    }
    static void giveBack(T* object) {
        Shared& s = shared();
        std::lock_guard<std::mutex> guard(s.lock);
        s.free.push_back(object);
    }

  private:
    struct Shared {
        std::mutex lock;
        std::vector<T*> free;
    };
    static Shared& shared() {
        static auto* s = new Shared();  // leaked, as what it holds
        return *s;
    }
};

}  // namespace android::hardware::details
