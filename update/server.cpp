// Reaching the update servers: the small-file fetch with its passes, version.json and the
// manifest, their signatures and serials.
#include "update/server.h"

#include <algorithm>
#include <ctime>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "update/errors.h"
#include "update/gzip.h"
#include "update/local_copy.h"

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

Server::Server(std::filesystem::path d, std::vector<std::string> bases,
               std::vector<minisign::PublicKey> publish_keys, Sleeper sleep, Note note)
    : d_(std::move(d)),
      bases_(std::move(bases)),
      publish_keys_(std::move(publish_keys)),
      sleep_(std::move(sleep)),
      note_(std::move(note)) {}

std::string Server::small_file_url(const std::string& base, const std::string& name) {
    return base + "/" + name + "?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
}

std::optional<std::string> Server::_get(const std::string& name, std::size_t limit,
                                        const Accept& accept) {
    // The last failure, as the player reads it: its headline says what happened.
    std::string last_failure;
    for (int pass = 0; pass < kPasses; ++pass) {
        std::size_t not_found = 0;
        for (const std::string& base : bases_) {
            const std::string url = small_file_url(base, name);
            // What this base answered, for the support log: status and size, or the failure.
            std::string answer;
            try {
                std::string body;
                {
                    auto response = http_open(url);
                    answer = "HTTP " + std::to_string(response->status());
                    body = read_body(*response, name, limit);
                }
                answer += ", " + std::to_string(body.size()) + " 바이트";
                // What this base answered must pass the caller's checks, or the next base is
                // asked: one base serving a half-uploaded or an older publication must not stop
                // a run that another base can serve.
                if (accept) accept(base, body);
                note_if(note_, "요청 " + url + " → " + answer);
                return body;
            } catch (const Refusal& e) {
                last_failure = e.what();
                answer += (answer.empty() ? "" : ", ") + std::string("받지 않음: ") + e.what();
            } catch (const TooLarge& e) {
                last_failure =
                    std::string("업데이트 서버가 보낸 파일이 너무 큽니다.\n(") + e.what() + ")";
                answer += ", " + std::string(e.what());
            } catch (const HttpError& e) {
                if (e.status() == 404) ++not_found;
                last_failure =
                    std::string("업데이트 서버에 연결할 수 없습니다.\n(") + e.what() + ")";
                answer = "HTTP " + std::to_string(e.status()) + ": " + e.what();
            } catch (const std::exception& e) {
                last_failure = "업데이트 서버에 연결할 수 없습니다.\n" + cause_lines(e);
                answer += (answer.empty() ? "" : ", ") + std::string("실패: ") + e.what();
            }
            note_if(note_, "요청 " + url + " → " + answer);
        }
        if (not_found == bases_.size()) return std::nullopt;  // not published
        sleep_(kPassWait);
    }
    throw LauncherError(last_failure);
}

std::optional<Json> Server::fetch_version() {
    std::optional<std::string> bytes = _get(
        "version.json", VERSION_LIMIT, signed_accept("version.json", [this](const std::string& b) {
            // A document the run would not take as a version document is left to the rule
            // below (absent); a version document must not be older than the floor.
            if (const std::optional<Json> v = version_document(b)) check_serial(*v);
        }));
    if (!bytes) return std::nullopt;
    return version_document(*bytes);
}

Json Server::fetch_manifest(const Json* v) {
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

std::string Server::fetch_signature(const std::string& base, const std::string& name,
                                    const std::string& document) {
    // The signature named by the document's digest first: it went up before the document, so
    // whatever document a base shows, its signature is there. Then the one beside the document
    // (publications of older tools, or a base that lacks the folder).
    for (const std::string& path : {signature_path(document), name + SIGNATURE_SUFFIX}) {
        try {
            auto response = http_open(small_file_url(base, path));
            return read_body(*response, path, SIGNATURE_LIMIT);
        } catch (const HttpError& e) {
            if (e.status() != 404) throw;
        } catch (const TooLarge& e) {
            throw signature_failure(name, e.what());
        }
    }
    throw signature_failure(name, "서명 파일 " + name + SIGNATURE_SUFFIX + " 이 없습니다");
}

Server::Accept Server::signed_accept(const std::string& name,
                                     std::function<void(const std::string&)> then) {
    if (publish_keys_.empty()) return {};  // publications are taken unsigned, as they are
    return
        [this, name, then = std::move(then)](const std::string& base, const std::string& document) {
            check_signature(name, document, fetch_signature(base, name, document), publish_keys_);
            if (then) then(document);
        };
}

void Server::use_local_serial(std::shared_future<std::int64_t> serial) {
    local_serial_ = std::move(serial);
}

std::int64_t Server::serial_floor() {
    std::int64_t local = 0;
    if (local_serial_.valid()) {
        local = local_serial_.get();
    } else if (const std::optional<LocalCopy> copy = load_local_copy(d_)) {
        local = copy->serial;
    }
    return std::max(accepted_serial(d_), local);
}

void Server::check_serial(const Json& doc) {
    if (publish_keys_.empty()) return;
    const std::int64_t serial = publication_serial(doc);
    const std::int64_t floor = serial_floor();
    if (serial < floor)
        throw Refusal("서버의 게시본이 이 폴더가 이미 받은 것보다 오래되었습니다.\n(게시 번호 " +
                      std::to_string(serial) + ", 이미 받은 번호 " + std::to_string(floor) + ")");
}

void Server::remember_serial(const Json& doc) {
    if (publish_keys_.empty()) return;
    // The document passed check_serial: its serial is not below any the folder's state records.
    const std::int64_t serial = publication_serial(doc);
    // Anything but a regular file at the name is damaged state, replaced here.
    const platform::EntryKind kind = platform::entry_kind(d_ / SERIAL_NAME);
    if (serial <= accepted_serial(d_) &&
        (kind == platform::EntryKind::file || kind == platform::EntryKind::missing))
        return;
    std::filesystem::create_directories(d_);
    write_file_atomically(d_ / SERIAL_NAME, std::to_string(serial));
}

}  // namespace vesk
