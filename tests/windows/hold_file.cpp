// Holds a file the way a scanner, a backup tool or the game holds one: open for reading without
// sharing writes or deletion, so that the system refuses to replace, rename or delete it.
//
//   hold_file.exe FILE READY (--for-ms N | --until STOP)
//
// Makes the file READY once FILE is held, then holds it for N milliseconds, or until a file STOP
// exists; then lets it go and ends. Exit status 2 when FILE cannot be opened.
#include <windows.h>

#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 64;
    const HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) return 2;
    const HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
    const std::wstring how = argv[3];
    if (how == L"--for-ms") {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)));
    } else {
        while (GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES)
            Sleep(20);
    }
    CloseHandle(held);
    return 0;
}
