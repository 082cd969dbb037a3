// What the player sets in the window for one client folder, kept in ".vesk_settings.json"
// there: {"max_rate": N}, N bytes per second (0: no limit).
#pragma once

#include <cstdint>
#include <filesystem>

namespace vesk {

inline constexpr const char* SETTINGS_NAME = ".vesk_settings.json";

struct ClientSettings {
    std::int64_t max_rate = 0;  // bytes per second; 0: no limit
};

// The settings of client folder `d`. A missing file, one that cannot be read, or one that is
// not such a document gives the defaults: the next save writes it anew.
ClientSettings read_client_settings(const std::filesystem::path& d);

// Stores `settings` in `d`, atomically. std::system_error when the disk refuses.
void write_client_settings(const std::filesystem::path& d, const ClientSettings& settings);

}  // namespace vesk
