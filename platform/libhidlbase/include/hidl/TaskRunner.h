#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace android::hardware::details {

// A queue with one worker thread of its own that runs tasks in the order they
// were accepted.
//
// push() never blocks: it answers at once whether the task was accepted (false
// once `limit` tasks are waiting, or before start()). Accepted tasks are never
// dropped: destroying the runner lets the worker finish every accepted task
// and then end; the destructor itself does not wait, so it cannot deadlock,
// also when it runs on the worker thread (the last reference to the owner
// went inside a task). Thread-safe.
class TaskRunner {
  public:
    using Task = std::function<void()>;

    TaskRunner();
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Starts the worker; `limit` is the most tasks that may wait at once.
    void start(size_t limit);
    // Queues a copy of `task`; false when refused (the task is not run).
    bool push(const Task& task);

  private:
    struct State;
    std::shared_ptr<State> mState;
};

}  // namespace android::hardware::details
