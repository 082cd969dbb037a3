#include "update/parallel_hash.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "update/hash_index.h"
#include "update/updater.h"
#include "update/worker_pool.h"

#ifndef _WIN32
#include <sched.h>
#else
#include <windows.h>
#endif

namespace vesk {

unsigned usable_cores() {
    // std::thread::hardware_concurrency counts the machine's cores, not the ones this process
    // is allowed: under an affinity of two, fifteen threads would only take turns.
#ifndef _WIN32
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
#else
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
        return static_cast<unsigned>(__builtin_popcountll(process));
#endif
    return std::max(std::thread::hardware_concurrency(), 1u);
}

namespace {
// Each hashing thread reads through a buffer of HASH_CHUNK bytes: sixteen keep a many-core
// machine's memory for a repair at 64 MiB, where a disk has long been the limit.
constexpr std::size_t kMostHashers = 16;
}  // namespace

std::vector<std::string> hash_files(const std::vector<FileToHash>& files, unsigned threads,
                                    const std::function<void(std::int64_t)>& on_bytes) {
    std::vector<std::string> hashes(files.size());
    if (files.empty()) return hashes;

    std::mutex told;
    const std::function<void(std::int64_t)> tell = [&](std::int64_t n) {
        if (!on_bytes) return;
        std::lock_guard lock(told);
        on_bytes(n);
    };

    std::vector<std::int64_t> sizes;
    for (const FileToHash& f : files)
        sizes.push_back(f.size);
    std::vector<std::exception_ptr> errors(files.size());
    // After a failure the files not yet begun are left: the run fails anyway.
    std::atomic<bool> failed{false};
    {
        const std::size_t n =
            std::clamp<std::size_t>(threads, 1, std::min<std::size_t>(files.size(), kMostHashers));
        WorkerPool pool(n);
        for (const std::size_t i : largest_first(sizes))
            pool.submit(i, [&, i] {
                if (!failed) hashes[i] = sha256_file(files[i].path, tell);
            });
        for (std::size_t taken = 0; taken < files.size(); ++taken) {
            const WorkerPool::Done done = pool.next();
            errors[done.id] = done.error;
            if (done.error) failed = true;
        }
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    return hashes;
}

}  // namespace vesk
