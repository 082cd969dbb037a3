// What the benchmarks share: timed child processes (wall time and peak memory), deterministic
// test content, publications, and the rows of the results table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vesk::bench {

namespace fs = std::filesystem;

// Seconds on a monotonic clock.
double now();
// CPU seconds of the calling thread: unlike wall time, it does not count the time that other
// programs on a busy machine take the processor away.
double thread_cpu();
// CPU time of the whole process (all its threads), in seconds.
double process_cpu();

struct ProcessRun {
    double seconds = 0;      // wall time from start to reaped
    double cpu_seconds = 0;  // user and system time of the process and its threads
    long max_rss_kib = 0;    // the program's peak resident set size (GNU time's %M)
    int exit_code = -1;      // -1 when ended by a signal
};

// Runs `argv` (the program is looked up in PATH) with standard input from /dev/null and its
// output appended to `log` (or discarded when `log` is empty), and waits for its end.
ProcessRun run_process(const std::vector<std::string>& argv, const fs::path& log = {});
// The same; throws with the end of `log` when the program does not exit with status 0.
ProcessRun run_checked(const std::vector<std::string>& argv, const fs::path& log = {});

// The full path of `name` in PATH, or empty.
std::string find_program(const std::string& name);
// The program, or throws naming what is missing (setup.sh installs it).
std::string need_program(const std::string& name);

// A small deterministic random source (splitmix64): the same numbers for the same seed.
class Rng {
  public:
    explicit Rng(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
    std::uint64_t next();
    // Uniform in [lo, hi].
    std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
        return lo + next() % (hi - lo + 1);
    }

  private:
    std::uint64_t state_;
};

// `count` distinct relative paths ("/" between elements) of a game client: nested folders of
// maps, sounds, textures, models and scripts; with `korean`, about one in six holds Korean
// folder or file names.
std::vector<std::string> client_paths(std::size_t count, std::uint64_t seed, bool korean);

// Writes `size` bytes of pseudo-random content, the same for the same `seed` on every run. With
// `letters`, each byte is one of sixteen letters at random: half of it is chance, so zstd halves
// the file.
void write_content(const fs::path& path, std::uint64_t size, std::uint64_t seed,
                   bool letters = false);
// Reads every byte of the file, or of every file below a folder, so it is in the page cache.
void warm(const fs::path& path);
// Removes `path` with everything below it, then flushes what is still to be written, so one
// run's writes do not slow the next one.
void clear(const fs::path& path);

// Publishes `client` into `out` with the project's publishing tool, `extra` options added; the
// tool's run.
ProcessRun publish(const fs::path& client, const fs::path& out, const std::string& version,
                   const std::vector<std::string>& fetch_only_when_missing = {},
                   const std::vector<std::string>& extra = {});

// The launcher executable measured: this build's, or the one that the environment variable
// VESK_BENCH_LAUNCHER names (to measure a changed launcher with the same benchmark).
std::string launcher_exe();
// The launcher's console run against `base` for `client` (no game start); the process's run.
ProcessRun run_launcher(const std::string& base, const fs::path& client, const fs::path& log);

struct Stats {
    double best = 0;
    double median = 0;
    double worst = 0;
};
// For times: best is the smallest.
Stats time_stats(std::vector<double> samples);

// "1.23" with `decimals` digits.
std::string fixed(double value, int decimals);
// "12.3 ms", "1.23 s": a time in a readable unit.
std::string show_time(double seconds);
// "best–worst (median m, n runs)" of a list of times.
std::string show_spread(const std::vector<double>& seconds);

// One line of the results table.
struct Row {
    std::string measurement;
    std::string ours;
    std::string reference_tool;
    std::string reference;
    std::string ratio;
    std::string target;
    std::string met;  // "yes", "no" or "—"
    std::string runs;
};
// Prints the row as a Markdown table line on standard output (progress goes to standard error).
void print_row(const Row& row);
// Progress text on standard error.
void note(const std::string& text);

// "yes"/"no" for a ratio against an upper or lower bound.
std::string met_at_most(double value, double bound);
std::string met_at_least(double value, double bound);
std::string met_below(double value, double bound);

// Command-line values: --name VALUE, with a default.
std::string option(int argc, char** argv, const std::string& name, const std::string& fallback);
long long option_int(int argc, char** argv, const std::string& name, long long fallback);

}  // namespace vesk::bench
