// The compressed objects of a publication: each client file that zstd shrinks enough is also
// written as independent frames, content-addressed in COMPRESSED_FOLDER, and its record gets a
// "z" member (path, size and digest of the object, plain bytes per frame, frame offsets).
// Launchers that know the member fetch the object; the others fetch the plain file beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "update/compressed.h"
#include "update/formats.h"
#include "update/json.h"

namespace vesk::publish {

// The launcher's limits, which the objects keep: their folder (a name the publication owns, no
// client file may lie in it), the frame sizes allowed, the decoders' window limit.
using vesk::COMPRESSED_FOLDER;
using vesk::MAX_FRAME_SIZE;
using vesk::MAX_WINDOW_LOG;
using vesk::MIN_FRAME_SIZE;
inline constexpr const char* COMPRESSED_SUFFIX = ".zst";
// Plain bytes per frame: a killed download fetches at most one frame of a file again.
inline constexpr std::int64_t DEFAULT_FRAME_SIZE = std::int64_t{4} << 20;
// zstd's level when --compress-level does not say (see the README's measurements).
inline constexpr int DEFAULT_COMPRESS_LEVEL = 19;
inline constexpr int MIN_COMPRESS_LEVEL = 1;
int max_compress_level();

// A frame size the format allows: a power of two from MIN_FRAME_SIZE to MAX_FRAME_SIZE.
bool valid_frame_size(std::int64_t frame_size);

// An object as written: its size and SHA-256, and where each frame starts in it.
struct CompressedObject {
    std::int64_t size = 0;
    std::string hash;
    std::vector<std::int64_t> offsets;
};

// Writes the file at `plain` to the new file `object` as zstd frames of `frame_size` plain bytes
// each (the last one shorter), every frame independent, with its content size and checksum, its
// window at most 2^MAX_WINDOW_LOG. Reads and writes in small buffers, whatever the file's size.
// A plain file of 0 bytes makes an object without frames. std::system_error for the files'
// failures, std::runtime_error when zstd fails or the file changes size while it is read.
CompressedObject write_compressed_object(const std::filesystem::path& plain,
                                         const std::filesystem::path& object, int level,
                                         std::int64_t frame_size = DEFAULT_FRAME_SIZE);

// Whether an object of `object_size` bytes saves enough against `plain_size` to be published:
// at least 5% and 4 KiB.
bool saves_enough(std::int64_t plain_size, std::int64_t object_size);

// Where a publication's objects are written: each plain content (by its digest) compressed once,
// whichever worker meets it first; the others wait for that one's result.
class ObjectStore {
  public:
    ObjectStore(std::filesystem::path out, int level, std::int64_t frame_size);

    // The record's "z" member for the copy at `plain` (of `size` bytes and digest `hash`); null
    // when compressing it does not save enough (nothing is left written then). PublishError
    // when it cannot be written.
    Json put(const std::filesystem::path& plain, std::int64_t size, const std::string& hash);

    // The objects written, and their bytes.
    std::size_t objects() const;
    std::int64_t object_bytes() const;

  private:
    Json make(const std::filesystem::path& plain, std::int64_t size, const std::string& hash);

    std::filesystem::path out_;
    int level_;
    std::int64_t frame_size_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_future<Json>> made_;
    std::size_t objects_ = 0;
    std::int64_t object_bytes_ = 0;
};

}  // namespace vesk::publish
