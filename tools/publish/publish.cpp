#include "tools/publish/publish.h"

#include <fnmatch.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "update/blockmap.h"
#include "update/download.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/updater.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

constexpr const char* VERSION_NAME = "version.json";
constexpr const char* MANIFEST_NAME = "manifest.json";
constexpr const char* MANIFEST_GZ_NAME = "manifest.json.gz";
// Every state file of the launcher begins with this; see LOCAL_MANIFEST_NAME, INDEX_NAME and
// the marker files.
constexpr std::string_view STATE_PREFIX = ".vesk_";
constexpr int kGzipLevel = 9;
// The operating system field of the gzip header: "Unix", written whatever system builds the
// publication, so the bytes do not depend on where the tool ran.
constexpr int kGzipOs = 3;

// One file that goes into the publication.
struct Item {
    Item(std::string rel_, fs::path src_) : rel(std::move(rel_)), src(std::move(src_)) {}
    std::string rel;  // as the manifest writes it
    fs::path src;
    const char* mode = nullptr;  // "a" or "n"; nullptr for the launcher
    std::int64_t size = 0;
    std::string hash;
    Json map;  // the record's "map" member, when the file has a block map
};

std::string shown(std::string_view rel) {
    return quote_for_message(rel);
}

bool valid_utf8(const std::string& text) {
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// Files of the launcher itself that a client folder may hold; publishing one would have the
// launcher overwrite its own state, pieces or executable from the servers. State files and the
// executable are matched as Windows matches names (letter case aside); pieces exactly as the
// launcher's clean-up matches them.
bool launcher_own_file(const std::string& rel, const std::string& name,
                       const std::string& launcher_name) {
    if (name.ends_with(PART)) return true;
    const std::string folded = platform::normalize_for_compare(name);
    if (folded.starts_with(STATE_PREFIX)) return true;
    if (rel != name) return false;  // the launcher's executable lies at the top only
    const std::string launcher = platform::normalize_for_compare(launcher_name);
    return folded == launcher || folded == launcher + ".new" || folded == launcher + ".old";
}

// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

// Paths that Windows would see as one file: the same text after folding letter case, or a
// file where another path needs a folder. `own` paths are the publication's own files.
void check_collisions(const std::vector<std::string>& own, const std::vector<Item>& items,
                      std::vector<std::string>& problems) {
    struct Seen {
        std::string rel;
        bool own;
    };
    std::map<std::string, Seen> files;
    std::map<std::string, std::string> folders;
    auto add = [&](const std::string& rel, bool is_own) {
        const auto [it, fresh] =
            files.emplace(platform::normalize_for_compare(rel), Seen{rel, is_own});
        if (!fresh) {
            if (it->second.own || is_own)
                problems.push_back(shown(is_own ? it->second.rel : rel) +
                                   ": the publication writes its own " +
                                   shown(is_own ? rel : it->second.rel) +
                                   " there (on Windows, letter case aside)");
            else
                problems.push_back(shown(it->second.rel) + " and " + shown(rel) +
                                   ": the paths differ only in letter case, and Windows keeps "
                                   "them as one file");
        }
        for (std::size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            const std::string folder = rel.substr(0, slash);
            folders.emplace(platform::normalize_for_compare(folder), folder);
        }
    };
    for (const std::string& rel : own)
        add(rel, true);
    for (const Item& item : items)
        add(item.rel, false);
    for (const auto& [norm, folder] : folders) {
        auto file = files.find(norm);
        if (file != files.end())
            problems.push_back(shown(file->second.rel) + " is a file, but " + shown(folder) +
                               " must be a folder for other files (on Windows, letter case aside)");
    }
}

// The client folder's files, in the order of their relative paths as byte strings. Collects
// every problem before it gives up, so that one run names them all.
std::vector<Item> list_client(const fs::path& client, const std::string& launcher_name,
                              std::size_t& left_out, std::vector<std::string>& problems) {
    std::vector<Item> items;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(client)) {
        const fs::file_status st = entry.symlink_status();
        if (fs::is_directory(st)) continue;
        const std::string rel = entry.path().lexically_relative(client).generic_string();
        const std::string name = entry.path().filename().string();
        if (launcher_own_file(rel, name, launcher_name)) {
            ++left_out;
            continue;
        }
        if (fs::is_symlink(st)) {
            problems.push_back(shown(rel) +
                               ": is a symbolic link; links are refused, publish the file itself");
            continue;
        }
        if (!fs::is_regular_file(st)) {
            problems.push_back(shown(rel) + ": not a regular file");
            continue;
        }
        if (!valid_utf8(rel)) {
            problems.push_back(shown(rel) + ": the path is not valid UTF-8");
            continue;
        }
        try {
            (void)safe_rel(rel);
        } catch (const std::exception& e) {
            problems.push_back(shown(rel) + ": the launcher refuses this path (" + e.what() + ")");
            continue;
        }
        items.emplace_back(rel, entry.path());
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.rel < b.rel; });
    return items;
}

