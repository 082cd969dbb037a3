// Hashing many files at once: the verification pass hands over every file whose content it must
// read, and they are hashed side by side, one file per thread, on as many threads as the process
// may run on cores. One file is read from start to end by one thread (a digest cannot be split),
// so a folder of many files keeps every core busy, and the largest go first so that the last
// one started is a small one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vesk {

struct FileToHash {
    std::filesystem::path path;
    std::int64_t size;  // as examined: orders the work, the file is read to its end whatever
};

// The cores this process may run on (its affinity), at least 1.
unsigned usable_cores();

// The SHA-256 of every file of `files`, in their order, as sha256_file gives it, hashed on up to
// `threads` threads at once (and never more than 16). `on_bytes` is told each chunk hashed, from
// the hashing threads but never from two at once. The first failure (in the order of `files`)
// reaches the caller once every file under way has ended.
std::vector<std::string> hash_files(const std::vector<FileToHash>& files, unsigned threads,
                                    const std::function<void(std::int64_t)>& on_bytes = {});

}  // namespace vesk
