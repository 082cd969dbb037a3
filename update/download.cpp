// Resumable, verified download of one published file.
#include "update/download.h"

#include <system_error>

#include "launcher/errors.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "update/hash_index.h"
#include "update/updater.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;

// The piece's length, or 0 when there is no piece yet.
std::int64_t piece_length(const fs::path& part) {
    try {
        return platform::file_status(part).size;
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory) return 0;
        throw;
    }
}

void remove_if_present(const fs::path& path) {
    try {
        platform::remove_file(path);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
}

class ContentMismatch : public std::runtime_error {
  public:
    ContentMismatch() : std::runtime_error("받은 내용이 목록과 다르다") {}
};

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

void Updater::download(const std::string& rel, std::int64_t size, const std::string& sha,
                       const fs::path& dst) {
    const fs::path part = part_path(dst, sha);
    if (dst.has_parent_path()) fs::create_directories(dst.parent_path());

    std::int64_t counted = 0;  // bytes of this file added to done_bytes and not taken back
    std::string last_failure = "시도할 업데이트 주소가 없다";
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        for (const std::string& base : bases) {
            try {
                download_try(base, rel, size, sha, dst, part, counted);
                return;
            } catch (const LauncherError&) {
                throw;
            } catch (const std::exception& e) {
                last_failure = e.what();
            }
        }
        sleep(std::chrono::seconds(2 * attempt));
    }
    throw LauncherError(rel + " 받기 실패\n(" + last_failure + ")");
}

void Updater::download_try(const std::string& base, const std::string& rel, std::int64_t size,
                           const std::string& sha, const fs::path& dst, const fs::path& part,
                           std::int64_t& counted) {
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

    if (have < size) {
        auto response = http_open(base + "/" + encode_url_path(rel), have);
        const bool append = have > 0 && response->status() == 206;
        if (have > 0 && !append) {
            // The server sends the whole file: the piece starts again from its first byte.
            digest = std::make_unique<platform::Sha256>();
            _add(-counted);
            counted = 0;
        }
        platform::OutputFile out(part, append ? platform::OutputFile::Mode::append
                                              : platform::OutputFile::Mode::truncate);
        auto buf = std::make_unique<char[]>(DOWNLOAD_CHUNK);
        while (std::size_t n = response->read(buf.get(), DOWNLOAD_CHUNK)) {
            out.write(buf.get(), n);
            digest->update(buf.get(), n);
            counted += static_cast<std::int64_t>(n);
            _add(static_cast<std::int64_t>(n));
        }
        out.close();
    } else if (size == 0 && !platform::entry_exists(part)) {
        platform::write_file(part, "");  // an empty target is verified and put in place too
    }

    if (piece_length(part) != size || digest->hex_digest() != sha) {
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
                rel +
                " 을(를) 바꿀 수 없습니다 — 게임이 켜져 있으면 모두 끈 뒤 다시 시도해 주세요.");
        throw;
    }
}

}  // namespace vesk
