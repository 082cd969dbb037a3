// The update run: version check, self-replacement, quick check, full verification, stale
// pieces, disk space, parallel downloads.
#include "update/updater.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/platform.h"
#include "update/file_access.h"
#include "update/parallel_hash.h"
#include "update/quick_check.h"
#include "update/self_update.h"
#include "update/worker_pool.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSpareBytes = 268'435'456;  // 256 MiB kept free beyond the downloads

// The file's status, or nothing when there is no file; other failures reach the caller.
std::optional<platform::FileStatus> status_if_present(const fs::path& path) {
    try {
        return platform::file_status(path);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::no_such_file_or_directory ||
            e.code() == std::errc::not_a_directory)
            return std::nullopt;
        throw;
    }
}

// a + b, or a FormatError when the sum leaves 64 bits (sizes come from the server).
std::int64_t add_sizes(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) throw FormatError("목록의 크기 합계가 너무 크다");
    return sum;
}

std::string format_text(const char* format, auto... values) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, values...);
    return buf;
}

std::vector<std::string> without_trailing_slashes(const std::vector<std::string>& bases) {
    std::vector<std::string> out;
    for (std::string b : bases) {
        while (!b.empty() && b.back() == '/')
            b.pop_back();
        out.push_back(std::move(b));
    }
    return out;
}

// The manifest's paths as the verification pass meets them: each checked by the path rule, and
// refused when it repeats one or passes through a link below the client folder.
class ListedPaths {
  public:
    ListedPaths(const fs::path& d, std::string launcher_name)
        : d_(d), launcher_name_(std::move(launcher_name)) {}

    // The local path of `rel`.
    fs::path check(const std::string& rel) {
        check_listed_path(rel, launcher_name_);
        fs::path path = d_ / safe_rel(rel);
        // Two records for one file (also by Windows' case-blind comparison) would put two
        // workers on one destination.
        if (!seen_.insert(platform::normalize_for_compare(rel)).second)
            throw FormatError("목록에 같은 경로가 두 번 있다: " + quote_for_message(rel));
        // Below the client folder nothing is written through a link: a listed path whose
        // folders pass through one is refused before anything is written.
        const std::string folder =
            rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
        if (!folder.empty() && !plain_folders_.contains(folder)) {
            if (const auto link = platform::link_on_the_way(d_, path))
                throw std::runtime_error(
                    "목록의 경로가 링크를 지난다: " + quote_for_message(rel) + " (" +
                    quote_for_message(platform::utf8_of(link->lexically_relative(d_))) + ")");
            plain_folders_.insert(folder);
        }
        return path;
    }

  private:
    const fs::path& d_;
    const std::string launcher_name_;
    std::unordered_set<std::string> seen_;
    // Folders of listed paths already known not to be links (or to be missing).
    std::unordered_set<std::string> plain_folders_;
};

}  // namespace

// The client folder's state as a run finds it: the hash index, the local copy and, when there is
// a copy, the quick check's answer for it.
struct Updater::LocalState {
    std::optional<Index> index;
    std::optional<LocalCopy> local;
    bool quick = false;
    std::exception_ptr failure;
};

// A file that the run downloads.
struct Updater::Needed {
    const Json* record;  // until its targets are read (the manifest's tree goes then)
    std::string rel;
    std::int64_t size;
    // Its place, as the system spells it: for thousands of files a path object's list of parts
    // takes several times the memory of the text.
    fs::path::string_type local;
    std::string hash;  // read from the record when the piece clean-up first needs it
    std::unique_ptr<BlockMapRef> map = nullptr;        // read with the hash; few files have one
    std::unique_ptr<CompressedRef> object = nullptr;   // read with the hash
    std::optional<LocalSource> source = std::nullopt;  // another file that holds the content
    // When the source is a needed file's present content: that file's place in the run.
    std::size_t source_needed = SIZE_MAX;
};

template <class T>
std::unique_ptr<T> boxed(std::optional<T> value) {
    return value ? std::make_unique<T>(std::move(*value)) : nullptr;
}

