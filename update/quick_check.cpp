#include "update/quick_check.h"

#include <algorithm>
#include <thread>

#include "update/formats.h"
#include "update/worker_pool.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// The lookups go to at most this many threads, each with at least kQuickLookPart records
// (fewer are not worth a thread).
constexpr std::size_t kQuickLookThreads = 4;
constexpr std::size_t kQuickLookPart = 1024;

}  // namespace

std::optional<std::vector<platform::FileStatus>> quick_look(const fs::path& d,
                                                            const std::string& launcher_name,
                                                            const LocalCopy& local) {
    // The local copy is a cache: a record it cannot use (not an object, a member missing or
    // malformed, a path the rule refuses or the launcher owns) makes the answer no, and the
    // run then fetches the manifest as if there were no copy.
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
            helpers.push_back(on_own_thread_or_here(
                [&look, &answers, k, begin, end] { answers[k] = look(begin, end); }));
        }
        answers[0] = look(0, std::min(step, files.size()));
    }
    if (std::find(answers.begin(), answers.end(), 0) != answers.end()) return std::nullopt;
    return statuses;
}

bool quick_compare(const LocalCopy& local, const Index& index,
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

}  // namespace vesk
