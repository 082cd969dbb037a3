#include "tools/publish/publish.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/http.h"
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

std::string shown(const std::string& text) {
    return quote_for_message(text);
}

std::string shown(const fs::path& path) {
    return quote_for_message(path.string());
}

// A refusal for a file operation that failed: what could not be done to which path, the
// system's reason, and what to do.
[[noreturn]] void refuse(const std::string& what, const std::error_code& ec,
                         const std::string& fix) {
    throw PublishError(what + ": " + ec.message() + "; " + fix);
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

// Why the players' launcher (a Windows program, whatever system publishes) would refuse the
// relative path `rel`; empty when it takes it.
std::string path_problem(const std::string& rel) {
    if (rel.find(':') != std::string::npos)
        return "\":\" is not allowed in a path (Windows reads it as a drive or a stream)";
    if (rel.find('\\') != std::string::npos)
        return "a backslash is not allowed in a path (Windows reads it as a folder separator)";
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        const std::string_view element = std::string_view(rel).substr(start, slash - start);
        start = slash + 1;
        if (element.empty()) continue;  // the walk makes no empty elements; check_rel says so
        for (char c : element) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return "a control character is not allowed in a Windows file name";
            if (std::string_view("<>\"|?*").find(c) != std::string_view::npos)
                return "the characters < > \" | ? * are not allowed in a Windows file name";
        }
        if (element.back() == '.' || element.back() == ' ')
            return "Windows drops a name's trailing dots and blanks, so " +
                   quote_for_message(element) + " would become another name";
        if (windows_device_name(element))
            return quote_for_message(element) +
                   " names a device on Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any "
                   "extension)";
    }
    try {
        check_rel(rel);
    } catch (const std::exception&) {
        return "the launcher refuses this path";
    }
    return {};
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
                                   " there (on Windows, letter case aside); rename the file");
            else
                problems.push_back(shown(it->second.rel) + " and " + shown(rel) +
                                   ": the paths differ only in letter case, and Windows keeps "
                                   "them as one file; rename one of them");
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
                               " must be a folder for other files (on Windows, letter case "
                               "aside); rename one of them");
    }
}

// The client folder's files below `folder` (`prefix`: its relative path with a final "/"),
// collecting every problem before anything gives up, so that one run names them all.
void list_folder(const fs::path& folder, const std::string& prefix,
                 const std::string& launcher_name, std::vector<Item>& items, std::size_t& left_out,
                 std::vector<std::string>& problems) {
    const std::string shown_folder =
        prefix.empty() ? "the client folder " + shown(folder)
                       : "the folder " + shown(prefix.substr(0, prefix.size() - 1));
    const std::string unreadable_fix =
        "make it readable for the user who publishes (chmod u+rx), or move it out of the "
        "client folder";
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const std::string rel = prefix + name;
        std::error_code st_ec;
        const fs::file_status st = it->symlink_status(st_ec);
        if (st_ec) {
            problems.push_back(shown(rel) + ": cannot be examined (" + st_ec.message() + "); " +
                               unreadable_fix);
            continue;
        }
        if (fs::is_directory(st)) {
            if (platform::normalize_for_compare(name).starts_with(STATE_PREFIX)) {
                ++left_out;  // a marker made as a folder: the launcher's, with all it holds
                continue;
            }
            list_folder(path, rel + "/", launcher_name, items, left_out, problems);
            continue;
        }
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
            problems.push_back(shown(rel) +
                               ": not a regular file; remove it from the client folder");
            continue;
        }
        if (!valid_utf8(rel)) {
            problems.push_back(shown(rel) + ": the path is not valid UTF-8; rename the file");
            continue;
        }
        if (const std::string why = path_problem(rel); !why.empty()) {
            problems.push_back(shown(rel) + ": " + why + "; rename the file");
            continue;
        }
        // Found now rather than halfway through the copies.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            problems.push_back(shown(rel) + ": cannot be read (" + std::strerror(errno) +
                               "); make it readable for the user who publishes (chmod u+r), "
                               "or move it out of the client folder");
            continue;
        }
        ::close(fd);
        items.emplace_back(rel, path);
    }
    if (ec)
        problems.push_back(shown_folder + ": cannot be read (" + ec.message() + "); " +
                           unreadable_fix);
}

