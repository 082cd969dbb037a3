// The piece of a download: the file being received beside its destination, under a name of its
// own (part_path), until it is complete and verified. Plain downloads and deltas fill it alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"
#include "platform/sha256.h"

namespace vesk {

class HashPipeline;

// What a piece reports to: the run's count of bytes done, and its stop.
class ByteCounter {
  public:
    // Adds `n` (taken back when negative) to the bytes done and tells them.
    virtual void add(std::int64_t n) = 0;
    // Throws the reason once the run's downloads have been stopped.
    virtual void throw_if_stopped() = 0;

  protected:
    ~ByteCounter() = default;
};

// One try's view of the piece. `counted` is what the file's earlier tries added to the
// counter and did not take back: the piece keeps it equal to its own length.
class Piece {
  public:
    // Resumes the piece `part` of a file of `size` bytes: a piece longer than the file goes,
    // what lies there is counted and its digest rebuilt from it. Whatever else holds the
    // piece's name (a link above all) is removed: it is never read, resumed or written through.
    Piece(std::filesystem::path part, std::int64_t size, ByteCounter& counter,
          std::int64_t& counted);
    ~Piece();
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;

    std::int64_t length() const { return length_; }
    // The digest of the piece's content so far (a HashPipeline may feed it).
    platform::Sha256& digest() { return *digest_; }

    // The server sends the whole file: the piece starts again from its first byte.
    void restart();
    // Opens the piece for appending: after what it holds, or (empty) as a new file in place of
    // whatever held its name.
    void open();
    bool is_open() const { return out_.has_value(); }
    // Writes the next `n` bytes, hashes them, counts them and stops when the run's downloads are
    // stopped. A piece never grows past its file's size: were it cut there, it would pass for
    // complete, and every later try, from whatever base, would fail its check.
    void append(const char* data, std::size_t n);
    // The same for `buf` from hashing.buffer(), hashed there beside the next block's receiving.
    void append(char* buf, std::size_t n, HashPipeline& hashing);
    void close();
    // After a failed try: a body longer than its record is not the file, and the piece it fed
    // goes; so does a piece this try began and left empty, of no use to a later one.
    void abandon();

    // Cuts the closed piece back to its first `length` bytes (at most its length), taking back
    // the count of the rest and rebuilding the digest from what stays.
    void cut_back(std::int64_t length);

    // An empty file is verified and put in place too.
    void make_empty();
    // Whether the piece on disk is the file: its length, and then its digest.
    bool complete(const std::string& sha);
    // Removes the piece and takes back its count.
    void discard();
    // Renames the piece over `dst`, again after growing waits while another program holds
    // either (platform::retry_while_held); LauncherError when one stays held or `dst` is
    // protected. `game` is the game client's executable, for the message.
    void put_in_place(const std::filesystem::path& dst, const std::string& rel,
                      const platform::Sleep& sleep, const std::filesystem::path& game);

  private:
    void rebuild_digest();
    void check_room(std::size_t n);
    void count(std::size_t n);

    std::filesystem::path part_;
    std::int64_t size_;
    ByteCounter& counter_;
    std::int64_t& counted_;
    std::int64_t length_ = 0;
    std::unique_ptr<platform::Sha256> digest_;
    std::optional<platform::OutputFile> out_;
    bool too_long_ = false;
};

// Removes `path`; a file that is not there is no failure.
void remove_if_present(const std::filesystem::path& path);

}  // namespace vesk
