/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into standard C++ errors. The
 * throwing functions wrap a code and the single category object in a std::system_error. Its
 * message is fetched from Windows as UTF-16 and passes through the same conversion to UTF-8.
 * Comparing such an error with a std::errc value goes through the category's table of conditions.
 */
#include "platform/windows_error.h"

#include <windows.h>

namespace vesk::platform {

std::wstring widen(std::string_view utf8) {
    // The conversion call fails on a length of zero, so empty text is answered here.
    if (utf8.empty()) return {};
    // Called twice: with no output buffer it returns the length needed, then it fills a string of
    // that length. With an explicit input length no terminator is counted: the three UTF-8 bytes
    // of '한' give n = 1.
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    // The same two passes in the other direction. The last two arguments must be null for CP_UTF8,
    // which allows no default character.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

namespace {

class WindowsCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int code) const override {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`,
        // hence the cast of a pointer to a pointer; LocalFree must release it. IGNORE_INSERTS
        // leaves placeholders such as %1 as they are, since no arguments are passed for them.
        const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                           FORMAT_MESSAGE_IGNORE_INSERTS,
                                       nullptr, static_cast<DWORD>(code), 0,
                                       reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        // When no text is found, `text` is null and `n` is 0, which gives an empty string and
        // leads to the numbered message below.
        std::wstring wide(text ? text : L"", n);
        if (text) LocalFree(text);
        // System messages end in a line break, which would split the line that a caller builds
        // around them.
        while (!wide.empty() &&
               (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
            wide.pop_back();
        // Shown unsigned, as Windows defines it: 0x80004005 is held as a negative int but printed
        // as 2147500037.
        if (wide.empty()) return "Windows error " + std::to_string(static_cast<DWORD>(code));
        return narrow(wide);
    }

    // Lets callers compare with std::errc without knowing Win32 codes: several codes share one
    // condition, so a sharing violation and a denied access both equal permission_denied.
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<DWORD>(code)) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_DRIVE:
            case ERROR_BAD_NETPATH:
            case ERROR_BAD_NET_NAME:
                return std::errc::no_such_file_or_directory;
            // A file that another process holds (the running game's executable or data), a
            // protected file: the launcher asks the player to close the game.
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
            case ERROR_USER_MAPPED_FILE:
            case ERROR_DELETE_PENDING:
            case ERROR_PRIVILEGE_NOT_HELD:
                return std::errc::permission_denied;
            case ERROR_DIRECTORY:
                return std::errc::not_a_directory;
            case ERROR_CANT_RESOLVE_FILENAME:
            case ERROR_CODE_STOPPED_ON_SYMLINK:
                return std::errc::too_many_symbolic_link_levels;
            case ERROR_FILE_TOO_LARGE:
                return std::errc::file_too_large;
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                return std::errc::file_exists;
            case ERROR_DIR_NOT_EMPTY:
                return std::errc::directory_not_empty;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
            case ERROR_CODE_DISK_QUOTA_EXCEEDED:
                return std::errc::no_space_on_device;
            case ERROR_WRITE_PROTECT:
                return std::errc::read_only_file_system;
            case ERROR_IO_DEVICE:
            case ERROR_CRC:
            case ERROR_CODE_DEVICE_HARDWARE_ERROR:
                return std::errc::io_error;
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
                return std::errc::not_enough_memory;
            case ERROR_INVALID_NAME:
            case ERROR_INVALID_PARAMETER:
                return std::errc::invalid_argument;
            case ERROR_FILENAME_EXCED_RANGE:
                return std::errc::filename_too_long;
            case ERROR_NOT_SAME_DEVICE:
                return std::errc::cross_device_link;
            case ERROR_BAD_EXE_FORMAT:
                return std::errc::executable_format_error;
            case ERROR_BUSY:
                return std::errc::device_or_resource_busy;
            default:
                // An unlisted code keeps its number in this category, so it equals no std::errc
                // value.
                return {code, *this};
        }
    }
};

}  // namespace

const std::error_category& windows_category() {
    // Error categories are compared by address, so every code has to refer to this one object.
    static const WindowsCategory category;
    return category;
}

void throw_windows(std::uint32_t code, const std::string& what) {
    throw std::system_error(windows_error(code), what);
}

void throw_last_error(const std::string& what) {
    // The last error belongs to the calling thread and later system calls can overwrite it, so
    // call this directly after the failure.
    throw_windows(GetLastError(), what);
}

}  // namespace vesk::platform
