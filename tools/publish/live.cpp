/*
 * Reads the version.json of the publication now live and decides whether a new version and serial
 * may follow it. read_live picks the source by the form of the text, a URL or a folder, and both
 * readers return the raw bytes under the same size limit. From there one path parses the document
 * and fills a Live, which check_against_live then compares with the new values. Failures are
 * PublishErrors, those of reading with --previous in front.
 */
#include "tools/publish/live.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "platform/http.h"
#include "tools/publish/documents.h"
#include "tools/publish/error.h"
#include "update/formats.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

// The test is on these two lower-case prefixes; other text is treated as a folder path.
bool is_url(const std::string& text) {
    return text.starts_with("http://") || text.starts_with("https://");
}

std::string fetch_live_version(const std::string& base_text) {
    std::string base = base_text;
    // Trailing slashes go first, so that the join below puts exactly one between base and file
    // name.
    while (base.ends_with('/'))
        base.pop_back();
    // The launcher's own cache-busting query, so that a cache in between answers afresh.
    const std::string url = base + "/" + VERSION_NAME +
                            "?t=" + std::to_string(static_cast<long long>(std::time(nullptr)));
    const std::string fix =
        "check the address (an update base, e.g. https://patch.example.com) and the network";
    try {
        auto response = http_open(url);
        std::string bytes;
        char buf[16 * 1024];
        // A read of 0 bytes ends the loop. The limit is tested after each piece, so an endless
        // answer is cut off at most one buffer past it. The PublishError thrown here passes both
        // handlers below, which catch other types.
        while (const std::size_t n = response->read(buf, sizeof buf)) {
            bytes.append(buf, n);
            if (bytes.size() > VERSION_LIMIT)
                throw PublishError("--previous: " + shown(url) +
                                   " is larger than any version.json (" +
                                   std::to_string(VERSION_LIMIT) + " bytes); " + fix);
        }
        return bytes;
    } catch (const HttpError& e) {
        throw PublishError("--previous: " + shown(url) + ": " + e.what() +
                           (e.status() == 404 ? "; no publication is live there: " : "; ") + fix);
    } catch (const NetworkError& e) {
        throw PublishError("--previous: " + shown(url) + ": " + e.what() + "; " + fix);
    }
}

std::string read_live_version(const fs::path& folder) {
    const fs::path path = folder / VERSION_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        throw PublishError("--previous: " + shown(folder) +
                           " holds no version.json; name the folder of the publication now live, "
                           "or the URL of an update base");
    std::ifstream in(path, std::ios::binary);
    // One byte more than the limit is asked for, which tells a file that is too large from one
    // that just fits without reading it all. Were the limit 1000, a 5000-byte file would yield
    // 1001 bytes and be refused.
    std::string bytes(VERSION_LIMIT + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file shorter than the buffer sets the end and fail flags, which is the usual case here;
    // bad() is left for real read errors.
    if (in.bad())
        throw PublishError("--previous: cannot read " + shown(path) + ": " + std::strerror(errno));
    // Drops the unused zero bytes of the buffer, which would otherwise follow the JSON text.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > VERSION_LIMIT)
        throw PublishError("--previous: " + shown(path) + " is larger than any version.json");
    return bytes;
}

// How the operator reads a version: text as itself, a number as JSON prints it.
std::string as_typed(const Json& version) {
    // Gives the text "42" and the number 42 the same form, which check_against_live uses to catch
    // a version that only changed its type.
    return version.is_string() ? version.get<std::string>() : dump_compact(version);
}

}  // namespace

Live read_live(const std::string& previous) {
    Live live;
    live.where = previous;
    const std::string bytes =
        is_url(previous) ? fetch_live_version(previous) : read_live_version(previous);
    const std::string named = shown(is_url(previous) ? previous : previous + "/" + VERSION_NAME);
    const std::optional<Json> doc = version_document(bytes);
    if (!doc)
        throw PublishError("--previous: " + named +
                           ": not a version document (a JSON object with \"format\" 1 and a "
                           "\"version\"); name the publication now live");
    // The const operator[] does not check that the member exists, so this depends on
    // version_document having accepted the document first.
    live.version = (*doc)["version"];
    // Without a "serial" the value stays 0, and every serial above 0 may follow.
    if (const Json* serial = present_member(*doc, "serial")) {
        // The type is tested before the value is read. 1.0 is refused as a floating-point number,
        // and an integer of 2^63 or more turns negative in the conversion and is refused too.
        if (!serial->is_number_integer() || serial->get<std::int64_t>() < 0)
            throw PublishError("--previous: " + named + ": its \"serial\" " + serial->dump() +
                               " is not a whole number");
        live.serial = serial->get<std::int64_t>();
    }
    return live;
}

void check_against_live(const Json& version, std::int64_t serial, const Live& live) {
    const std::string where = shown(live.where);
    // Equal values would not update a launcher; equal texts ("42" after 42) are the same
    // version to the operator and almost surely a forgotten bump.
    if (version == live.version || as_typed(version) == as_typed(live.version))
        throw PublishError("the version " + dump_compact(version) +
                           " is the version of the publication now live at " + where + " (" +
                           dump_compact(live.version) +
                           "): launchers that have it would not update; choose a new version");
    // An equal serial is refused as well: with 7 live, 7 fails and the message proposes 8.
    if (serial <= live.serial)
        throw PublishError("the serial " + std::to_string(serial) + " is not above the serial " +
                           std::to_string(live.serial) + " of the publication now live at " +
                           where +
                           ": launchers with publication keys would refuse it; give --serial " +
                           std::to_string(live.serial + 1) + " or higher");
}

}  // namespace vesk::publish