std::vector<std::size_t> largest_first(const std::vector<std::int64_t>& sizes) {
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

Updater::Updater(fs::path d_, const std::vector<std::string>& bases_, Post post_,
                 UpdaterOptions options)
    : d(std::move(d_)),
      bases(without_trailing_slashes(bases_)),
      post(std::move(post_)),
      options_(std::move(options)),
      server_(d, bases, options_.publish_keys, options_.sleep, options_.note),
      downloader_(d, bases, post, options_) {}

bool Updater::self_update(const Json& doc) {
    return vesk::self_update(doc, {options_.program, d, downloader_, post, options_.replace,
                                   options_.sleep, options_.note});
}

bool Updater::quick_ok(const LocalCopy& local, const Index& index) {
    const auto statuses = quick_look(d, launcher_name_in(d, options_.program), local);
    return statuses && quick_compare(local, index, *statuses);
}

RunResult Updater::run() {
    LocalState state;
    const std::optional<Json> version = read_local_and_version(state);
    // (The documents' signatures and serials were checked base by base as they were fetched.)
    if (version && self_update(*version)) return RunResult::restarted;
    // A repair reads every file: the quick path's answer is not taken.
    if (!options_.repair && unchanged(state, version)) return RunResult::ok;

    Json manifest = server_.fetch_manifest(version ? &*version : nullptr);
    // The update proper begins: a folder that the player cannot write is told now, before
    // anything is hashed, written or fetched.
    check_writable(d);
    server_.remember_serial(version ? *version : manifest);
    if (!version && self_update(manifest)) return RunResult::restarted;

    Index& index = *state.index;
    std::vector<Needed> need = verify(manifest["files"], index);
    remove_long_pieces(need);
    // The hashing work of this pass survives any later failure. A client folder named for a
    // fresh install may not exist yet: it is made here, before its first file.
    fs::create_directories(d);
    index.save();
    read_targets(need);
    clear_stale_pieces(need);
    find_local_sources(need, index);
    if (need.empty()) {
        save_local_manifest(d, manifest);
        post(Event::status("최신 판입니다"));
        return RunResult::ok;
    }

    const std::int64_t total = check_disk(need);
    check_none_held(replaced_files(need), d / GAME_EXE, options_.sleep,
                    options_.held ? options_.held : HeldCheck(platform::held_now),
                    [this](const std::string& rel) {
                        post(Event::status("다른 프로그램이 " + display_path(rel) +
                                           " 을(를) 쓰고 있어 기다리는 중…"));
                    });
    // The manifest's tree takes several times the memory of its text, and the downloads need
    // none of it (their records were read above): only the text stays, for the local copy
    // written once they are done.
    const std::string manifest_text = dump_compact(manifest);
    for (Needed& n : need)
        n.record = nullptr;
    manifest = Json();
    platform::return_free_memory();
    download_all(need, total, index);
    platform::return_free_memory();  // the download threads' buffers, before the saves' own
    index.save();
    save_local_manifest_text(d, manifest_text);
    post(Event::status(format_text("업데이트 완료 (%d개)", static_cast<int>(need.size()))));
    return RunResult::ok;
}

// On an unchanged client the version request and the quick check are the whole start: the
// client folder's state is read and checked on a thread of its own while the request is on its
// way (both only read; the answer is used only where the versions match).
std::optional<Json> Updater::read_local_and_version(LocalState& state) {
    // The version document's checks need the local copy's serial (the rollback floor): handed
    // over as soon as the copy is read, whatever happens after.
    std::promise<std::int64_t> copy_serial;
    server_.use_local_serial(copy_serial.get_future().share());
    std::optional<Json> version;
    {
        // Joined when this block is left, a failed request included.
        const std::jthread reader =
            on_own_thread_or_here([this, &state, &copy_serial] { read_local(state, copy_serial); });
        version = server_.fetch_version();
    }
    if (state.failure) std::rethrow_exception(state.failure);
    return version;
}

void Updater::read_local(LocalState& state, std::promise<std::int64_t>& copy_serial) {
    bool serial_told = false;
    try {
        // The index is read beside the local copy and the files' examination, which do not
        // need it; the comparison waits for it.
        std::exception_ptr index_failure;
        std::optional<std::vector<platform::FileStatus>> statuses;
        {
            const std::jthread index_reader = on_own_thread_or_here([this, &state, &index_failure] {
                try {
                    state.index.emplace(d);
                } catch (...) {
                    index_failure = std::current_exception();
                }
            });
            state.local = load_local_copy(d);
            copy_serial.set_value(state.local ? state.local->serial : 0);
            serial_told = true;
            if (state.local)
                statuses = quick_look(d, launcher_name_in(d, options_.program), *state.local);
        }
        if (index_failure) std::rethrow_exception(index_failure);
        if (statuses) state.quick = quick_compare(*state.local, *state.index, *statuses);
    } catch (...) {
        state.failure = std::current_exception();
    }
    if (!serial_told) copy_serial.set_value(0);
}

// The quick path: nothing changed since the last complete update.
bool Updater::unchanged(const LocalState& state, const std::optional<Json>& version) {
    if (!version || !state.local || !(state.local->version == (*version)["version"])) return false;
    post(Event::status("파일 확인 중…"));
    if (!state.quick) return false;
    server_.remember_serial(*version);
    post(Event::bytes(1, 1));
    post(Event::status("최신 판입니다"));
    return true;
}

// The verification pass: the files whose content differs from their records (missing, of
// another size, another hash), in the manifest's order. Hashes it computes go into `index`; a
// repair takes none from it. The files to read are hashed side by side (parallel_hash.h).
std::vector<Updater::Needed> Updater::verify(const Json& files, Index& index) {
    post(Event::status(options_.repair ? REPAIR_CHECKING_TEXT : "파일 확인 중…"));
    std::int64_t check_total = 0;
    for (const Json& record : files)
        check_total = add_sizes(check_total, record_size(record));
    std::int64_t check_count = 0;

    // Per listed file, in the manifest's order: needed without reading, kept, known from the
    // index, or to be hashed (its place in `to_hash`).
    struct Listed {
        const Json* record;
        std::string rel;
        std::int64_t size;
        fs::path::string_type path;  // (as Needed::local)
        bool needed = false;
        std::optional<std::string> hash{};
        std::size_t hashed = 0;
    };
    std::vector<Listed> listed_files;
    listed_files.reserve(files.size());
    std::vector<FileToHash> to_hash;
    bool read_any = false;
    ListedPaths listed(d, launcher_name_in(d, options_.program));
    for (const Json& record : files) {
        Listed f{&record, record_path(record), record_size(record), {}};
        const fs::path path = listed.check(f.rel);
        f.path = path.native();

        const std::optional<platform::FileStatus> now = status_if_present(path);
        if (!now || record_only_when_missing(record) || now->size != f.size) {
            // Missing or of another size: needed. Present, and fetched only when missing: kept.
            f.needed = !now || !record_only_when_missing(record);
            check_count += f.size;
        } else if (!options_.repair && (f.hash = index.get(f.rel, *now))) {
            check_count += f.size;
            read_any = true;
        } else {
            read_any = true;
            f.hashed = to_hash.size() + 1;
            to_hash.push_back({path, f.size});
        }
        listed_files.push_back(std::move(f));
    }
    // Files only missing or of another size are no check to report (a fresh install's pass).
    if (read_any) post(Event::bytes(check_count, check_total));

    const std::vector<std::string> hashes =
        hash_files(to_hash, usable_cores(), [&](std::int64_t n) {
            check_count += n;
            post(Event::bytes(check_count, check_total));
        });

    const auto needs = [&](const Listed& f) {
        return f.needed || (f.hash && *f.hash != record_hash(*f.record));
    };
    std::vector<Needed> need;
    for (Listed& f : listed_files) {
        if (f.hashed) f.hash = hashes[f.hashed - 1];
    }
    need.reserve(
        static_cast<std::size_t>(std::count_if(listed_files.begin(), listed_files.end(), needs)));
    for (Listed& f : listed_files) {
        if (f.hashed) index.put(f.rel, fs::path(f.path), *f.hash);
        // The listed file's names move to its download: a first install needs every one.
        if (needs(f)) need.push_back({f.record, std::move(f.rel), f.size, std::move(f.path), {}});
    }
    if (options_.repair)
        post(Event::status(
            format_text("검사 완료: 다시 받을 파일 %d개", static_cast<int>(need.size()))));
    return need;
}

// A piece longer than its record (left by an older launcher or planted) goes before any state
// file is written: on a disk it filled, the saves that follow would fail on every start.
void Updater::remove_long_pieces(const std::vector<Needed>& need) {
    for (const Needed& n : need) {
        try {
            const fs::path piece = part_path(fs::path(n.local), record_hash(*n.record));
            if (platform::entry_kind(piece) == platform::EntryKind::file &&
                platform::file_status(piece).size > n.size)
                platform::remove_file(piece);
        } catch (const std::exception&) {
            // A record without a usable "h" fails below, where the hash is read; a piece that
            // cannot be removed is met again by its download.
        }
    }
}

// Every needed file's hash and block map, from its record.
void Updater::read_targets(std::vector<Needed>& need) {
    for (Needed& n : need) {
        n.hash = record_hash(*n.record);
        n.map = boxed(block_map_of(*n.record));
        try {
            n.object = boxed(compressed_of(*n.record, n.size));
        } catch (const FormatError& e) {
            // A member this launcher cannot use: the file is fetched as it lies.
            note_if(options_.note, "압축 파일 항목 무시 " + n.rel + ": " + e.what());
        }
    }
}

// Stale pieces: every piece that no download of this run can resume.
void Updater::clear_stale_pieces(const std::vector<Needed>& need) {
    std::unordered_set<std::string> keep;
    for (const Needed& n : need) {
        const fs::path part = part_path(fs::path(n.local), n.hash);
        keep.insert(platform::normalize_for_compare(platform::utf8_of(part)));
        // A delta's plan beside its piece goes with it.
        if (n.map) keep.insert(platform::normalize_for_compare(platform::utf8_of(plan_path(part))));
    }
    platform::walk_files(d, [&](const fs::path& file) {
        const std::string name = platform::utf8_of(file.filename());
        if (!name.ends_with(PART) ||
            keep.contains(platform::normalize_for_compare(platform::utf8_of(file))))
            return;
        try {
            platform::remove_file(file);
        } catch (const std::exception&) {
            // Held or protected: it stays, and a later run tries again.
        }
    });
}

// For each needed file, another file of the client folder that the index knows to hold its
// content and that is still as indexed (a file renamed or moved by the publication, or a
// duplicate). Only stats the few candidates; nothing is hashed here.
void Updater::find_local_sources(std::vector<Needed>& need, const Index& index) {
    if (need.empty()) return;
    std::unordered_map<std::string_view, std::vector<std::size_t>> wanted;  // hash -> needed
    std::unordered_map<std::string, std::size_t> replaced;  // a needed file's path -> its place
    for (std::size_t i = 0; i < need.size(); ++i) {
        replaced.emplace(platform::normalize_for_compare(need[i].rel), i);
        if (need[i].size > 0) wanted[need[i].hash].push_back(i);
    }
    const std::string launcher_name = launcher_name_in(d, options_.program);
    // The file at `rel` when it is still as `entry` recorded it.
    auto as_indexed = [&](const std::string& rel,
                          const IndexEntry& entry) -> std::optional<LocalSource> {
        try {
            // The index file may be damaged or planted: its paths pass the rules of listed ones.
            check_listed_path(rel, launcher_name);
            fs::path path = d / safe_rel(rel);
            const std::optional<platform::FileStatus> now = status_if_present(path);
            if (!now || now->size != entry.size || now->mtime_ns != entry.mtime_ns)
                return std::nullopt;
            return LocalSource{std::move(path), *now};
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // Files this run replaces serve only where no other file does.
    std::vector<std::pair<const std::pair<std::string, IndexEntry>*, std::size_t>> later;
    for (const auto& item : index.entries()) {
        const auto& [rel, entry] = item;
        const auto it = wanted.find(entry.hash);
        if (it == wanted.end() || entry.size <= 0) continue;
        if (const auto r = replaced.find(platform::normalize_for_compare(rel));
            r != replaced.end()) {
            later.emplace_back(&item, r->second);
            continue;
        }
        const std::optional<LocalSource> source = as_indexed(rel, entry);
        if (!source) continue;
        // (One content has one size: a record that says otherwise fails its own check.)
        for (const std::size_t i : it->second)
            if (need[i].size == entry.size) need[i].source = source;
        wanted.erase(it);
    }
    // A file being replaced is read before it is replaced: its replacement waits for the copies
    // from it (download_all). A file that copies from one is never read that way itself, so no
    // two files wait for each other.
    std::vector<char> reads(need.size()), read(need.size());
    // In the manifest's order, whatever order the index's entries came in.
    std::stable_sort(later.begin(), later.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    for (const auto& [item, y] : later) {
        const auto& [rel, entry] = *item;
        const auto it = wanted.find(entry.hash);
        if (it == wanted.end() || reads[y]) continue;
        std::optional<LocalSource> source;
        std::vector<std::size_t>& waiting = it->second;
        for (auto i = waiting.begin(); i != waiting.end();) {
            if (*i == y || read[*i] || need[*i].size != entry.size ||
                !(source || (source = as_indexed(rel, entry)))) {
                ++i;
                continue;
            }
            need[*i].source = source;
            need[*i].source_needed = y;
            reads[*i] = true;
            read[y] = true;
            i = waiting.erase(i);
        }
        if (waiting.empty()) wanted.erase(it);
    }
}

// The bytes to download; LauncherError when the disk cannot take them with room to spare,
// counted in full even where a piece already lies on disk.
std::int64_t Updater::check_disk(const std::vector<Needed>& need) {
    // Within the check total, which was summed without overflow.
    const std::int64_t total =
        std::accumulate(need.begin(), need.end(), std::int64_t{0},
                        [](std::int64_t sum, const Needed& n) { return sum + n.size; });
    const std::uint64_t free =
        options_.free_space ? options_.free_space(d) : platform::free_space(d);
    const std::uint64_t wanted = static_cast<std::uint64_t>(total) + kSpareBytes;
    if (free < wanted)
        throw LauncherError(format_text("디스크 공간이 부족합니다 — %.1fGB 가 더 필요합니다.",
                                        static_cast<double>(wanted - free) / 1e9));
    return total;
}

// The files that the downloads will replace: the needed ones that exist.
std::vector<FileToReplace> Updater::replaced_files(const std::vector<Needed>& need) {
    std::vector<FileToReplace> files;
    for (const Needed& n : need)
        if (fs::path local(n.local); platform::entry_exists(local))
            files.push_back({std::move(local), n.rel});
    return files;
}

// Parallel downloads, largest first; equal sizes keep their manifest order. Each file is
// recorded in `index` as it arrives.
void Updater::download_all(const std::vector<Needed>& need, std::int64_t total, Index& index) {
    // Counters; no worker exists yet.
    downloader_.start(total);
    downloader_.deltas.start(need.size(), total);
    post(Event::status(format_text("업데이트 받는 중… (%d개 · %.1fMB)",
                                   static_cast<int>(need.size()),
                                   static_cast<double>(total) / 1e6)));

    std::vector<std::int64_t> sizes;
    for (const Needed& n : need)
        sizes.push_back(n.size);
    // Sources of this run's own: files of one content that the folder does not hold yet are
    // fetched once, and the others copied from the first once it is in place.
    std::vector<std::optional<LocalSource>> sources;
    for (const Needed& n : need)
        sources.push_back(n.source);
    std::unordered_map<std::string, std::size_t> first_of;  // hash and size -> first needed
    std::unordered_map<std::size_t, std::vector<std::size_t>> waiting;  // first -> the others
    // A file that others copy from before it is replaced waits for those copies.
    std::vector<int> readers(need.size());
    std::vector<char> held(need.size());
    for (const Needed& n : need)
        if (n.source_needed != SIZE_MAX) ++readers[n.source_needed];
    WorkerPool pool(WORKERS);
    auto submit = [&](std::size_t i) {
        if (readers[i] > 0) {
            held[i] = true;
            return;
        }
        pool.submit(i, [this, &need, &sources, i] {
            downloader_.download(need[i].rel, need[i].size, need[i].hash, fs::path(need[i].local),
                                 need[i].map.get(), sources[i] ? &*sources[i] : nullptr,
                                 need[i].object.get());
        });
    };
    for (std::size_t i : largest_first(sizes)) {
        if (!sources[i] && need[i].size > 0) {
            const auto [first, inserted] =
                first_of.try_emplace(need[i].hash + ' ' + std::to_string(need[i].size), i);
            if (!inserted) {
                waiting[first->second].push_back(i);
                continue;
            }
        }
        submit(i);
    }
    for (std::size_t taken = 0; taken < need.size(); ++taken) {
        const WorkerPool::Done done = pool.next();
        // The pool's destructor waits for every submitted download before this leaves.
        if (done.error) std::rethrow_exception(done.error);
        const Needed& n = need[done.id];
        index.put(n.rel, fs::path(n.local), n.hash);
        post(Event::file(n.rel));
        if (n.source_needed != SIZE_MAX && --readers[n.source_needed] == 0 && held[n.source_needed])
            submit(n.source_needed);
        if (const auto it = waiting.find(done.id); it != waiting.end()) {
            // Workers never put into the index: its entry is the file as it was put in place.
            const IndexEntry* entry = index.find(n.rel);
            for (const std::size_t i : it->second) {
                if (entry)
                    sources[i] = LocalSource{fs::path(n.local), {entry->size, entry->mtime_ns}};
                submit(i);
            }
        }
    }
}

}  // namespace vesk
