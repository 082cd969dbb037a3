/*
 * Fills the output folder in two stages: the files are copied and hashed in parallel, which
 * completes each Item, and then the documents made from those items are written one after another.
 * The workers share the item list without a lock, since an atomic counter hands each index to one
 * thread only. A failure reaches the caller as an exception, and cleaning up is a separate call
 * left to that caller.
 */
#include "tools/publish/output.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "tools/publish/blockmaps.h"
#include "tools/publish/error.h"
#include "update/formats.h"
#include "update/publication_signature.h"

namespace vesk::publish {

namespace fs = std::filesystem;

void make_output_folder(const fs::path& out) {
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec)
        refuse("cannot make the output folder " + shown(out), ec,
               "name a folder with --out where this user may write");
}

void copy_and_hash(std::vector<Item>& items, const fs::path& out, std::int64_t map_threshold,
                   std::uint32_t map_block_size, ObjectStore* objects) {
    // A set, so that a folder shared by many files is made once, and before the threads start: the
    // workers can then copy straight away.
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

    // One store serves all the workers, so hash_copy's use of it, like `objects->put`, must stand
    // concurrent calls.
    MapStore maps(out);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex lock;
    std::exception_ptr first_failure;
    auto work = [&] {
        // After a failure the other workers finish the file in hand and take no new one.
        while (!failed.load()) {
            // fetch_add returns the old value: with 3 items the threads draw 0, 1 and 2, and
            // whoever draws 3 or more stops.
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
                // Must come before `put`, which is given the size and digest taken here from the
                // copy.
                hash_copy(item, dst, map_threshold, map_block_size, maps);
                // Client files only: the launcher's own record has no use for an object.
                if (objects && item.mode) item.z = objects->put(dst, item.size, item.hash);
            } catch (const PublishError&) {
                // An exception that left a thread's function would end the process, so it is
                // stored for the calling thread. Only the first is kept.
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
    // hardware_concurrency() may return 0, hence the floor of one. With 8 cores and 3 items, 3
    // threads start; with no items, none.
    const std::size_t threads =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), items.size());
    {
        // The jthreads join when this block ends, so `first_failure` can be read below without the
        // lock.
        std::vector<std::jthread> pool;
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back(work);
    }
    if (first_failure) std::rethrow_exception(first_failure);
}

void write_documents(const fs::path& out, const Documents& docs,
                     const std::optional<SecretKey>& key) {
    write_file_atomically(out / MANIFEST_NAME, docs.manifest);
    write_file_atomically(out / MANIFEST_GZ_NAME, docs.manifest_gz);
    if (key) {
        // Beside their documents, and under the digests of the documents they sign (which
        // the upload puts on the servers before any document), before version.json appears.
        fs::create_directories(out / SIGNATURES_FOLDER);
        // Pointers, because an initializer list would copy the whole documents. Each is signed
        // once and the same signature is stored under both names.
        for (const auto& [name, text] :
             {std::pair{MANIFEST_NAME, &docs.manifest}, std::pair{VERSION_NAME, &docs.version}}) {
            const std::string signature = sign_document(*text, name, *key);
            write_file_atomically(out / safe_rel(signature_path(*text)), signature);
            write_file_atomically(out / (std::string(name) + SIGNATURE_SUFFIX), signature);
        }
    }
    // Last: until it is in place, the servers show no publication at all.
    write_file_atomically(out / VERSION_NAME, docs.version);
}

// A folder that was there before the run is emptied but kept. This deletes everything inside, so
// it relies on the folder having been empty at the start. Removal errors are dropped, leaving the
// original failure as the one to report.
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

}  // namespace vesk::publish
