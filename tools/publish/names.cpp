/*
 * Judges relative paths by Windows rules, whatever system the tool runs on, before anything is
 * published. Two functions look at a single string and return their verdict; the two that look at
 * the whole list append a line per conflict to `problems`, so that the caller can report them
 * together. Both list checks compare paths in the form that platform::normalize_for_compare gives,
 * and keep the spelling as given for the messages. No state outlives a call.
 */
#include "tools/publish/names.h"

#include <map>
#include <string_view>

#include "platform/platform.h"
#include "tools/publish/compress.h"
#include "tools/publish/error.h"
#include "update/blockmap.h"
#include "update/formats.h"
#include "update/publication_signature.h"

namespace vesk::publish {

bool valid_utf8(const std::string& text) {
    // Serialising is the test: dump() is strict by default and throws type_error on a string that
    // is not UTF-8. Its output is not needed.
    try {
        (void)Json(text).dump();
        return true;
    } catch (const Json::type_error&) {
        return false;
    }
}

// The tests with a precise explanation come first and the first hit is returned, so a path with
// several faults reports one at a time. check_rel comes last, for whatever they let through.
std::string path_problem(const std::string& rel) {
    if (rel.find(':') != std::string::npos)
        return "\":\" is not allowed in a path (Windows reads it as a drive or a stream)";
    if (rel.find('\\') != std::string::npos)
        return "a backslash is not allowed in a path (Windows reads it as a folder separator)";
    // Splits at each slash. For "a/b" the elements are "a" (start 0) and "b" (start 2), then start
    // becomes 4, above the size of 3, and the loop ends.
    for (std::size_t start = 0; start <= rel.size();) {
        std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos) slash = rel.size();
        const std::string_view element = std::string_view(rel).substr(start, slash - start);
        start = slash + 1;
        if (element.empty()) continue;  // the walk makes no empty elements; check_rel says so
        for (char c : element) {
            // Without the cast, the bytes of non-ASCII UTF-8 letters would be negative where char
            // is signed, and would count as control characters.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                return "a control character is not allowed in a Windows file name";
            if (std::string_view("<>\"|?*").find(c) != std::string_view::npos)
                return "the characters < > \" | ? * are not allowed in a Windows file name";
        }
        // back() needs a non-empty element, which the `continue` above ensures. The elements "."
        // and ".." are refused here too.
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

void check_reserved_folders(const std::vector<std::string>& own, const std::vector<Item>& items,
                            std::vector<std::string>& problems) {
    // The block maps', the compressed objects' and the signatures' folders belong to the
    // publication, whether or not they hold anything this time.
    const struct {
        const char* folder;
        const char* what;
    } reserved[] = {{blockmap::FOLDER, "its block maps"},
                    {COMPRESSED_FOLDER, "its compressed files"},
                    {SIGNATURES_FOLDER, "its signatures"}};
    for (const auto& r : reserved) {
        // The tests below count on the folded form having backslashes between folders. The
        // separator after the folder matters: for a folder "x" it catches "x\a" but not the
        // unrelated "xy\a".
        const std::string folder = platform::normalize_for_compare(r.folder);
        const std::string told = std::string(", where the publication keeps ") + r.what;
        for (const std::string& rel : own)
            if (platform::normalize_for_compare(rel).starts_with(folder + "\\"))
                problems.push_back(shown(rel) + ": lies in " + shown(std::string(r.folder)) + told);
        for (const Item& item : items) {
            const std::string folded = platform::normalize_for_compare(item.rel);
            // A client file named exactly like the folder is refused as well, since the folder
            // could not exist beside it.
            if (folded == folder || folded.starts_with(folder + "\\"))
                problems.push_back(shown(item.rel) + ": lies in " + shown(std::string(r.folder)) +
                                   told);
        }
    }
}

void check_collisions(const std::vector<std::string>& own, const std::vector<Item>& items,
                      std::vector<std::string>& problems) {
    struct Seen {
        std::string rel;
        bool own;
    };
    // Both maps are keyed by the folded path; the values keep the first spelling met, for the
    // messages.
    std::map<std::string, Seen> files;
    std::map<std::string, std::string> folders;
    auto add = [&](const std::string& rel, bool is_own) {
        const auto [it, fresh] =
            files.emplace(platform::normalize_for_compare(rel), Seen{rel, is_own});
        // The first path keeps its entry, so a third spelling is reported against the first, not
        // the second.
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
        // Records each parent folder: "a/b/c.txt" gives "a" and "a/b".
        for (std::size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            const std::string folder = rel.substr(0, slash);
            folders.emplace(platform::normalize_for_compare(folder), folder);
        }
    };
    // The publication's paths go in first, so a client file that clashes with one finds it already
    // stored and is the one told to be renamed.
    for (const std::string& rel : own)
        add(rel, true);
    for (const Item& item : items)
        add(item.rel, false);
    // Runs only after all paths are in, because the file may come before or after the path that
    // needs the folder. A file "Data" and a file "data/x.bin" meet here under one folded key.
    for (const auto& [norm, folder] : folders) {
        auto file = files.find(norm);
        if (file != files.end())
            problems.push_back(shown(file->second.rel) + " is a file, but " + shown(folder) +
                               " must be a folder for other files (on Windows, letter case "
                               "aside); rename one of them");
    }
}

}  // namespace vesk::publish
