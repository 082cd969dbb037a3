/*
 * Passes jobs between threads through two queues under one mutex: submit() fills queue_, a thread
 * in work() runs the front job with the lock released, and next() hands out its Done from done_.
 */
#include "update/worker_pool.h"

namespace vesk {

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
    {
        // Set under the mutex, so a worker about to wait cannot miss the wake-up and block join().
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    queued_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void WorkerPool::submit(std::size_t id, std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(id, std::move(task));
    }
    queued_.notify_one();
}

// With no task outstanding this waits until another is submitted and ends.
WorkerPool::Done WorkerPool::next() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return !done_.empty(); });
    Done d = std::move(done_.front());
    done_.pop_front();
    return d;
}

void WorkerPool::work() {
    for (;;) {
        std::pair<std::size_t, std::function<void()>> job;
        {
            std::unique_lock lock(mutex_);
            // Closing still drains the queue: every submitted task runs to its end.
            queued_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        std::exception_ptr error;
        // An exception leaving a thread's function would end the process, so it travels in Done
        // instead.
        try {
            job.second();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            done_.push_back({job.first, error});
        }
        ended_.notify_all();
    }
}

}  // namespace vesk
