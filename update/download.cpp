// Resumable, verified download of one published file.
#include "update/download.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "platform/http.h"
#include "platform/platform.h"
#include "update/compressed.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/hash_pipeline.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;
// What one read of a compressed object takes at most.
constexpr std::size_t kObjectRead = 128 * 1024;

class ContentMismatch : public std::runtime_error {
  public:
    ContentMismatch() : std::runtime_error("받은 내용이 목록과 다르다") {}
};

// A local disk that cannot take the data: the player must act, and no server can help.
LauncherError disk_error(const std::string& rel, const std::system_error& e) {
    return LauncherError("디스크에 쓸 수 없습니다: " + display_path(rel) + "\n(" + e.what() + ")");
}

// The support log's line for a file in place: its URL, size, time taken and how it was served.
std::string served_note(const std::string& base, const std::string& rel, std::int64_t size,
                        std::chrono::steady_clock::time_point started, std::int64_t reused,
                        std::int64_t compressed) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2fs", took.count());
    std::string how = "전체 받기";
    if (reused > 0)
        how = "델타: 옛 파일에서 " + std::to_string(reused) + " 바이트, 서버에서 " +
              std::to_string(size - reused) + " 바이트";
    else if (compressed > 0)
        how = "압축: 서버에서 " + std::to_string(compressed) + " 바이트";
    return "받음 " + base + "/" + encode_url_path(rel) + " " + std::to_string(size) + " 바이트 " +
           seconds + " (" + how + ")";
}

}  // namespace

// A decoder's share of the run's WINDOW_BUDGET, held while it decodes: waits until the share
// fits beside the others (or none is held).
class WindowShare {
  public:
    WindowShare(Downloader& d, std::int64_t bytes) : d_(d), bytes_(bytes) {
        std::unique_lock guard(d_.window_lock_);
        d_.window_freed_.wait(
            guard, [&] { return d_.decoders_ == 0 || d_.windows_ + bytes_ <= WINDOW_BUDGET; });
        d_.windows_ += bytes_;
        d_.peak_windows_ = std::max(d_.peak_windows_, d_.windows_);
        ++d_.decoders_;
    }
    ~WindowShare() {
        {
            std::lock_guard guard(d_.window_lock_);
            d_.windows_ -= bytes_;
            --d_.decoders_;
        }
        d_.window_freed_.notify_all();
    }
    WindowShare(const WindowShare&) = delete;
    WindowShare& operator=(const WindowShare&) = delete;

  private:
    Downloader& d_;
    const std::int64_t bytes_;
};

fs::path part_path(const fs::path& dst, std::string_view sha) {
    fs::path part = dst;
    part += ".";
    part += std::string(sha.substr(0, 12));
    part += PART;
    return part;
}

std::string encode_url_path(std::string_view rel) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(rel.size() * 3);
    for (char ch : rel) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Downloader::Downloader(fs::path d, std::vector<std::string> bases, Post post,
                       const UpdaterOptions& options)
    : d_(std::move(d)),
      bases_(std::move(bases)),
      post_(std::move(post)),
      sleep_(options.sleep),
      delta_use_(options.delta_use),
      range_request_bytes_(options.range_request_bytes),
      note_(options.note),
      gate_(options.gate ? options.gate : std::make_shared<TransferGate>()) {}

void Downloader::start(std::int64_t total) {
    std::lock_guard guard(lock_);
    total_bytes_ = total;
    done_bytes_ = 0;
}

std::int64_t Downloader::done_bytes() {
    std::lock_guard guard(lock_);
    return done_bytes_;
}

std::int64_t Downloader::total_bytes() {
    std::lock_guard guard(lock_);
    return total_bytes_;
}

std::int64_t Downloader::peak_windows() {
    std::lock_guard guard(window_lock_);
    return peak_windows_;
}

void Downloader::add(std::int64_t n) {
    std::int64_t done, total;
    {
        std::lock_guard guard(lock_);
        done_bytes_ += n;
        done = done_bytes_;
        total = total_bytes_;
    }
    post_(Event::bytes(done, total));
}

void Downloader::stop_downloads(std::exception_ptr reason) {
    std::lock_guard guard(stop_lock_);
    if (!stop_reason_) stop_reason_ = reason;
    stopped_ = true;
}

void Downloader::throw_if_stopped() {
    if (!stopped_) return;
    std::lock_guard guard(stop_lock_);
    std::rethrow_exception(stop_reason_);
}

