/*
 * Decides whether a signed document is accepted and which publication number it carries. The
 * signature is verified first, and only then is its trusted comment searched for a file name to
 * compare with the document's. A bad signature or document serial ends in a Refusal, whereas the
 * remembered serial is read leniently and falls back to 0. Comparing the two serials is left to
 * the caller.
 */
#include "update/publication_signature.h"

#include <algorithm>
#include <charconv>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "update/errors.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The value of `key:` in a trusted comment of tab-separated fields, or empty.
std::string_view comment_field(std::string_view comment, std::string_view key) {
    while (!comment.empty()) {
        const std::size_t tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        // The colon must follow the key directly, so "file" matches "file:b" but not "filename:b";
        // in "a:1", tab, "file:b" the second pass returns "b".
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

Refusal signature_failure(const std::string& name, const std::string& cause) {
    return Refusal("업데이트 서명을 확인할 수 없습니다.\n(" + name + ": " + cause + ")");
}

std::string signature_path(std::string_view document) {
    return std::string(SIGNATURES_FOLDER) + "/" + platform::sha256_hex(document) + SIGNATURE_SUFFIX;
}

void check_signature(const std::string& name, const std::string& document,
                     const std::string& signature, const std::vector<minisign::PublicKey>& keys) {
    // Declared outside the try because the view `file` below points into it.
    std::string comment;
    try {
        comment = minisign::verify(document, signature, keys);
    } catch (const minisign::SignatureError& e) {
        throw signature_failure(name, e.what());
    }
    // A signature moved over from another document of the publication is refused by name.
    const std::string_view file = comment_field(comment, "file");
    // "a/b.json" gives "b.json"; without a slash, npos + 1 wraps to 0 and the whole name is kept.
    const std::string file_name = name.substr(name.rfind('/') + 1);
    if (!file.empty() && file != file_name)
        throw signature_failure(name, "다른 파일(" + std::string(file) + ")의 서명입니다");
}

std::int64_t publication_serial(const Json& doc) {
    const auto it = doc.is_object() ? doc.find("serial") : doc.end();
    if (it == doc.end()) return 0;
    // is_number_integer() also holds for unsigned values, so those are excluded here and get their
    // own range check; -1, 1.5 and 2^63 all end in the Refusal.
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
        // from_chars accepts a minus sign but no plus, so the plus is dropped by hand. "+42" gives
        // 42, while "42x", "-5" and a number too large for 64 bits fail the test below and give 0.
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

}  // namespace vesk
