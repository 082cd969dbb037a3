/*
 * Keeps one client folder's settings as a small JSON object with max_rate as its one key. Reading
 * ends in the defaults when the file can't be read or holds no usable value, while a failed write
 * is left to reach the caller.
 */
#include "launch/client_settings.h"

#include <optional>
#include <string>
#include <system_error>

#include "platform/platform.h"
#include "update/formats.h"
#include "update/json.h"

namespace vesk {

namespace {

constexpr std::size_t kSettingsLimit = 64 * 1024;

}  // namespace

ClientSettings read_client_settings(const std::filesystem::path& d) {
    ClientSettings settings;
    std::string bytes;
    try {
        bytes =
            platform::read_file(d / SETTINGS_NAME, kSettingsLimit, platform::Open::regular_only);
    } catch (const std::system_error&) {
        return settings;
    }
    const std::optional<Json> doc = parse_document(bytes);
    if (!doc || !doc->is_object()) return settings;
    const auto rate = doc->find("max_rate");
    // Zero, a negative number, a fraction or a string leaves the default of 0: 5000000 is taken,
    // -1 is not.
    if (rate != doc->end() && rate->is_number_integer() && rate->get<std::int64_t>() > 0)
        settings.max_rate = rate->get<std::int64_t>();
    return settings;
}

void write_client_settings(const std::filesystem::path& d, const ClientSettings& settings) {
    Json doc = Json::object();
    doc["max_rate"] = settings.max_rate;
    write_file_atomically(d / SETTINGS_NAME, dump_compact(doc) + "\n");
}

}  // namespace vesk
