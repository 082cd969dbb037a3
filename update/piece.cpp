/*
 * Receives a file into a partial copy on disk while tracking its length, running SHA-256 and
 * reported byte count, so that an interrupted download can resume. Construction adopts what is
 * already there; after an optional restart or cut_back, open, append and close take in new bytes.
 * complete has to be asked before put_in_place, which checks no content itself. The counted total
 * is the caller's variable, held by reference, and so carries over from one try to the next.
 */
#include "update/piece.h"

#include <algorithm>
#include <system_error>

#include "update/errors.h"
#include "update/file_access.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/hash_pipeline.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The piece's length, or 0 when there is no piece yet; whatever else holds its name is removed.
std::int64_t piece_length(const fs::path& part) {
    switch (platform::entry_kind(part)) {
        case platform::EntryKind::missing:
            return 0;
        case platform::EntryKind::file:
            return platform::file_status(part).size;
        default:
            platform::remove_file(part);
            return 0;
    }
}

}  // namespace

void remove_if_present(const fs::path& path) {
    try {
        platform::remove_file(path);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
}

Piece::Piece(fs::path part, std::int64_t size, ByteCounter& counter, std::int64_t& counted)
    : part_(std::move(part)), size_(size), counter_(counter), counted_(counted) {
    std::int64_t have = piece_length(part_);
    if (have > size_) {
        remove_if_present(part_);
        have = 0;
    }
    // Only the difference is reported: with 500 bytes counted by earlier tries and 300 on disk,
    // add(-200) brings the total back to what is held.
    counter_.add(have - counted_);
    counted_ = have;
    length_ = have;

    rebuild_digest();
}

void Piece::rebuild_digest() {
    digest_ = std::make_unique<platform::Sha256>();
    if (length_ == 0) return;
    // The digest of what is already on disk is rebuilt from the piece itself.
    platform::InputFile in(part_);
    auto buf = std::make_unique<char[]>(HASH_CHUNK);
    std::int64_t left = length_;
    while (left > 0) {
        const std::size_t n = in.read(buf.get(), static_cast<std::size_t>(std::min<std::int64_t>(
                                                     left, static_cast<std::int64_t>(HASH_CHUNK))));
        if (n == 0) break;
        digest_->update(buf.get(), n);
        left -= static_cast<std::int64_t>(n);
    }
}

void Piece::cut_back(std::int64_t length) {
    if (length >= length_) return;
    if (length < 0) length = 0;
    // The file shrinks first: if that throws, length, count and digest still describe the uncut
    // piece.
    std::filesystem::resize_file(part_, static_cast<std::uintmax_t>(length));
    counter_.add(length - counted_);
    counted_ = length;
    length_ = length;
    rebuild_digest();
}

Piece::~Piece() = default;

// The old bytes stay on disk here; open() removes them because length_ is now 0, so this has to
// come before open().
void Piece::restart() {
    digest_ = std::make_unique<platform::Sha256>();
    counter_.add(-counted_);
    counted_ = 0;
    length_ = 0;
}

void Piece::open() {
    if (length_ == 0) remove_if_present(part_);
    out_.emplace(part_, length_ > 0 ? platform::OutputFile::Mode::append
                                    : platform::OutputFile::Mode::create_new);
}

void Piece::check_room(std::size_t n) {
    // Tested before anything is written: with size_ 100 and length_ 90, n = 10 passes and n = 11
    // throws, leaving file, digest and count untouched.
    if (static_cast<std::int64_t>(n) <= size_ - length_) return;
    too_long_ = true;
    throw std::runtime_error("서버가 목록의 크기(" + std::to_string(size_) +
                             "바이트)보다 많이 보냈다");
}

void Piece::count(std::size_t n) {
    length_ += static_cast<std::int64_t>(n);
    counted_ += static_cast<std::int64_t>(n);
    counter_.add(static_cast<std::int64_t>(n));
    // A stop is raised last, once the block is written and counted, so the count still matches the
    // piece's length for a later try.
    counter_.throw_if_stopped();
}

void Piece::append(const char* data, std::size_t n) {
    check_room(n);
    out_->write(data, n);
    digest_->update(data, n);
    count(n);
}

void Piece::append(char* buf, std::size_t n, HashPipeline& hashing) {
    check_room(n);
    out_->write(buf, n);
    hashing.hash(buf, n);
    count(n);
}

void Piece::close() {
    out_->close();
    out_.reset();
}

void Piece::abandon() {
    if (too_long_) {
        counter_.add(-counted_);
        counted_ = 0;
    }
    if (counted_ != 0) return;
    try {
        if (out_) out_->close();
    } catch (const std::exception&) {
    }
    try {
        remove_if_present(part_);
    } catch (const std::exception&) {
    }
}

void Piece::make_empty() {
    // put_in_place() needs a file to rename even when no byte was received; complete() would not
    // notice, as a missing piece also has length 0.
    if (size_ == 0 && !platform::entry_exists(part_)) platform::write_file(part_, "");
}

bool Piece::complete(const std::string& sha) {
    return piece_length(part_) == size_ && digest_->hex_digest() == sha;
}

void Piece::discard() {
    remove_if_present(part_);
    counter_.add(-counted_);
    counted_ = 0;
}

void Piece::put_in_place(const fs::path& dst, const std::string& rel, const platform::Sleep& sleep,
                         const fs::path& game) {
    platform::prepare_replacement(part_, dst);
    try {
        // A scanner may hold the fresh piece for a moment, or the old file.
        while_held(sleep, {dst, part_}, rel, game, [&] { platform::replace_file(part_, dst); });
    } catch (const std::system_error& e) {
        // Only permission_denied becomes the message about closing the game; other system errors
        // pass through unchanged.
        if (e.code() == std::errc::permission_denied)
            throw LauncherError(
                display_path(rel) +
                " 을(를) 바꿀 수 없습니다 — 게임이 켜져 있으면 모두 끈 뒤 다시 시도해 주세요.");
        throw;
    }
}

}  // namespace vesk
