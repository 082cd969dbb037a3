#include "launcher/app.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "launch/identity.h"
#include "launch/options.h"
#include "launch/paths.h"
#include "launcher/console.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "window/window.h"

namespace vesk {

int main(const std::vector<std::string>& args) {
    // Test hook: VESK_TEST_HTTP_TIMEOUT_MS shortens the HTTP time-out, so that a test can keep
    // a download paused for longer than it. Only tests set it.
    if (const char* timeout = std::getenv("VESK_TEST_HTTP_TIMEOUT_MS"))
        http_testing::set_timeout(std::chrono::milliseconds(std::atoll(timeout)));
    ParsedCommandLine parsed = parse_options(args);
    // Everything but the window writes to the console (the window says so itself when it
    // cannot be shown).
    if (parsed.outcome != ParsedCommandLine::Outcome::run || parsed.options.headless ||
        parsed.options.uninstall)
        platform::attach_console();
    if (parsed.outcome == ParsedCommandLine::Outcome::help) {
        platform::write_text(stdout, parsed.message);
        std::fflush(stdout);
        return 0;
    }
    if (parsed.outcome == ParsedCommandLine::Outcome::rejected) {
        platform::write_text(stderr, parsed.message);
        return 2;
    }
    Options& options = parsed.options;
    options.client_dir = platform::utf8_of(absolute_folder(
        options.client_dir.empty() ? base_dir() : platform::path_from_utf8(options.client_dir)));
    // A successor launcher starts in the client folder, where a relative --client-dir would
    // name another folder: it is handed the absolute one.
    set_launcher_arguments(with_client_dir(args, parsed, options.client_dir));

    if (options.uninstall) return run_uninstall(options);
    if (options.headless) return run_headless(options);
    return run_gui(options);
}

}  // namespace vesk