// Where the block maps of a publication are written: content-addressed, so that identical files
// share one map, and every map is written once.
class MapStore {
  public:
    explicit MapStore(fs::path out) : out_(std::move(out)) {}

    // Stores the map and its companion; the record member that points to them.
    Json put(const std::string& map, const std::string& subs) {
        const std::string hash = platform::sha256_hex(map);
        const std::string rel = std::string(blockmap::FOLDER) + "/" + hash + ".map";
        std::lock_guard guard(lock_);
        if (written_.insert(hash).second) {
            fs::create_directories(out_ / blockmap::FOLDER);
            platform::write_file(out_ / safe_rel(rel), map);
            platform::write_file(out_ / safe_rel(rel + blockmap::SUB_SUFFIX), subs);
        }
        return Json{{"p", rel}, {"s", static_cast<std::int64_t>(map.size())}, {"h", hash}};
    }

  private:
    fs::path out_;
    std::mutex lock_;
    std::set<std::string> written_;
};

// Size and digest of the copy at `dst`, and for a file above the threshold its block map, all
// from one read.
void hash_copy(Item& item, const fs::path& dst, const Options& options, MapStore& maps) {
    const auto size = static_cast<std::int64_t>(fs::file_size(dst));
    if (!item.mode || size <= options.map_threshold) {
        std::int64_t read = 0;
        item.hash = sha256_file(dst, [&read](std::int64_t n) { read += n; });
        item.size = read;
        return;
    }
    blockmap::Builder builder(size, blockmap::block_size_for(size, options.map_block_size));
    platform::Sha256 digest;
    platform::InputFile in(dst);
    auto buf = std::make_unique<char[]>(HASH_CHUNK);
    std::int64_t read = 0;
    while (std::size_t n = in.read(buf.get(), HASH_CHUNK)) {
        digest.update(buf.get(), n);
        builder.add(buf.get(), n);
        read += static_cast<std::int64_t>(n);
    }
    if (read != size) throw PublishError(shown(item.rel) + ": changed while it was published");
    item.hash = digest.hex_digest();
    item.size = size;
    item.map = maps.put(builder.map_bytes(), builder.sub_bytes());
}

