// Compiled twice: with VESK_PACKAGED=1 for the packaged launcher, 0 for a development run.
#include "launch/identity.h"

#include <mutex>

#include "platform/platform.h"

#ifndef VESK_PACKAGED
#error "VESK_PACKAGED must be defined"
#endif
#ifndef VESK_SOURCE_FOLDER
#error "VESK_SOURCE_FOLDER must be defined"
#endif

namespace vesk {

namespace {
// Covers g_exe_override. g_arguments is handled without it, so set_launcher_arguments has to come
// before another thread reads the arguments.
std::mutex g_mutex;
std::filesystem::path g_exe_override;
std::vector<std::string> g_arguments;
}  // namespace

bool running_packaged() {
    return VESK_PACKAGED != 0;
}

std::filesystem::path launcher_executable() {
    {
        std::lock_guard lock(g_mutex);
        if (!g_exe_override.empty()) return g_exe_override;
    }
    return platform::executable_path();
}

std::filesystem::path source_folder() {
    return VESK_SOURCE_FOLDER;
}

// Hands out a reference to the stored vector, so a later set_launcher_arguments changes what a
// holder of it sees.
const std::vector<std::string>& launcher_arguments() {
    return g_arguments;
}

void set_launcher_arguments(std::vector<std::string> args) {
    g_arguments = std::move(args);
}

platform::Environment independent_env() {
    return platform::current_environment();
}

// The values are matched by position: their order here must follow the fields of RunningProgram.
RunningProgram running_program() {
    return {running_packaged(), launcher_executable(), launcher_arguments(), independent_env()};
}

namespace identity_testing {
void set_executable(const std::filesystem::path& exe) {
    std::lock_guard lock(g_mutex);
    g_exe_override = exe;
}
}  // namespace identity_testing

}  // namespace vesk
