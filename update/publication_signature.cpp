// Signed publications: a launcher built with the operators' publication keys takes version.json
// and a plain manifest only with a valid signature beside them, and never goes back to an older
// publication than the client folder has already accepted.
#include <charconv>

#include "launcher/errors.h"
#include "platform/platform.h"
#include "update/formats.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

LauncherError signature_failure(const std::string& name, const std::string& cause) {
    return LauncherError("업데이트 서명을 확인할 수 없습니다.\n(" + name + ": " + cause + ")");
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

}  // namespace

std::optional<std::string> Updater::_get_signed(const std::string& name, std::size_t limit) {
    std::optional<std::string> document = _get(name, limit);
    if (!document || publish_keys.empty()) return document;
    const std::optional<std::string> signature = _get(name + SIGNATURE_SUFFIX, SIGNATURE_LIMIT);
    if (!signature)
        throw signature_failure(name, "서명 파일 " + name + SIGNATURE_SUFFIX + " 이 없습니다");
    std::string comment;
    try {
        comment = minisign::verify(*document, *signature, publish_keys);
    } catch (const minisign::SignatureError& e) {
        throw signature_failure(name, e.what());
    }
    // A signature moved over from another document of the publication is refused by name too.
    const std::string_view file = comment_field(comment, "file");
    const std::string base = name.substr(name.rfind('/') + 1);
    if (!file.empty() && file != base)
        throw signature_failure(name, "다른 파일(" + std::string(file) + ")의 서명입니다");
    return document;
}

std::int64_t publication_serial(const Json& doc) {
    const auto it = doc.is_object() ? doc.find("serial") : doc.end();
    if (it == doc.end()) return 0;
    if (it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() >= 0)
        return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX)
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    throw LauncherError(
        "업데이트 서명을 확인할 수 없습니다.\n(게시 번호가 잘못되었습니다: " + it->dump() + ")");
}

std::int64_t accepted_serial(const fs::path& d) {
    try {
        const std::string text = platform::read_file(d / SERIAL_NAME, 64);
        std::int64_t serial = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), serial);
        if (ec == std::errc() && end == text.data() + text.size() && serial >= 0) return serial;
    } catch (const std::exception&) {
    }
    return 0;
}

void Updater::check_serial(const Json& doc) {
    if (publish_keys.empty()) return;
    const std::int64_t serial = publication_serial(doc);
    const std::int64_t accepted = accepted_serial(d);
    if (serial < accepted)
        throw LauncherError(
            "서버의 게시본이 이 폴더가 이미 받은 것보다 오래되었습니다.\n(게시 번호 " +
            std::to_string(serial) + ", 이미 받은 번호 " + std::to_string(accepted) + ")");
}

void Updater::remember_serial(const Json& doc) {
    if (publish_keys.empty()) return;
    const std::int64_t serial = publication_serial(doc);
    if (serial <= accepted_serial(d)) return;
    fs::create_directories(d);
    write_file_atomically(d / SERIAL_NAME, std::to_string(serial));
}

}  // namespace vesk
