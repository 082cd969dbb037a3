// vesk-publish: the operators' publication step, from a client folder to the files that the
// update servers serve.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/publish.h"
#include "update/json.h"

namespace {

constexpr const char* USAGE =
    "usage: vesk-publish --client DIR --version V --out DIR [--launcher FILE]\n"
    "                    [--launcher-path P] [--launcher-name NAME]\n"
    "                    [--fetch-only-when-missing GLOB [GLOB ...]]\n";

constexpr const char* HELP =
    "\n"
    "Writes a publication of the client folder into the output folder: every client file at\n"
    "its relative path (copied), manifest.json, manifest.json.gz and, last, version.json.\n"
    "Upload the output folder's content to every update base (version.json last).\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help and exit\n"
    "  --client DIR          the client folder to publish\n"
    "  --version V           the publication's version. Text that is a JSON number or a JSON\n"
    "                        string literal stands for that value (42 is the number 42, '\"42\"'\n"
    "                        the string 42); any other text is taken as a string as written\n"
    "                        (2024-05-01 is the string 2024-05-01). A value that the launcher\n"
    "                        reads as missing (0, \"\") is refused.\n"
    "  --out DIR             the output folder; must be missing or empty\n"
    "  --launcher FILE       also publish this launcher executable\n"
    "  --launcher-path P     its path under the base (default: launcher/<its file name>)\n"
    "  --launcher-name NAME  the launcher's file name in the client folder (default: the\n"
    "                        --launcher file's name, else VeskLauncher.exe)\n"
    "  --fetch-only-when-missing GLOB [GLOB ...]\n"
    "                        files whose relative path (\"/\" between folders) matches a\n"
    "                        pattern get mode \"n\": the launcher fetches them only when they\n"
    "                        are missing. fnmatch patterns in which \"*\" also matches \"/\";\n"
    "                        may be given more than once. Every other file gets mode \"a\".\n"
    "\n"
    "Never published: files whose name begins with \".vesk_\" (the launcher's state files)\n"
    "or ends with \".veskdl\" (partial downloads), anywhere in the client folder; and at its\n"
    "top the launcher executable (--launcher-name) with its \".new\" and \".old\" leftovers.\n"
    "Refused, with every offending file named: paths that the launcher would refuse (\":\",\n"
    "\"\\\", \".\" or \"..\" elements), paths that differ only in letter case, symbolic links\n"
    "and other files that are not regular files.\n"
    "\n"
    "Exit status: 0 when published, 1 when the publication failed (nothing is left in the\n"
    "output folder), 2 for a rejected command line.\n";

int usage_error(const std::string& message) {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "vesk-publish: error: %s\n", message.c_str());
    return 2;
}

void print_failure(const std::string& text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        std::fprintf(stderr, "vesk-publish: error: %s\n", text.substr(start, end - start).c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using vesk::publish::Options;
    const std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    std::optional<std::string> version_text;

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                attached = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        std::string value;
        auto take_value = [&]() -> bool {
            if (attached) {
                value = *attached;
            } else {
                if (i + 1 >= args.size()) return false;
                value = args[++i];
            }
            return !value.empty();
        };
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            return 0;
        }
        if (arg == "--fetch-only-when-missing") {
            if (attached) {
                if (attached->empty()) return usage_error(arg + " needs a pattern");
                options.fetch_only_when_missing.push_back(*attached);
                continue;
            }
            const std::size_t before = options.fetch_only_when_missing.size();
            while (i + 1 < args.size() && !args[i + 1].starts_with("--") && !args[i + 1].empty())
                options.fetch_only_when_missing.push_back(args[++i]);
            if (options.fetch_only_when_missing.size() == before)
                return usage_error(arg + " needs at least one pattern");
            continue;
        }
        if (arg != "--client" && arg != "--version" && arg != "--out" && arg != "--launcher" &&
            arg != "--launcher-path" && arg != "--launcher-name")
            return usage_error("unrecognized argument: " + args[i]);
        if (!take_value()) return usage_error(arg + " needs a value");
        if (arg == "--client")
            options.client_dir = value;
        else if (arg == "--version")
            version_text = value;
        else if (arg == "--out")
            options.out_dir = value;
        else if (arg == "--launcher")
            options.launcher = value;
        else if (arg == "--launcher-path")
            options.launcher_path = value;
        else
            options.launcher_name = value;
    }
    if (options.client_dir.empty()) return usage_error("--client is required");
    if (!version_text) return usage_error("--version is required");
    if (options.out_dir.empty()) return usage_error("--out is required");
    if (!options.launcher && !options.launcher_path.empty())
        return usage_error("--launcher-path needs --launcher");
    try {
        options.version = vesk::publish::parse_version(*version_text);
    } catch (const vesk::publish::PublishError& e) {
        return usage_error(e.what());
    }

    const auto started = std::chrono::steady_clock::now();
    try {
        const vesk::publish::Summary summary = vesk::publish::publish(options);
        for (const std::string& pattern : summary.unused_patterns)
            std::fprintf(stderr, "vesk-publish: warning: the pattern %s matched no file\n",
                         pattern.c_str());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::string left_out;
        if (summary.left_out > 0)
            left_out = ", " + std::to_string(summary.left_out) + " launcher files left out";
        std::printf("vesk-publish: version %s: %zu files, %lld bytes, %.1fs%s -> %s\n",
                    vesk::dump_compact(options.version).c_str(), summary.files,
                    static_cast<long long>(summary.bytes), took.count(), left_out.c_str(),
                    options.out_dir.c_str());
        return 0;
    } catch (const std::exception& e) {
        print_failure(e.what());
        return 1;
    }
}
