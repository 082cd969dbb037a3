/*
 * Remembers each file's SHA-256 under its relative path with the size and modification time it
 * had, so that a hash is given back only while both still match. The constructor feeds the saved
 * JSON through IndexReader into store, put records a new hash, get answers from memory and save
 * writes the whole table back. Entries sit in data_ in order of arrival, hashes_ runs parallel to
 * it, and slots_ is an open-addressing table of positions into both; store keeps the three in
 * step.
 */
#include "update/hash_index.h"

#include <algorithm>
#include <memory>

#include "platform/sha256.h"
#include "update/formats.h"
#include "update/json.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {
// The shortest entry the index file can hold, `"a":[0,0,""],`, and a ceiling on the entries
// reserved for from a file's length alone.
constexpr std::size_t kSmallestEntry = 13;
constexpr std::size_t kMostReserved = std::size_t{1} << 20;
}  // namespace

// `on_bytes` receives the length of the chunk just hashed, not a running total. An empty file
// causes no call and yields the digest of empty input.
std::string sha256_file(const fs::path& path, const std::function<void(std::int64_t)>& on_bytes) {
    platform::InputFile in(path);
    platform::Sha256 digest;
    auto buf = std::make_unique<char[]>(HASH_CHUNK);
    for (;;) {
        // Fill the whole chunk: a short read from the system is not the end of the file.
        std::size_t len = 0;
        while (len < HASH_CHUNK) {
            const std::size_t n = in.read(buf.get() + len, HASH_CHUNK - len);
            if (n == 0) break;
            len += n;
        }
        if (len == 0) break;
        digest.update(buf.get(), len);
        if (on_bytes) on_bytes(static_cast<std::int64_t>(len));
        // After the filling loop a short chunk can only be the last one. A file that is an exact
        // multiple of HASH_CHUNK ends at the `len == 0` test instead.
        if (len < HASH_CHUNK) break;
    }
    return digest.hex_digest();
}

namespace {

// Reads the index file straight into entries, in the file's order. Only [integer, integer,
// text] entries under an object at the top are taken; anything else is damage and skipped.
class IndexReader : public nlohmann::json_sax<Json> {
  public:
    explicit IndexReader(std::function<void(std::string, IndexEntry)> store)
        : store_(std::move(store)) {}

    // The value callbacks return true even for what they refuse, so a misplaced value costs only
    // its own entry and the parse goes on.
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t v) override { return integer(v, true); }
    // The range test uses the unsigned value; when it fails, integer() drops the converted number
    // without using it.
    bool number_unsigned(number_unsigned_t v) override {
        return integer(static_cast<std::int64_t>(v),
                       v <= static_cast<number_unsigned_t>(INT64_MAX));
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t& v) override {
        if (depth_ == 2 && field_ == 2) {
            entry_.hash = std::move(v);
            ++field_;
            return true;
        }
        return scalar();
    }
    bool binary(binary_t&) override { return scalar(); }
    bool start_object(std::size_t) override {
        if (depth_ == 0) top_is_object_ = true;
        if (depth_ == 1 || depth_ == 2) entry_ok_ = false;
        ++depth_;
        return true;
    }
    bool end_object() override { return end_container(); }
    bool start_array(std::size_t) override {
        if (depth_ == 1) {
            field_ = 0;
            entry_ok_ = true;
        } else if (depth_ == 2) {
            entry_ok_ = false;
        }
        ++depth_;
        return true;
    }
    bool end_array() override { return end_container(); }
    bool key(string_t& v) override {
        if (depth_ == 1) {
            key_ = std::move(v);
            entry_ok_ = false;
        }
        return true;
    }
    // A syntax error does end the parse: sax_parse returns false and the constructor discards what
    // was already stored.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

    bool top_is_object() const { return top_is_object_; }

  private:
    bool scalar() {
        if (depth_ == 2) entry_ok_ = false;
        return true;
    }
    bool integer(std::int64_t v, bool fits) {
        if (depth_ != 2 || !fits || field_ > 1) return scalar();
        (field_ == 0 ? entry_.size : entry_.mtime_ns) = v;
        ++field_;
        return true;
    }
    bool end_container() {
        --depth_;
        if (depth_ == 1) {
            // [1,2] fails on the count, while a fourth element has already cleared entry_ok_. In
            // [[1,2,"h"]] the entry itself looks right, but the top is not an object.
            if (entry_ok_ && field_ == 3 && top_is_object_) store_(key_, std::move(entry_));
            entry_ = {};
            entry_ok_ = false;
        }
        return true;
    }

    std::function<void(std::string, IndexEntry)> store_;
    // Containers open around the current value: 1 inside the top object, 2 inside an entry's
    // array.
    int depth_ = 0;
    bool top_is_object_ = false;
    bool entry_ok_ = false;
    // The element expected next: 0 size, 1 mtime_ns, 2 hash; 3 means the entry is complete.
    int field_ = 0;
    std::string key_;
    IndexEntry entry_{};
};

void append_ascii_json_string(std::string& out, const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    auto u_escape = [&](unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[(v >> shift) & 15];
    };
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            switch (b0) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (b0 < 0x20)
                        u_escape(b0);
                    else
                        out += static_cast<char>(b0);
            }
            ++i;
            continue;
        }
        // Keys come from parsed JSON or manifest paths, so they are valid UTF-8.
        const int len = (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : 4;
        unsigned cp = b0 & (0x7f >> len);
        for (int k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            u_escape(0xd800 + (cp >> 10));
            u_escape(0xdc00 + (cp & 0x3ff));
        } else {
            u_escape(cp);
        }
    }
    out += '"';
}

}  // namespace

