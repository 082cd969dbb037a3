// Verify and repair: the launcher's `--repair` start over an installed client of 80 files
// totalling 1 GiB (a few large, many middle-sized, fixed content) against
// `openssl dgst -sha256` over the same files in one run. Files in the page cache for both (read
// before every round); medians of N interleaved rounds, the order rotating. The launcher's run is
// the whole process: version and manifest from nginx on loopback, every file hashed, nothing to
// fetch. A second row times the hashing alone in this process (`hash_files` on the usable cores).
// Measured under an affinity of two cores (`taskset -c A,B tools/run-benchmarks.sh repair`),
// which both programs inherit.
//
//   bench_repair [--runs N] [--scale DIVISOR]
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "update/formats.h"
#include "update/parallel_hash.h"

using namespace vesk::bench;

namespace {

struct File {
    std::string rel;
    std::uint64_t size;
};

// 2 × 192 MiB, 6 × 64 MiB, 24 × 8 MiB and 48 × 4/3 MiB: 80 files, 1 GiB. `scale` divides
// every size (for trying the benchmark out quickly).
std::vector<File> layout(std::uint64_t scale) {
    constexpr std::uint64_t MiB = 1 << 20;
    std::vector<File> files;
    char name[128];
    const struct {
        int count;
        std::uint64_t size;
        const char* pattern;
    } groups[] = {{2, 192 * MiB, "data/pak/world_%02d.pak"},
                  {6, 64 * MiB, "data/pak/zone_%02d.pak"},
                  {24, 8 * MiB, "data/sound/bank_%02d.bnk"},
                  {48, 64 * MiB / 48, "data/scripts/part_%02d.bin"}};
    for (const auto& g : groups)
        for (int i = 0; i < g.count; ++i) {
            std::snprintf(name, sizeof name, g.pattern, i);
            files.push_back({name, g.size / scale});
        }
    return files;
}

std::string text_of(const fs::path& file) {
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) try {
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 5));
    const auto scale = static_cast<std::uint64_t>(option_int(argc, argv, "--scale", 1));
    const std::string openssl = need_program("openssl");

    vesk::testing::TempDir work("vesk-bench-repair-");
    const fs::path source = work / "source";
    const fs::path pub = work / "pub";
    const fs::path client = work / "client";
    const fs::path log = work / "run.log";

    const std::vector<File> files = layout(scale);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_content(source / vesk::safe_rel(files[i].rel), files[i].size, 7000 + i);
        total += files[i].size;
    }
    note("repair: publishing " + std::to_string(files.size()) + " files, " + std::to_string(total) +
         " bytes");
    publish(source, pub, "bench-1");
    clear(source);

    vesk::testing::Nginx server(pub);
    const std::string base = server.base();
    if (run_launcher(base, client, log).exit_code != 0)
        throw std::runtime_error("the install failed:\n" + text_of(log));

    std::vector<std::string> dgst{openssl, "dgst", "-sha256", "-r"};
    std::vector<vesk::FileToHash> to_hash;
    for (const File& f : files) {
        const fs::path path = client / vesk::safe_rel(f.rel);
        dgst.push_back(path.string());
        to_hash.push_back({path, static_cast<std::int64_t>(f.size)});
    }
    const std::vector<std::string> repair{launcher_exe(), "--headless",   "--no-launch",
                                          "--repair",     "--base",       base,
                                          "--client-dir", client.string()};

    std::vector<double> ours, ours_cpu, theirs, theirs_cpu, in_process;
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < 3; ++k) {
            warm(client);
            fs::remove(log);
            switch ((k + r) % 3) {
                case 0: {
                    const ProcessRun run = run_process(repair, log);
                    const std::string out = text_of(log);
                    // An intact client: every file read, none fetched.
                    if (run.exit_code != 0 ||
                        out.find("status 검사 완료: 다시 받을 파일 0개") == std::string::npos)
                        throw std::runtime_error("the repair run failed:\n" + out);
                    ours.push_back(run.seconds);
                    ours_cpu.push_back(run.cpu_seconds);
                    break;
                }
                case 1: {
                    const ProcessRun run = run_checked(dgst, log);
                    theirs.push_back(run.seconds);
                    theirs_cpu.push_back(run.cpu_seconds);
                    break;
                }
                case 2: {
                    const double start = now();
                    vesk::hash_files(to_hash, vesk::usable_cores());
                    in_process.push_back(now() - start);
                    break;
                }
            }
        }
        note("repair: run " + std::to_string(r + 1) + ": launcher " + show_time(ours.back()) +
             ", openssl dgst " + show_time(theirs.back()) + ", hash_files " +
             show_time(in_process.back()));
    }

    const double gib = static_cast<double>(total) / (1 << 30);
    const std::string what = std::to_string(files.size()) + " files, " +
                             fixed(gib, gib < 1 ? 2 : 0) + " GiB from the page cache, " +
                             std::to_string(vesk::usable_cores()) + " cores";
    const double ours_median = time_stats(ours).median;
    const double theirs_median = time_stats(theirs).median;
    const double ratio = ours_median / theirs_median;
    const double in_ratio = time_stats(in_process).median / theirs_median;
    print_row({"Verify and repair, " + what +
                   " (`VeskLauncher --headless --no-launch --repair`, whole process)",
               show_time(ours_median), "`openssl dgst -sha256` over the same files",
               show_time(theirs_median), fixed(ratio, 2) + " (ours / openssl)", "≤ 1 (wall)",
               met_at_most(ratio, 1),
               "medians of " + std::to_string(runs) + " interleaved rounds; ours " +
                   show_spread(ours) + "; openssl " + show_spread(theirs) + "; CPU: ours " +
                   show_time(time_stats(ours_cpu).median) + ", openssl " +
                   show_time(time_stats(theirs_cpu).median)});
    print_row({"Verify and repair: the hashing alone (`hash_files`, in process), " + what,
               show_time(time_stats(in_process).median), "`openssl dgst -sha256` as above",
               show_time(theirs_median), fixed(in_ratio, 2) + " (ours / openssl)",
               "none (part of the row above)", "—", "hash_files " + show_spread(in_process)});
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_repair: ") + e.what());
    return 1;
}
