// The parts of the platform layer that do not depend on the system: they build on what
// platform_posix.cpp or platform_windows.cpp provides (platform_backend.h).
#include <algorithm>
#include <cstdint>

#include "platform/platform.h"
#include "platform/platform_backend.h"

namespace vesk::platform {

namespace detail {

std::string quote_path(const fs::path& p) {
    return "'" + utf8_of(p) + "'";
}

std::string quote_path(const std::string& utf8) {
    return "'" + utf8 + "'";
}

std::optional<std::vector<fs::path>> elements_below(const fs::path& root, const fs::path& path) {
    const fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    std::vector<fs::path> out;
    for (const fs::path& e : rel)
        if (!e.empty() && e != ".") out.push_back(e);
    return out;
}

void add_variable(Environment& env, std::string_view line) {
    const auto eq = line.find('=');
    // On Windows "=C:=C:\..." entries are the command shell's per-drive folders, not variables.
    if (eq == std::string_view::npos || eq == 0) return;
    env.emplace(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
}

}  // namespace detail

using detail::quote_path;

namespace {

[[noreturn]] void throw_too_large(const fs::path& path) {
    throw std::system_error(detail::file_too_large(), quote_path(path));
}

}  // namespace

std::string read_file(const fs::path& path, std::size_t limit, Open how) {
    InputFile in(path, how);
    const std::optional<std::int64_t> size = in.regular_size();
    // A file known to be too long is refused before any of it is read.
    if (size && static_cast<std::uint64_t>(*size) > limit) throw_too_large(path);
    // Read straight into the string, sized for the whole file and one byte to meet its end: no
    // second buffer and no regrowth (on a start, fresh pages cost more than the reading).
    const std::size_t expected = size ? static_cast<std::size_t>(*size) + 1 : 64 * 1024;
    std::string content(expected, '\0');
    std::size_t len = 0;
    while (std::size_t n = in.read(content.data() + len, content.size() - len)) {
        if (n > limit - len) throw_too_large(path);
        len += n;
        // A file that grows while it is read: room for more.
        if (len == content.size()) content.resize(content.size() + std::max(len / 2, expected));
    }
    content.resize(len);
    return content;
}

void write_file(const fs::path& path, std::string_view content, bool durable) {
    detail::remove_if_present(path);
    OutputFile out(path, OutputFile::Mode::create_new);
    out.write(content.data(), content.size());
    if (durable) out.sync();
    out.close();
}

std::span<const std::chrono::milliseconds> held_waits() {
    // A scanner's look at a fresh file takes a moment, a backup tool's a few seconds: short
    // waits first, then longer ones, about 20 s before the player is asked.
    using std::chrono::milliseconds;
    static constexpr milliseconds kWaits[] = {
        milliseconds(100),  milliseconds(200),  milliseconds(300),  milliseconds(500),
        milliseconds(800),  milliseconds(1200), milliseconds(1700), milliseconds(2300),
        milliseconds(3000), milliseconds(4000), milliseconds(5000)};
    return kWaits;
}

void retry_while_held(const Sleep& sleep, const std::function<void()>& operation) {
    for (const std::chrono::milliseconds wait : held_waits()) {
        try {
            operation();
            return;
        } catch (const std::system_error& e) {
            if (!held_failure(e.code())) throw;
        }
        sleep(wait);
    }
    operation();
}

void make_folders(const fs::path& root, const fs::path& path) {
    const auto elements = detail::elements_below(root, path);
    if (!elements) {
        fs::create_directories(path);
        return;
    }
    fs::create_directories(root);
    fs::path at = root;
    for (const fs::path& e : *elements) {
        at /= e;
        detail::make_folder(at);
    }
}

std::optional<fs::path> link_on_the_way(const fs::path& root, const fs::path& path) {
    auto elements = detail::elements_below(root, path);
    if (!elements || elements->empty()) return std::nullopt;
    elements->pop_back();  // the entry itself is not on the way
    fs::path at = root;
    for (const fs::path& e : *elements) {
        at /= e;
        switch (detail::way_entry(at)) {
            case detail::WayEntry::absent:
                return std::nullopt;
            case detail::WayEntry::link:
                return at;
            case detail::WayEntry::other:
                break;
        }
    }
    return std::nullopt;
}

}  // namespace vesk::platform
