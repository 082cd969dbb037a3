/*
 * Screens and parses bytes into a Json tree, then reads checked members out of it. parse_document
 * reports each refusal as an absent value, while the path, size and hash readers go through
 * record_member and throw FormatError with the offending value in the message. Path and hash come
 * back as references into the record, so the record must outlive them.
 */
#include "update/json.h"

#include <cmath>

#include "update/errors.h"
#include "update/formats.h"

namespace vesk {

namespace {

// Publications nest four levels deep; anything far deeper is damage, refused before the
// parser (and later the writer) would recurse through it.
constexpr int kMaxDepth = 256;

// Counts open brackets in one pass without recursion. Opening and closing kinds are not matched,
// since the parser rejects such text later. The 256th nested bracket passes and the 257th returns
// true; brackets inside strings do not count, so ["[["] reaches depth 1.
bool nests_too_deep(std::string_view bytes) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            // An escaped quote must not end the string, or the brackets after it would be counted
            // as structure.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

const Json& record_member(const Json& record, const char* name) {
    if (!record.is_object()) throw FormatError("목록의 항목이 객체가 아니다: " + record.dump());
    auto it = record.find(name);
    if (it == record.end())
        throw FormatError(std::string("목록의 항목에 '") + name + "'이(가) 없다: " + record.dump());
    return *it;
}

std::optional<Json> parse_document(std::string_view bytes, const Json::parser_callback_t& keep) {
    // nlohmann's parser would skip a byte-order mark by itself, so it has to be refused here.
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    if (nests_too_deep(bytes)) return std::nullopt;
    Json value = Json::parse(bytes, keep, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::string dump_compact(const Json& value) {
    // With the strict handler, a string that is not valid UTF-8 throws instead of being written
    // altered.
    return value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::strict);
}

bool is_empty_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return v.get<double>() == 0.0;
        // basic_json::empty() is false for every string, "" included.
        case Json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return v.empty();
        default:
            return false;
    }
}

// The pointer leads into `object` and is good only while that stays alive and unchanged.
const Json* present_member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    if (it == object.end() || is_empty_value(*it)) return nullptr;
    return &*it;
}

const std::string& record_path(const Json& record) {
    const Json& p = record_member(record, "p");
    if (!p.is_string()) throw FormatError("목록의 경로가 글자가 아니다: " + p.dump());
    return p.get_ref<const std::string&>();
}

std::int64_t record_size(const Json& record) {
    const Json& s = record_member(record, "s");
    std::optional<std::int64_t> size;
    // is_number_integer() is also true for unsigned values, hence the second test.
    if (s.is_number_integer() && !s.is_number_unsigned() && s.get<std::int64_t>() >= 0)
        size = s.get<std::int64_t>();
    else if (s.is_number_unsigned() && s.get<std::uint64_t>() <= INT64_MAX)
        size = static_cast<std::int64_t>(s.get<std::uint64_t>());
    else if (s.is_number_float()) {
        const double d = s.get<double>();
        // The upper bound keeps the cast within int64 range, and NaN fails the first comparison.
        // 5.0 gives 5, while 5.5 leaves `size` absent and is refused below.
        if (d >= 0 && d < 9.2e18 && std::floor(d) == d) size = static_cast<std::int64_t>(d);
    }
    // Beyond the ceiling a size is damage (or an attempt to overflow the totals).
    if (!size || *size > MAX_FILE_SIZE) throw FormatError("목록의 크기가 잘못되었다: " + s.dump());
    return *size;
}

const std::string& record_hash(const Json& record) {
    const Json& h = record_member(record, "h");
    // The digest also names the partial-download file, so only hexadecimal digits may pass;
    // capitals pass too and then simply never match a computed digest.
    if (h.is_string()) {
        const auto& text = h.get_ref<const std::string&>();
        bool hex = text.size() == 64;
        for (char c : text)
            hex =
                hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        if (hex) return text;
    }
    throw FormatError("목록의 해시가 잘못되었다: " + h.dump());
}

// find() gives end() on a value that is not an object, so such a record yields false here instead
// of a FormatError.
bool record_only_when_missing(const Json& record) {
    const auto m = record.find("m");
    return m != record.end() && m->is_string() && m->get_ref<const std::string&>() == "n";
}

}  // namespace vesk
