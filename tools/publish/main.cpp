// vesk-publish: the operators' publication step, from a client folder to the files that the
// update servers serve.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/compress.h"
#include "tools/publish/documents.h"
#include "tools/publish/publish.h"
#include "tools/publish/signing.h"
#include "update/blockmap.h"
#include "update/json.h"

namespace {

// Goes to stderr ahead of a command-line error and to stdout in front of the help. A new option
// needs a place here, in HELP and, when it takes a value, in VALUED and store_value.
constexpr const char* USAGE =
    "usage: vesk-publish --client DIR (--version TEXT | --version-number N) --out DIR\n"
    "                    [--previous DIR_OR_URL] [--launcher FILE] [--launcher-path P]\n"
    "                    [--launcher-name NAME] [--launcher-settings FILE]\n"
    "                    [--fetch-only-when-missing GLOB [GLOB ...]]\n"
    "                    [--sign SECRET_KEY_FILE] [--serial N]\n"
    "                    [--map-threshold SIZE] [--map-block-size SIZE]\n"
    "                    [--compress [--compress-level N]]\n"
    "       vesk-publish keygen --public FILE --secret FILE [--no-password]\n";

// The help's default level.
static_assert(vesk::publish::DEFAULT_COMPRESS_LEVEL == 19);

// The assertion above ties the default compression level to this text. The other defaults and
// limits named here are plain words, so a changed constant needs its line changed by hand.
constexpr const char* HELP =
    "\n"
    "Writes a publication of the client folder into the output folder: every client file at\n"
    "its relative path (copied), block maps of the large files (vesk-blockmaps/),\n"
    "with --compress compressed copies of the files that compress well (vesk-compressed/),\n"
    "manifest.json, manifest.json.gz and, last, version.json.\n"
    "Upload the output folder's content to every update base (version.json last).\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help and exit\n"
    "  --client DIR          the client folder to publish\n"
    "  --version TEXT        the publication's version, published as this text exactly\n"
    "                        (1.10 is the text 1.10, never the number 1.1). Launchers compare\n"
    "                        it with the version they have, character by character. A JSON\n"
    "                        string literal ('\"1.10\"') stands for the text inside it. Refused:\n"
    "                        empty text, control characters, blanks at either end.\n"
    "  --version-number N    the version as a JSON number instead, written the one way JSON\n"
    "                        prints it (42, 1.5; not 1.10, 1.00, 01 or 1e3: launchers compare\n"
    "                        numbers by value, so those would equal 1.1, 1.0, 1 and 1000.0)\n"
    "  --out DIR             the output folder: new or empty, outside the client folder\n"
    "  --previous DIR_OR_URL the publication now live: the folder it was published into, or\n"
    "                        the URL of an update base. Refused: a version equal to its version\n"
    "                        (players would not update) or a serial not above its serial.\n"
    "  --launcher FILE       also publish this launcher executable\n"
    "  --launcher-path P     its path under the base (default: launcher/<its file name>)\n"
    "  --launcher-name NAME  the launcher's file name in the client folder (default: the\n"
    "                        --launcher file's name, else VeskLauncher.exe)\n"
    "  --launcher-settings FILE\n"
    "                        the private settings the launcher must have been built with, as\n"
    "                        the build-info file beside it (its name + .buildinfo.json)\n"
    "                        records. Whenever that file is there: a development build is\n"
    "                        refused, and a launcher built with publication keys needs --sign\n"
    "                        with one of them.\n"
    "  --sign SECRET_KEY_FILE\n"
    "                        sign version.json and manifest.json with this minisign secret\n"
    "                        key (version.json.minisig, manifest.json.minisig). An encrypted\n"
    "                        key's password is read from VESK_PUBLISH_PASSWORD or asked on\n"
    "                        the terminal.\n"
    "  --serial N            the publication serial, a whole number that must grow from one\n"
    "                        publication to the next (default: the current Unix time in\n"
    "                        seconds). Launchers built with publication keys refuse a serial\n"
    "                        below one they have accepted.\n"
    "  --fetch-only-when-missing GLOB [GLOB ...]\n"
    "                        files whose relative path (\"/\" between folders) matches a\n"
    "                        pattern get mode \"n\": the launcher fetches them only when they\n"
    "                        are missing. fnmatch patterns in which \"*\" also matches \"/\";\n"
    "                        may be given more than once. Every other file gets mode \"a\".\n"
    "  --map-threshold SIZE  files larger than this get a block map, so that launchers\n"
    "                        holding an older copy fetch only its changed blocks (default\n"
    "                        64M). Sizes in bytes, or with K, M or G (binary units).\n"
    "  --map-block-size SIZE the maps' block size: a power of two from 4K to 16M (default\n"
    "                        64K; larger for a file whose map would pass 16 MiB)\n"
    "  --compress            also write each client file that zstd shrinks by at least 5%\n"
    "                        and 4 KiB as a compressed object (vesk-compressed/, identical\n"
    "                        files share one), in independent frames of 4 MiB of the file.\n"
    "                        Launchers that know the objects fetch them instead; older ones\n"
    "                        fetch the plain files, which are still written.\n"
    "  --compress-level N    zstd's level for --compress, from 1 to 22 (default: 19)\n"
    "\n"
    "Never published: files whose name begins with \".vesk_\" (the launcher's state files)\n"
    "or ends with \".veskdl\" (partial downloads), anywhere in the client folder; and at its\n"
    "top the launcher executable (--launcher-name) with its \".new\" and \".old\" leftovers.\n"
    "Refused, with every offending file named: paths that the players' launcher (a Windows\n"
    "program) would refuse (\":\", \"\\\", control characters, < > \" | ? *, names ending in a\n"
    "dot or blank, device names such as aux.txt), paths that differ only in letter case,\n"
    "symbolic links, files that are not regular files or cannot be read, and folders that\n"
    "cannot be read.\n"
    "\n"
    "keygen writes a new minisign key pair: the public key file (its second line goes into\n"
    "PUBLISH_KEYS of the launcher's private settings) and the secret key file, encrypted with a\n"
    "password (VESK_PUBLISH_PASSWORD, or asked twice) unless --no-password is given. Keep the\n"
    "secret key off the update servers.\n"
    "\n"
    "Exit status: 0 when published, 1 when the publication failed (nothing is left in the\n"
    "output folder), 2 for a rejected command line.\n";

// "65536", "64K", "64M", "1G": a size in bytes with an optional binary unit.
std::optional<std::int64_t> parse_size(const std::string& text) {
    // Splits the text where stoll stops: "64K" gives n = 64 and used = 2, the rest "K" means a
    // shift of 10, and the result is 65536. Units are exact, so "64k" and "64KB" are refused. Zero
    // is accepted.
    std::size_t used = 0;
    long long n = -1;
    try {
        n = std::stoll(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const std::string unit = text.substr(used);
    int shift = unit.empty() ? 0 : unit == "K" ? 10 : unit == "M" ? 20 : unit == "G" ? 30 : -1;
    // The shift must be known to be valid before it is used in 62 - shift. The digit test refuses
    // the leading blanks and "+" that stoll would skip. The upper bound keeps the result at or
    // below 2^62: with "G" n may be at most 2^32, so the final shift cannot overflow.
    if (n < 0 || shift < 0 || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        n > (std::int64_t{1} << (62 - shift)))
        return std::nullopt;
    return static_cast<std::int64_t>(n) << shift;
}

// Returns the exit status for a rejected command line, so that a caller can report and leave in
// one statement, whether it returns int or optional<int>.
int usage_error(const std::string& message) {
    std::fputs(USAGE, stderr);
    std::fprintf(stderr, "vesk-publish: error: %s\n", message.c_str());
    return 2;
}

// Gives each line of the text its own prefix, since a PublishError may carry several problems, one
// per line. For "a\nb" the first round prints "a" and moves start to 2, the second finds no
// newline, prints "b" and stops.
void print_failure(const std::string& text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        // On the last line end is npos; the length then is larger than what remains, and substr
        // cuts it to the end of the text.
        std::fprintf(stderr, "vesk-publish: error: %s\n", text.substr(start, end - start).c_str());
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// vesk-publish keygen: a new key pair, the secret key encrypted unless --no-password.
int keygen(const std::vector<std::string>& args) {
    // Parses its own arguments, apart from read_arguments: values come as the next argument, and
    // the "--public=FILE" form is not known here. A repeated option replaces the earlier value.
    // Mistakes in the arguments and an empty password return 2, a failure to get the password or
    // make the keys returns 1.
    std::string public_file, secret_file;
    bool no_password = false;
    // Starts at 1 because args[0] is the word "keygen" itself.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--no-password") {
            no_password = true;
        } else if ((args[i] == "--public" || args[i] == "--secret") && i + 1 < args.size() &&
                   !args[i + 1].empty()) {
            (args[i] == "--public" ? public_file : secret_file) = args[i + 1];
            // Steps over the value just taken, which would otherwise be read as an argument and
            // rejected.
            ++i;
        } else {
            return usage_error("keygen: unrecognized or incomplete argument: " + args[i]);
        }
    }
    if (public_file.empty() || secret_file.empty())
        return usage_error("keygen needs --public FILE and --secret FILE");
    try {
        const std::string password =
            no_password ? "" : vesk::publish::password_from_environment_or_terminal(true);
        // An unencrypted secret key has to be asked for by name. An empty variable or a bare Enter
        // at the prompt must not produce one by accident.
        if (!no_password && password.empty())
            return usage_error(
                "keygen: an empty password; use --no-password for a key without one");
        vesk::publish::make_key_pair(public_file, secret_file, password);
        std::printf("vesk-publish: new key pair: %s (public), %s (secret)\n", public_file.c_str(),
                    secret_file.c_str());
        return 0;
    } catch (const std::exception& e) {
        print_failure(e.what());
        return 1;
    }
}

using vesk::publish::Options;

// The command line as typed: the options that need no checking, and the texts of the others.
struct CommandLine {
    // Filled by read_arguments and turned into final values by check_arguments. Keeping the typed
    // texts until everything is read lets options that depend on each other, such as
    // --compress-level and --compress, come in either order.
    Options options;
    // Optional, so that "not given" stays distinct from a given value; check_arguments needs that
    // to insist on exactly one of the two.
    std::optional<std::string> version_text, version_number_text;
    std::optional<std::string> sign_key_file, serial_text, map_threshold_text, map_block_text;
    std::optional<std::string> compress_level_text;
    bool compress = false;
};

// The options that take one value, as the next argument or after "=".
constexpr const char* VALUED[] = {
    "--client",        "--version",       "--version-number",    "--out",           "--launcher",
    "--launcher-path", "--launcher-name", "--launcher-settings", "--sign",          "--serial",
    "--previous",      "--map-threshold", "--map-block-size",    "--compress-level"};

// Expects a name from VALUED and a value that is not empty, both ensured by read_arguments. The
// last branch takes --launcher-name without testing for it, so a name added to VALUED without a
// branch here would silently overwrite the launcher's name. An option given twice keeps its last
// value.
void store_value(CommandLine& line, const std::string& arg, const std::string& value) {
    Options& options = line.options;
    if (arg == "--client")
        options.client_dir = value;
    else if (arg == "--version")
        line.version_text = value;
    else if (arg == "--version-number")
        line.version_number_text = value;
    else if (arg == "--previous")
        options.previous = value;
    else if (arg == "--launcher-settings")
        options.launcher_settings = value;
    else if (arg == "--out")
        options.out_dir = value;
    else if (arg == "--launcher")
        options.launcher = value;
    else if (arg == "--launcher-path")
        options.launcher_path = value;
    else if (arg == "--sign")
        line.sign_key_file = value;
    else if (arg == "--serial")
        line.serial_text = value;
    else if (arg == "--map-threshold")
        line.map_threshold_text = value;
    else if (arg == "--map-block-size")
        line.map_block_text = value;
    else if (arg == "--compress-level")
        line.compress_level_text = value;
    else
        options.launcher_name = value;
}

// --fetch-only-when-missing: one pattern after "=", else every argument up to the next option.
// An exit status when the patterns are missing.
std::optional<int> take_patterns(const std::vector<std::string>& args, std::size_t& i,
                                 const std::string& arg, const std::optional<std::string>& attached,
                                 std::vector<std::string>& patterns) {
    // The attached form takes exactly one pattern and leaves the following arguments alone. It is
    // also the way to give a pattern that itself begins with "--".
    if (attached) {
        if (attached->empty()) return usage_error(arg + " needs a pattern");
        patterns.push_back(*attached);
        return std::nullopt;
    }
    // The list may already hold patterns from an earlier use of the option, so the count before
    // the loop shows whether this use added one.
    const std::size_t before = patterns.size();
    while (i + 1 < args.size() && !args[i + 1].starts_with("--") && !args[i + 1].empty())
        patterns.push_back(args[++i]);
    if (patterns.size() == before) return usage_error(arg + " needs at least one pattern");
    return std::nullopt;
}

// Reads the arguments into `line`, in order; an exit status when the run ends here (the help,
// or the first argument rejected).
std::optional<int> read_arguments(const std::vector<std::string>& args, CommandLine& line) {
    // Only the form of the command line is judged here, and values are stored as typed. Branches
    // that consume more than one argument advance i themselves.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> attached;
        if (arg.starts_with("--")) {
            // Splits at the first "=", so a value may contain more of them: "--version=a=b" is the
            // option --version with the value a=b. Arguments without the two dashes are never
            // split.
            const std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                attached = arg.substr(eq + 1);
                arg.resize(eq);
            }
        }
        // Ends the run at once with status 0, without asking for the required options. A wrong
        // argument before it is reported first, because arguments are read in order.
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            std::fputs(HELP, stdout);
            return 0;
        }
        if (arg == "--compress") {
            if (attached) return usage_error("--compress takes no value");
            line.compress = true;
            continue;
        }
        if (arg == "--fetch-only-when-missing") {
            if (const auto status =
                    take_patterns(args, i, arg, attached, line.options.fetch_only_when_missing))
                return status;
            continue;
        }
        // The name is looked up before a value is taken, so the message names the unknown argument
        // itself. Stray words without dashes end up here too.
        if (std::find(std::begin(VALUED), std::end(VALUED), arg) == std::end(VALUED))
            return usage_error("unrecognized argument: " + args[i]);
        // Stays empty when nothing follows the option, so a missing value and an empty one get the
        // same refusal below. The next argument is taken even if it begins with "--": "--client
        // --out" names a folder called "--out".
        std::string value;
        if (attached)
            value = *attached;
        else if (i + 1 < args.size())
            value = args[++i];
        if (value.empty()) return usage_error(arg + " needs a value");
        store_value(line, arg, value);
    }
    return std::nullopt;
}

