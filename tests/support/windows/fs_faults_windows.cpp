// On Windows a file is "held" the way a running game holds its executable and data: open
// without delete sharing, which makes the system refuse to replace, rename or delete it.
#include <windows.h>

#include <map>
#include <mutex>

#include "tests/support/fs_faults.h"

namespace vesk::testing {

namespace {
std::mutex g_mutex;
std::map<std::filesystem::path, HANDLE> g_held;
}  // namespace

bool set_immutable(const std::filesystem::path& path, bool on) {
    std::lock_guard lock(g_mutex);
    if (!on) {
        auto it = g_held.find(path);
        if (it == g_held.end()) return false;
        CloseHandle(it->second);
        g_held.erase(it);
        return true;
    }
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    g_held[path] = h;
    return true;
}

}  // namespace vesk::testing