// Copies every item to its place under `out` and takes size and digest from the copy, so the
// records describe exactly the bytes that the servers will serve. One thread per core.
void copy_and_hash(std::vector<Item>& items, const fs::path& out, const Options& options) {
    std::set<fs::path> folders;
    for (const Item& item : items)
        folders.insert((out / safe_rel(item.rel)).parent_path());
    for (const fs::path& folder : folders)
        fs::create_directories(folder);

    MapStore maps(out);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::exception_ptr first_failure;
    auto work = [&] {
        while (!failed.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= items.size()) return;
            Item& item = items[i];
            try {
                const fs::path dst = out / safe_rel(item.rel);
                fs::copy_file(item.src, dst);  // streams; fails rather than overwrite
                hash_copy(item, dst, options, maps);
            } catch (...) {
                std::lock_guard guard(lock);
                if (!first_failure) first_failure = std::current_exception();
                failed = true;
            }
        }
    };
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), items.size());
    {
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

Json record(const Item& item) {
    Json r = Json::object();
    r["p"] = item.rel;
    r["s"] = item.size;
    r["h"] = item.hash;
    if (item.mode) r["m"] = item.mode;
    if (!item.map.is_null()) r["map"] = item.map;
    return r;
}

// Removes what a failed run wrote: the output folder was empty or missing at the start.
void remove_written(const fs::path& out, bool created) {
    std::error_code ec;
    if (created) {
        fs::remove_all(out, ec);
        return;
    }
    for (const auto& entry : fs::directory_iterator(out, ec)) {
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

}  // namespace

Json parse_version(std::string_view text) {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !(value.is_number() || value.is_string()) ||
        (value.is_number_float() && !std::isfinite(value.get<double>())))
        value = std::string(text);
    if (value.is_string() && !valid_utf8(value.get<std::string>()))
        throw PublishError("the version " + shown(text) + " is not valid UTF-8");
    if (is_empty_value(value))
        throw PublishError("the version " + shown(text) + " is " + value.dump() +
                           ", which the launcher reads as no version at all");
    return value;
}

std::string gzip_stable(std::string_view text) {
    if (text.size() > UINT_MAX) throw std::length_error("gzip: input too large");
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper around the deflate stream.
    if (deflateInit2(&zs, kGzipLevel, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib: deflateInit2 failed");
    gz_header header{};  // time 0, no name, no comment, no extra field
    header.os = kGzipOs;
    deflateSetHeader(&zs, &header);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    std::string out;
    char buf[64 * 1024];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = deflate(&zs, Z_FINISH);
        out.append(buf, sizeof buf - zs.avail_out);
    } while (rc == Z_OK);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate failed");
    return out;
}

Summary publish(const Options& options) {
    const fs::path client = fs::absolute(options.client_dir).lexically_normal();
    const fs::path out = fs::absolute(options.out_dir).lexically_normal();
    if (!fs::is_directory(client))
        throw PublishError("the client folder " + shown(client.string()) + " is not a folder");
    if (fs::exists(out) && (!fs::is_directory(out) || !fs::is_empty(out)))
        throw PublishError("the output folder " + shown(out.string()) +
                           " must be missing or empty; remove what an earlier run left there");
    if (inside(fs::weakly_canonical(out), fs::canonical(client)))
        throw PublishError("the output folder " + shown(out.string()) +
                           " lies inside the client folder");
    if (is_empty_value(options.version))
        throw PublishError("the version is missing or one that the launcher reads as missing");
    if (options.serial <= 0) throw PublishError("the publication serial must be above 0");
    if (options.map_threshold < 0 || !blockmap::valid_block_size(options.map_block_size))
        throw PublishError(
            "the block map threshold must be 0 or more, and the block size a "
            "power of two from 4 KiB to 16 MiB");

    std::string launcher_path;
    std::string launcher_name = options.launcher_name;
    if (options.launcher) {
        if (!fs::is_regular_file(*options.launcher))
            throw PublishError("the launcher executable " + shown(options.launcher->string()) +
                               " is not a file");
        const std::string file_name = options.launcher->filename().string();
        launcher_path =
            options.launcher_path.empty() ? "launcher/" + file_name : options.launcher_path;
        if (launcher_name.empty()) launcher_name = file_name;
        try {
            (void)safe_rel(launcher_path);
        } catch (const std::exception&) {
            throw PublishError("the launcher path " + shown(launcher_path) +
                               " is not a relative path under the base");
        }
        if (!valid_utf8(launcher_path))
            throw PublishError("the launcher path " + shown(launcher_path) + " is not valid UTF-8");
    } else if (!options.launcher_path.empty()) {
        throw PublishError("a launcher path needs the launcher executable (--launcher)");
    }
    if (launcher_name.empty()) launcher_name = DEFAULT_LAUNCHER_NAME;

    Summary summary;
    std::vector<std::string> problems;
    std::vector<Item> items = list_client(client, launcher_name, summary.left_out, problems);

    for (const std::string& pattern : options.fetch_only_when_missing) {
        bool used = false;
        for (Item& item : items) {
            if (fnmatch(pattern.c_str(), item.rel.c_str(), 0) == 0) {
                item.mode = "n";
                used = true;
            }
        }
        if (!used) summary.unused_patterns.push_back(pattern);
    }
    for (Item& item : items)
        if (!item.mode) item.mode = "a";

    // The documents' temporary names too: a client file there would be renamed away.
    std::vector<std::string> own;
    for (const char* doc : {VERSION_NAME, MANIFEST_NAME, MANIFEST_GZ_NAME}) {
        own.push_back(doc);
        own.push_back(std::string(doc) + ".tmp");
        own.push_back(std::string(doc) + SIGNATURE_SUFFIX);
        own.push_back(std::string(doc) + SIGNATURE_SUFFIX + ".tmp");
    }
    if (options.launcher) own.push_back(launcher_path);
    // The block maps' folder belongs to the publication, whether or not it holds maps this time.
    const std::string map_folder = platform::normalize_for_compare(blockmap::FOLDER);
    for (const std::string& rel : own)
        if (platform::normalize_for_compare(rel).starts_with(map_folder + "\\"))
            problems.push_back(shown(rel) + ": lies in " + shown(blockmap::FOLDER) +
                               ", where the publication keeps its block maps");
    for (const Item& item : items) {
        const std::string folded = platform::normalize_for_compare(item.rel);
        if (folded == map_folder || folded.starts_with(map_folder + "\\"))
            problems.push_back(shown(item.rel) + ": lies in " + shown(blockmap::FOLDER) +
                               ", where the publication keeps its block maps");
    }
    check_collisions(own, items, problems);
    if (!problems.empty()) throw PublishError(join_lines(problems));

    summary.files = items.size();
    if (options.launcher) items.emplace_back(launcher_path, *options.launcher);

    const bool created = !fs::exists(out);
    try {
        fs::create_directories(out);
        copy_and_hash(items, out, options);

        std::optional<Item> launcher;
        if (options.launcher) {
            launcher = std::move(items.back());
            items.pop_back();
        }
        for (const Item& item : items) {
            summary.bytes += item.size;
            summary.maps += !item.map.is_null();
        }

        Json manifest = Json::object();
        manifest["format"] = 1;
        manifest["version"] = options.version;
        manifest["serial"] = options.serial;
        Json& files = manifest["files"] = Json::array();
        for (const Item& item : items)
            files.push_back(record(item));
        if (launcher) manifest["launcher"] = record(*launcher);
        const std::string plain = dump_compact(manifest);
        const std::string gz = gzip_stable(plain);

        Json version = Json::object();
        version["format"] = 1;
        version["version"] = options.version;
        version["serial"] = options.serial;
        version["manifest"] = {{"gz",
                                {{"p", MANIFEST_GZ_NAME},
                                 {"s", static_cast<std::int64_t>(gz.size())},
                                 {"h", platform::sha256_hex(gz)}}}};
        if (launcher) version["launcher"] = record(*launcher);

        const std::string version_text = dump_compact(version);
        write_file_atomically(out / MANIFEST_NAME, plain);
        write_file_atomically(out / MANIFEST_GZ_NAME, gz);
        if (options.sign_key) {
            // Beside their documents before version.json appears.
            write_file_atomically(out / (std::string(MANIFEST_NAME) + SIGNATURE_SUFFIX),
                                  sign_document(plain, MANIFEST_NAME, *options.sign_key));
            write_file_atomically(out / (std::string(VERSION_NAME) + SIGNATURE_SUFFIX),
                                  sign_document(version_text, VERSION_NAME, *options.sign_key));
        }
        // Last: until it is in place, the servers show no publication at all.
        write_file_atomically(out / VERSION_NAME, version_text);
    } catch (...) {
        remove_written(out, created);
        throw;
    }
    return summary;
}

}  // namespace vesk::publish
