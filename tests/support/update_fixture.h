// Shared pieces of the update engine's tests: an event recorder, a publication served from
// memory, and an Updater wired to both with recorded waits.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/test_http_server.h"
#include "update/json.h"
#include "update/progress.h"
#include "update/updater.h"

namespace vesk::testing {

// Records every event; callable from any thread.
class EventLog {
  public:
    Post sink() {
        return [this](const Event& e) {
            std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
    }
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Events as short lines: "status TEXT", "bytes D/T", "file P".
    std::vector<std::string> lines() const;
    std::vector<std::string> statuses() const;
    std::vector<std::string> files() const;
    std::vector<std::pair<std::int64_t, std::int64_t>> bytes() const;
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

struct PubFile {
    std::string p;
    std::string content;
    std::string m = "a";
    std::uint32_t map_block = 0;  // with a block map of this block size (0: none)
    std::int64_t z_frame = 0;     // with a compressed object of frames this long (0: none)
};

// The block map of `content` as vesk-publish writes it: the map and its companion's bytes, and
// the record member that points to them.
struct PublishedMap {
    std::string map, subs;
    Json member;
};
PublishedMap block_map(const std::string& content, std::uint32_t block_size);

// A compressed object of `content` as vesk-publish writes it: one zstd frame (its content size
// and checksum in it, a window of at most 8 MiB) per `frame` plain bytes, and the record member
// that points to it.
struct PublishedObject {
    std::string bytes;
    Json member;
};
PublishedObject compressed_object(const std::string& content, std::int64_t frame = 4 << 20);
// One zstd frame of `plain` at `level` with the window `window_log`; with `known_size` false its
// size is not in its header (and its window is not fitted to it).
std::string zstd_frame(const std::string& plain, int window_log = 22, bool known_size = true,
                       int level = 3);
// The member for `bytes`, an object of frames `frame` long starting at `offsets`.
Json object_member(const std::string& bytes, std::int64_t frame,
                   const std::vector<std::int64_t>& offsets);

// A publication: version.json, manifest.json (and .gz), the files, optionally a launcher.
struct Publication {
    Json version = "1";
    std::vector<PubFile> files;
    bool with_version_json = true;
    bool with_gz = true;
    Json extra_version_members = Json::object();
    Json extra_manifest_members = Json::object();
    // When set, the signature of each document (its name, its bytes) is served beside it.
    std::function<std::string(const std::string&, const std::string&)> sign;

    Json manifest() const;
    // The bytes of its version.json.
    std::string version_text() const;
    // Puts every document and file on `server` (replacing what was there).
    void serve(TestHttpServer& server) const;
};

std::string sha256(const std::string& bytes);
std::string gzip(const std::string& bytes);
// Deterministic bytes that differ at every offset from any shifted copy, so a lost, repeated
// or misplaced piece shows.
std::string pattern_bytes(std::size_t size, std::uint32_t seed);
// `size` bytes of numbered lines of a few words, the same for the same `seed`: text that
// compresses well but not to nothing.
std::string word_text(std::size_t size, std::uint32_t seed);

// An Updater for `client` against `bases`, posting to `log`, with waits recorded (not slept),
// as the running program stands when it is made (identity_testing), with the seams `options`.
struct RecordedWaits {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> waits;
    std::vector<std::chrono::milliseconds> get() {
        std::lock_guard lock(mutex);
        return waits;
    }
};
std::unique_ptr<Updater> make_updater(const std::filesystem::path& client,
                                      const std::vector<std::string>& bases, EventLog& log,
                                      RecordedWaits& waits, UpdaterOptions options = {});

// Every regular file below `root` with its content, keyed by its path relative to `root`.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& root);

}  // namespace vesk::testing
