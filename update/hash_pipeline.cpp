#include "update/hash_pipeline.h"

#include <atomic>
#include <memory>

#include "update/download.h"

namespace vesk {

namespace {

// Buffers kept per download thread: enough for the network and the disk to run ahead of the
// digest by a few blocks, no more.
constexpr std::size_t kBuffers = 4;

struct ThreadBuffers {
    std::unique_ptr<char[]> storage{new char[kBuffers * DOWNLOAD_CHUNK]};
    std::vector<char*> list() const {
        std::vector<char*> out;
        for (std::size_t i = 0; i < kBuffers; ++i)
            out.push_back(storage.get() + i * DOWNLOAD_CHUNK);
        return out;
    }
};

// Digest threads under way across all downloads: hashing is the heaviest work per byte, and
// more busy threads than cores only adds switching.
std::atomic<unsigned> g_hashers{0};

bool take_hasher_slot() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    unsigned now = g_hashers.load();
    while (now < cores - 1)
        if (g_hashers.compare_exchange_weak(now, now + 1)) return true;
    return false;
}

}  // namespace

HashPipeline::HashPipeline(platform::Sha256& digest, bool background) : digest_(digest) {
    thread_local ThreadBuffers t_buffers;
    buffers_ = t_buffers.list();
    free_ = buffers_;
    if (background && take_hasher_slot()) {
        try {
            worker_ = std::thread([this] { run(); });
        } catch (...) {
            --g_hashers;
        }
    }
}

HashPipeline::~HashPipeline() {
    if (!worker_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    worker_.join();
    --g_hashers;
}

std::size_t HashPipeline::capacity() const {
    return DOWNLOAD_CHUNK;
}

char* HashPipeline::buffer() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty(); });
    char* buf = free_.back();
    free_.pop_back();
    return buf;
}

void HashPipeline::hash(char* buf, std::size_t n) {
    if (!worker_.joinable()) {
        if (n > 0) digest_.update(buf, n);
        std::lock_guard lock(mutex_);
        free_.push_back(buf);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.emplace_back(buf, n);
    }
    changed_.notify_all();
}

void HashPipeline::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && free_.size() == buffers_.size(); });
}

void HashPipeline::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing left
        const auto [buf, n] = queue_.front();
        lock.unlock();
        if (n > 0) digest_.update(buf, n);
        lock.lock();
        queue_.pop_front();
        free_.push_back(buf);
        changed_.notify_all();
    }
}

}  // namespace vesk
