// The update run: version check, self-replacement, quick check, full verification, stale
// pieces, disk space, parallel downloads.
#include <algorithm>
#include <exception>
#include <future>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/platform.h"
#include "update/download.h"
#include "update/errors.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/updater.h"
#include "update/worker_pool.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSpareBytes = 268'435'456;  // 256 MiB kept free beyond the downloads
// The quick check's lookups go to at most this many threads, each with at least kQuickLookPart
// records (fewer are not worth a thread).
constexpr std::size_t kQuickLookThreads = 4;
constexpr std::size_t kQuickLookPart = 1024;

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

struct Needed {
    const Json* record;
    std::string rel;
    std::int64_t size;
    fs::path local;
    std::string hash;  // read from the record when the piece clean-up first needs it
    std::optional<BlockMapRef> map = std::nullopt;  // read with the hash
};

// a + b, or a FormatError when the sum leaves 64 bits (sizes come from the server).
std::int64_t add_sizes(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) throw FormatError("목록의 크기 합계가 너무 크다");
    return sum;
}

// The client folder's state as a run finds it: the hash index, the local copy and, when there is
// a copy, the quick check's answer for it.
struct LocalState {
    std::optional<Index> index;
    std::optional<LocalCopy> local;
    bool quick = false;
    std::exception_ptr failure;
};

std::string format_text(const char* format, auto... values) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, values...);
    return buf;
}

}  // namespace

std::string launcher_name_in(const fs::path& d, const RunningProgram& program) {
    if (!program.packaged) return {};
    const fs::path& exe = program.executable;
    if (platform::normalize_for_compare(platform::utf8_of(exe.parent_path())) !=
        platform::normalize_for_compare(platform::utf8_of(d)))
        return {};
    return platform::utf8_of(exe.filename());
}

