// One update run of a client folder: server access, downloads, self-replacement and the run
// that ties them together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/platform.h"
#include "update/delta.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/json.h"
#include "update/local_copy.h"
#include "update/minisign.h"
#include "update/progress.h"
#include "update/updater_options.h"

namespace vesk {

class Index;

inline constexpr int WORKERS = 4;

enum class RunResult { restarted, ok };

// The bytes of a gzip file (one or more members); FormatError when they are not one, or when
// they unpack to more than `limit` bytes (inflation stops there).
std::string gunzip(const std::string& bytes, std::size_t limit);

// A base's answer that the run refuses (a signature that does not verify, an older
// publication): a failure of that base. The other bases are asked, and the passes made, before
// the run fails with it.
class Refusal : public LauncherError {
  public:
    using LauncherError::LauncherError;
};

// A body longer than the limit for its file: the server answered, with too much.
class TooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A limit as a message shows it, in the largest unit that shows it whole ("64 KiB").
std::string limit_text(std::size_t limit);
// The whole body, or TooLarge once it grows past `limit` (nothing beyond it is held).
std::string read_body(HttpResponse& response, const std::string& name, std::size_t limit);

// Signatures of signed publications: the document's name with this appended, at most this long.
inline constexpr const char* SIGNATURE_SUFFIX = ".minisig";
inline constexpr std::size_t SIGNATURE_LIMIT = 64 * 1024;
// The same signatures named by the SHA-256 of the document they sign, in this folder: uploaded
// before the documents, so that a base never shows a document without its signature.
inline constexpr const char* SIGNATURES_FOLDER = "vesk-signatures";
// Where the signature of `document` lies under a base: SIGNATURES_FOLDER/<sha256>.minisig.
std::string signature_path(std::string_view document);
// The highest publication serial that a launcher with keys accepted for the client folder.
inline constexpr const char* SERIAL_NAME = ".vesk_serial";

// A publication document's "serial": 0 when it has none; Refusal when it is not a whole number.
std::int64_t publication_serial(const Json& doc);
// The serial remembered in client folder `d`'s ".vesk_serial" (blanks around it and a leading
// "+" pass); 0 when there is none or it cannot be read: damaged.
std::int64_t accepted_serial(const std::filesystem::path& d);

// The bytes of version.json as a version document: absent when they are not UTF-8 JSON, not an
// object, of another "format" than 1, or without a "version".
std::optional<Json> version_document(std::string_view bytes);

// The order in which downloads are submitted: largest first, equal sizes in their given order.
std::vector<std::size_t> largest_first(const std::vector<std::int64_t>& sizes);

class Updater {
  public:
    Updater(std::filesystem::path d, const std::vector<std::string>& bases, Post post,
            UpdaterOptions options = {});

    // Checks of what one base answered, which throw Refusal to ask the next base instead.
    using Accept = std::function<void(const std::string& base, const std::string& body)>;

    // A small publication file from the first base that delivers it and whose answer `accept`
    // takes; absent when every base answers 404 in one pass. LauncherError when no base
    // delivers in two passes, with the last failure's text. A body longer than `limit` is a
    // failure of that base (nothing beyond the limit is held).
    std::optional<std::string> _get(const std::string& name, std::size_t limit = VERSION_LIMIT,
                                    const Accept& accept = {});
    // With publish_keys, the Accept of a signed document `name`: its signature from the same
    // base verifies with one of the keys, then `then` checks the document. Without keys none.
    Accept signed_accept(const std::string& name,
                         std::function<void(const std::string&)> then = {});
    // With publish_keys: refuses (Refusal) a publication older than the floor; remembers a newer
    // one once the publication's documents have all been accepted.
    void check_serial(const Json& doc);
    void remember_serial(const Json& doc);
    // The rollback floor: the highest serial any state of the client folder records (its
    // ".vesk_serial", its local manifest copy). A state file that cannot be read never lowers it.
    std::int64_t serial_floor();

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
    // What the run was given (the running program, the keys, the seams).
    const UpdaterOptions options;
    // What the run's deltas measured and share.
    DeltaRun deltas;
    // The local manifest copy's serial, when the run reads the copy anyway (on another thread);
    // serial_floor reads the copy itself otherwise.
    std::shared_future<std::int64_t> local_serial;

  private:
    static std::string small_file_url(const std::string& base, const std::string& name);
    // The signature of `document` (the file `name`) from `base`; Refusal when it has none.
    std::string fetch_signature(const std::string& base, const std::string& name,
                                const std::string& document);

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
