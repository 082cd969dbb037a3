// Byte-range requests: ranges sorted, merged and grouped into requests whose Range header stays
// well under the 8 KB that web servers commonly allow, and the answers read back range by range,
// whether one range (206 with Content-Range) or several (multipart/byteranges).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {

struct ByteRange {
    std::int64_t first = 0;
    std::int64_t last = 0;  // inclusive, as the Range header writes it
    std::int64_t length() const { return last - first + 1; }
    bool operator==(const ByteRange&) const = default;
};

// The server did not serve the ranges as asked: it sent the whole file (200), refused them, or
// sent parts that are missing, out of order, of another file or malformed. The caller fetches
// the file as a whole instead.
class RangesNotServed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t MAX_RANGES_PER_REQUEST = 128;
inline constexpr std::size_t MAX_RANGE_TEXT = 4000;

// Sorted by their start, with overlapping and touching ranges, and ranges less than `gap` bytes
// apart, joined into one.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges, std::int64_t gap = 0);

// "0-99,200-299": the value of a Range header after "bytes=".
std::string ranges_text(const std::vector<ByteRange>& ranges);

// `ranges`, in their order, cut into requests of at most `max_ranges` ranges whose text is at
// most `max_text` characters and which ask for at most `max_bytes` bytes in all (a longer range
// is split across requests).
std::vector<std::vector<ByteRange>> group_ranges(
    const std::vector<ByteRange>& ranges, std::size_t max_ranges = MAX_RANGES_PER_REQUEST,
    std::size_t max_text = MAX_RANGE_TEXT,
    std::int64_t max_bytes = std::numeric_limits<std::int64_t>::max());

// The bytes of the ranges asked for, read in order from one answer to a range request.
class RangeReader {
  public:
    using Read = std::function<std::size_t(char*, std::size_t)>;
    using Sink = std::function<void(const char*, std::size_t)>;

    // `status`, `content_type` and `content_range` are the answer's; `total` is the size of the
    // whole file; `wanted` the ranges asked for, sorted and apart; `read` reads the body (0 at
    // its end). RangesNotServed when the answer is not a range answer for this file.
    RangeReader(int status, const std::string& content_type, const std::string& content_range,
                std::int64_t total, std::vector<ByteRange> wanted, Read read);

    // Hands the next wanted range's bytes to `sink`, in order, in pieces of at most
    // `chunk_size` bytes. RangesNotServed when the answer does not hold them.
    void next(const Sink& sink);
    bool done() const { return next_ == wanted_.size(); }
    // Reads what follows the last wanted range (a multipart answer's closing boundary), so that
    // the answer ends and its connection can serve another request. More than a few kilobytes
    // there, or a failure, leave the connection to be closed instead: the ranges are all in.
    void finish();
    // How many wanted ranges are still to be read.
    std::size_t left() const { return wanted_.size() - next_; }

    static constexpr std::size_t chunk_size = 1024 * 1024;

  private:
    void open_part(std::int64_t pos);
    bool fill(std::size_t want);  // at least `want` unread bytes buffered; false at the end
    std::string read_line(std::size_t limit);
    void discard(std::int64_t n);

    bool multipart_ = false;
    std::string delimiter_;  // "--" + boundary
    bool first_part_ = true;
    bool single_used_ = false;
    ByteRange single_{};
    std::int64_t total_;
    std::vector<ByteRange> wanted_;
    std::size_t next_ = 0;
    Read read_;

    std::int64_t part_pos_ = 0, part_end_ = 0;  // the open part's unread bytes: [pos, end)
    bool in_part_ = false;
    std::string buf_;  // bytes read ahead, from buf_at_ on unread
    std::size_t buf_at_ = 0;
    bool ended_ = false;
    std::vector<char> chunk_;
};

// "bytes FIRST-LAST/TOTAL" of a Content-Range header; false when it is not one.
bool parse_content_range(const std::string& value, std::int64_t& first, std::int64_t& last,
                         std::int64_t& total);

}  // namespace vesk
