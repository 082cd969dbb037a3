/*
 * Runs a publication from request to summary. The first half only checks and plans: settings,
 * launcher, client listing and name conflicts, with the client folder's problems gathered into one
 * error. The second half writes inside a try block, where any exception removes the output and is
 * passed on. The item list ties the steps together: listing fills it, copying adds sizes, digests,
 * maps and objects, and the documents are made from the result.
 */
#include "tools/publish/publish.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "tools/publish/client.h"
#include "tools/publish/compress.h"
#include "tools/publish/documents.h"
#include "tools/publish/folders.h"
#include "tools/publish/launcher.h"
#include "tools/publish/live.h"
#include "tools/publish/names.h"
#include "tools/publish/output.h"
#include "update/blockmap.h"
#include "update/json.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// Every reason not to publish that lies outside the client folder: the folders, the version
// and serial, the live publication, the block map and compression settings.
void check_request(const Options& options, const fs::path& client, const fs::path& out) {
    // The folder check comes first because the later steps work with these two paths.
    check_folders(client, out);
    if (is_empty_value(options.version))
        throw PublishError("the version is missing or one that the launcher reads as missing");
    if (options.serial <= 0) throw PublishError("the publication serial must be above 0");
    // Before the output folder's content: a version already live is the refusal that matters
    // when its earlier publication is still in the folder named after it.
    if (!options.previous.empty())
        check_against_live(options.version, options.serial, read_live(options.previous));
    check_out_empty(out);
    if (options.map_threshold < 0 || !blockmap::valid_block_size(options.map_block_size))
        throw PublishError(
            "the block map threshold must be 0 or more, and the block size a "
            "power of two from 4 KiB to 16 MiB");
    // Without a level no object store is made, so the frame size is then not checked either.
    if (options.compress_level &&
        (*options.compress_level < MIN_COMPRESS_LEVEL ||
         *options.compress_level > max_compress_level() || !valid_frame_size(options.frame_size)))
        throw PublishError("the compression level must be from " +
                           std::to_string(MIN_COMPRESS_LEVEL) + " to " +
                           std::to_string(max_compress_level()) +
                           ", and the frame size a power of two from 64 KiB to 64 MiB");
}

}  // namespace

Summary publish(const Options& options) {
    // Both paths are made absolute and freed of "." and ".." by text alone, so symbolic links are
    // not resolved.
    const fs::path client = fs::absolute(options.client_dir).lexically_normal();
    const fs::path out = fs::absolute(options.out_dir).lexically_normal();
    check_request(options, client, out);

    Summary summary;
    // Needed before the listing, which leaves out files by the launcher's name, and before
    // own_paths, which takes its path.
    const LauncherPlan launcher_plan = plan_launcher(options);
    summary.launcher_build = launcher_plan.build;

    // Listing and both name checks add to this one list, so the operator sees all their findings
    // in one run.
    std::vector<std::string> problems;
    std::vector<Item> items = list_client(client, launcher_plan.name, summary.left_out, problems);
    summary.unused_patterns = assign_modes(items, options.fetch_only_when_missing);
    const std::vector<std::string> own = own_paths(launcher_plan.path);
    check_reserved_folders(own, items, problems);
    check_collisions(own, items, problems);
    if (!problems.empty()) throw PublishError(join_lines(problems));

    // Counted before the launcher joins the list, so that it covers client files only.
    summary.files = items.size();
    // The launcher is copied and hashed in the same pass as the client files. It must stay the
    // last item, since it is taken off the end again below.
    if (launcher_plan.path) items.emplace_back(*launcher_plan.path, *options.launcher);

    // Has to be asked before make_output_folder, after which the folder exists in either case and
    // cleanup could not tell whether to remove it.
    const bool created = !fs::exists(out);
    try {
        make_output_folder(out);
        std::optional<ObjectStore> objects;
        if (options.compress_level)
            objects.emplace(out, *options.compress_level, options.frame_size);
        copy_and_hash(items, out, options.map_threshold, options.map_block_size,
                      objects ? &*objects : nullptr);
        if (objects) {
            summary.objects = objects->objects();
            summary.object_bytes = objects->object_bytes();
        }
        std::optional<Item> launcher;
        if (launcher_plan.path) {
            // Taken out before the totals, so that the sums and the list of client files leave it
            // out; make_documents gets it as a separate argument.
            launcher = std::move(items.back());
            items.pop_back();
        }
        for (const Item& item : items) {
            summary.bytes += item.size;
            // Adds 1 for a file that has a map and 0 for a null one; the next line does the same
            // for compressed objects.
            summary.maps += !item.map.is_null();
            summary.compressed += !item.z.is_null();
        }
        write_documents(
            out,
            make_documents(options.version, options.serial, items, launcher ? &*launcher : nullptr),
            options.sign_key);
    } catch (...) {
        // Reached only once writing may have begun; a refusal by the checks above leaves the
        // output folder as it was.
        remove_written(out, created);
        throw;
    }
    return summary;
}

}  // namespace vesk::publish
