/*
 * Finds the packaged launcher's file name by comparing its parent folder with the client folder.
 */
#include "update/running_program.h"

namespace vesk {

std::string launcher_name_in(const std::filesystem::path& d, const RunningProgram& program) {
    if (!program.packaged) return {};
    const std::filesystem::path& exe = program.executable;
    // Only the direct parent counts, and normalizing both sides keeps letter case from hiding a
    // match.
    if (platform::normalize_for_compare(platform::utf8_of(exe.parent_path())) !=
        platform::normalize_for_compare(platform::utf8_of(d)))
        return {};
    return platform::utf8_of(exe.filename());
}

}  // namespace vesk
