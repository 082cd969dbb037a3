// The file helpers of tests/support/process.h for the tests under Wine. (Starting programs is
// the Linux side's business there: tests/windows_e2e_test.cpp.)
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/platform.h"
#include "tests/support/process.h"

namespace vesk::testing {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    const fs::path base = fs::temp_directory_path();
    for (int i = 0;; ++i) {
        const std::uint32_t r = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ (i * 7919u);
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", r);
        path_ = base / platform::path_from_utf8(prefix + suffix);
        if (CreateDirectoryW(path_.c_str(), nullptr)) return;
        if (GetLastError() != ERROR_ALREADY_EXISTS || i > 1000)
            throw std::runtime_error("cannot make a temporary folder " + platform::utf8_of(path_));
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only leftovers of a test are made removable first.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec))
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(path_, ec);
}

void write_text(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + platform::utf8_of(path));
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + platform::utf8_of(path));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_file(const fs::path& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::entry_exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return platform::entry_exists(path);
}

bool running_under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

}  // namespace vesk::testing
