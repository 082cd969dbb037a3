// Content the client folder already holds: a needed file is copied from another file of the
// folder whose content the hash index knows to be the same, through the file's piece, written,
// hashed, counted and verified exactly as a download is.
#include <algorithm>
#include <system_error>

#include "update/delta_plan.h"
#include "update/download.h"
#include "update/hash_pipeline.h"

namespace vesk {

namespace {

// The source is no longer as it was when the index hashed it.
class SourceChanged : public std::runtime_error {
  public:
    SourceChanged() : std::runtime_error("복사할 파일이 색인 뒤에 바뀌었다") {}
};

}  // namespace

bool Downloader::copy_try(const Target& target, std::int64_t& counted, const LocalSource& source) {
    Piece piece(target.part, target.size, *this, counted);
    const std::int64_t from = piece.length();
    // The bytes this copy takes from the folder, told on the status line as a delta's are.
    const std::int64_t reused = target.size - from;
    if (reused > 0) post_(Event::status(deltas.reuse(reused)));
    try {
        if (piece.length() < target.size)
            copy_rest(target, piece, source);
        else
            piece.make_empty();
    } catch (...) {
        // What the piece holds stays, a prefix for the downloads to resume.
        if (piece.length() < target.size)
            post_(Event::status(deltas.reuse(piece.length() - target.size)));
        throw;
    }
    if (!piece.complete(target.sha)) {
        if (reused > 0) post_(Event::status(deltas.reuse(-reused)));
        piece.discard();
        return false;
    }
    piece.put_in_place(target.dst, target.rel, sleep_, d_ / GAME_EXE);
    return true;
}

void Downloader::copy_rest(const Target& target, Piece& piece, const LocalSource& source) {
    const platform::FileStatus now = platform::file_status(source.path);
    if (now.size != source.status.size || now.mtime_ns != source.status.mtime_ns)
        throw SourceChanged();
    // The same reading as a delta's old blocks; a source that became shorter is an OldFileError.
    delta::FileSource in(source.path, std::min(now.size, target.size));
    const bool background = target.size - piece.length() >= BACKGROUND_HASH_BYTES;
    piece.open();
    try {
        HashPipeline hashing(piece.digest(), background);
        for (std::int64_t pos = piece.length(); pos < target.size;) {
            char* buf = hashing.buffer();
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(hashing.capacity(), target.size - pos));
            in.read_at(pos, buf, n);
            piece.append(buf, n, hashing);
            pos += static_cast<std::int64_t>(n);
        }
        hashing.finish();
        piece.close();
    } catch (...) {
        piece.abandon();
        throw;
    }
}

}  // namespace vesk