Index::Index(const fs::path& d) : path_(d / INDEX_NAME) {
    std::string text;
    try {
        // Its entries are the manifest's files at most: a file beyond the manifest's limit is
        // damage, not something to hold in memory.
        text = platform::read_file(path_, MANIFEST_LIMIT, platform::Open::regular_only);
    } catch (const std::exception&) {
        return;  // no index yet, unreadable or far too large: start empty
    }
    // Room for as many entries as the text could hold, taken once: growing step by step would
    // move the entries through ever fresh memory. Room that stays unused is never touched.
    const std::size_t most = std::min(text.size() / kSmallestEntry, kMostReserved);
    // A text of 1,300 bytes reserves 100 entries. Beyond the ceiling the vectors simply grow as
    // entries arrive.
    data_.reserve(most);
    hashes_.reserve(most);
    IndexReader reader(
        [this](std::string rel, IndexEntry e) { store(std::move(rel), std::move(e)); });
    const bool ok = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, true);
    // The last argument makes text after the top value an error. The parser skips a leading byte
    // order mark by itself, so that is tested separately.
    if (!ok || text.starts_with("\xEF\xBB\xBF")) {
        // Damaged past its entries: nothing from it is trusted.
        data_.clear();
        hashes_.clear();
        slots_.clear();
    }
}

namespace {
// std::hash may give other values in another run or library, so they stay in memory and are not
// saved.
std::uint64_t hash_of(const std::string& rel) {
    return std::hash<std::string>{}(rel);
}
}  // namespace

// Returns the slot that holds `rel`, or the empty one where it belongs. Slots store position + 1,
// with 0 for empty. The table's length must be a power of two for the mask (with 64 slots, hash
// 130 starts at slot 2), and one slot must be empty or a search for a missing path would never
// end.
std::size_t Index::slot_of(const std::string& rel, std::uint64_t h) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots_[i];
        if (s == 0 || (hashes_[s - 1] == h && data_[s - 1].first == rel)) return i;
    }
}

void Index::grow() {
    // Kept at most half full, so a missing path meets an empty slot soon.
    slots_.assign(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots_.size() - 1;
    // The paths in data_ are distinct, so each needs only a free slot, and the kept hashes save
    // hashing them again.
    for (std::size_t pos = 0; pos < data_.size(); ++pos) {
        std::size_t i = hashes_[pos] & mask;
        while (slots_[i] != 0)
            i = (i + 1) & mask;
        slots_[i] = static_cast<std::uint32_t>(pos + 1);
    }
}

void Index::store(std::string rel, IndexEntry entry) {
    // Must come before slot_of: growing moves the slots, and the first call creates the table.
    // With 64 slots the 33rd entry triggers it, as 33 * 2 > 64.
    if ((data_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint64_t h = hash_of(rel);
    const std::size_t i = slot_of(rel, h);
    if (slots_[i] != 0) {
        // A repeated path keeps its first position and takes the newer entry.
        data_[slots_[i] - 1].second = std::move(entry);
        return;
    }
    slots_[i] = static_cast<std::uint32_t>(data_.size() + 1);
    hashes_.push_back(h);
    data_.emplace_back(std::move(rel), std::move(entry));
}

std::optional<std::string> Index::get(const std::string& rel, const fs::path& path) const {
    return get(rel, platform::file_status(path));
}

std::optional<std::string> Index::get(const std::string& rel,
                                      const platform::FileStatus& now) const {
    const IndexEntry* e = find(rel);
    if (!e || e->hash.empty() || e->size != now.size || e->mtime_ns != now.mtime_ns)
        return std::nullopt;
    return e->hash;
}

void Index::put(const std::string& rel, const fs::path& path, const std::string& hash) {
    const platform::FileStatus now = platform::file_status(path);
    // Taken after the status is read, so that threads calling put wait for one another only during
    // the table change. get and save do not take it: they must not run beside a put.
    std::lock_guard guard(lock_);
    store(rel, IndexEntry{now.size, now.mtime_ns, hash});
}

// Writes entries in data_ order, so loading and saving again keeps their order.
void Index::save() const {
    std::string out;
    out.reserve(64 + data_.size() * 128);
    out += '{';
    bool first = true;
    for (const auto& [rel, e] : data_) {
        if (!first) out += ',';
        first = false;
        append_ascii_json_string(out, rel);
        out += ":[";
        out += std::to_string(e.size);
        out += ',';
        out += std::to_string(e.mtime_ns);
        out += ',';
        append_ascii_json_string(out, e.hash);
        out += ']';
    }
    out += '}';
    write_file_atomically(path_, out);
}

const IndexEntry* Index::find(const std::string& rel) const {
    // Without slots, slot_of would have nothing to index. The returned pointer leads into data_
    // and holds only until the next store, which may move the entries.
    if (slots_.empty()) return nullptr;
    const std::uint32_t s = slots_[slot_of(rel, hash_of(rel))];
    return s == 0 ? nullptr : &data_[s - 1].second;
}

}  // namespace vesk
