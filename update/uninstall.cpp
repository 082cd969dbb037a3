#include "update/uninstall.h"

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "platform/platform.h"
#include "update/download.h"
#include "update/formats.h"
#include "update/local_copy.h"

namespace vesk {

namespace fs = std::filesystem;

namespace {

class Remover {
  public:
    Remover(fs::path root, UninstallResult& result) : root_(std::move(root)), result_(result) {}

    // Removes the entry at `local` (below the root) as itself. A folder link on the way to it is
    // removed instead: what the link points to is outside the folder, and stays.
    // With `tree`, a folder there (one of the launcher's own names) goes with all it holds.
    void remove(const fs::path& local, const std::string& shown, bool tree = false) {
        try {
            fs::path target = local;
            if (auto link = platform::link_on_the_way(root_, local)) target = *link;
            switch (platform::entry_kind(target)) {
                case platform::EntryKind::missing:
                    return;
                case platform::EntryKind::folder:
                    // A listed name that is a folder now holds what the player put there.
                    if (!tree || target != local) return;
                    remove_tree(target, shown);
                    return;
                default:
                    break;
            }
            platform::remove_file(target);
            ++result_.removed;
            note_folder(target.parent_path());
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::no_such_file_or_directory) return;
            result_.failed.emplace_back(shown, e.what());
        } catch (const std::exception& e) {
            result_.failed.emplace_back(shown, e.what());
        }
    }

    // Everything below the folder `path` (a name the launcher owns), never following a link.
    void remove_tree(const fs::path& path, const std::string& shown) {
        std::vector<fs::path> entries;
        std::error_code ec;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            entries.push_back(it->path());
        for (const fs::path& entry : entries) {
            const std::string name = shown + "/" + platform::utf8_of(entry.filename());
            remove(entry, name, true);
        }
        note_folder(path);
    }

    void note_folder(const fs::path& folder) { folders_.insert(folder); }

    // The noted folders and those above them, up to the root (excluded), while they are empty.
    void remove_empty_folders() {
        std::vector<fs::path> folders(folders_.begin(), folders_.end());
        // Deepest first, so that a parent is looked at once its children have gone.
        std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
            return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
        });
        for (fs::path folder : folders) {
            while (below_root(folder) && empty_folder(folder)) {
                std::error_code ec;
                fs::remove(folder, ec);
                if (ec) break;
                folder = folder.parent_path();
            }
        }
    }

  private:
    bool below_root(const fs::path& folder) const {
        const fs::path rel = folder.lexically_relative(root_);
        return !rel.empty() && rel != "." && *rel.begin() != "..";
    }

    static bool empty_folder(const fs::path& folder) {
        try {
            if (platform::entry_kind(folder) != platform::EntryKind::folder) return false;
        } catch (const std::exception&) {
            return false;
        }
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        return !ec && it == fs::directory_iterator();
    }

    fs::path root_;
    UninstallResult& result_;
    std::set<fs::path> folders_;
};

}  // namespace

UninstallResult uninstall_client(const fs::path& d, bool all, std::string_view launcher_name) {
    UninstallResult result;
    fs::path root = d;
    if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
    Remover remover(root, result);

    // The listed files first: the copy goes last, so that an uninstall cut short can run again.
    if (const auto copy = load_local_copy(root)) {
        for (const LocalRecord& record : copy->files) {
            if (!record.path) continue;
            const std::string& rel = *record.path;
            fs::path local;
            try {
                check_listed_path(rel, launcher_name);
                local = root / safe_rel(rel);
            } catch (const std::exception&) {
                continue;  // never a path outside the folder, nor one of the launcher's own
            }
            if (record.only_when_missing && !all) {
                if (platform::entry_exists(local)) result.kept.push_back(rel);
                continue;
            }
            remover.remove(local, display_path(rel));
        }
    }

    // Pieces and delta plans, wherever a download left them (never inside a linked folder).
    std::vector<fs::path> pieces;
    platform::walk_files(root, [&](const fs::path& file) {
        if (platform::normalize_for_compare(platform::utf8_of(file.filename())).ends_with(PART))
            pieces.push_back(file);
    });
    for (const fs::path& piece : pieces) {
        std::string rel = platform::utf8_of(piece.lexically_relative(root));
#ifdef _WIN32
        std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
        remover.remove(piece, display_path(rel));
    }

    if (!launcher_name.empty()) {
        for (const char* suffix : {".new", ".old"}) {
            const std::string name = std::string(launcher_name) + suffix;
            remover.remove(root / platform::path_from_utf8(name), display_path(name));
        }
    }

    // The state files and markers, the local copy among them, unless something listed could
    // not go: the copy then stays, so that the uninstall run again finds what is left.
    for (std::string_view name : owned_top_names()) {
        if (!result.failed.empty() && name == LOCAL_MANIFEST_NAME) continue;
        remover.remove(root / platform::path_from_utf8(name), display_path(name), true);
    }

    remover.remove_empty_folders();
    return result;
}

}  // namespace vesk
