/*
 * Plans HTTP range requests and reads the answers to them. merge_ranges, group_ranges and
 * ranges_text turn wanted ranges into requests of limited size; RangeReader then walks one answer,
 * either a single part or multipart/byteranges, and passes the wanted bytes to a sink. Call next()
 * once per wanted range, in order, then finish(). Headers are read through buf_, while part data
 * drains buf_ first and then comes straight from read_; part_pos_ follows the file offset of the
 * next unread byte. Answers that do not fit the request raise RangesNotServed.
 */
#include "update/byte_ranges.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vesk {

namespace {

// What a server may put before the first part and into one part's headers.
constexpr std::size_t kPreambleLimit = 1024;
constexpr std::size_t kPartHeaderLimit = 4096;
constexpr std::size_t kReadAhead = 64 * 1024;

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Eighteen digits at most stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow.
// Signs, spaces and the "*" of an unknown length are refused, and `out` is left alone on failure.
bool parse_count(const std::string& text, std::int64_t& out) {
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(text);
    return true;
}

// The boundary of a "multipart/byteranges; boundary=..." content type, or empty.
std::string boundary_of(const std::string& content_type) {
    // The lowered copy serves for the search alone; the boundary itself is cut from the original
    // text, because its case matters. Lowering keeps the length, so positions found in one fit the
    // other.
    const std::string folded = lower(content_type);
    if (trim(folded.substr(0, folded.find(';'))) != "multipart/byteranges") return {};
    const auto at = folded.find("boundary=");
    if (at == std::string::npos) return {};
    std::string b = content_type.substr(at + 9);
    // A quoted boundary runs to the next quote and may contain a semicolon; an unquoted one ends
    // at the first semicolon.
    if (!b.empty() && b[0] == '"') {
        const auto close = b.find('"', 1);
        if (close == std::string::npos) return {};
        b = b.substr(1, close - 1);
    } else {
        b = trim(b.substr(0, b.find(';')));
    }
    // A boundary holds 1 to 70 characters.
    if (b.empty() || b.size() > 70) return {};
    return b;
}

}  // namespace

// Range ends are inclusive, and `gap` is how many unwanted bytes may be fetched to save a range.
// With gap 10, 0-99 and 110-199 join to 0-199, as 110 <= 99 + 1 + 10; with gap 9 they stay apart.
// Sorting first means that comparing with the last result is enough.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges, std::int64_t gap) {
    std::sort(ranges.begin(), ranges.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> out;
    for (const ByteRange& r : ranges) {
        if (!out.empty() && r.first <= out.back().last + 1 + gap)
            out.back().last = std::max(out.back().last, r.last);
        else
            out.push_back(r);
    }
    return out;
}

std::string ranges_text(const std::vector<ByteRange>& ranges) {
    std::string out;
    for (const ByteRange& r : ranges) {
        if (!out.empty()) out += ',';
        out += std::to_string(r.first) + "-" + std::to_string(r.last);
    }
    return out;
}

// Fills requests greedily in the order given, keeping the number of ranges, the text length and
// the bytes of each within limits. With max_bytes 100, the range 0-249 becomes 0-99, 100-199 and
// 200-249 in three requests.
std::vector<std::vector<ByteRange>> group_ranges(const std::vector<ByteRange>& ranges,
                                                 std::size_t max_ranges, std::size_t max_text,
                                                 std::int64_t max_bytes) {
    // With no room at all, `take` would be 0 and the loop below would not advance.
    max_bytes = std::max<std::int64_t>(max_bytes, 1);
    std::vector<std::vector<ByteRange>> out;
    std::size_t text = 0;
    std::int64_t bytes = 0;
    auto start_request = [&] {
        out.emplace_back();
        text = 0;
        bytes = 0;
    };
    for (const ByteRange& whole : ranges) {
        // A range longer than a request's room is cut there; its rest starts the next request.
        for (std::int64_t first = whole.first; first <= whole.last;) {
            if (out.empty() || bytes == max_bytes) start_request();
            const std::int64_t take = std::min(whole.last - first + 1, max_bytes - bytes);
            const ByteRange r{first, first + take - 1};
            const std::size_t len =
                std::to_string(r.first).size() + std::to_string(r.last).size() + 2;
            // The first range of a request goes in whatever its text length, or the loop would
            // open new requests for ever. `text` counts a comma per range, hence max_text + 1:
            // "0-99,200-299" counts as 13 but is 12 long.
            if (!out.back().empty() &&
                (out.back().size() == max_ranges || text + len > max_text + 1)) {
                start_request();
                // Goes round again without advancing `first`, since `take` was worked out from the
                // old request's remaining room.
                continue;
            }
            out.back().push_back(r);
            text += len;  // with its comma; the last range has none
            bytes += take;
            first += take;
        }
    }
    return out;
}

