/*
 * Runs and times other programs, makes repeatable test data and turns the samples into table rows.
 * run_process carries the process helpers: run_checked adds a check of the exit status, publish
 * goes through run_checked, and run_launcher leaves the status to its caller. A benchmark
 * typically writes content, publishes it, clears or warms folders, times its runs, and passes the
 * samples through time_stats and the formatting functions to print_row. Apart from the path of the
 * `time` program, looked up once, the functions keep no changing state between calls.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

// posix_spawnp takes the environment as an argument; passing this one lets child processes inherit
// the benchmark's variables.
extern char** environ;

namespace vesk::bench {

// The clock's zero point is arbitrary, so only the difference between two readings has a meaning.
double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Both readings of a span must be taken on the same thread, since each thread has its own clock. 2
// s and 500,000,000 ns become 2.5.
double thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Can grow faster than wall time: two threads busy for one second add about two seconds. Child
// processes are not counted here; run_process gets their time from wait4.
double process_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {

// Keeps error messages short: a log of 5000 bytes becomes "..." and its last 2000 bytes, where the
// cause of a failure usually stands. Without a log, or with one that cannot be opened, the result
// is empty.
std::string tail_of(const fs::path& log) {
    if (log.empty()) return {};
    std::ifstream in(log, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.size() > 2000) text = "..." + text.substr(text.size() - 2000);
    return text;
}

// For reading in messages, not for pasting into a shell: arguments are not quoted, so one that
// holds a space looks like two.
std::string joined(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

}  // namespace

// The child started here is GNU time, which starts `argv` in turn. A program that cannot be found
// therefore shows up as a non-zero exit code from time, not as an exception; callers have to check
// `exit_code` or use run_checked.
ProcessRun run_process(const std::vector<std::string>& argv, const fs::path& log) {
    // The program's own peak memory: a process started from this one shares this process's
    // memory until its exec, and wait4 reports the larger of that high-water mark and the
    // program's. GNU time starts the program from its own small process and writes its peak.
    static const std::string time_program = need_program("time");
    const char* tmp = std::getenv("TMPDIR");
    // mkstemp replaces the X's in place, so after the call the string holds the real file name.
    // Only the name is needed, for time's `-o`, hence the descriptor is closed at once.
    std::string peak_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-bench-peak.XXXXXX";
    const int peak_fd = mkstemp(peak_path.data());
    if (peak_fd < 0) throw std::system_error(errno, std::system_category(), "mkstemp");
    ::close(peak_fd);
    std::vector<std::string> timed{time_program, "-f", "%M", "-o", peak_path};
    timed.insert(timed.end(), argv.begin(), argv.end());

    // The child carries out these actions in the order they are added. Standard output has to be
    // opened before it is duplicated to standard error, so that both end up in the log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = log.empty() ? std::string("/dev/null") : log.string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);

    // The pointers refer to the strings in `timed`, which must stay unchanged until the spawn. The
    // list has to end with a null pointer.
    std::vector<char*> c_argv;
    for (const auto& a : timed)
        c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);

    ProcessRun run;
    const double start = now();
    pid_t pid = 0;
    // The error comes back as the return value, not in errno.
    const int err = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        ::unlink(peak_path.c_str());
        throw std::system_error(err, std::system_category(), argv[0]);
    }
    int status = 0;
    rusage usage{};
    // A signal can interrupt the wait before the child has ended; the call is then repeated.
    while (wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::system_error(errno, std::system_category(), "wait4");
    }
    run.seconds = now() - start;
    // (time's own CPU time is a millisecond or so; its child's is in its figures.)
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // The peak is time's last line (a failed program's status comes before it).
    {
        std::ifstream in(peak_path);
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        // An empty file gives 0, meaning that no peak is known.
        run.max_rss_kib = last.empty() ? 0 : std::strtol(last.c_str(), nullptr, 10);
    }
    ::unlink(peak_path.c_str());
    // The status is that of time, which passes on the exit status of the program it ran.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The exception carries the command, its status and the end of the log, so a caller need not read
// the log itself. Without a log the output is lost and only the first two appear.
ProcessRun run_checked(const std::vector<std::string>& argv, const fs::path& log) {
    ProcessRun run = run_process(argv, log);
    if (run.exit_code != 0)
        throw std::runtime_error(joined(argv) + "\nended with status " +
                                 std::to_string(run.exit_code) + "\n" + tail_of(log));
    return run;
}

// A name with a slash is taken as a path and not searched for. Otherwise the first executable
// match in PATH order wins, and an empty PATH element stands for the current folder.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string need_program(const std::string& name) {
    std::string found = find_program(name);
    if (found.empty())
        throw std::runtime_error(name + " is not installed (./setup.sh installs what is needed)");
    return found;
}

// The state advances by an odd constant, so it takes every 64-bit value before repeating; the
// shifts and multiplications only mix the copy that is returned. Changing any step changes all
// generated paths and file contents.
std::uint64_t Rng::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// The order of the random draws is part of the result: adding, removing or moving a call to
// `rng.next()` gives other paths for the same seed.
std::vector<std::string> client_paths(std::size_t count, std::uint64_t seed, bool korean) {
    struct Kind {
        const char* folder;  // %02d: a subfolder number
        const char* stem;
        const char* ext;
        bool korean;
    };
    static const Kind kinds[] = {
        {"data/maps/region_%02d", "tile", ".map", false},
        {"data/sound/sfx/set_%02d", "sfx", ".wav", false},
        {"data/sound/bgm", "track", ".ogg", false},
        {"data/textures/world/zone_%02d", "tex", ".dds", false},
        {"data/textures/chars/class_%02d", "skin", ".dds", false},
        {"data/models/monsters/family_%02d", "mob", ".mdl", false},
        {"data/scripts/quests/chapter_%02d", "quest", ".lua", false},
        {"data/ui/icons", "icon", ".png", false},
        {"data/지도/던전_%02d", "구역", ".map", true},
        {"data/소리/효과음_%02d", "효과", ".wav", true},
        {"data/ui/아이콘/묶음_%02d", "아이콘", ".png", true},
    };
    // The number of ASCII rows, which must stand first in `kinds`. Indexes 0 to 7 are ASCII and 8
    // to 10 Korean; a new ASCII row needs this count raised too.
    constexpr std::size_t kAscii = 8;
    constexpr std::size_t kAll = sizeof kinds / sizeof kinds[0];
    Rng rng(seed);
    std::vector<std::string> paths;
    paths.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // About one path in six is Korean when asked for.
        const bool pick_korean = korean && rng.next() % 6 == 0;
        const Kind& k =
            pick_korean ? kinds[kAscii + rng.next() % (kAll - kAscii)] : kinds[rng.next() % kAscii];
        char folder[128], name[128];
        // Folders without a `%02d` ignore the number, but it is drawn all the same.
        std::snprintf(folder, sizeof folder, k.folder, static_cast<int>(rng.next() % 24));
        // The running number makes every path distinct.
        std::snprintf(name, sizeof name, "%s_%06zu%s", k.stem, i, k.ext);
        paths.push_back(std::string(folder) + "/" + name);
    }
    return paths;
}

// Content is generated in blocks of 1 MiB and the last one is cut: 25,000,000 bytes are 23 full
// blocks and 882,752 bytes. A shorter file is thus a prefix of a longer one with the same seed.
// Size 0 leaves an empty file.
void write_content(const fs::path& path, std::uint64_t size, std::uint64_t seed, bool letters) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::system_category(), path.string());
    constexpr std::size_t kBlock = 1 << 20;
    auto block = std::make_unique<std::uint64_t[]>(kBlock / 8);
    Rng rng(seed);
    std::uint64_t left = size;
    while (left > 0) {
        for (std::size_t i = 0; i < kBlock / 8; ++i)
            block[i] = rng.next();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
        char* p = reinterpret_cast<char*>(block.get());
        // The low four bits pick a letter from 'a' to 'p': 0x7F gives 15, so 'p'.
        if (letters)
            for (std::size_t i = 0; i < n; ++i)
                p[i] = static_cast<char>('a' + (static_cast<unsigned char>(p[i]) & 15));
        std::size_t put = 0;
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        while (put < n) {
            const ssize_t w = ::write(fd, p + put, n - put);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                // Saved first, because close may overwrite errno.
                const int e = errno;
                ::close(fd);
                throw std::system_error(e, std::system_category(), path.string());
            }
            put += static_cast<std::size_t>(w);
        }
        left -= n;
    }
    // Some file systems report a failed write only at close.
    if (::close(fd) != 0) throw std::system_error(errno, std::system_category(), path.string());
}

namespace {

void warm_file(const fs::path& path, char* buf, std::size_t cap) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::system_category(), path.string());
    while (::read(fd, buf, cap) > 0) {
    }
    ::close(fd);
}

}  // namespace

// One buffer serves all files; the bytes read are thrown away, as only the caching matters.
void warm(const fs::path& path) {
    constexpr std::size_t kCap = 1 << 20;
    auto buf = std::make_unique<char[]>(kCap);
    if (!fs::is_directory(path)) {
        warm_file(path, buf.get(), kCap);
        return;
    }
    for (const auto& entry : fs::recursive_directory_iterator(path))
        if (entry.is_regular_file()) warm_file(entry.path(), buf.get(), kCap);
}

// A path that does not exist is no error, so a folder can be cleared before its first use.
void clear(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw std::system_error(ec, path.string());
    ::sync();
}

ProcessRun publish(const fs::path& client, const fs::path& out, const std::string& version,
                   const std::vector<std::string>& fetch_only_when_missing,
                   const std::vector<std::string>& extra) {
    std::vector<std::string> argv{VESK_BENCH_PUBLISH_EXE,
                                  "--client",
                                  client.string(),
                                  "--version",
                                  version,
                                  "--out",
                                  out.string()};
    if (!fetch_only_when_missing.empty()) {
        argv.push_back("--fetch-only-when-missing");
        argv.insert(argv.end(), fetch_only_when_missing.begin(), fetch_only_when_missing.end());
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The log lies beside `out`, not in it, so it does not become part of the publication. The
    // parent folder must exist already.
    return run_checked(argv, out.parent_path() / "publish.log");
}

// A variable that is set but empty counts as unset.
std::string launcher_exe() {
    const char* other = std::getenv("VESK_BENCH_LAUNCHER");
    return other && *other ? other : VESK_BENCH_LAUNCHER_EXE;
}

ProcessRun run_launcher(const std::string& base, const fs::path& client, const fs::path& log) {
    return run_process({launcher_exe(), "--headless", "--no-launch", "--base", base, "--client-dir",
                        client.string()},
                       log);
}

// Takes a copy because it sorts. With an even count the median is the upper of the two middle
// values: 4, 1, 3, 2 gives best 1, median 3, worst 4. No samples give zeros.
Stats time_stats(std::vector<double> samples) {
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2], samples.back()};
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// Examples: 0.00025 gives "250 µs", 0.0123 "12.30 ms", 0.25 "250.0 ms" and 2.5 "2.50 s".
std::string show_time(double seconds) {
    if (seconds < 1e-3) return fixed(seconds * 1e6, 0) + " µs";
    if (seconds < 1) return fixed(seconds * 1e3, seconds < 0.1 ? 2 : 1) + " ms";
    return fixed(seconds, 2) + " s";
}

std::string show_spread(const std::vector<double>& seconds) {
    const Stats s = time_stats(seconds);
    return show_time(s.best) + "–" + show_time(s.worst) + " (median " + show_time(s.median) + ", " +
           std::to_string(seconds.size()) + " runs)";
}

// Cells are written as they are, so a text holding "|" would split its cell.
void print_row(const Row& row) {
    std::cout << "| " << row.measurement << " | " << row.ours << " | " << row.reference_tool
              << " | " << row.reference << " | " << row.ratio << " | " << row.target << " | "
              << row.met << " | " << row.runs << " |" << std::endl;
}

void note(const std::string& text) {
    std::cerr << text << std::endl;
}

// The three differ at the bound itself: a value of exactly 1 against 1 is "yes" here and in
// met_at_least, but "no" in met_below.
std::string met_at_most(double value, double bound) {
    return value <= bound ? "yes" : "no";
}
std::string met_at_least(double value, double bound) {
    return value >= bound ? "yes" : "no";
}
std::string met_below(double value, double bound) {
    return value < bound ? "yes" : "no";
}

// The first match wins. A name standing last has no value after it and is passed over, which
// leaves the fallback.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return fallback;
}

// stoll throws on text that does not start with a number or is out of range.
long long option_int(int argc, char** argv, const std::string& name, long long fallback) {
    const std::string text = option(argc, argv, name, "");
    return text.empty() ? fallback : std::stoll(text);
}

}  // namespace vesk::bench