// The options that must be there, and the typed values turned into the options' own; an exit
// status for the first that is wrong.
std::optional<int> check_arguments(CommandLine& line) {
    // Missing and conflicting options are reported before the values are converted. Every refusal
    // here has exit status 2, whereas the same problem found while publishing would give 1.
    Options& options = line.options;
    if (options.client_dir.empty()) return usage_error("--client is required");
    if (!line.version_text && !line.version_number_text)
        return usage_error("--version (or --version-number) is required");
    if (line.version_text && line.version_number_text)
        return usage_error("give either --version or --version-number, not both");
    if (options.out_dir.empty()) return usage_error("--out is required");
    if (!options.launcher && !options.launcher_path.empty())
        return usage_error("--launcher-path needs --launcher");
    try {
        using vesk::publish::VersionForm;
        // Exactly one of the two texts is set at this point, which makes reading the other one in
        // the second branch valid.
        options.version =
            line.version_text
                ? vesk::publish::parse_version(*line.version_text, VersionForm::text)
                : vesk::publish::parse_version(*line.version_number_text, VersionForm::number);
    } catch (const vesk::publish::PublishError& e) {
        return usage_error(e.what());
    }
    // The default comes first and is replaced if --serial was given. Because it is the time in
    // seconds, two runs in the same second get the same value.
    options.serial = static_cast<std::int64_t>(std::time(nullptr));
    if (line.serial_text) {
        std::size_t used = 0;
        try {
            options.serial = std::stoll(*line.serial_text, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        // stoll stops at the first character that is not a digit, so "12x" gives used = 2 against
        // a size of 3 and is refused. After an exception used is 0, which cannot equal the size,
        // because read_arguments lets no empty value through.
        if (used != line.serial_text->size() || options.serial <= 0)
            return usage_error("--serial needs a whole number above 0");
    }
    if (line.map_threshold_text) {
        const auto size = parse_size(*line.map_threshold_text);
        if (!size) return usage_error("--map-threshold needs a size such as 64M");
        options.map_threshold = *size;
    }
    if (line.map_block_text) {
        const auto size = parse_size(*line.map_block_text);
        // The size must be tested before it is read. parse_size never returns a negative number,
        // so the cast to unsigned keeps its value.
        if (!size || !vesk::blockmap::valid_block_size(static_cast<std::uint64_t>(*size)))
            return usage_error("--map-block-size needs a power of two from 4K to 16M");
        // The largest block size, 16M, is 2^24, so the narrowing to 32 bits loses nothing once the
        // size has passed.
        options.map_block_size = static_cast<std::uint32_t>(*size);
    }
    // Refused rather than ignored: otherwise an operator who forgot --compress would get a plain
    // publication without a word.
    if (line.compress_level_text && !line.compress)
        return usage_error("--compress-level needs --compress");
    if (line.compress) {
        // The level is set only on this branch, and its presence stands for --compress from here
        // on; publish_and_report tests it in that way.
        options.compress_level = vesk::publish::DEFAULT_COMPRESS_LEVEL;
        if (line.compress_level_text) {
            std::size_t used = 0;
            int level = 0;
            try {
                level = std::stoi(*line.compress_level_text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            // As with --serial, used must cover the whole text and is 0 after an exception. The
            // digit test also refuses a leading blank or "+", which stoi would accept.
            if (used != line.compress_level_text->size() ||
                !std::isdigit(static_cast<unsigned char>((*line.compress_level_text)[0])) ||
                level < vesk::publish::MIN_COMPRESS_LEVEL ||
                level > vesk::publish::max_compress_level())
                return usage_error("--compress-level needs a whole number from 1 to " +
                                   std::to_string(vesk::publish::max_compress_level()));
            options.compress_level = level;
        }
    }
    return std::nullopt;
}

// The signing key of --sign, asking for its password when it has one; exit status 1 when it
// cannot be had.
std::optional<int> read_sign_key(CommandLine& line) {
    // Without --sign the key stays unset, which is no error. Failures return 1, not 2, since the
    // command line itself was in order.
    if (!line.sign_key_file) return std::nullopt;
    try {
        // The password function is passed, not called, which leaves it to read_secret_key to ask
        // for one when the key needs it.
        line.options.sign_key = vesk::publish::read_secret_key(
            *line.sign_key_file, vesk::publish::password_from_environment_or_terminal);
    } catch (const std::exception& e) {
        print_failure(e.what());
        return 1;
    }
    return std::nullopt;
}

// Publishes and tells the operator what was published, or why not.
int publish_and_report(const Options& options) {
    // The steady clock is not moved by changes to the system time, so the reported duration cannot
    // jump or turn negative.
    const auto started = std::chrono::steady_clock::now();
    try {
        const vesk::publish::Summary summary = vesk::publish::publish(options);
        // A pattern without a match is a warning on stderr and leaves the exit status at 0. It
        // often means a typing mistake, and the files meant would then get mode "a".
        for (const std::string& pattern : summary.unused_patterns)
            std::fprintf(stderr, "vesk-publish: warning: the pattern %s matched no file\n",
                         pattern.c_str());
        // Reads options.launcher without testing it, relying on a build text being there only for
        // a launcher that was named, as plan_launcher arranges it.
        if (!summary.launcher_build.empty())
            std::printf("vesk-publish: launcher %s built with %s\n",
                        options.launcher->string().c_str(), summary.launcher_build.c_str());
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        // Collects the optional parts of the summary line, each with its own leading comma, for
        // example ", 3 block maps, 2 launcher files left out". It stays empty when there is
        // nothing to add.
        std::string left_out;
        if (summary.maps > 0) left_out = ", " + std::to_string(summary.maps) + " block maps";
        // Depends on the option, not on the count, so a run with --compress that found nothing
        // worth compressing still reports 0.
        if (options.compress_level)
            left_out += ", " + std::to_string(summary.compressed) + " compressed (" +
                        std::to_string(summary.objects) + " objects, " +
                        std::to_string(summary.object_bytes) + " bytes)";
        if (summary.left_out > 0)
            left_out += ", " + std::to_string(summary.left_out) + " launcher files left out";
        // The version is printed as JSON, which keeps the text "1.10" in quotes and so distinct
        // from a number.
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

}  // namespace

// "keygen" is recognized only as the first argument. For a publication the steps run from cheap to
// costly: reading, checking, then the signing key, so that nobody is asked for a password on a
// command line that would be rejected anyway. Each step returns a status only when the run is to
// end.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "keygen") return keygen(args);
    CommandLine line;
    if (const auto status = read_arguments(args, line)) return *status;
    if (const auto status = check_arguments(line)) return *status;
    if (const auto status = read_sign_key(line)) return *status;
    return publish_and_report(line.options);
}
