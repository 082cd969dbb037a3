// Taking back from a client folder what the launcher put there, for an uninstaller: the listed
// files, the launcher's state and markers, pieces, the self-replacement's leftovers, and the
// folders that their removal leaves empty. A player's own files stay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

struct UninstallResult {
    std::int64_t removed = 0;       // entries removed (files and links; folders not counted)
    std::vector<std::string> kept;  // listed files kept ("fetched only when missing"), as listed
    std::vector<std::pair<std::string, std::string>> failed;  // what could not go, and why
};

// Removes from client folder `d`: every file that its local manifest copy lists (those of the
// "fetched only when missing" mode only with `all`), the launcher's state and marker files,
// every piece (and a delta's plan) below it, and, when `launcher_name` is not empty (the
// launcher's file name in `d`), that name's ".new" and ".old" (never the launcher itself); then
// the folders below `d` that this left empty. Nothing is followed: a link at a listed name, or
// a linked folder on a listed path, is removed as the link itself; a listed path that is not
// safe_rel's is passed over. What cannot be removed is reported in `failed` after the rest has
// gone, and the local copy then stays for a run again. Never fails otherwise; the caller holds
// the folder's lock.
UninstallResult uninstall_client(const std::filesystem::path& d, bool all,
                                 std::string_view launcher_name = {});

}  // namespace vesk