void Downloader::download(const std::string& rel, std::int64_t size, const std::string& sha,
                          const fs::path& dst, const BlockMapRef* map, const LocalSource* source,
                          const CompressedRef* object) {
    const Target target{rel, size, sha, dst, part_path(dst, sha)};
    std::optional<DeltaJob> delta;
    if (map)
        delta.emplace(DeltaContext{post_, deltas, delta_use_, range_request_bytes_, *gate_}, rel,
                      size, dst, target.part, *map);
    // With an object, a whole fetch costs the object's bytes: a delta must beat that.
    if (delta && object) delta->weigh_whole_fetch(object->size);
    throw_if_stopped();
    make_folders(target);

    std::int64_t counted = 0;  // bytes of this file added to the done bytes and not taken back
    ObjectUse use{object};
    std::string last_failure = "(시도할 업데이트 주소가 없다)";
    const auto started = std::chrono::steady_clock::now();
    if (source) {
        try {
            if (copy_try(target, counted, *source)) {
                note_if(note_, "복사함 " + rel + " " + std::to_string(size) + " 바이트 ← " +
                                   platform::utf8_of(source->path) + " (로컬 복사)");
                return;
            }
            note_if(note_, "복사 안 함 " + rel + " ← " + platform::utf8_of(source->path) +
                               ": 원본이 색인과 다르거나 검사에 실패");
        } catch (const LauncherError&) {
            throw;
        } catch (const std::system_error& e) {
            note_if(note_,
                    "복사 실패 " + rel + " ← " + platform::utf8_of(source->path) + ": " + e.what());
            if (platform::disk_failure(e.code())) {
                stop_downloads(std::make_exception_ptr(disk_error(rel, e)));
                throw_if_stopped();
            }
            last_failure = cause_lines(e);
        } catch (const std::exception& e) {
            last_failure = cause_lines(e);
        }
    }
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        for (std::size_t i = 0; i < bases_.size(); ++i) {
            const std::string& base = bases_[i];
            throw_if_stopped();
            const std::uint64_t pauses = gate_->pauses();
            gate_->wait_while_paused();  // no connection is opened to lie idle
            try {
                download_try(base, target, counted, delta ? &*delta : nullptr, use);
                note_if(note_, served_note(base, rel, size, started, delta ? delta->reused() : 0,
                                           use.ref ? use.received : 0));
                return;
            } catch (const LauncherError&) {
                throw;
            } catch (const std::system_error& e) {
                note_if(note_, "받기 실패 " + base + "/" + encode_url_path(rel) + ": " + e.what());
                if (platform::disk_failure(e.code())) {
                    stop_downloads(std::make_exception_ptr(disk_error(rel, e)));
                    throw_if_stopped();
                }
                last_failure = cause_lines(e);
            } catch (const std::exception& e) {
                note_if(note_, "받기 실패 " + base + "/" + encode_url_path(rel) + ": " + e.what());
                last_failure = cause_lines(e);
            }
            // A try that a pause came into failed of the pause (a server closes a connection
            // left idle): the same base goes on from the piece, and no attempt is spent.
            if (gate_->pauses() != pauses) --i;
        }
        sleep_(std::chrono::seconds(2 * attempt));
    }
    throw LauncherError(display_path(rel) + " 받기 실패\n" + last_failure);
}

void Downloader::make_folders(const Target& target) {
    try {
        // Below the client folder no link is followed on the way to the file.
        if (target.dst.has_parent_path()) platform::make_folders(d_, target.dst.parent_path());
    } catch (const std::system_error& e) {
        if (!platform::disk_failure(e.code())) throw;
        stop_downloads(std::make_exception_ptr(disk_error(target.rel, e)));
        throw_if_stopped();
    }
}

void Downloader::download_try(const std::string& base, const Target& target, std::int64_t& counted,
                              DeltaJob* delta, ObjectUse& object) {
    Piece piece(target.part, target.size, *this, counted);
    // A delta appends what it builds from the old file and ranges; the rest follows as a resume
    // from the piece's end, from the compressed object while it serves, else the plain file.
    if (piece.length() < target.size && delta) build_delta(base, piece, *delta);
    bool from_object = false;
    if (piece.length() < target.size && object.ref) {
        try {
            from_object = true;
            fetch_object(base, target, piece, object);
        } catch (const CompressedFailure& e) {
            note_if(note_, "압축 파일 안 씀 " + base + "/" + encode_url_path(object.ref->path) +
                               " (" + target.rel + "): " + e.what() + " — 원래 파일을 받음");
            object.ref = nullptr;
        }
    }
    if (piece.length() < target.size)
        fetch_rest(base, target, piece);
    else
        piece.make_empty();

    if (!piece.complete(target.sha)) {
        if (delta) delta->give_up();
        // An object whose frames all checked and still gave another file is not used again.
        if (from_object && object.ref) {
            note_if(note_, "압축 파일 안 씀 " + base + "/" + encode_url_path(object.ref->path) +
                               " (" + target.rel + "): 풀린 내용이 목록과 다르다");
            object.ref = nullptr;
        }
        piece.discard();
        throw ContentMismatch();
    }
    piece.put_in_place(target.dst, target.rel, sleep_, d_ / GAME_EXE);
}

