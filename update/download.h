// Resumable, verified downloads of published files, and the names and URLs they use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "update/compressed.h"
#include "update/delta.h"
#include "update/formats.h"
#include "update/piece.h"
#include "update/progress.h"
#include "update/transfer_gate.h"
#include "update/updater_options.h"

namespace vesk {

inline constexpr const char* PART = ".veskdl";
inline constexpr std::size_t DOWNLOAD_CHUNK = 256 * 1024;
// From this many bytes to fetch, a download hashes on a thread of its own.
inline constexpr std::int64_t BACKGROUND_HASH_BYTES = 16 * 1024 * 1024;
// The decoders' windows that the downloads of a run hold at once, at most: a compressed object
// is decoded with a window as large as its frames (up to 8 MiB), and a file whose window would
// pass the budget waits for another's to end (one always runs). One 4 MiB frame's worth beside
// small files' windows keeps a first install of thousands of files, four at a time, under
// 32 MiB; one decoder outruns any line but loopback.
inline constexpr std::int64_t WINDOW_BUDGET = 4 * 1024 * 1024;

// The piece of destination `dst` for content `sha`: dst + "." + first 12 digits + PART.
std::filesystem::path part_path(const std::filesystem::path& dst, std::string_view sha);

// `rel` percent-encoded for a URL path: letters, digits, "-._~/" stay; every other UTF-8 byte
// becomes "%XX" with uppercase hexadecimal digits.
std::string encode_url_path(std::string_view rel);

// A file of the client folder that holds a needed file's content, as the hash index knows it:
// its content was hashed when it had `status`, and only then is it taken to be that content.
struct LocalSource {
    std::filesystem::path path;
    platform::FileStatus status;
};

// The downloads of one update run: their shared byte counters, what their deltas share, and
// the stop that a failure of the local disk puts to all of them. Safe from any thread.
class Downloader : public ByteCounter {
  public:
    Downloader(std::filesystem::path d, std::vector<std::string> bases, Post post,
               const UpdaterOptions& options);

    // A new phase of `total` bytes; none done yet.
    void start(std::int64_t total);
    std::int64_t done_bytes();
    std::int64_t total_bytes();
    // The most window bytes (WINDOW_BUDGET) that the decoders held at once so far.
    std::int64_t peak_windows();

    // Downloads `rel` into place at `dst` through its piece, verified against `size` and `sha`;
    // with a block map, through a delta from the file at `dst` where one pays. Every base in
    // turn, in three attempts; LauncherError when none delivers, or the disk fails.
    // With a local source, the file is first copied from it through the piece, written and
    // verified as a download is; a source that changed, cannot be read or fails the check
    // leaves the file to the downloads.
    // With a compressed object, the piece's rest is fetched as the object's frames from the one
    // that holds the piece's end, decoded as they arrive; an object that fails leaves the file
    // to the plain downloads (a delta, where one pays, comes first all the same).
    void download(const std::string& rel, std::int64_t size, const std::string& sha,
                  const std::filesystem::path& dst, const BlockMapRef* map = nullptr,
                  const LocalSource* source = nullptr, const CompressedRef* object = nullptr);

    void add(std::int64_t n) override;
    void throw_if_stopped() override;

    // What the run's deltas measured and share.
    DeltaRun deltas;

    // The gate that every byte from the network passes: the limit and the pause.
    TransferGate& gate() { return *gate_; }

  private:
    // One file to download: what it is, and where it goes.
    struct Target {
        const std::string& rel;
        std::int64_t size;
        const std::string& sha;
        const std::filesystem::path& dst;
        std::filesystem::path part;
    };
    // A failure of the local disk ends every download of the run: the first one records it
    // here and the others end with it instead of filling a full disk with more pieces.
    void stop_downloads(std::exception_ptr reason);
    void make_folders(const Target& target);
    // The file's compressed object while it is of use, and its bytes received.
    struct ObjectUse {
        const CompressedRef* ref;
        std::int64_t received = 0;
    };
    void download_try(const std::string& base, const Target& target, std::int64_t& counted,
                      DeltaJob* delta, ObjectUse& object);
    // The piece's rest from the object's frames; CompressedFailure when the object cannot
    // give it, the piece then holding only what checked frames gave.
    void fetch_object(const std::string& base, const Target& target, Piece& piece,
                      ObjectUse& object);
    void build_delta(const std::string& base, Piece& piece, DeltaJob& delta);
    void fetch_rest(const std::string& base, const Target& target, Piece& piece);
    // The local copy's try (update/local_reuse.cpp): true when the file is in place.
    bool copy_try(const Target& target, std::int64_t& counted, const LocalSource& source);
    void copy_rest(const Target& target, Piece& piece, const LocalSource& source);

    const std::filesystem::path d_;
    const std::vector<std::string> bases_;
    const Post post_;
    const Sleeper sleep_;
    const DeltaUse delta_use_;
    const std::int64_t range_request_bytes_;
    const Note note_;
    const std::shared_ptr<TransferGate> gate_;

    std::mutex lock_;
    std::int64_t done_bytes_ = 0;
    std::int64_t total_bytes_ = 0;

    // The decoders' windows held now (WINDOW_BUDGET).
    friend class WindowShare;
    std::mutex window_lock_;
    std::condition_variable window_freed_;
    std::int64_t windows_ = 0;
    std::int64_t peak_windows_ = 0;
    int decoders_ = 0;
    DecoderContexts decoder_contexts_;

    std::mutex stop_lock_;
    std::exception_ptr stop_reason_;
    std::atomic<bool> stopped_{false};
};

}  // namespace vesk
