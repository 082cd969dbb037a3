// One update run of a client folder: server access, downloads, self-replacement and the run
// that ties them together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/progress.h"
#include "platform/platform.h"
#include "update/delta.h"
#include "update/formats.h"
#include "update/json.h"
#include "update/local_copy.h"
#include "update/minisign.h"

namespace vesk {

class Index;

inline constexpr int WORKERS = 4;

enum class RunResult { restarted, ok };

// The bytes of a gzip file (one or more members); FormatError when they are not one, or when
// they unpack to more than `limit` bytes (inflation stops there).
std::string gunzip(const std::string& bytes, std::size_t limit);

// Signatures of signed publications: the document's name with this appended, at most this long.
inline constexpr const char* SIGNATURE_SUFFIX = ".minisig";
inline constexpr std::size_t SIGNATURE_LIMIT = 64 * 1024;
// The highest publication serial that a launcher with keys accepted for the client folder.
inline constexpr const char* SERIAL_NAME = ".vesk_serial";

// A publication document's "serial": 0 when it has none; LauncherError when it is not a whole
// number.
std::int64_t publication_serial(const Json& doc);
// The serial remembered for client folder `d` (0 when none is, or the file is damaged).
std::int64_t accepted_serial(const std::filesystem::path& d);

// The bytes of version.json as a version document: absent when they are not UTF-8 JSON, not an
// object, of another "format" than 1, or without a "version".
std::optional<Json> version_document(std::string_view bytes);

// How long the engine waits between passes and attempts; tests hand in a recorder.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds d);

// The order in which downloads are submitted: largest first, equal sizes in their given order.
std::vector<std::size_t> largest_first(const std::vector<std::int64_t>& sizes);

class Updater {
  public:
    Updater(std::filesystem::path d, const std::vector<std::string>& bases, Post post);

    // A small publication file from the first base that delivers it; absent when every base
    // answers 404 in one pass. LauncherError when no base delivers in two passes. A body
    // longer than `limit` is a failure of that base (nothing beyond the limit is held).
    std::optional<std::string> _get(const std::string& name, std::size_t limit = VERSION_LIMIT);
    // _get, and with publish_keys the signature beside the document, checked: LauncherError
    // when it is missing or does not verify with one of the keys.
    std::optional<std::string> _get_signed(const std::string& name, std::size_t limit);
    // With publish_keys: refuses (LauncherError) a publication older than the serial accepted
    // for the client folder; remembers a newer one once the publication's documents have all
    // been accepted.
    void check_serial(const Json& doc);
    void remember_serial(const Json& doc);

    // version.json, or absent when it is not published or not acceptable.
    std::optional<Json> fetch_version();
    // The manifest: the compressed form that `v` points to, else manifest.json.
    Json fetch_manifest(const Json* v = nullptr);

    // Whether every file of the local copy still matches its index entry and record.
    bool quick_ok(const LocalCopy& local, const Index& index);
    // The quick check in two halves, so that the half which examines the files needs no index
    // and can run while the index is read: every listed file's status in the local copy's
    // order (absent when the answer is already no), then the comparison.
    std::optional<std::vector<platform::FileStatus>> quick_look(const LocalCopy& local);
    bool quick_compare(const LocalCopy& local, const Index& index,
                       const std::vector<platform::FileStatus>& statuses);

    // Adds `n` to done_bytes and posts the counters.
    void _add(std::int64_t n);
    // Downloads `rel` into place at `dst` through its piece, verified against `size` and `sha`;
    // with a block map, through a delta from the file at `dst` where one pays.
    void download(const std::string& rel, std::int64_t size, const std::string& sha,
                  const std::filesystem::path& dst, const BlockMapRef* map = nullptr);

    // Replaces the running launcher by the one `doc`'s launcher record names and starts it;
    // true when a successor has been started.
    bool self_update(const Json& doc);

    RunResult run();

    std::filesystem::path d;
    std::vector<std::string> bases;
    Post post;
    std::int64_t done_bytes = 0;
    std::int64_t total_bytes = 0;
    std::mutex lock;
    // The operators' publication keys; empty: publications are taken unsigned.
    std::vector<minisign::PublicKey> publish_keys;
    // What the run's deltas measured and share.
    DeltaRun deltas;

    // Seams for tests: the waits between passes and attempts, the free-space reading, and the
    // renames of the self-replacement.
    Sleeper sleep = real_sleep;
    std::function<std::uint64_t(const std::filesystem::path&)> free_space;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> replace;
    // Whether downloads with a block map try a delta: as measured, or (tests) always or never.
    DeltaUse delta_use = DeltaUse::measured;
    // What one range request of a delta asks for at most (tests make it small).
    std::int64_t range_request_bytes = RANGE_REQUEST_BYTES;

  private:
    // A failure of the local disk ends every download of the run: the first one records it
    // here and the others end with it instead of filling a full disk with more pieces.
    void stop_downloads(std::exception_ptr reason);
    void throw_if_stopped();
    std::mutex stop_lock_;
    std::exception_ptr stop_reason_;
    std::atomic<bool> stopped_{false};

    void download_try(const std::string& base, const std::string& rel, std::int64_t size,
                      const std::string& sha, const std::filesystem::path& dst,
                      const std::filesystem::path& part, std::int64_t& counted, DeltaJob* delta);
};

}  // namespace vesk