// Accepts the form "bytes 0-99/1000", with an inclusive last byte that must lie below the total.
// The outputs may be partly written when it returns false.
bool parse_content_range(const std::string& value, std::int64_t& first, std::int64_t& last,
                         std::int64_t& total) {
    const std::string v = trim(value);
    if (lower(v.substr(0, 6)) != "bytes ") return false;
    const std::string rest = trim(v.substr(6));
    const auto dash = rest.find('-'), slash = rest.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    return parse_count(rest.substr(0, dash), first) &&
           parse_count(rest.substr(dash + 1, slash - dash - 1), last) &&
           parse_count(rest.substr(slash + 1), total) && first <= last && last < total;
}

RangeReader::RangeReader(int status, const std::string& content_type,
                         const std::string& content_range, std::int64_t total,
                         std::vector<ByteRange> wanted, Read read)
    : total_(total), wanted_(std::move(wanted)), read_(std::move(read)) {
    // A 200 carries the file from its start, so its bytes would be taken for the wrong offsets.
    if (status == 200) throw RangesNotServed("the server sent the whole file, not the ranges");
    if (status != 206)
        throw RangesNotServed("unexpected status " + std::to_string(status) +
                              " for a range request");
    const std::string boundary = boundary_of(content_type);
    if (!boundary.empty()) {
        multipart_ = true;
        delimiter_ = "--" + boundary;
    } else {
        std::int64_t t = 0;
        // A total other than the expected one means that the server holds a different file.
        if (!parse_content_range(content_range, single_.first, single_.last, t) || t != total_)
            throw RangesNotServed("a partial answer without a usable Content-Range: '" +
                                  content_range + "'");
    }
    chunk_.resize(chunk_size);
}

// Makes at least `want` unread bytes available, or returns false when the answer ends first.
// Consumed bytes are erased before reading, so buf_at_ can change: positions in buf_ found before
// a call do not hold after it.
bool RangeReader::fill(std::size_t want) {
    while (buf_.size() - buf_at_ < want) {
        if (ended_) return false;
        if (buf_at_ > 0) {
            buf_.erase(0, buf_at_);
            buf_at_ = 0;
        }
        const std::size_t have = buf_.size();
        buf_.resize(have + kReadAhead);
        // A read may return less than asked, so the buffer is cut back to what arrived; a read of
        // 0 marks the end.
        const std::size_t n = read_(buf_.data() + have, kReadAhead);
        buf_.resize(have + n);
        if (n == 0) ended_ = true;
    }
    return true;
}

// Returns a line without its CRLF. `limit` counts the text alone, so read_line(0) accepts nothing
// but an immediate CRLF.
std::string RangeReader::read_line(std::size_t limit) {
    for (;;) {
        const auto end = buf_.find("\r\n", buf_at_);
        if (end != std::string::npos && end - buf_at_ <= limit) {
            std::string line = buf_.substr(buf_at_, end - buf_at_);
            buf_at_ = end + 2;
            return line;
        }
        // Asking for one byte more than is buffered forces a read. The test before it stops the
        // buffer from growing when no line end comes.
        if (buf_.size() - buf_at_ > limit + 2 || !fill(buf_.size() - buf_at_ + 1))
            throw RangesNotServed("a malformed multipart answer: a line too long or cut off");
    }
}

// Skips bytes of the current part and moves part_pos_ with them, so the file offset stays right. A
// count of zero does nothing.
void RangeReader::discard(std::int64_t n) {
    while (n > 0) {
        if (buf_at_ == buf_.size() && !fill(1))
            throw RangesNotServed("the answer ended inside a range");
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(n, buf_.size() - buf_at_));
        buf_at_ += take;
        n -= static_cast<std::int64_t>(take);
        part_pos_ += static_cast<std::int64_t>(take);
    }
}

