#include "update/formats.h"

#include <cstdio>

#include "launcher/errors.h"
#include "platform/platform.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Decodes the UTF-8 sequence at text[i] (valid input assumed: it comes from a parsed JSON
// string); a stray byte comes back as itself.
char32_t next_code_point(std::string_view text, size_t& i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    const int len = b0 < 0x80         ? 1
                    : (b0 >> 5) == 6  ? 2
                    : (b0 >> 4) == 14 ? 3
                    : (b0 >> 3) == 30 ? 4
                                      : 1;
    if (len == 1 || i + len > text.size()) {
        ++i;
        return b0;
    }
    char32_t cp = b0 & (0x7f >> len);
    for (int k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    i += len;
    return cp;
}

// Characters that a message must not show as they are: controls, separators other than the
// blank, format characters and private-use or non-characters.
bool printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
    if (c == 0xa0 || c == 0xad || c == 0x1680 || (c >= 0x2000 && c <= 0x200f) ||
        (c >= 0x2028 && c <= 0x202f) || (c >= 0x205f && c <= 0x2064) ||
        (c >= 0x2066 && c <= 0x206f) || c == 0x3000 || c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb))
        return false;
    if ((c >= 0x600 && c <= 0x605) || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e)
        return false;
    if ((c >= 0xd800 && c <= 0xf8ff) || (c & 0xfffe) == 0xfffe || c >= 0xf0000) return false;
    return true;
}

void append_utf8(std::string& out, std::string_view text, size_t from, size_t to) {
    out.append(text.substr(from, to - from));
}

}  // namespace

std::string quote_for_message(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (size_t i = 0; i < text.size();) {
        const size_t start = i;
        const char32_t c = next_code_point(text, i);
        char buf[16];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == static_cast<char32_t>(quote)) {
            out += '\\';
            out += quote;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (printable(c)) {
            append_utf8(out, text, start, i);
        } else {
            if (c < 0x100)
                std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            else if (c < 0x10000)
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            else
                std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += quote;
    return out;
}

void check_rel(std::string_view rel) {
    // On the text only: no file system is asked, no letter case folded.
    bool bad = rel.empty() || rel.front() == '/' || rel.find(':') != std::string_view::npos ||
               rel.find('\\') != std::string_view::npos;
    for (size_t start = 0; !bad;) {
        const size_t slash = rel.find('/', start);
        const std::string_view element = rel.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        bad = element.empty() || element == "." || element == "..";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (bad) throw FormatError("목록에 잘못된 경로가 있다: " + quote_for_message(rel));
}

fs::path safe_rel(std::string_view rel) {
    check_rel(rel);
    // Checked: the elements join as they stand, "/" becoming the system's separator.
    return fs::path(rel).make_preferred();
}

bool valid_manifest(const Json& m) {
    if (!m.is_object()) return false;
    auto format = m.find("format");
    if (format == m.end() || !format->is_number() || *format != 1) return false;
    auto files = m.find("files");
    return files != m.end() && files->is_array();
}

std::optional<Json> load_local_manifest(const fs::path& d) {
    std::string bytes;
    try {
        bytes = platform::read_file(d / LOCAL_MANIFEST_NAME);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::optional<Json> m = parse_document(bytes);
    if (!m || !valid_manifest(*m) || !present_member(*m, "version")) return std::nullopt;
    return m;
}

void save_local_manifest(const fs::path& d, const Json& m) {
    write_file_atomically(d / LOCAL_MANIFEST_NAME, dump_compact(m));
}

void write_file_atomically(const fs::path& path, std::string_view content) {
    fs::path tmp = path;
    tmp += ".tmp";
    platform::write_file(tmp, content);
    platform::replace_file(tmp, path);
}

}  // namespace vesk