std::vector<Item> list_client(const fs::path& client, const std::string& launcher_name,
                              std::size_t& left_out, std::vector<std::string>& problems) {
    std::vector<Item> items;
    list_folder(client, "", launcher_name, items, left_out, problems);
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
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec)
            refuse("cannot make the folder " + shown(folder), ec,
                   "check the output folder's disk and rights");
    }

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
            const fs::path dst = out / safe_rel(item.rel);
            try {
                std::error_code ec;
                fs::copy_file(item.src, dst, ec);  // streams; fails rather than overwrite
                if (ec)
                    refuse("cannot copy " + shown(item.src) + " to " + shown(dst), ec,
                           "check both disks and the rights on them");
                hash_copy(item, dst, options, maps);
            } catch (const PublishError&) {
                std::lock_guard guard(lock);
                if (!first_failure) first_failure = std::current_exception();
                failed = true;
            } catch (const std::exception& e) {
                std::lock_guard guard(lock);
                if (!first_failure)
                    first_failure = std::make_exception_ptr(
                        PublishError("cannot hash " + shown(dst) + ": " + e.what()));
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

// The client and output folders: the client folder there, the output folder outside it.
void check_folders(const fs::path& client, const fs::path& out) {
    std::error_code ec;
    const fs::file_status client_status = fs::status(client, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        refuse("cannot examine the client folder " + shown(client), ec,
               "check the path and the rights on the folders above it");
    if (!fs::exists(client_status))
        throw PublishError("the client folder " + shown(client) +
                           " does not exist; name the game's client folder with --client");
    if (!fs::is_directory(client_status))
        throw PublishError("the client folder " + shown(client) +
                           " is not a folder; name the game's client folder with --client");

    const fs::path client_real = fs::canonical(client, ec);
    if (ec) refuse("cannot examine the client folder " + shown(client), ec, "check its rights");
    const fs::path out_real = fs::weakly_canonical(out, ec);
    if (ec) refuse("cannot examine the output folder " + shown(out), ec, "check its rights");
    const std::string elsewhere =
        "name a new folder outside the client folder with --out, e.g. " +
        shown(client.parent_path() / (client.filename().string() + "-publication"));
    if (out_real == client_real)
        throw PublishError("the output folder " + shown(out) +
                           " is the client folder: the publication is written beside it, "
                           "never into it; " +
                           elsewhere);
    if (inside(out_real, client_real))
        throw PublishError("the output folder " + shown(out) + " lies inside the client folder " +
                           shown(client) + ", whose next publication would take it in; " +
                           elsewhere);
}

// The output folder: new, or an empty folder.
void check_out_empty(const fs::path& out) {
    std::error_code ec;
    const fs::file_status out_status = fs::status(out, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        refuse("cannot examine the output folder " + shown(out), ec,
               "check the path and the rights on the folders above it");
    if (!fs::exists(out_status)) return;
    if (!fs::is_directory(out_status))
        throw PublishError("the output folder " + shown(out) +
                           " is a file; name a new folder with --out");
    fs::directory_iterator it(out, ec);
    if (ec) refuse("cannot read the output folder " + shown(out), ec, "check its rights");
    if (it != fs::directory_iterator()) {
        const bool earlier = fs::exists(out / VERSION_NAME, ec);
        throw PublishError(
            "the output folder " + shown(out) + " must be missing or empty, but it holds " +
            (earlier ? std::string("an earlier publication") : shown(it->path().filename())) +
            "; name a new folder with --out, or empty this one: a publication is never mixed "
            "with other files");
    }
}

// The version.json of the publication now live, from a folder or an update base.
struct Live {
    std::string where;  // as the operator named it
    Json version;
    std::int64_t serial = 0;
};

bool is_url(const std::string& text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

std::string fetch_live_version(const std::string& base_text) {
    std::string base = base_text;
    while (base.ends_with('/'))
        base.pop_back();
    // The launcher's own cache-busting query, so that a cache in between answers afresh.
    const std::string url = base + "/" + VERSION_NAME +
                            "?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string fix =
        "check the address (an update base, e.g. https://patch.example.com) and the network";
    try {
        auto response = http_open(url);
        std::string bytes;
        char buf[16 * 1024];
        while (const std::size_t n = response->read(buf, sizeof buf)) {
            bytes.append(buf, n);
            if (bytes.size() > VERSION_LIMIT)
                throw PublishError("--previous: " + shown(url) +
                                   " is larger than any version.json (" +
                                   std::to_string(VERSION_LIMIT) + " bytes); " + fix);
        }
        return bytes;
    } catch (const HttpError& e) {
        throw PublishError("--previous: " + shown(url) + ": " + e.what() +
                           (e.status() == 404 ? "; no publication is live there: " : "; ") + fix);
    } catch (const NetworkError& e) {
        throw PublishError("--previous: " + shown(url) + ": " + e.what() + "; " + fix);
    }
}

std::string read_live_version(const fs::path& folder) {
    const fs::path path = folder / VERSION_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw PublishError("--previous: " + shown(folder) +
                           " holds no version.json; name the folder of the publication now live, "
                           "or the URL of an update base");
    std::ifstream in(path, std::ios::binary);
    std::string bytes(VERSION_LIMIT + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad())
        throw PublishError("--previous: cannot read " + shown(path) + ": " + std::strerror(errno));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > VERSION_LIMIT)
        throw PublishError("--previous: " + shown(path) + " is larger than any version.json");
    return bytes;
}

Live read_live(const std::string& previous) {
    Live live;
    live.where = previous;
    const std::string bytes =
        is_url(previous) ? fetch_live_version(previous) : read_live_version(previous);
    const std::string named = shown(is_url(previous) ? previous : previous + "/" + VERSION_NAME);
    const std::optional<Json> doc = version_document(bytes);
    if (!doc)
        throw PublishError("--previous: " + named +
                           ": not a version document (a JSON object with \"format\" 1 and a "
                           "\"version\"); name the publication now live");
    live.version = (*doc)["version"];
    if (const Json* serial = present_member(*doc, "serial")) {
        if (!serial->is_number_integer() || serial->get<std::int64_t>() < 0)
            throw PublishError("--previous: " + named + ": its \"serial\" " + serial->dump() +
                               " is not a whole number");
        live.serial = serial->get<std::int64_t>();
    }
    return live;
}

// How the operator reads a version: text as itself, a number as JSON prints it.
std::string as_typed(const Json& version) {
    return version.is_string() ? version.get<std::string>() : dump_compact(version);
}

void check_against_live(const Options& options, const Live& live) {
    const std::string where = shown(live.where);
    // Equal values would not update a launcher; equal texts ("42" after 42) are the same
    // version to the operator and almost surely a forgotten bump.
    if (options.version == live.version || as_typed(options.version) == as_typed(live.version))
        throw PublishError("the version " + dump_compact(options.version) +
                           " is the version of the publication now live at " + where + " (" +
                           dump_compact(live.version) +
                           "): launchers that have it would not update; choose a new version");
    if (options.serial <= live.serial)
        throw PublishError("the serial " + std::to_string(options.serial) +
                           " is not above the serial " + std::to_string(live.serial) +
                           " of the publication now live at " + where +
                           ": launchers with publication keys would refuse it; give --serial " +
                           std::to_string(live.serial + 1) + " or higher");
}

// What the build wrote beside the launcher executable; absent when there is no such file.
struct BuildInfo {
    fs::path file;
    std::optional<std::string> settings_file;  // absent: built without private settings
    std::string settings_sha256;
    std::vector<std::string> update_bases;
    std::vector<std::string> publish_keys;
    bool packaged = true;
};

std::optional<BuildInfo> read_build_info(const fs::path& launcher) {
    BuildInfo info;
    info.file = launcher;
    info.file += BUILD_INFO_SUFFIX;
    std::error_code ec;
    if (!fs::exists(info.file, ec)) return std::nullopt;
    std::ifstream in(info.file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::optional<Json> doc = parse_document(bytes);
    const std::string broken = "the build-info file " + shown(info.file) +
                               " is not one that this tree's build writes; build the launcher "
                               "again";
    if (!doc || !doc->is_object()) throw PublishError(broken);
    try {
        const Json& settings = doc->at("settings");
        if (!settings.is_null()) {
            info.settings_file = settings.at("file").get<std::string>();
            info.settings_sha256 = settings.at("sha256").get<std::string>();
        }
        info.update_bases = doc->at("update_bases").get<std::vector<std::string>>();
        info.publish_keys = doc->at("publish_keys").get<std::vector<std::string>>();
        info.packaged = doc->at("packaged").get<bool>();
    } catch (const Json::exception&) {
        throw PublishError(broken);
    }
    return info;
}

std::string describe(const BuildInfo& info) {
    std::string out = info.settings_file ? "settings " + shown(*info.settings_file) + " (sha256 " +
                                               info.settings_sha256.substr(0, 12) + "...)"
                                         : std::string("no private settings");
    if (!info.update_bases.empty()) {
        out += ", update bases";
        for (const std::string& base : info.update_bases)
            out += " " + base;
    }
    out += ", " + std::to_string(info.publish_keys.size()) + " publication key" +
           (info.publish_keys.size() == 1 ? "" : "s");
    return out;
}

// The launcher that goes to every player: built as packaged, with the settings the operator
// names, and able to accept this very publication once it has replaced itself.
std::string check_launcher_build(const Options& options) {
    const fs::path& launcher = *options.launcher;
    const std::optional<BuildInfo> info = read_build_info(launcher);
    if (!info) {
        if (options.launcher_settings)
            throw PublishError("--launcher-settings: there is no build-info file " +
                               shown(launcher.string() + BUILD_INFO_SUFFIX) +
                               " beside the launcher, so what it was built with is unknown; "
                               "build it with this tree (cmake --build ... --target "
                               "VeskLauncher)");
        return {};
    }
    const std::string exe = shown(launcher);
    if (!info->packaged)
        throw PublishError("the launcher " + exe +
                           " is a development build, which never replaces itself on the "
                           "players' machines; publish the build's launcher/VeskLauncher");
    if (options.launcher_settings) {
        const fs::path& wanted = *options.launcher_settings;
        std::string digest;
        try {
            digest = sha256_file(wanted, [](std::int64_t) {});
        } catch (const std::exception& e) {
            throw PublishError("--launcher-settings: cannot read " + shown(wanted) + ": " +
                               e.what());
        }
        const std::string rebuild = "rebuild it in its build folder with -DVESK_PRIVATE_SETTINGS=" +
                                    shown(fs::absolute(wanted));
        if (!info->settings_file)
            throw PublishError("the launcher " + exe +
                               " was built without private settings, so every player's start "
                               "would fail; " +
                               rebuild);
        if (info->settings_sha256 != digest)
            throw PublishError("the launcher " + exe + " was built with the settings " +
                               shown(*info->settings_file) + " (sha256 " +
                               info->settings_sha256.substr(0, 12) + "...), not with " +
                               shown(wanted) + " (sha256 " + digest.substr(0, 12) + "...); " +
                               rebuild);
    }
    if (info->publish_keys.empty() && options.sign_key)
        throw PublishError("the launcher " + exe +
                           " was built without publication keys: once the players' launchers "
                           "have replaced themselves with it, they take unsigned publications "
                           "and the signature protects nothing; add the signing key's public "
                           "line (key id " +
                           minisign::key_id_text(options.sign_key->id) +
                           ") to PUBLISH_KEYS in the private settings and rebuild the launcher");
    if (!info->publish_keys.empty()) {
        if (!options.sign_key)
            throw PublishError("the launcher " + exe +
                               " was built with publication keys: once it has replaced itself "
                               "it accepts only signed publications, this one included; sign it "
                               "with --sign SECRET_KEY_FILE");
        bool known = false;
        for (const std::string& line : info->publish_keys) {
            try {
                const minisign::PublicKey key = minisign::parse_public_key(line);
                known = known || (key.id == options.sign_key->id &&
                                  std::equal(key.key.begin(), key.key.end(),
                                             options.sign_key->key.begin() + 32));
            } catch (const minisign::SignatureError&) {
                // Not a key: it cannot match either.
            }
        }
        if (!known)
            throw PublishError("the launcher " + exe + " does not accept the signing key (key id " +
                               minisign::key_id_text(options.sign_key->id) +
                               "): its publication keys are those of its settings; sign with one "
                               "of them, or add this key's public line to PUBLISH_KEYS and "
                               "rebuild the launcher");
    }
    return describe(*info);
}

}  // namespace

Json parse_version(std::string_view typed, VersionForm form) {
    const std::string text(typed);
    if (!valid_utf8(text)) throw PublishError("the version " + shown(text) + " is not valid UTF-8");
    if (form == VersionForm::number) {
        const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() || !value.is_number() ||
            (value.is_number_float() && !std::isfinite(value.get<double>())))
            throw PublishError("--version-number " + shown(text) +
                               " is not a JSON number such as 42 or 1.5; publish other versions "
                               "as text with --version");
        if (dump_compact(value) != text)
            throw PublishError("--version-number " + shown(text) + " would be published as " +
                               dump_compact(value) + ", and launchers compare numbers by value (" +
                               dump_compact(value) + " and " + text +
                               " are one version to them); publish the text with --version " +
                               text + ", or write the number as " + dump_compact(value));
        if (is_empty_value(value))
            throw PublishError("--version-number " + text +
                               " is what launchers read as no version at all; choose another");
        return value;
    }
    std::string value = text;
    // The form that once asked for text explicitly: the text inside the quotes.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        const Json literal = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (!literal.is_string())
            throw PublishError("the version " + shown(text) +
                               " is neither text nor a JSON string; drop the quotes");
        value = literal.get<std::string>();
    }
    if (value.empty())
        throw PublishError("the version is empty, which launchers read as no version at all");
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw PublishError("the version " + shown(value) +
                               " holds a control character; type it without one");
    if (value.front() == ' ' || value.back() == ' ')
        throw PublishError("the version " + shown(value) +
                           " begins or ends with a blank, which would make two versions look "
                           "alike; type it without");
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
    check_folders(client, out);
    if (is_empty_value(options.version))
        throw PublishError("the version is missing or one that the launcher reads as missing");
    if (options.serial <= 0) throw PublishError("the publication serial must be above 0");
    // Before the output folder's content: a version already live is the refusal that matters
    // when its earlier publication is still in the folder named after it.
    if (!options.previous.empty()) check_against_live(options, read_live(options.previous));
    check_out_empty(out);
    if (options.map_threshold < 0 || !blockmap::valid_block_size(options.map_block_size))
        throw PublishError(
            "the block map threshold must be 0 or more, and the block size a "
            "power of two from 4 KiB to 16 MiB");

    Summary summary;
    std::string launcher_path;
    std::string launcher_name = options.launcher_name;
    if (options.launcher) {
        std::error_code ec;
        if (!fs::is_regular_file(*options.launcher, ec))
            throw PublishError(
                "the launcher executable " + shown(*options.launcher) +
                (fs::exists(*options.launcher, ec) ? " is not a file" : " does not exist") +
                "; build it (cmake --build BUILD_FOLDER --target VeskLauncher) "
                "and name it with --launcher");
        const std::string file_name = options.launcher->filename().string();
        launcher_path =
            options.launcher_path.empty() ? "launcher/" + file_name : options.launcher_path;
        if (launcher_name.empty()) launcher_name = file_name;
        try {
            (void)safe_rel(launcher_path);
        } catch (const std::exception&) {
            throw PublishError("the launcher path " + shown(launcher_path) +
                               " is not a relative path under the base; give --launcher-path "
                               "as e.g. launcher/VeskLauncher.exe");
        }
        if (!valid_utf8(launcher_path))
            throw PublishError("the launcher path " + shown(launcher_path) +
                               " is not valid UTF-8; give another --launcher-path");
        summary.launcher_build = check_launcher_build(options);
    } else if (!options.launcher_path.empty()) {
        throw PublishError("a launcher path needs the launcher executable (--launcher)");
    } else if (options.launcher_settings) {
        throw PublishError("--launcher-settings needs the launcher executable (--launcher)");
    }
    if (launcher_name.empty()) launcher_name = DEFAULT_LAUNCHER_NAME;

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
    // The block maps' and the signatures' folders belong to the publication, whether or not
    // they hold anything this time.
    const struct {
        const char* folder;
        const char* what;
    } reserved[] = {{blockmap::FOLDER, "its block maps"}, {SIGNATURES_FOLDER, "its signatures"}};
    for (const auto& r : reserved) {
        const std::string folder = platform::normalize_for_compare(r.folder);
        const std::string told = std::string(", where the publication keeps ") + r.what;
        for (const std::string& rel : own)
            if (platform::normalize_for_compare(rel).starts_with(folder + "\\"))
                problems.push_back(shown(rel) + ": lies in " + shown(std::string(r.folder)) + told);
        for (const Item& item : items) {
            const std::string folded = platform::normalize_for_compare(item.rel);
            if (folded == folder || folded.starts_with(folder + "\\"))
                problems.push_back(shown(item.rel) + ": lies in " + shown(std::string(r.folder)) +
                                   told);
        }
    }
    check_collisions(own, items, problems);
    if (!problems.empty()) throw PublishError(join_lines(problems));

    summary.files = items.size();
    if (options.launcher) items.emplace_back(launcher_path, *options.launcher);

    const bool created = !fs::exists(out);
    try {
        std::error_code ec;
        fs::create_directories(out, ec);
        if (ec)
            refuse("cannot make the output folder " + shown(out), ec,
                   "name a folder with --out where this user may write");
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
            // Beside their documents, and under the digests of the documents they sign (which
            // the upload puts on the servers before any document), before version.json appears.
            fs::create_directories(out / SIGNATURES_FOLDER);
            for (const auto& [name, text] :
                 {std::pair{MANIFEST_NAME, &plain}, std::pair{VERSION_NAME, &version_text}}) {
                const std::string signature = sign_document(*text, name, *options.sign_key);
                write_file_atomically(out / safe_rel(signature_path(*text)), signature);
                write_file_atomically(out / (std::string(name) + SIGNATURE_SUFFIX), signature);
            }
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
