/*
 * Vets the two folder paths of a publication and throws PublishError for the first problem met.
 * Neither check creates or changes anything on disk. Both ask for the file status with an error
 * code, so that a missing folder, a path that cannot be examined and a path that is no folder each
 * get a message of their own. One check compares the two places, the other looks at what the
 * output folder holds.
 */
#include "tools/publish/folders.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "tools/publish/documents.h"
#include "tools/publish/error.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// `inner` is `outer` or lies below it.
bool inside(const fs::path& inner, const fs::path& outer) {
    // Compares whole path components, so /srv/client2 is not inside /srv/client. An outer path
    // written with a trailing slash ends in an empty component, which the second test lets pass.
    // The end test must come first, because std::next may not step past the end.
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end() || (std::next(o) == outer.end() && o->empty());
}

}  // namespace

void check_folders(const fs::path& client, const fs::path& out) {
    std::error_code ec;
    const fs::file_status client_status = fs::status(client, ec);
    // A missing folder can set an error code as well. It is let through here so that the next test
    // can answer with the message that names --client.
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
    // The output folder may not exist yet, so the weak form resolves the part that does and keeps
    // the rest. Without resolving both paths, a symbolic link or ".." could hide that one lies in
    // the other.
    const fs::path out_real = fs::weakly_canonical(out, ec);
    if (ec) refuse("cannot examine the output folder " + shown(out), ec, "check its rights");
    const std::string elsewhere =
        "name a new folder outside the client folder with --out, e.g. " +
        shown(client.parent_path() / (client.filename().string() + "-publication"));
    // Tested before inside(), which is also true for equal paths and would give the less exact
    // message.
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
    // A default-constructed iterator is the end, so one entry is enough to refuse; the rest of the
    // folder is not read.
    if (it != fs::directory_iterator()) {
        const bool earlier = fs::exists(out / VERSION_NAME, ec);
        throw PublishError(
            "the output folder " + shown(out) + " must be missing or empty, but it holds " +
            (earlier ? std::string("an earlier publication") : shown(it->path().filename())) +
            "; name a new folder with --out, or empty this one: a publication is never mixed "
            "with other files");
    }
}

}  // namespace vesk::publish
