// Signed publications: a launcher built with the operators' publication keys takes version.json
// and a plain manifest only with a valid signature beside them, and never goes back to an older
// publication than the client folder has already accepted.
#include <algorithm>
#include <charconv>

#include "platform/http.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

Refusal signature_failure(const std::string& name, const std::string& cause) {
    return Refusal("업데이트 서명을 확인할 수 없습니다.\n(" + name + ": " + cause + ")");
}

// The value of `key:` in a trusted comment of tab-separated fields, or empty.
std::string_view comment_field(std::string_view comment, std::string_view key) {
    while (!comment.empty()) {
        const std::size_t tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        if (field.starts_with(key) && field.substr(key.size()).starts_with(':'))
            return field.substr(key.size() + 1);
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    return {};
}

// `text` without the ASCII blanks and line ends around it.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string signature_path(std::string_view document) {
    return std::string(SIGNATURES_FOLDER) + "/" + platform::sha256_hex(document) + SIGNATURE_SUFFIX;
}

std::string Updater::fetch_signature(const std::string& base, const std::string& name,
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

Updater::Accept Updater::signed_accept(const std::string& name,
                                       std::function<void(const std::string&)> then) {
    if (options.publish_keys.empty()) return {};  // publications are taken unsigned, as they are
    return
        [this, name, then = std::move(then)](const std::string& base, const std::string& document) {
            const std::string signature = fetch_signature(base, name, document);
            std::string comment;
            try {
                comment = minisign::verify(document, signature, options.publish_keys);
            } catch (const minisign::SignatureError& e) {
                throw signature_failure(name, e.what());
            }
            // A signature moved over from another document of the publication is refused by name.
            const std::string_view file = comment_field(comment, "file");
            const std::string file_name = name.substr(name.rfind('/') + 1);
            if (!file.empty() && file != file_name)
                throw signature_failure(name, "다른 파일(" + std::string(file) + ")의 서명입니다");
            if (then) then(document);
        };
}

std::int64_t publication_serial(const Json& doc) {
    const auto it = doc.is_object() ? doc.find("serial") : doc.end();
    if (it == doc.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0)
        return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX)
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    throw Refusal(
        "업데이트 서명을 확인할 수 없습니다.\n(게시 번호가 잘못되었습니다: " + it->dump() + ")");
}

std::int64_t accepted_serial(const fs::path& d) {
    try {
        // Only a regular file is read: a FIFO or a link in its place is damaged state.
        const std::string text =
            platform::read_file(d / SERIAL_NAME, 64, platform::Open::regular_only);
        std::string_view digits = trimmed(text);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::int64_t serial = 0;
        const auto [end, ec] =
            std::from_chars(digits.data(), digits.data() + digits.size(), serial);
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
            serial >= 0)
            return serial;
    } catch (const std::exception&) {
    }
    return 0;
}

std::int64_t Updater::serial_floor() {
    std::int64_t local = 0;
    if (local_serial.valid()) {
        local = local_serial.get();
    } else if (const std::optional<LocalCopy> copy = load_local_copy(d)) {
        local = copy->serial;
    }
    return std::max(accepted_serial(d), local);
}

void Updater::check_serial(const Json& doc) {
    if (options.publish_keys.empty()) return;
    const std::int64_t serial = publication_serial(doc);
    const std::int64_t floor = serial_floor();
    if (serial < floor)
        throw Refusal("서버의 게시본이 이 폴더가 이미 받은 것보다 오래되었습니다.\n(게시 번호 " +
                      std::to_string(serial) + ", 이미 받은 번호 " + std::to_string(floor) + ")");
}

void Updater::remember_serial(const Json& doc) {
    if (options.publish_keys.empty()) return;
    // The document passed check_serial: its serial is not below any the folder's state records.
    const std::int64_t serial = publication_serial(doc);
    // Anything but a regular file at the name is damaged state, replaced here.
    const platform::EntryKind kind = platform::entry_kind(d / SERIAL_NAME);
    if (serial <= accepted_serial(d) &&
        (kind == platform::EntryKind::file || kind == platform::EntryKind::missing))
        return;
    fs::create_directories(d);
    write_file_atomically(d / SERIAL_NAME, std::to_string(serial));
}

}  // namespace vesk