// Moves to the next part and checks that it contains byte `pos`. Afterwards part_pos_ is the
// part's first offset and part_end_ is one past its last. A single-part answer can be opened once.
void RangeReader::open_part(std::int64_t pos) {
    if (!multipart_) {
        if (single_used_) throw RangesNotServed("the answer does not hold every range asked for");
        single_used_ = true;
        part_pos_ = single_.first;
        part_end_ = single_.last + 1;
    } else {
        // What is left of the part before: skipped up to its end.
        if (in_part_) discard(part_end_ - part_pos_);
        // The delimiter line: after the end of the part before, or (for the first part) after
        // an optional preamble.
        std::string line;
        if (first_part_) {
            // Counts the whole preamble, as many short lines would each pass the limit of
            // read_line.
            std::size_t seen = 0;
            while ((line = read_line(kPreambleLimit)) != delimiter_ && trim(line) != delimiter_) {
                seen += line.size() + 2;
                if (seen > kPreambleLimit) throw RangesNotServed("no multipart boundary");
            }
            first_part_ = false;
        } else {
            // The CRLF after a part's data belongs to the delimiter, so it reads as an empty line
            // before the boundary. A boundary followed by "--" closes the answer, which means
            // parts are missing.
            if (!read_line(0).empty() || trim(line = read_line(kPreambleLimit)) != delimiter_) {
                if (trim(line) == delimiter_ + "--")
                    throw RangesNotServed("the answer does not hold every range asked for");
                throw RangesNotServed("a malformed multipart answer: no boundary after a part");
            }
        }
        // The -1 in `first` survives when no Content-Range header is found, and is tested after
        // the loop. Other headers are skipped.
        std::int64_t first = -1, last = -1, total = -1;
        std::size_t header_bytes = 0;
        for (;;) {
            const std::string h = read_line(kPartHeaderLimit);
            header_bytes += h.size() + 2;
            if (header_bytes > kPartHeaderLimit)
                throw RangesNotServed("a malformed multipart answer: part headers too long");
            if (h.empty()) break;
            const auto colon = h.find(':');
            if (colon != std::string::npos && lower(trim(h.substr(0, colon))) == "content-range" &&
                !parse_content_range(h.substr(colon + 1), first, last, total))
                throw RangesNotServed("a malformed part: '" + h + "'");
        }
        if (first < 0) throw RangesNotServed("a part without Content-Range");
        if (total != total_)
            throw RangesNotServed("a part of a file of " + std::to_string(total) + " bytes, not " +
                                  std::to_string(total_));
        part_pos_ = first;
        part_end_ = last + 1;
    }
    in_part_ = true;
    if (part_pos_ > pos || part_end_ <= pos)
        throw RangesNotServed("the parts are not the ranges asked for, in their order: bytes " +
                              std::to_string(part_pos_) + "-" + std::to_string(part_end_ - 1) +
                              " where byte " + std::to_string(pos) + " was due");
}

// Delivers one wanted range, in one or more chunks. The loop goes round again when the server
// split the range over several parts. Chunks already given to the sink are not taken back if a
// later part fails.
void RangeReader::next(const Sink& sink) {
    const ByteRange want = wanted_.at(next_);
    std::int64_t pos = want.first;
    while (pos <= want.last) {
        // The current part is kept while it still reaches past `pos`, because a server may answer
        // several ranges with one part. For 0-99 and 150-199 served as 0-199, the second call
        // skips 50 bytes and goes on.
        if (!in_part_ || part_pos_ == part_end_ || part_end_ <= pos) open_part(pos);
        if (part_pos_ > pos) throw RangesNotServed("the parts are not in the order asked for");
        discard(pos - part_pos_);  // bytes between ranges that the server joined
        std::int64_t left = std::min(want.last + 1, part_end_) - pos;
        while (left > 0) {
            std::size_t n;
            // Bytes read ahead with the headers come first in the stream and must be used up
            // before reading directly. A direct read asks for no more than `left`, so it cannot
            // swallow the next part's headers.
            if (buf_at_ < buf_.size()) {
                n = static_cast<std::size_t>(std::min<std::int64_t>(left, buf_.size() - buf_at_));
                std::memcpy(chunk_.data(), buf_.data() + buf_at_, n);
                buf_at_ += n;
            } else {
                n = read_(chunk_.data(),
                          static_cast<std::size_t>(std::min<std::int64_t>(left, chunk_size)));
                if (n == 0) {
                    ended_ = true;
                    throw RangesNotServed("the answer ended inside a range");
                }
            }
            sink(chunk_.data(), n);
            left -= static_cast<std::int64_t>(n);
            pos += static_cast<std::int64_t>(n);
            part_pos_ += static_cast<std::int64_t>(n);
        }
    }
    ++next_;
}

// Reads the rest of the answer, such as the closing boundary, so that the connection can be
// reused. Past 16 KiB it gives up, as a long remainder costs more than it saves. It drops the
// buffer, so it must come after the last next().
void RangeReader::finish() {
    constexpr std::size_t kTrailerLimit = 16 * 1024;
    try {
        std::size_t seen = buf_.size() - buf_at_;
        buf_.clear();
        buf_at_ = 0;
        char tail[4096];
        while (!ended_ && seen <= kTrailerLimit) {
            const std::size_t n = read_(tail, sizeof tail);
            if (n == 0) ended_ = true;
            seen += n;
        }
    } catch (const std::exception&) {
        // The connection is closed instead of reused.
    }
}

}  // namespace vesk
