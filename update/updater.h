// One update run of a client folder: the version check, the self-replacement, the quick check,
// the verification of every file, and the downloads of what differs. The run is told the
// client folder, the bases, where its progress goes, and UpdaterOptions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "update/delta.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/file_access.h"
#include "update/formats.h"
#include "update/gzip.h"
#include "update/hash_index.h"
#include "update/json.h"
#include "update/local_copy.h"
#include "update/progress.h"
#include "update/publication_signature.h"
#include "update/server.h"
#include "update/updater_options.h"

namespace vesk {

inline constexpr int WORKERS = 4;

enum class RunResult { restarted, ok };

// The order in which downloads are submitted: largest first, equal sizes in their given order.
std::vector<std::size_t> largest_first(const std::vector<std::int64_t>& sizes);

class Updater {
  public:
    Updater(std::filesystem::path d, const std::vector<std::string>& bases, Post post,
            UpdaterOptions options = {});

    RunResult run();

    // The client folder, the bases (without trailing "/") and where progress goes.
    const std::filesystem::path d;
    const std::vector<std::string> bases;
    const Post post;

    Server& server() { return server_; }
    Downloader& downloader() { return downloader_; }

    // Single steps of the run, as tests and benchmarks take them one by one.
    std::optional<std::string> _get(const std::string& name, std::size_t limit = VERSION_LIMIT,
                                    const Server::Accept& accept = {}) {
        return server_._get(name, limit, accept);
    }
    std::optional<Json> fetch_version() { return server_.fetch_version(); }
    Json fetch_manifest(const Json* v = nullptr) { return server_.fetch_manifest(v); }
    void download(const std::string& rel, std::int64_t size, const std::string& sha,
                  const std::filesystem::path& dst, const BlockMapRef* map = nullptr) {
        downloader_.download(rel, size, sha, dst, map);
    }
    // Replaces the running launcher by the one `doc`'s launcher record names and starts it;
    // true when a successor has been started.
    bool self_update(const Json& doc);
    // Whether every file of the local copy still matches its index entry and record.
    bool quick_ok(const LocalCopy& local, const Index& index);

  private:
    struct LocalState;
    struct Needed;

    // The run's steps, in their order.
    std::optional<Json> read_local_and_version(LocalState& state);
    void read_local(LocalState& state, std::promise<std::int64_t>& copy_serial);
    bool unchanged(const LocalState& state, const std::optional<Json>& version);
    std::vector<Needed> verify(const Json& files, Index& index);
    void remove_long_pieces(const std::vector<Needed>& need);
    void read_targets(std::vector<Needed>& need);
    void clear_stale_pieces(const std::vector<Needed>& need);
    void find_local_sources(std::vector<Needed>& need, const Index& index);
    std::int64_t check_disk(const std::vector<Needed>& need);
    static std::vector<FileToReplace> replaced_files(const std::vector<Needed>& need);
    void download_all(const std::vector<Needed>& need, std::int64_t total, Index& index);
    RunResult finish(const Json& manifest, Index& index, std::size_t downloaded);

    const UpdaterOptions options_;
    Server server_;
    Downloader downloader_;
};

}  // namespace vesk
