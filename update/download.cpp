// Resumable, verified download of one published file.
#include "update/download.h"

#include <system_error>

#include "platform/http.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/hash_pipeline.h"
#include "update/updater.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;

void remove_if_present(const fs::path& path) {
    try {
        platform::remove_file(path);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
}

// The piece's length, or 0 when there is no piece yet. Whatever else holds the piece's name (a
// link above all) is removed: it is never read, resumed or written through.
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

class ContentMismatch : public std::runtime_error {
  public:
    ContentMismatch() : std::runtime_error("받은 내용이 목록과 다르다") {}
};

// A local disk that cannot take the data: the player must act, and no server can help.
LauncherError disk_error(const std::string& rel, const std::system_error& e) {
    return LauncherError("디스크에 쓸 수 없습니다: " + display_path(rel) + "\n(" + e.what() + ")");
}

}  // namespace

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

void Updater::_add(std::int64_t n) {
    std::int64_t done, total;
    {
        std::lock_guard guard(lock);
        done_bytes += n;
        done = done_bytes;
        total = total_bytes;
    }
    post(Event::bytes(done, total));
}

void Updater::stop_downloads(std::exception_ptr reason) {
    std::lock_guard guard(stop_lock_);
    if (!stop_reason_) stop_reason_ = reason;
    stopped_ = true;
}

void Updater::throw_if_stopped() {
    if (!stopped_) return;
    std::lock_guard guard(stop_lock_);
    std::rethrow_exception(stop_reason_);
}

void Updater::download(const std::string& rel, std::int64_t size, const std::string& sha,
                       const fs::path& dst, const BlockMapRef* map) {
    const fs::path part = part_path(dst, sha);
    std::optional<DeltaJob> delta;
    if (map) delta.emplace(*this, rel, size, dst, part, *map);
    throw_if_stopped();
    try {
        // Below the client folder no link is followed on the way to the file.
        if (dst.has_parent_path()) platform::make_folders(d, dst.parent_path());
    } catch (const std::system_error& e) {
        if (!platform::disk_failure(e.code())) throw;
        stop_downloads(std::make_exception_ptr(disk_error(rel, e)));
        throw_if_stopped();
    }

    std::int64_t counted = 0;  // bytes of this file added to done_bytes and not taken back
    std::string last_failure = "시도할 업데이트 주소가 없다";
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        for (const std::string& base : bases) {
            throw_if_stopped();
            try {
                download_try(base, rel, size, sha, dst, part, counted, delta ? &*delta : nullptr);
                return;
            } catch (const LauncherError&) {
                throw;
            } catch (const std::system_error& e) {
                if (platform::disk_failure(e.code())) {
                    stop_downloads(std::make_exception_ptr(disk_error(rel, e)));
                    throw_if_stopped();
                }
                last_failure = e.what();
            } catch (const std::exception& e) {
                last_failure = e.what();
            }
        }
        options.sleep(std::chrono::seconds(2 * attempt));
    }
    throw LauncherError(display_path(rel) + " 받기 실패\n(" + last_failure + ")");
}

void Updater::download_try(const std::string& base, const std::string& rel, std::int64_t size,
                           const std::string& sha, const fs::path& dst, const fs::path& part,
                           std::int64_t& counted, DeltaJob* delta) {
    std::int64_t have = piece_length(part);
    if (have > size) {
        remove_if_present(part);
        have = 0;
    }
    _add(have - counted);
    counted = have;

    auto digest = std::make_unique<platform::Sha256>();
    if (have > 0) {
        // The digest of what is already on disk is rebuilt from the piece itself.
        platform::InputFile in(part);
        auto buf = std::make_unique<char[]>(HASH_CHUNK);
        while (std::size_t n = in.read(buf.get(), HASH_CHUNK))
            digest->update(buf.get(), n);
    }

    if (have < size && delta) {
        // A delta appends what it builds from the old file and ranges; the rest follows below as
        // a resume from the piece's end.
        std::optional<platform::OutputFile> out;
        have = delta->build(base, have, [&](const char* data, std::size_t n) {
            if (!out) {
                if (have == 0) remove_if_present(part);
                out.emplace(part, have > 0 ? platform::OutputFile::Mode::append
                                           : platform::OutputFile::Mode::create_new);
            }
            out->write(data, n);
            digest->update(data, n);
            counted += static_cast<std::int64_t>(n);
            _add(static_cast<std::int64_t>(n));
            throw_if_stopped();
        });
        if (out) out->close();
    }

    if (have < size) {
        auto response = http_open(base + "/" + encode_url_path(rel), have);
        const bool append = have > 0 && response->status() == 206;
        if (have > 0 && !append) {
            // The server sends the whole file: the piece starts again from its first byte.
            digest = std::make_unique<platform::Sha256>();
            _add(-counted);
            counted = 0;
        }
        if (!append) remove_if_present(part);
        platform::OutputFile out(part, append ? platform::OutputFile::Mode::append
                                              : platform::OutputFile::Mode::create_new);
        // A body longer than its record is not the file: the piece it fed goes.
        bool wrong_body = false;
        try {
            // Each block is written as it arrives and hashed beside the next one's receiving.
            HashPipeline hashing(*digest, size - have >= BACKGROUND_HASH_BYTES);
            for (;;) {
                char* buf = hashing.buffer();
                const std::size_t n = response->read_some(buf, hashing.capacity());
                if (n == 0) {
                    hashing.hash(buf, 0);
                    break;
                }
                // The piece never grows past `size`. Were it cut there, it would pass for
                // complete, and every later try, from whatever base, would fail its check.
                if (static_cast<std::int64_t>(n) > size - counted) {
                    wrong_body = true;
                    throw std::runtime_error("서버가 목록의 크기(" + std::to_string(size) +
                                             "바이트)보다 많이 보냈다");
                }
                out.write(buf, n);
                hashing.hash(buf, n);
                counted += static_cast<std::int64_t>(n);
                _add(static_cast<std::int64_t>(n));
                throw_if_stopped();
            }
            hashing.finish();
            out.close();
        } catch (...) {
            if (wrong_body) {
                _add(-counted);
                counted = 0;
            }
            // A piece this try began and left empty is of no use to a later one.
            if (counted == 0) {
                try {
                    out.close();
                } catch (const std::exception&) {
                }
                try {
                    remove_if_present(part);
                } catch (const std::exception&) {
                }
            }
            throw;
        }
    } else if (size == 0 && !platform::entry_exists(part)) {
        platform::write_file(part, "");  // an empty target is verified and put in place too
    }

    if (piece_length(part) != size || digest->hex_digest() != sha) {
        if (delta) delta->give_up();
        remove_if_present(part);
        _add(-counted);
        counted = 0;
        throw ContentMismatch();
    }

    platform::prepare_replacement(part, dst);
    try {
        platform::replace_file(part, dst);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::permission_denied)
            throw LauncherError(
                display_path(rel) +
                " 을(를) 바꿀 수 없습니다 — 게임이 켜져 있으면 모두 끈 뒤 다시 시도해 주세요.");
        throw;
    }
}

}  // namespace vesk
