// File hashing, and the hash index: per client file the SHA-256 last computed for it, with the
// file's size and modification time at that moment, kept in .vesk_update_index.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace vesk {

inline constexpr const char* INDEX_NAME = ".vesk_update_index.json";
inline constexpr std::size_t HASH_CHUNK = 4 * 1024 * 1024;

// SHA-256 of the file at `path` as 64 lowercase hexadecimal digits, read in chunks of
// HASH_CHUNK bytes; `on_bytes` is called with each chunk's length after it was hashed.
std::string sha256_file(const std::filesystem::path& path,
                        const std::function<void(std::int64_t)>& on_bytes = {});

struct IndexEntry {
    std::int64_t size;
    std::int64_t mtime_ns;
    std::string hash;
};

class Index {
  public:
    // Loads the index of client folder `d`; a missing or damaged file gives an empty index.
    explicit Index(const std::filesystem::path& d);

    // The recorded hash of `rel` when the file at `path` still has the recorded size and
    // modification time. Throws std::system_error when the file cannot be examined.
    std::optional<std::string> get(const std::string& rel, const std::filesystem::path& path) const;
    // The same, for a status the caller has just read.
    std::optional<std::string> get(const std::string& rel, const platform::FileStatus& now) const;

    // Records `hash` for `rel` with the size and time that the file at `path` has now.
    // Thread-safe with other calls of put.
    void put(const std::string& rel, const std::filesystem::path& path, const std::string& hash);

    // Writes the index file atomically, members in the order their paths first entered.
    void save() const;

    // The recorded entry of `rel`, or nullptr. Not to be used while another thread may put.
    const IndexEntry* find(const std::string& rel) const;
    std::size_t size() const { return data_.size(); }
    // Every entry, in the order their paths first entered. Not to be used while another thread
    // may put.
    const std::vector<std::pair<std::string, IndexEntry>>& entries() const { return data_; }
    const std::filesystem::path& path() const { return path_; }

  private:
    void store(std::string rel, IndexEntry entry);
    // The slot that holds `rel` (hash `h`), or the empty slot where it would go.
    std::size_t slot_of(const std::string& rel, std::uint64_t h) const;
    void grow();

    std::filesystem::path path_;
    std::vector<std::pair<std::string, IndexEntry>> data_;  // in first-insertion order
    // Lookups by path, open addressing over positions in data_: a lookup touches a slot, a
    // stored hash and one key rather than a chain of nodes. Every quick check makes one per
    // listed file.
    std::vector<std::uint32_t> slots_;   // position in data_ + 1, or 0 for empty; 2^k long
    std::vector<std::uint64_t> hashes_;  // the hash of data_[i].first
    std::mutex lock_;
};

}  // namespace vesk
