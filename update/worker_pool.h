// A fixed set of threads that run submitted tasks in submission order. Results are taken in
// the order in which tasks end; destruction waits until every submitted task has ended.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vesk {

class WorkerPool {
  public:
    struct Done {
        std::size_t id;
        std::exception_ptr error;  // null when the task ended well
    };

    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::size_t id, std::function<void()> task);
    // Blocks until a task that has not been taken yet ends.
    Done next();

  private:
    void work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable ended_;
    std::deque<std::pair<std::size_t, std::function<void()>>> queue_;
    std::deque<Done> done_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

// Starts `work` on a thread of its own, or does it here, before returning, when no thread can be
// had (std::thread's std::system_error): one after the other then. The thread is joined when
// the returned value goes; it is empty when the work was done here.
template <class Work>
std::jthread on_own_thread_or_here(Work work) {
    try {
        return std::jthread(work);
    } catch (const std::system_error&) {
        work();
        return {};
    }
}

}  // namespace vesk
