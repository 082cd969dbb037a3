// Reaching the update servers: the small-file fetch with its passes, version.json and the
// manifest.
#include <zlib.h>

#include <ctime>
#include <thread>

#include "platform/http.h"
#include "platform/sha256.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/updater.h"

namespace vesk {

namespace {

constexpr int kPasses = 2;
constexpr std::chrono::seconds kPassWait{2};

}  // namespace

std::string limit_text(std::size_t limit) {
    // In the largest unit that shows the limit whole: 64 KiB is not "0 MiB".
    if (limit >= (1u << 20) && limit % (1u << 20) == 0) return std::to_string(limit >> 20) + " MiB";
    if (limit >= 1024 && limit % 1024 == 0) return std::to_string(limit >> 10) + " KiB";
    return std::to_string(limit) + " 바이트";
}

std::string read_body(HttpResponse& response, const std::string& name, std::size_t limit) {
    std::string body;
    char buf[64 * 1024];
    while (std::size_t n = response.read(buf, sizeof buf)) {
        if (n > limit - body.size())
            throw TooLarge(name + " 이 허용 크기 " + limit_text(limit) + " 를 넘습니다");
        body.append(buf, n);
    }
    return body;
}

namespace {}  // namespace

std::string gunzip(const std::string& bytes, std::size_t limit) {
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper, not a raw or zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw FormatError("zlib: inflateInit2 failed");
    std::string out;
    char buf[64 * 1024];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t got = sizeof buf - zs.avail_out;
        if (got > limit - out.size()) {
            inflateEnd(&zs);
            throw FormatError("압축을 푼 업데이트 목록이 허용 크기 " + limit_text(limit) +
                              " 를 넘습니다");
        }
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) break;
            inflateReset(&zs);  // another gzip member follows
            continue;
        }
        if (rc != Z_OK) break;
        if (zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_BUF_ERROR;  // the stream ends before its end marker
            break;
        }
    }
    const std::string error = zs.msg ? zs.msg : "truncated or not gzip data";
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw FormatError("gzip: " + error);
    return out;
}

Updater::Updater(std::filesystem::path d_, const std::vector<std::string>& bases_, Post post_,
                 UpdaterOptions options_)
    : d(std::move(d_)), post(std::move(post_)), options(std::move(options_)) {
    for (std::string b : bases_) {
        while (!b.empty() && b.back() == '/')
            b.pop_back();
        bases.push_back(std::move(b));
    }
}

std::string Updater::small_file_url(const std::string& base, const std::string& name) {
    return base + "/" + name + "?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

std::optional<std::string> Updater::_get(const std::string& name, std::size_t limit,
                                         const Accept& accept) {
    // The last failure, as the player reads it: its headline says what happened.
    std::string last_failure;
    for (int pass = 0; pass < kPasses; ++pass) {
        std::size_t not_found = 0;
        for (const std::string& base : bases) {
            try {
                std::string body;
                {
                    auto response = http_open(small_file_url(base, name));
                    body = read_body(*response, name, limit);
                }
                // What this base answered must pass the caller's checks, or the next base is
                // asked: one base serving a half-uploaded or an older publication must not stop
                // a run that another base can serve.
                if (accept) accept(base, body);
                return body;
            } catch (const Refusal& e) {
                last_failure = e.what();
            } catch (const TooLarge& e) {
                last_failure =
                    std::string("업데이트 서버가 보낸 파일이 너무 큽니다.\n(") + e.what() + ")";
            } catch (const HttpError& e) {
                if (e.status() == 404) ++not_found;
                last_failure =
                    std::string("업데이트 서버에 연결할 수 없습니다.\n(") + e.what() + ")";
            } catch (const std::exception& e) {
                last_failure =
                    std::string("업데이트 서버에 연결할 수 없습니다.\n(") + e.what() + ")";
            }
        }
        if (not_found == bases.size()) return std::nullopt;  // not published
        options.sleep(kPassWait);
    }
    throw LauncherError(last_failure);
}

std::optional<Json> version_document(std::string_view bytes) {
    std::optional<Json> v = parse_document(bytes);
    if (!v || !v->is_object()) return std::nullopt;
    auto format = v->find("format");
    if (format == v->end() || !format->is_number() || *format != 1) return std::nullopt;
    if (!present_member(*v, "version")) return std::nullopt;
    return v;
}

std::optional<Json> Updater::fetch_version() {
    std::optional<std::string> bytes = _get(
        "version.json", VERSION_LIMIT, signed_accept("version.json", [this](const std::string& b) {
            // A document the run would not take as a version document is left to the rule
            // below (absent); a version document must not be older than the floor.
            if (const std::optional<Json> v = version_document(b)) check_serial(*v);
        }));
    if (!bytes) return std::nullopt;
    return version_document(*bytes);
}

Json Updater::fetch_manifest(const Json* v) {
    const Json* gz = nullptr;
    if (v) {
        if (const Json* manifest = present_member(*v, "manifest")) {
            if (!manifest->is_object())
                throw FormatError("version.json의 'manifest'가 객체가 아니다: " + manifest->dump());
            gz = present_member(*manifest, "gz");
        }
    }
    if (gz) {
        std::optional<std::string> bytes = _get(record_path(*gz), MANIFEST_LIMIT);
        // Length first; the digest only when the length matches.
        if (bytes && record_member(*gz, "s") == bytes->size() &&
            record_member(*gz, "h") == platform::sha256_hex(*bytes)) {
            std::optional<Json> m = parse_document(gunzip(*bytes, MANIFEST_LIMIT));
            if (!m) throw FormatError("압축된 업데이트 목록이 JSON이 아니다");
            if (valid_manifest(*m)) return std::move(*m);
        }
    }
    std::optional<std::string> bytes = _get(
        "manifest.json", MANIFEST_LIMIT,
        signed_accept("manifest.json", [this, v](const std::string& b) {
            const std::optional<Json> m = parse_document(b);
            if (!m || !valid_manifest(*m)) return;  // refused below, as without keys
            // Signed, the plain manifest must belong to the same publication as the version
            // document: an older signed manifest.json must not stand in for a compressed one
            // made to fail. Without a version document it must not be older than the floor.
            if (!v) return check_serial(*m);
            const std::int64_t serial = publication_serial(*m), expected = publication_serial(*v);
            if (serial != expected)
                throw Refusal("업데이트 서명을 확인할 수 없습니다.\n(manifest.json의 게시 번호 " +
                              std::to_string(serial) + "이(가) version.json의 " +
                              std::to_string(expected) + "와(과) 다릅니다)");
        }));
    if (!bytes) throw LauncherError("업데이트 목록이 서버에 없습니다.");
    std::optional<Json> m = parse_document(*bytes);
    if (!m) throw FormatError("manifest.json이 JSON이 아니다");
    if (!valid_manifest(*m)) throw LauncherError("업데이트 목록 형식이 다릅니다.");
    return std::move(*m);
}

}  // namespace vesk
