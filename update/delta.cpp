#include "update/delta.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/http.h"
#include "platform/sha256.h"
#include "update/byte_ranges.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/transfer_gate.h"

namespace vesk {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPlanMagic = "VESKPLAN";
constexpr std::size_t kPlanHeader = 8 + 64 + 4 * 8;
constexpr std::size_t kPlanSegment = 3 * 8;
// A plan holds a few segments per block at most; a file of this size is no plan.
constexpr std::size_t kPlanLimit = 64 * 1024 * 1024;
// Rates are trusted once this much has been measured: a smaller body arrives with its headers.
constexpr std::int64_t kMinMeasured = 64 * 1024;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void put_i64(std::string& out, std::int64_t v) {
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
}

std::int64_t get_i64(std::string_view in, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return static_cast<std::int64_t>(v);
}

bool lower_hex(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

void remove_quietly(const fs::path& path) {
    try {
        platform::remove_file(path);
    } catch (const std::exception&) {
        // Missing, or held: a later run's clean-up takes it.
    }
}

// Statuses of a range request that say the server will not serve ranges at all: it is not asked
// for them again in the run. (Every error status ends the delta of its file.)
bool refusal(int status) {
    return status == 400 || status == 405 || status == 413 || status == 416 || status == 431 ||
           status == 501;
}

std::string url_of(const std::string& base, const std::string& path) {
    return base + "/" + encode_url_path(path);
}

}  // namespace

std::optional<BlockMapRef> block_map_of(const Json& record) {
    const Json* m = present_member(record, "map");
    if (!m || !m->is_object()) return std::nullopt;
    try {
        BlockMapRef ref{record_path(*m), record_size(*m), record_hash(*m)};
        check_rel(ref.path);
        if (!lower_hex(ref.hash) || ref.size < static_cast<std::int64_t>(blockmap::HEADER_SIZE) ||
            ref.size > static_cast<std::int64_t>(blockmap::MAP_LIMIT))
            return std::nullopt;
        return ref;
    } catch (const FormatError&) {
        return std::nullopt;
    }
}

fs::path plan_path(const fs::path& part) {
    std::string name = platform::utf8_of(part.filename());
    if (name.ends_with(PART)) name.resize(name.size() - std::strlen(PART));
    return part.parent_path() / platform::path_from_utf8(name + ".plan" + PART);
}

bool scan_pays(std::int64_t scan_bytes, std::int64_t rest, const Rates& rates) {
    if (rates.network <= 0 || rates.local <= 0) return true;
    return static_cast<double>(scan_bytes) / rates.local <=
           SCAN_SHARE * static_cast<double>(rest) / rates.network;
}

std::int64_t scan_limit(std::int64_t rest, const Rates& rates) {
    if (rates.network > 0) return INT64_MAX;  // the checkpoints weigh the scan against the line
    return UNMEASURED_SCAN_FACTOR * rest + UNMEASURED_SCAN_BASE;
}

bool plan_pays(std::int64_t local, std::int64_t network, std::int64_t rest, const Rates& rates) {
    if (network >= rest) return false;
    if (rates.network <= 0) return true;
    const double copy = rates.local > 0 ? static_cast<double>(local) / rates.local : 0;
    return copy + static_cast<double>(network) / rates.network <=
           static_cast<double>(rest) / rates.network;
}

Rates DeltaRun::rates() const {
    std::lock_guard guard(lock_);
    Rates r;
    if (net_bytes_ >= kMinMeasured && net_seconds_ > 0)
        r.network = static_cast<double>(net_bytes_) / net_seconds_;
    if (local_bytes_ >= kMinMeasured && local_seconds_ > 0)
        r.local = static_cast<double>(local_bytes_) / local_seconds_;
    return r;
}

void DeltaRun::add_network(std::int64_t bytes, double seconds) {
    std::lock_guard guard(lock_);
    net_bytes_ += bytes;
    net_seconds_ += seconds;
}

void DeltaRun::add_local(std::int64_t bytes, double seconds) {
    std::lock_guard guard(lock_);
    local_bytes_ += bytes;
    local_seconds_ += seconds;
}

bool DeltaRun::refused(const std::string& base) const {
    std::lock_guard guard(lock_);
    return refused_.contains(base);
}

void DeltaRun::refuse(const std::string& base) {
    std::lock_guard guard(lock_);
    refused_.insert(base);
}

void DeltaRun::start(std::size_t files, std::int64_t bytes) {
    std::lock_guard guard(lock_);
    files_ = files;
    bytes_ = bytes;
    reused_ = 0;
}

std::string DeltaRun::reuse(std::int64_t change) {
    std::lock_guard guard(lock_);
    reused_ += change;
    char text[160];
    if (files_ == 0)  // a download outside the run's download phase
        std::snprintf(text, sizeof text, "업데이트 받는 중… (%.1fMB 재사용)",
                      static_cast<double>(reused_) / 1e6);
    else
        std::snprintf(text, sizeof text, "업데이트 받는 중… (%d개 · %.1fMB 받기, %.1fMB 재사용)",
                      static_cast<int>(files_), static_cast<double>(bytes_ - reused_) / 1e6,
                      static_cast<double>(reused_) / 1e6);
    return text;
}

DeltaJob::DeltaJob(DeltaContext context, std::string rel, std::int64_t size, fs::path dst,
                   fs::path part, BlockMapRef map)
    : run_(context),
      rel_(std::move(rel)),
      size_(size),
      dst_(std::move(dst)),
      part_(std::move(part)),
      map_(std::move(map)) {}

void DeltaJob::stop(std::int64_t reused) {
    off_ = true;
    plan_.reset();
    drop_plan();
    set_reused(reused);
}

void DeltaJob::set_reused(std::int64_t reused) {
    if (reused == reused_) return;
    run_.post(Event::status(run_.deltas.reuse(reused - reused_)));
    reused_ = reused;
}

void DeltaJob::weigh_whole_fetch(std::int64_t wire_bytes) {
    if (size_ > 0 && wire_bytes > 0 && wire_bytes < size_)
        whole_share_ = static_cast<double>(wire_bytes) / static_cast<double>(size_);
}

void DeltaJob::give_up() {
    stop(0);
}

void DeltaJob::drop_plan() {
    if (platform::entry_exists(plan_path(part_))) remove_quietly(plan_path(part_));
}

void DeltaJob::save_plan() const {
    std::string out = kPlanMagic;
    out += map_.hash;
    put_i64(out, old_->size);
    put_i64(out, old_->mtime_ns);
    put_i64(out, size_);
    put_i64(out, static_cast<std::int64_t>(plan_->size()));
    for (const delta::Segment& s : *plan_) {
        put_i64(out, s.at);
        put_i64(out, s.length);
        put_i64(out, s.from);
    }
    platform::write_file(plan_path(part_), out);
}

std::optional<std::vector<delta::Segment>> read_plan(std::string_view in,
                                                     const std::string& map_hash,
                                                     const platform::FileStatus& old,
                                                     std::int64_t size) {
    // A plan is for this map and this old file as it was when it was scanned.
    const bool fits =
        in.size() >= kPlanHeader && in.compare(0, 8, kPlanMagic) == 0 &&
        in.compare(8, 64, map_hash) == 0 && get_i64(in, 72) == old.size &&
        get_i64(in, 80) == old.mtime_ns && get_i64(in, 88) == size && get_i64(in, 96) >= 0 &&
        static_cast<std::uint64_t>(get_i64(in, 96)) == (in.size() - kPlanHeader) / kPlanSegment &&
        (in.size() - kPlanHeader) % kPlanSegment == 0;
    if (!fits) return std::nullopt;
    std::vector<delta::Segment> plan;
    for (std::size_t at = kPlanHeader; at < in.size(); at += kPlanSegment)
        plan.push_back({get_i64(in, at), get_i64(in, at + 8), get_i64(in, at + 16)});
    if (!delta::valid_plan(plan, size, old.size)) return std::nullopt;
    return plan;
}

bool DeltaJob::load_plan() {
    const fs::path path = plan_path(part_);
    if (platform::entry_kind(path) != platform::EntryKind::file) return false;
    std::string in;
    try {
        in = platform::read_file(path, kPlanLimit, platform::Open::regular_only);
    } catch (const std::system_error&) {
        remove_quietly(path);
        return false;
    }
    plan_ = read_plan(in, map_.hash, *old_, size_);
    if (!plan_) remove_quietly(path);
    return plan_.has_value();
}

bool DeltaJob::make_plan(const std::string& base, std::int64_t have, std::int64_t old_size) {
    const bool measured = run_.use == DeltaUse::measured;
    // The map, verified by the size and digest its record gives.
    std::string bytes;
    try {
        // The body is timed, not the request's latency: on a fast line a latency would pass for
        // a slow network. (The ranges are not timed: their answers arrive while old blocks are
        // copied, which hides how long they took; nor are the few bytes of sub-block sums.)
        auto response = http_open(url_of(base, map_.path));
        const auto started = Clock::now();
        char buf[64 * 1024];
        while (std::size_t n = gated_read(run_.gate, *response, buf, sizeof buf)) {
            if (static_cast<std::int64_t>(bytes.size() + n) > map_.size) return false;
            bytes.append(buf, n);
        }
        run_.deltas.add_network(static_cast<std::int64_t>(bytes.size()), seconds_since(started));
    } catch (const HttpError&) {
        return false;
    }
    if (static_cast<std::int64_t>(bytes.size()) != map_.size ||
        platform::sha256_hex(bytes) != map_.hash)
        return false;
    blockmap::Map map;
    try {
        map = blockmap::parse(bytes, size_);
    } catch (const FormatError&) {
        return false;
    }
    bytes.clear();
    bytes.shrink_to_fit();

    // What fetching the rest whole costs on the wire, to weigh the delta against.
    const auto rest =
        static_cast<std::int64_t>(static_cast<double>(size_ - have) * whole_share_ + 0.5);
    if (measured && !scan_pays(old_size, rest, run_.deltas.rates())) return false;
    std::vector<delta::Segment> plan;
    try {
        delta::FileSource old(dst_, old_size);
        const auto started = Clock::now();
        const Rates before = run_.deltas.rates();
        std::optional<std::vector<std::int64_t>> found = delta::find_blocks(
            map, old,
            [&](std::int64_t scanned) {
                if (!measured) return true;
                Rates now = before;
                now.local = static_cast<double>(scanned) / std::max(seconds_since(started), 1e-6);
                return scan_pays(old_size, rest, now);
            },
            scan_limit(rest, before));
        if (!found) return false;
        run_.deltas.add_local(old_size, seconds_since(started));

        const std::map<std::size_t, std::string> subs =
            fetch_sub_sums(base, map, delta::edge_blocks(*found));
        plan = delta::make_plan(map, *found, subs, old);
    } catch (const delta::OldFileError&) {
        return false;  // an old file that cannot be read serves no delta
    }
    if (measured && !plan_pays(delta::local_bytes(plan, have), delta::network_bytes(plan, have),
                               rest, run_.deltas.rates()))
        return false;
    plan_ = std::move(plan);
    return true;
}

std::map<std::size_t, std::string> DeltaJob::fetch_sub_sums(
    const std::string& base, const blockmap::Map& map, const std::vector<std::size_t>& blocks) {
    std::map<std::size_t, std::string> out;
    if (blocks.empty()) return out;
    constexpr auto entry = static_cast<std::int64_t>(blockmap::SUB_ENTRY_SIZE);
    std::vector<ByteRange> ranges;
    for (std::size_t i : blocks)
        ranges.push_back({static_cast<std::int64_t>(i) * entry,
                          static_cast<std::int64_t>(i) * entry + entry - 1});
    // Sums of blocks close together come in one part: cheaper than a part's framing.
    ranges = merge_ranges(ranges, 2 * entry);
    const std::int64_t total = static_cast<std::int64_t>(map.blocks()) * entry;
    try {
        for (const std::vector<ByteRange>& group : group_ranges(ranges)) {
            auto response = http_open_ranges(url_of(base, map_.path + blockmap::SUB_SUFFIX),
                                             ranges_text(group));
            RangeReader reader(
                response->status(), response->header("Content-Type"),
                response->header("Content-Range"), total, group,
                [&](char* b, std::size_t n) { return gated_read(run_.gate, *response, b, n); });
            for (const ByteRange& r : group) {
                std::string got;
                reader.next([&](const char* p, std::size_t n) { got.append(p, n); });
                for (std::int64_t at = r.first; at + entry - 1 <= r.last; at += entry)
                    out[static_cast<std::size_t>(at / entry)] = got.substr(
                        static_cast<std::size_t>(at - r.first), blockmap::SUB_ENTRY_SIZE);
            }
        }
    } catch (const LauncherError&) {
        throw;
    } catch (const std::exception&) {
        // Without them the plan takes the edge blocks from the network whole.
    }
    return out;
}

bool DeltaJob::prepare(const std::string& base, std::int64_t have) {
    if (off_ || run_.use == DeltaUse::never || run_.deltas.refused(base) || have >= size_)
        return false;
    // The old file: the destination itself, while it is a plain file.
    if (!old_) {
        try {
            if (platform::entry_kind(dst_) == platform::EntryKind::file)
                old_ = platform::file_status(dst_);
        } catch (const std::system_error&) {
        }
        if (!old_ || old_->size == 0) {
            stop(0);
            return false;
        }
    }
    if (!plan_ && !load_plan()) {
        if (!make_plan(base, have, old_->size)) {
            stop(0);
            return false;
        }
        save_plan();
    }
    return true;
}

std::int64_t DeltaJob::build(const std::string& base, std::int64_t have, const Sink& sink) {
    if (!prepare(base, have)) return have;
    set_reused(delta::local_bytes(*plan_, have));
    std::int64_t pos = have;
    try {
        follow_plan(base, sink, pos);
    } catch (const RangesNotServed&) {
        run_.deltas.refuse(base);
        stop(reused_ - delta::local_bytes(*plan_, pos));
        return pos;
    } catch (const HttpError& e) {
        // Any error status for a range request ends the delta: a plain request may well be
        // served (a front end that refuses ranges, a 502 or 503 of a range server). A server
        // that refuses ranges as such is not asked for them again in this run.
        if (refusal(e.status())) run_.deltas.refuse(base);
        stop(reused_ - delta::local_bytes(*plan_, pos));
        return pos;
    } catch (const delta::OldFileError&) {
        // The old file cannot be read (any more): what is in the piece stays, and the rest of
        // the file comes whole. Should the piece hold bytes that changed meanwhile, its check
        // at the end fetches the file again.
        stop(reused_ - delta::local_bytes(*plan_, pos));
        return pos;
    }
    // Built: the plan has served. Should the piece fail its check, the file comes whole.
    drop_plan();
    return pos;
}

void DeltaJob::follow_plan(const std::string& base, const Sink& sink, std::int64_t& pos) {
    // The ranges, in the file's order, in requests of bounded header size and bounded bytes.
    std::vector<ByteRange> ranges;
    for (const delta::Segment& s : *plan_)
        if (!s.local() && s.at + s.length > pos)
            ranges.push_back({std::max(s.at, pos), s.at + s.length - 1});
    const std::vector<std::vector<ByteRange>> requests =
        group_ranges(ranges, MAX_RANGES_PER_REQUEST, MAX_RANGE_TEXT, run_.range_request_bytes);
    const std::string url = url_of(base, rel_);

    auto to_piece = [&](const char* p, std::size_t n) {
        sink(p, n);
        pos += static_cast<std::int64_t>(n);
    };
    // At most two requests open: the one being read and the next, sent before the last range
    // of the one before it is read, so that its answer is under way while that range and the
    // old blocks before its own ranges are handed on. What the server has sent and the piece has
    // not taken (lost when the run is killed) stays within two requests' bytes.
    struct OpenRequest {
        std::unique_ptr<HttpResponse> response;
        RangeReader reader;
    };
    std::size_t next_request = 0;
    std::unique_ptr<OpenRequest> current, ahead;
    auto open_next = [&] {
        const std::vector<ByteRange>& group = requests[next_request++];
        std::unique_ptr<HttpResponse> response = http_open_ranges(url, ranges_text(group));
        HttpResponse* r = response.get();
        RangeReader reader(
            r->status(), r->header("Content-Type"), r->header("Content-Range"), size_, group,
            [this, r](char* b, std::size_t n) { return gated_read(run_.gate, *r, b, n); });
        return std::make_unique<OpenRequest>(OpenRequest{std::move(response), std::move(reader)});
    };
    delta::FileSource old(dst_, old_->size);
    // The first answer comes while the old blocks before its ranges are copied.
    if (!requests.empty()) current = open_next();
    auto buf = std::make_unique<char[]>(DOWNLOAD_CHUNK);
    for (const delta::Segment& s : *plan_) {
        if (s.at + s.length <= pos) continue;
        if (!s.local()) {
            // A segment spans requests where a long range was cut.
            while (pos < s.at + s.length) {
                if (!ahead && next_request < requests.size() && current->reader.left() == 1)
                    ahead = open_next();
                current->reader.next(to_piece);
                if (current->reader.done()) {
                    current->reader.finish();
                    current = std::move(ahead);
                }
            }
            continue;
        }
        const auto started = Clock::now();
        const std::int64_t copied_from = pos;
        while (pos < s.at + s.length) {
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(DOWNLOAD_CHUNK, s.at + s.length - pos));
            old.read_at(s.from + (pos - s.at), buf.get(), n);
            to_piece(buf.get(), n);
        }
        run_.deltas.add_local(pos - copied_from, seconds_since(started));
    }
}

}  // namespace vesk
