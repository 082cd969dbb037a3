#include "tools/publish/client.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/platform.h"
#include "tools/publish/error.h"
#include "tools/publish/names.h"
#include "update/download.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// Every state file of the launcher begins with this; see LOCAL_MANIFEST_NAME, INDEX_NAME and
// the marker files.
constexpr std::string_view STATE_PREFIX = ".vesk_";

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

}  // namespace

std::vector<Item> list_client(const fs::path& client, const std::string& launcher_name,
                              std::size_t& left_out, std::vector<std::string>& problems) {
    std::vector<Item> items;
    list_folder(client, "", launcher_name, items, left_out, problems);
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.rel < b.rel; });
    return items;
}

std::vector<std::string> assign_modes(std::vector<Item>& items,
                                      const std::vector<std::string>& patterns) {
    std::vector<std::string> unused;
    for (const std::string& pattern : patterns) {
        bool used = false;
        for (Item& item : items) {
            if (fnmatch(pattern.c_str(), item.rel.c_str(), 0) == 0) {
                item.mode = "n";
                used = true;
            }
        }
        if (!used) unused.push_back(pattern);
    }
    for (Item& item : items)
        if (!item.mode) item.mode = "a";
    return unused;
}

}  // namespace vesk::publish
