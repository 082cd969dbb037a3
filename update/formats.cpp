#include "update/formats.h"

#include <cstdio>
#include <thread>

#include "platform/platform.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/file_access.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Decodes the UTF-8 sequence at text[i]; a byte that does not start a whole sequence comes
// back as itself, so no byte (a NUL above all) can hide inside a malformed sequence.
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
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80) {
            ++i;
            return b0;
        }
        cp = (cp << 6) | (b & 0x3f);
    }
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

bool windows_device_name(std::string_view element) {
    std::string base(element.substr(0, element.find('.')));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (char& c : base)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$")
        return true;
    if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
    // A digit, or one of the superscript digits that Windows also takes for a port's number
    // (U+00B9, U+00B2, U+00B3 in UTF-8).
    const std::string_view number = std::string_view(base).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

namespace {

// An element that a Windows file name cannot hold, or that Windows would read as another
// name (trailing dots and blanks are dropped: "a." would be "a").
bool bad_on_windows(std::string_view element) {
    for (char c : element)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>\"|?*").find(c) != std::string_view::npos)
            return true;
    return element.back() == '.' || element.back() == ' ' || windows_device_name(element);
}

constexpr bool kWindowsNames =
#ifdef _WIN32
    true;
#else
    false;
#endif

bool bad_rel(std::string_view rel) {
    // On the text only: no file system is asked, no letter case folded. NUL would cut the
    // name short at the system call: "a.cfg\0x" would write "a.cfg".
    if (rel.empty() || rel.front() == '/' ||
        rel.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos)
        return true;
    for (size_t start = 0;;) {
        const size_t slash = rel.find('/', start);
        const std::string_view element = rel.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (element.empty() || element == "." || element == "..") return true;
        if (kWindowsNames && bad_on_windows(element)) return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

[[noreturn]] void reject_path(std::string_view rel) {
    throw FormatError("목록에 잘못된 경로가 있다: " + quote_for_message(rel));
}

// The launcher's own names at the top of the client folder.
constexpr std::string_view kOwnedTopNames[] = {
    ".vesk_manifest.json",
    ".vesk_manifest.json.tmp",
    ".vesk_update_index.json",
    ".vesk_update_index.json.tmp",
    ".vesk_master",
    ".vesk_unpublished",
    ".vesk_serial",
    ".vesk_serial.tmp",
    ".vesk_write_check",
    ".vesk_launcher.log",
    ".vesk_launcher.log.1",
    ".vesk_settings.json",
    ".vesk_settings.json.tmp",
};

}  // namespace

void check_rel(std::string_view rel) {
    if (bad_rel(rel)) reject_path(rel);
}

bool owned_by_launcher(std::string_view rel, std::string_view launcher_name) {
    // Only the name's end and the first element can make a path the launcher's: those alone
    // are folded (every quick check asks this of thousands of paths).
    const std::string_view last = rel.substr(rel.rfind('/') + 1);
    if (platform::normalize_for_compare(std::string(last)).ends_with(PART)) return true;
    const std::string first =
        platform::normalize_for_compare(std::string(rel.substr(0, rel.find('/'))));
    for (std::string_view name : kOwnedTopNames)
        if (first == name) return true;
    if (launcher_name.empty()) return false;
    const std::string launcher = platform::normalize_for_compare(std::string(launcher_name));
    if (!first.starts_with(launcher)) return false;
    const std::string_view rest = std::string_view(first).substr(launcher.size());
    return rest.empty() || rest == ".new" || rest == ".old";
}

std::span<const std::string_view> owned_top_names() {
    return kOwnedTopNames;
}

void check_listed_path(std::string_view rel, std::string_view launcher_name) {
    check_rel(rel);
    if (owned_by_launcher(rel, launcher_name)) reject_path(rel);
}

std::string display_path(std::string_view rel) {
    for (size_t i = 0; i < rel.size();) {
        const char32_t c = next_code_point(rel, i);
        if (!printable(c)) return quote_for_message(rel);
    }
    return std::string(rel);
}

fs::path safe_rel(std::string_view rel) {
    check_rel(rel);
    // Checked: the elements join as they stand, "/" becoming the system's separator.
    return platform::path_from_utf8(rel).make_preferred();
}

namespace {

// A whole number of at least 0 as JSON writes it, or absent.
std::optional<std::int64_t> whole_number(const Json& v) {
    if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <= INT64_MAX
                   ? std::optional<std::int64_t>(static_cast<std::int64_t>(v.get<std::uint64_t>()))
                   : std::nullopt;
    if (v.is_number_integer())
        return v.get<std::int64_t>() >= 0 ? std::optional<std::int64_t>(v.get<std::int64_t>())
                                          : std::nullopt;
    return std::nullopt;
}

[[noreturn]] void bad_compressed(const std::string& why) {
    throw FormatError("압축 파일 항목이 잘못되었다: " + why);
}

}  // namespace

std::optional<CompressedRef> compressed_of(const Json& record, std::int64_t plain_size) {
    if (!record.is_object()) return std::nullopt;
    const auto member = record.find("z");
    if (member == record.end() || member->is_null()) return std::nullopt;
    const Json& z = *member;
    if (!z.is_object()) bad_compressed("객체가 아니다");
    CompressedRef ref{record_path(z), record_size(z), record_hash(z), 0, {}};
    check_rel(ref.path);
    const std::string folder = std::string(COMPRESSED_FOLDER) + "/";
    if (!ref.path.starts_with(folder) || ref.path.size() == folder.size())
        bad_compressed("경로가 " + folder + " 밖에 있다: " + quote_for_message(ref.path));
    // The object's name is its digest: capitals would never name the one published.
    if (ref.hash.find_first_of("ABCDEF") != std::string::npos) bad_compressed("해시에 대문자");
    // An object at least as long as the file saves nothing, and bounds nothing a plain fetch
    // would not.
    if (plain_size <= 0 || ref.size <= 0 || ref.size >= plain_size)
        bad_compressed("크기 " + std::to_string(ref.size) + " (파일 " + std::to_string(plain_size) +
                       " 바이트)");
    const std::optional<std::int64_t> frame = whole_number(record_member(z, "f"));
    if (!frame || *frame < MIN_FRAME_SIZE || *frame > MAX_FRAME_SIZE || (*frame & (*frame - 1)))
        bad_compressed("프레임 크기 " + record_member(z, "f").dump());
    ref.frame = *frame;
    const Json& o = record_member(z, "o");
    const std::int64_t frames = (plain_size + ref.frame - 1) / ref.frame;
    if (!o.is_array() || static_cast<std::int64_t>(o.size()) != frames)
        bad_compressed("프레임 " + std::to_string(frames) + "개에 맞지 않는 위치 목록");
    ref.offsets.reserve(o.size());
    for (const Json& v : o) {
        const std::optional<std::int64_t> at = whole_number(v);
        // Strictly rising from 0, each frame at least one byte and starting within the object.
        if (!at || (ref.offsets.empty() ? *at != 0 : *at <= ref.offsets.back()) || *at >= ref.size)
            bad_compressed("프레임 위치 " + v.dump());
        ref.offsets.push_back(*at);
    }
    return ref;
}

bool valid_manifest(const Json& m) {
    if (!m.is_object()) return false;
    auto format = m.find("format");
    if (format == m.end() || !format->is_number() || *format != 1) return false;
    auto files = m.find("files");
    return files != m.end() && files->is_array();
}

std::optional<Json> load_local_manifest(const fs::path& d, const Json::parser_callback_t& keep) {
    std::string bytes;
    try {
        bytes = platform::read_file(d / LOCAL_MANIFEST_NAME, MANIFEST_LIMIT,
                                    platform::Open::regular_only);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::optional<Json> m = parse_document(bytes, keep);
    if (!m || !valid_manifest(*m) || !present_member(*m, "version")) return std::nullopt;
    return m;
}

void save_local_manifest(const fs::path& d, const Json& m) {
    save_local_manifest_text(d, dump_compact(m));
}

void save_local_manifest_text(const fs::path& d, std::string_view text) {
    write_file_atomically(d / LOCAL_MANIFEST_NAME, text);
}

namespace {

// Removes the folder `path` and everything below it, never following a link (a link is removed
// as itself).
void remove_tree(const fs::path& path) {
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        if (platform::entry_kind(entry.path()) == platform::EntryKind::folder)
            remove_tree(entry.path());
        else
            platform::remove_file(entry.path());
    }
    fs::remove(path);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content,
                           const platform::Sleep& sleep) {
    fs::path tmp = path;
    tmp += ".tmp";
    const platform::Sleep wait = sleep ? sleep : platform::Sleep([](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    });
    const std::string name = platform::utf8_of(path.filename());
    // write_file makes the temporary file anew: a link planted under its name is removed,
    // not written through. The content is on the disk before the rename makes it the file, so
    // that a power cut leaves the old file or the new one, never an empty one.
    platform::write_file(tmp, content, true);
    try {
        // A folder in the file's place is damaged state of the launcher's own name: it goes,
        // rather than failing every run. (Other entries, a link or a FIFO, the rename replaces.)
        if (platform::entry_kind(path) == platform::EntryKind::folder) remove_tree(path);
        // A scanner that looks at the fresh file, or at the old one, for a moment is waited for.
        while_held(wait, {tmp, path}, name, {}, [&] { platform::replace_file(tmp, path); });
    } catch (...) {
        try {
            platform::remove_file(tmp);
        } catch (const std::exception&) {
        }
        throw;
    }
}

std::optional<Json> version_document(std::string_view bytes) {
    std::optional<Json> v = parse_document(bytes);
    if (!v || !v->is_object()) return std::nullopt;
    auto format = v->find("format");
    if (format == v->end() || !format->is_number() || *format != 1) return std::nullopt;
    if (!present_member(*v, "version")) return std::nullopt;
    return v;
}

}  // namespace vesk
