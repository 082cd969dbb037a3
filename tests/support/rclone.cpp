/*
 * Runs rclone's WebDAV server on a storage folder as a child process. The constructor returns only
 * once the server's log has named its port, from which base() makes the address; a separate helper
 * writes the configuration of a WebDAV remote.
 */
#include "tests/support/rclone.h"

#include <stdexcept>
#include <thread>

namespace vesk::testing {

namespace fs = std::filesystem;

namespace {

// Generous: the machine is shared and may be loaded (sanitizer builds run beside us).
constexpr auto kStartTimeout = std::chrono::seconds(30);

// A log that cannot be read yet counts as empty, and the constructor's loop tries again.
std::string read_or_empty(const fs::path& path) {
    try {
        return read_text(path);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

RcloneWebdav::RcloneWebdav(fs::path storage) : storage_(fs::absolute(std::move(storage))) {
    fs::create_directories(storage_);
    const fs::path config = state_ / "rclone.conf";
    // An empty configuration of its own keeps the user's rclone settings out of the run.
    write_text(config, "");
    const fs::path log = state_ / "server.log";
    ProcessOptions options;
    options.env["RCLONE_CONFIG"] = config.string();
    // Port 0: the system picks a free one and rclone says which, so no other process can take
    // it in between.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/rclone", "serve", "webdav", storage_.string(), "--addr",
                                 "127.0.0.1:0", "-v"},
        options, log);
    const std::string started = "Server started on http://127.0.0.1:";
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
        const std::string text = read_or_empty(log);
        if (const auto at = text.find(started); at != std::string::npos) {
            const std::size_t digits = at + started.size();
            const std::size_t end = text.find_first_not_of("0123456789", digits);
            // The log may be read while a line is half written. Without the closing slash, "80"
            // could be the start of "8080/", so such a reading waits for the next round.
            if (end != std::string::npos && end > digits && text[end] == '/') {
                port_ = std::stoi(text.substr(digits, end - digits));
                return;
            }
        }
        // A server that has ended is reported at once, without waiting for the deadline. The throw
        // destroys server_, which kills a child that still runs.
        if (!server_->running() || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("rclone serve webdav did not start; its log:\n" + text);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Destroying server_ kills rclone and waits for its end.
RcloneWebdav::~RcloneWebdav() = default;

std::string RcloneWebdav::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void write_rclone_webdav_config(const fs::path& path, const std::string& name,
                                const std::string& url) {
    write_text(path, "[" + name + "]\ntype = webdav\nurl = " + url + "\nvendor = other\n");
}

}  // namespace vesk::testing
