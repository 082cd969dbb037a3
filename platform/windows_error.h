// Win32 failures as std::error_code: the system's own text, and the portable meaning that the
// launcher compares with (std::errc::permission_denied for a file in use, ...). Windows only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::platform {

// Codes that MinGW-w64's headers lack.
inline constexpr std::uint32_t ERROR_CODE_STOPPED_ON_SYMLINK = 681;
inline constexpr std::uint32_t ERROR_CODE_DEVICE_HARDWARE_ERROR = 483;
inline constexpr std::uint32_t ERROR_CODE_DISK_QUOTA_EXCEEDED = 1295;

// The category of GetLastError() codes. message() is the system's text (FormatMessageW, as
// UTF-8); default_error_condition() maps the codes the launcher tells apart to std::errc.
const std::error_category& windows_category();

inline std::error_code windows_error(std::uint32_t code) {
    return {static_cast<int>(code), windows_category()};
}

[[noreturn]] void throw_windows(std::uint32_t code, const std::string& what);
// Throws for GetLastError().
[[noreturn]] void throw_last_error(const std::string& what);

// UTF-8 <-> UTF-16 at the system boundary; invalid input becomes U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace vesk::platform