void Downloader::build_delta(const std::string& base, Piece& piece, DeltaJob& delta) {
    delta.build(base, piece.length(), [&piece](const char* data, std::size_t n) {
        if (!piece.is_open()) piece.open();
        piece.append(data, n);
    });
    if (piece.is_open()) piece.close();
}

void Downloader::fetch_object(const std::string& base, const Target& target, Piece& piece,
                              ObjectUse& object) {
    const CompressedRef& z = *object.ref;
    // The frame that holds the piece's end; the piece's bytes of it are decoded and dropped.
    const auto first = static_cast<std::size_t>(piece.length() / z.frame);
    const std::int64_t kept = piece.length();
    const std::int64_t start = z.offsets[first];
    // A frame's window is as large as the frame, within MAX_WINDOW_LOG: taken before the request,
    // so that no connection waits idle for it.
    const WindowShare window(*this,
                             std::min({z.frame, target.size, std::int64_t{1} << MAX_WINDOW_LOG}));
    std::unique_ptr<HttpResponse> response;
    try {
        response = http_open(base + "/" + encode_url_path(z.path), start);
    } catch (const HttpError& e) {
        throw CompressedFailure(e.what());  // a missing or refused object: the plain file serves
    }
    if (start > 0) {
        const std::string asked = "bytes " + std::to_string(start) + "-" +
                                  std::to_string(z.size - 1) + "/" + std::to_string(z.size);
        if (response->status() != 206)
            throw CompressedFailure("범위를 물었는데 " + std::to_string(response->status()) +
                                    " 응답");
        if (response->header("Content-Range") != asked)
            throw CompressedFailure("물은 범위(" + asked +
                                    ")가 아닌 응답: " + response->header("Content-Range"));
    } else if (response->status() != 200) {
        throw CompressedFailure(std::to_string(response->status()) + " 응답");
    }
    // A body announced at another length than the object's rest is not the object: told now, not
    // after its bytes came.
    const std::string length = response->header("Content-Length");
    if (!length.empty() && length != std::to_string(z.size - start))
        throw CompressedFailure("응답의 길이 " + length + "바이트, 물은 것은 " +
                                std::to_string(z.size - start) + "바이트");

    FrameDecoder decoder(z, target.size, first, kept - static_cast<std::int64_t>(first) * z.frame,
                         &decoder_contexts_);
    const bool background = target.size - piece.length() >= BACKGROUND_HASH_BYTES;
    piece.open();
    try {
        {
            HashPipeline hashing(piece.digest(), background);
            // The plain bytes are decoded into the hashing buffers, written from there and hashed
            // beside the next block's decoding.
            struct IntoPiece : FrameDecoder::Output {
                Piece& piece;
                HashPipeline& hashing;
                IntoPiece(Piece& p, HashPipeline& h) : piece(p), hashing(h) {}
                std::pair<char*, std::size_t> buffer() override {
                    return {hashing.buffer(), hashing.capacity()};
                }
                void put(char* buf, std::size_t n) override {
                    if (n == 0)
                        hashing.hash(buf, 0);
                    else
                        piece.append(buf, n, hashing);
                }
            } into(piece, hashing);
            const auto in = std::make_unique_for_overwrite<char[]>(kObjectRead);
            for (;;) {
                const std::size_t n = gated_read_some(*gate_, *response, in.get(), kObjectRead);
                if (n == 0) break;
                object.received += static_cast<std::int64_t>(n);
                decoder.feed(in.get(), n, into);
            }
            decoder.finish();
            hashing.finish();
        }
        piece.close();
    } catch (const CompressedFailure&) {
        // What the failing frame gave has not passed its checksum: the piece keeps the checked
        // frames' bytes, and at least what it held before.
        piece.close();
        piece.cut_back(std::max(kept, decoder.checked_plain()));
        throw;
    } catch (...) {
        piece.abandon();
        throw;
    }
}

void Downloader::fetch_rest(const std::string& base, const Target& target, Piece& piece) {
    auto response = http_open(base + "/" + encode_url_path(target.rel), piece.length());
    // The decision is the request's: a resume that the server answers whole keeps it.
    const bool background = target.size - piece.length() >= BACKGROUND_HASH_BYTES;
    if (piece.length() > 0 && response->status() != 206) piece.restart();
    piece.open();
    try {
        // Each block is written as it arrives and hashed beside the next one's receiving.
        HashPipeline hashing(piece.digest(), background);
        for (;;) {
            char* buf = hashing.buffer();
            const std::size_t n = gated_read_some(*gate_, *response, buf, hashing.capacity());
            if (n == 0) {
                hashing.hash(buf, 0);
                break;
            }
            piece.append(buf, n, hashing);
        }
        hashing.finish();
        piece.close();
    } catch (...) {
        piece.abandon();
        throw;
    }
}

}  // namespace vesk
