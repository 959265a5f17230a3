#include <hidl/TaskRunner.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace android::hardware::details {

// Shared by the runner and its worker. The worker owns a reference, so the
// state outlives the runner for as long as accepted tasks remain; the runner
// never joins the worker, which is what lets it be destroyed on the worker's
// own thread (inside a task) without waiting for itself.
struct TaskRunner::State {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Task> queue;  // accepted, not yet started
    size_t limit = 0;
    bool started = false;
    bool stopping = false;  // the runner is gone: drain, then end

    void run() {
        for (;;) {
            Task task;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [this] { return !queue.empty() || stopping; });
                if (queue.empty()) return;
                task = std::move(queue.front());
                queue.pop_front();
            }
            // Runs, and is destroyed, without the lock: a task may push more
            // tasks, and its captures may hold the last reference to the
            // runner's owner, whose destruction reaches ~TaskRunner.
            task();
        }
    }
};

TaskRunner::TaskRunner() : mState(std::make_shared<State>()) {}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        mState->stopping = true;
    }
    mState->wake.notify_all();
}

// A second start() only changes the limit: there is one worker per runner.
// Without a worker thread (the system refused one) the runner stays
// unstarted, so push() refuses rather than queueing tasks nobody would run.
void TaskRunner::start(size_t limit) {
    std::lock_guard<std::mutex> guard(mState->lock);
    mState->limit = limit;
    if (mState->started) return;
    try {
        std::thread([state = mState] { state->run(); }).detach();
        mState->started = true;
    } catch (const std::system_error&) {
    }
}

// An empty task is refused: the worker would have nothing to call.
bool TaskRunner::push(const Task& task) {
    if (!task) return false;
    Task copy = task;
    {
        std::lock_guard<std::mutex> guard(mState->lock);
        if (!mState->started || mState->stopping || mState->queue.size() >= mState->limit) {
            return false;  // `copy` is destroyed after the lock
        }
        mState->queue.push_back(std::move(copy));
    }
    mState->wake.notify_one();
    return true;
}

}  // namespace android::hardware::details
