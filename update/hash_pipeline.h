// Hashing beside the network: a download writes each block as it arrives and hands the same
// buffer to a digest that runs on a thread of its own, so receiving, writing and hashing a
// large file overlap instead of following one another. Buffers come from a small set that
// each download thread keeps for all its files (no fresh memory per file, memory stays flat).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/sha256.h"

namespace vesk {

class HashPipeline {
  public:
    // Hashes into `digest`: on a thread of its own when `background` is asked for and a thread
    // may be had (at most one fewer than the machine's cores at once), else in the caller.
    HashPipeline(platform::Sha256& digest, bool background);
    ~HashPipeline();  // waits for the hashing still under way
    HashPipeline(const HashPipeline&) = delete;
    HashPipeline& operator=(const HashPipeline&) = delete;

    // A buffer of `capacity()` bytes to receive into; waits while every buffer is still
    // being hashed.
    char* buffer();
    std::size_t capacity() const;
    // The first `n` bytes of `buf` (from buffer()) go into the digest, in the order handed in;
    // `buf` returns to the set once hashed. n may be 0 (the buffer simply returns).
    void hash(char* buf, std::size_t n);
    // Waits until everything handed in is in the digest.
    void finish();

    // Whether this pipeline hashes on a thread of its own.
    bool background() const { return worker_.joinable(); }

  private:
    void run();

    platform::Sha256& digest_;
    std::vector<char*> buffers_;  // this download thread's set
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<char*> free_;
    std::deque<std::pair<char*, std::size_t>> queue_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace vesk