std::vector<std::size_t> largest_first(const std::vector<std::int64_t>& sizes) {
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

bool Updater::quick_ok(const LocalCopy& local, const Index& index) {
    const auto statuses = quick_look(local);
    return statuses && quick_compare(local, index, *statuses);
}

std::optional<std::vector<platform::FileStatus>> Updater::quick_look(const LocalCopy& local) {
    // The local copy is a cache: a record it cannot use (not an object, a member missing or
    // malformed, a path the rule refuses or the launcher owns) makes the answer no, and the
    // run then fetches the manifest as if there were no copy.
    const std::string launcher_name = launcher_name_in(d, options.program);
    const std::vector<LocalRecord>& files = local.files;
    std::vector<platform::FileStatus> statuses(files.size());
    if (files.empty()) return statuses;
    // Every start runs this over thousands of files: they are examined relative to the client
    // folder, opened once, by their checked manifest text.
    std::optional<platform::Folder> folder;
    try {
        folder.emplace(d);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Records [begin, end) into their statuses; false where the answer is no.
    auto look = [&](std::size_t begin, std::size_t end) {
        try {
            for (std::size_t i = begin; i < end; ++i) {
                if (!files[i].path) return false;
                check_listed_path(*files[i].path, launcher_name);
                statuses[i] = folder->file_status(*files[i].path);
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // The lookups are answered from the system's caches at the speed of a core: thousands of
    // them are shared among the cores (the version request meanwhile waits on the network).
    const std::size_t parts =
        std::min({std::max<std::size_t>(std::thread::hardware_concurrency(), 1), kQuickLookThreads,
                  std::max<std::size_t>(files.size() / kQuickLookPart, 1)});
    std::vector<char> answers(parts, 1);
    {
        std::vector<std::jthread> helpers;
        const std::size_t step = (files.size() + parts - 1) / parts;
        for (std::size_t k = 1; k < parts; ++k) {
            const std::size_t begin = std::min(k * step, files.size());
            const std::size_t end = std::min(begin + step, files.size());
            try {
                helpers.emplace_back(
                    [&look, &answers, k, begin, end] { answers[k] = look(begin, end); });
            } catch (const std::system_error&) {
                answers[k] = look(begin, end);  // no thread to be had: here, in turn
            }
        }
        answers[0] = look(0, std::min(step, files.size()));
    }
    if (std::find(answers.begin(), answers.end(), 0) != answers.end()) return std::nullopt;
    return statuses;
}

bool Updater::quick_compare(const LocalCopy& local, const Index& index,
                            const std::vector<platform::FileStatus>& statuses) {
    if (statuses.size() != local.files.size()) return false;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        const LocalRecord& record = local.files[i];
        const platform::FileStatus& now = statuses[i];
        if (record.only_when_missing) continue;
        if (!record.path || !record.size || !record.hash || now.size != *record.size) return false;
        const IndexEntry* entry = index.find(*record.path);
        if (!entry || entry->hash.empty() || entry->size != now.size ||
            entry->mtime_ns != now.mtime_ns || entry->hash != record.hash_text())
            return false;
    }
    return true;
}

RunResult Updater::run() {
    // 1. Version and self-replacement. On an unchanged client the version request and the
    // quick check are the whole start: the client folder's state is read and checked on a
    // thread of its own while the request is on its way (both only read; the answer is used
    // only where the versions match).
    LocalState state;
    std::optional<Json> version;
    // The version document's checks need the local copy's serial (the rollback floor): handed
    // over as soon as the copy is read, whatever happens after.
    std::promise<std::int64_t> copy_serial;
    local_serial = copy_serial.get_future().share();
    {
        auto read_local = [this, &state, &copy_serial] {
            bool serial_told = false;
            try {
                // The index is read beside the local copy and the files' examination, which
                // do not need it; the comparison waits for it.
                std::exception_ptr index_failure;
                auto read_index = [this, &state, &index_failure] {
                    try {
                        state.index.emplace(d);
                    } catch (...) {
                        index_failure = std::current_exception();
                    }
                };
                std::optional<std::vector<platform::FileStatus>> statuses;
                {
                    std::jthread index_reader;
                    try {
                        index_reader = std::jthread(read_index);
                    } catch (const std::system_error&) {
                        read_index();
                    }
                    state.local = load_local_copy(d);
                    copy_serial.set_value(state.local ? state.local->serial : 0);
                    serial_told = true;
                    if (state.local) statuses = quick_look(*state.local);
                }
                if (index_failure) std::rethrow_exception(index_failure);
                if (statuses) state.quick = quick_compare(*state.local, *state.index, *statuses);
            } catch (...) {
                state.failure = std::current_exception();
            }
            if (!serial_told) copy_serial.set_value(0);
        };
        std::jthread reader;  // joined when this block is left, a failed request included
        try {
            reader = std::jthread(read_local);
        } catch (const std::system_error&) {
            read_local();  // no thread to be had: one after the other
        }
        version = fetch_version();
    }
    if (state.failure) std::rethrow_exception(state.failure);
    // (The documents' signatures and serials were checked base by base as they were fetched.)
    if (version && self_update(*version)) return RunResult::restarted;

    // 2. Local state (read above).
    Index& index = *state.index;
    const std::optional<LocalCopy>& local = state.local;

    // 3. Quick path: nothing changed since the last complete update.
    if (version && local && local->version == (*version)["version"]) {
        post(Event::status("파일 확인 중…"));
        if (state.quick) {
            remember_serial(*version);
            post(Event::bytes(1, 1));
            post(Event::status("최신 판입니다"));
            return RunResult::ok;
        }
    }

    // 4. Manifest.
    const Json manifest = fetch_manifest(version ? &*version : nullptr);
    remember_serial(version ? *version : manifest);
    if (!version && self_update(manifest)) return RunResult::restarted;

    // 5. Verification pass.
    post(Event::status("파일 확인 중…"));
    const Json& files = manifest["files"];
    std::int64_t check_total = 0;
    for (const Json& record : files)
        check_total = add_sizes(check_total, record_size(record));
    std::int64_t check_count = 0;
    auto on_hash = [&](std::int64_t n) {
        check_count += n;
        post(Event::bytes(check_count, check_total));
    };

    std::vector<Needed> need;
    std::unordered_set<std::string> seen;
    const std::string launcher_name = launcher_name_in(d, options.program);
    // Folders of listed paths already known not to be links (or to be missing).
    std::unordered_set<std::string> plain_folders;
    for (const Json& record : files) {
        const std::string rel = record_path(record);
        check_listed_path(rel, launcher_name);
        const fs::path path = d / safe_rel(rel);
        // Two records for one file (also by Windows' case-blind comparison) would put two
        // workers on one destination.
        if (!seen.insert(platform::normalize_for_compare(rel)).second)
            throw FormatError("목록에 같은 경로가 두 번 있다: " + quote_for_message(rel));
        // Below the client folder nothing is written through a link: a listed path whose
        // folders pass through one is refused before anything is written.
        const std::string folder =
            rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
        if (!folder.empty() && !plain_folders.contains(folder)) {
            if (const auto link = platform::link_on_the_way(d, path))
                throw std::runtime_error(
                    "목록의 경로가 링크를 지난다: " + quote_for_message(rel) + " (" +
                    quote_for_message(platform::utf8_of(link->lexically_relative(d))) + ")");
            plain_folders.insert(folder);
        }
        const std::int64_t size = record_size(record);

        const std::optional<platform::FileStatus> now = status_if_present(path);
        if (!now) {
            need.push_back({&record, rel, size, path, {}});
            check_count += size;
            continue;
        }
        if (record_only_when_missing(record)) {
            check_count += size;
            continue;
        }
        if (now->size != size) {
            need.push_back({&record, rel, size, path, {}});
            check_count += size;
            continue;
        }
        std::optional<std::string> hash = index.get(rel, *now);
        if (hash) {
            check_count += size;
        } else {
            hash = sha256_file(path, on_hash);
            index.put(rel, path, *hash);
        }
        post(Event::bytes(check_count, check_total));
        if (*hash != record_hash(record)) need.push_back({&record, rel, size, path, {}});
    }

    // A piece longer than its record (left by an older launcher or planted) goes before any
    // state file is written: on a disk it filled, the saves below would fail on every start.
    for (Needed& n : need) {
        try {
            const fs::path piece = part_path(n.local, record_hash(*n.record));
            if (platform::entry_kind(piece) == platform::EntryKind::file &&
                platform::file_status(piece).size > n.size)
                platform::remove_file(piece);
        } catch (const std::exception&) {
            // A record without a usable "h" fails below, where the hash is read; a piece that
            // cannot be removed is met again by its download.
        }
    }

    // 6. The hashing work of this pass survives any later failure. A client folder named for
    // a fresh install may not exist yet: it is made here, before its first file.
    fs::create_directories(d);
    index.save();

    // 7. Stale pieces: every piece that no download of this run can resume.
    std::unordered_set<std::string> keep;
    for (Needed& n : need) {
        n.hash = record_hash(*n.record);
        const fs::path part = part_path(n.local, n.hash);
        keep.insert(platform::normalize_for_compare(platform::utf8_of(part)));
        // A delta's plan beside its piece goes with it.
        n.map = block_map_of(*n.record);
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

    // 8. Nothing needed.
    if (need.empty()) {
        save_local_manifest(d, manifest);
        post(Event::status("최신 판입니다"));
        return RunResult::ok;
    }

    // 9. Disk space, counted in full even where a piece already lies on disk.
    // Within the check total, which was summed without overflow.
    const std::int64_t total =
        std::accumulate(need.begin(), need.end(), std::int64_t{0},
                        [](std::int64_t sum, const Needed& n) { return sum + n.size; });
    const std::uint64_t free = options.free_space ? options.free_space(d) : platform::free_space(d);
    const std::uint64_t wanted = static_cast<std::uint64_t>(total) + kSpareBytes;
    if (free < wanted)
        throw LauncherError(format_text("디스크 공간이 부족합니다 — %.1fGB 가 더 필요합니다.",
                                        static_cast<double>(wanted - free) / 1e9));

    // 10. Counters; no worker exists yet.
    total_bytes = total;
    done_bytes = 0;
    deltas.start(need.size(), total);
    post(Event::status(format_text("업데이트 받는 중… (%d개 · %.1fMB)",
                                   static_cast<int>(need.size()),
                                   static_cast<double>(total) / 1e6)));

    // 11. Parallel downloads, largest first; equal sizes keep their manifest order.
    std::vector<std::int64_t> sizes;
    for (const Needed& n : need)
        sizes.push_back(n.size);
    const std::vector<std::size_t> order = largest_first(sizes);
    {
        WorkerPool pool(WORKERS);
        for (std::size_t i : order) {
            pool.submit(i, [this, &need, i] {
                download(need[i].rel, need[i].size, need[i].hash, need[i].local,
                         need[i].map ? &*need[i].map : nullptr);
            });
        }
        for (std::size_t taken = 0; taken < need.size(); ++taken) {
            const WorkerPool::Done done = pool.next();
            // The pool's destructor waits for every submitted download before this leaves.
            if (done.error) std::rethrow_exception(done.error);
            index.put(need[done.id].rel, need[done.id].local, need[done.id].hash);
            post(Event::file(need[done.id].rel));
        }
    }

    // 12. Completion.
    index.save();
    save_local_manifest(d, manifest);
    post(Event::status(format_text("업데이트 완료 (%d개)", static_cast<int>(need.size()))));
    return RunResult::ok;
}

}  // namespace vesk
