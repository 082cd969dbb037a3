// Tells tests/windows/wine-run.sh that Wine did start this program: the file that
// VESK_STARTED_MARKER names is made before main runs. On a busy machine Wine has been seen to end
// a test program's process before any of it ran (a test "failed" in 0.04 s without a word); the
// harness then knows that the test never ran, says so and starts it again, instead of reporting
// a failure of the test.
#include <windows.h>

#include <cstdlib>

namespace {

[[maybe_unused]] const bool kMarked = [] {
    const wchar_t* path = _wgetenv(L"VESK_STARTED_MARKER");
    if (path && *path) {
        const HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    return true;
}();

}  // namespace
