#include "update/local_copy.h"

#include <algorithm>

#include "update/errors.h"
#include "update/formats.h"

namespace vesk {

namespace fs = std::filesystem;

LocalRecord local_record(const Json& record) {
    LocalRecord r;
    // A member of the wrong form is a FormatError of its reader; here it simply stays absent.
    try {
        r.path = record_path(record);
    } catch (const FormatError&) {
    }
    try {
        r.size = record_size(record);
    } catch (const FormatError&) {
    }
    try {
        const std::string& h = record_hash(record);
        r.hash.emplace();
        std::copy(h.begin(), h.end(), r.hash->begin());
    } catch (const FormatError&) {
    }
    r.only_when_missing = record_only_when_missing(record);
    return r;
}

namespace {

// The copy's "serial": written by the launcher from a checked publication, so anything but a
// whole number is damage, which counts for nothing (it never lowers the rollback floor).
std::int64_t copy_serial(const Json& manifest) {
    const auto it = manifest.find("serial");
    if (it == manifest.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned())
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
    return std::max<std::int64_t>(it->get<std::int64_t>(), 0);
}

}  // namespace

LocalCopy local_copy_of(const Json& manifest) {
    LocalCopy copy;
    if (const auto v = manifest.find("version"); v != manifest.end()) copy.version = *v;
    copy.serial = copy_serial(manifest);
    if (const auto files = manifest.find("files"); files != manifest.end() && files->is_array())
        for (const Json& record : *files)
            copy.files.push_back(local_record(record));
    return copy;
}

std::optional<LocalCopy> load_local_copy(const fs::path& d) {
    // Each element of the top-level "files" array is taken into `records` when it has been
    // parsed and then dropped from the tree. A later "files" member replaces an earlier one,
    // as it does in a parsed document.
    std::vector<LocalRecord> records;
    bool in_files_key = false;  // the top-level member being read is "files"
    bool in_files = false;      // inside its array
    auto take = [&](int depth, Json::parse_event_t event, Json& parsed) {
        using E = Json::parse_event_t;
        if (depth == 1) {
            if (event == E::key) {
                in_files_key =
                    parsed.is_string() && parsed.get_ref<const std::string&>() == "files";
                if (in_files_key) records.clear();
            } else if (event == E::array_start) {
                in_files = in_files_key;
            } else if (event == E::array_end) {
                in_files = false;
            }
            return true;
        }
        if (depth == 2 && in_files &&
            (event == E::object_end || event == E::array_end || event == E::value)) {
            records.push_back(local_record(parsed));
            return false;
        }
        return true;
    };
    std::optional<Json> m = load_local_manifest(d, take);
    if (!m) return std::nullopt;
    return LocalCopy{std::move((*m)["version"]), std::move(records), copy_serial(*m)};
}

}  // namespace vesk
