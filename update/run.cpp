// The update run: version check, self-replacement, quick check, full verification, stale
// pieces, disk space, parallel downloads.
#include <algorithm>
#include <numeric>
#include <system_error>
#include <unordered_set>

#include "launcher/errors.h"
#include "platform/platform.h"
#include "update/download.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/updater.h"
#include "update/worker_pool.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kSpareBytes = 268'435'456;  // 256 MiB kept free beyond the downloads

bool fetch_only_when_missing(const Json& record) {
    auto m = record.find("m");
    return m != record.end() && m->is_string() && m->get_ref<const std::string&>() == "n";
}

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
};

std::string format_text(const char* format, auto... values) {
    char buf[256];
    std::snprintf(buf, sizeof buf, format, values...);
    return buf;
}

}  // namespace

std::vector<std::size_t> largest_first(const std::vector<std::int64_t>& sizes) {
    std::vector<std::size_t> order(sizes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    return order;
}

bool Updater::quick_ok(const Json& local, const Index& index) {
    // Every start runs this over thousands of files: they are examined relative to the client
    // folder, opened once when the first record needs it, by their checked manifest text.
    std::optional<platform::Folder> folder;
    for (const Json& record : local["files"]) {
        const std::string& rel = record_path(record);
        check_rel(rel);
        platform::FileStatus now;
        try {
            if (!folder) folder.emplace(d);
            now = folder->file_status(rel.c_str());
        } catch (const std::exception&) {
            return false;
        }
        if (fetch_only_when_missing(record)) continue;
        if (now.size != record_size(record)) return false;
        const IndexEntry* entry = index.find(rel);
        if (!entry || entry->hash.empty() || entry->size != now.size ||
            entry->mtime_ns != now.mtime_ns)
            return false;
        if (entry->hash != record_hash(record)) return false;
    }
    return true;
}

RunResult Updater::run() {
    // 1. Version and self-replacement.
    const std::optional<Json> version = fetch_version();
    if (version && self_update(*version)) return RunResult::restarted;

    // 2. Local state.
    Index index(d);
    const std::optional<Json> local = load_local_manifest(d);

    // 3. Quick path: nothing changed since the last complete update.
    if (version && local && (*local)["version"] == (*version)["version"]) {
        post(Event::status("파일 확인 중…"));
        if (quick_ok(*local, index)) {
            post(Event::bytes(1, 1));
            post(Event::status("최신 판입니다"));
            return RunResult::ok;
        }
    }

    // 4. Manifest.
    const Json manifest = fetch_manifest(version ? &*version : nullptr);
    if (!version && self_update(manifest)) return RunResult::restarted;

    // 5. Verification pass.
    post(Event::status("파일 확인 중…"));
    const Json& files = manifest["files"];
    std::int64_t check_total = 0;
    for (const Json& record : files)
        check_total += record_size(record);
    std::int64_t check_count = 0;
    auto on_hash = [&](std::int64_t n) {
        check_count += n;
        post(Event::bytes(check_count, check_total));
    };

    std::vector<Needed> need;
    std::unordered_set<std::string> seen;
    for (const Json& record : files) {
        const std::string rel = record_path(record);
        const fs::path path = d / safe_rel(rel);
        // Two records for one file (also by Windows' case-blind comparison) would put two
        // workers on one destination.
        if (!seen.insert(platform::normalize_for_compare(path.string())).second)
            throw FormatError("목록에 같은 경로가 두 번 있다: " + quote_for_message(rel));
        const std::int64_t size = record_size(record);

        const std::optional<platform::FileStatus> now = status_if_present(path);
        if (!now) {
            need.push_back({&record, rel, size, path});
            check_count += size;
            continue;
        }
        if (fetch_only_when_missing(record)) {
            check_count += size;
            continue;
        }
        if (now->size != size) {
            need.push_back({&record, rel, size, path});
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
        if (*hash != record_hash(record)) need.push_back({&record, rel, size, path});
    }

    // 6. The hashing work of this pass survives any later failure. A client folder named for
    // a fresh install may not exist yet: it is made here, before its first file.
    fs::create_directories(d);
    index.save();

    // 7. Stale pieces: every piece that no download of this run can resume.
    std::unordered_set<std::string> keep;
    for (const Needed& n : need)
        keep.insert(
            platform::normalize_for_compare(part_path(n.local, record_hash(*n.record)).string()));
    platform::walk_files(d, [&](const fs::path& file) {
        const std::string name = file.filename().string();
        if (!name.ends_with(PART) || keep.contains(platform::normalize_for_compare(file.string())))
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
    const std::int64_t total =
        std::accumulate(need.begin(), need.end(), std::int64_t{0},
                        [](std::int64_t sum, const Needed& n) { return sum + n.size; });
    const std::uint64_t free = free_space ? free_space(d) : platform::free_space(d);
    const std::uint64_t wanted = static_cast<std::uint64_t>(total) + kSpareBytes;
    if (free < wanted)
        throw LauncherError(format_text("디스크 공간이 부족합니다 — %.1fGB 가 더 필요합니다.",
                                        static_cast<double>(wanted - free) / 1e9));

    // 10. Counters; no worker exists yet.
    total_bytes = total;
    done_bytes = 0;
    post(Event::status(format_text("업데이트 받는 중… (%d개 · %.1fMB)",
                                   static_cast<int>(need.size()),
                                   static_cast<double>(total) / 1e6)));

    // 11. Parallel downloads, largest first; equal sizes keep their manifest order.
    std::vector<std::int64_t> sizes;
    for (const Needed& n : need)
        sizes.push_back(n.size);
    const std::vector<std::size_t> order = largest_first(sizes);
    std::vector<std::string> hashes;
    hashes.reserve(need.size());
    for (const Needed& n : need)
        hashes.push_back(record_hash(*n.record));
    {
        WorkerPool pool(WORKERS);
        for (std::size_t i : order) {
            pool.submit(i, [this, &need, &hashes, i] {
                download(need[i].rel, need[i].size, hashes[i], need[i].local);
            });
        }
        for (std::size_t taken = 0; taken < need.size(); ++taken) {
            const WorkerPool::Done done = pool.next();
            // The pool's destructor waits for every submitted download before this leaves.
            if (done.error) std::rethrow_exception(done.error);
            index.put(need[done.id].rel, need[done.id].local, hashes[done.id]);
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
