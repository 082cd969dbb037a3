// Tells the launcher's window that the session ends, as Windows does at a logoff or a shutdown:
// WM_QUERYENDSESSION, then WM_ENDSESSION with TRUE, each sent to the window and waited for.
// Prints what the window answered to the query ("query TRUE" or "query FALSE"), then
// "ended" once the second message was sent. Exit code 0 when the window was found and allowed
// the session to end, 1 otherwise.
//
// Usage: vesk-end-session [logoff|shutdown]
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    const bool logoff = argc < 2 || std::strcmp(argv[1], "shutdown") != 0;
    const LPARAM why = logoff ? ENDSESSION_LOGOFF : 0;
    const HWND window = FindWindowW(L"VeskProgressWindow", L"Vesk");
    if (!window) {
        std::printf("no window\n");
        return 1;
    }
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, why, SMTO_NORMAL, 20000, &answer)) {
        std::printf("query not answered (error %lu)\n", GetLastError());
        return 1;
    }
    std::printf("query %s\n", answer ? "TRUE" : "FALSE");
    std::fflush(stdout);
    if (!answer) return 1;
    // The window's process may end before it answers: that is what it should do.
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, why, SMTO_NORMAL, 20000, &answer);
    std::printf("ended\n");
    return 0;
}
