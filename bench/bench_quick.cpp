// The quick path on a client of 4,851 listed files in nested folders, whose state files come
// from a real install: the publication is served by nginx and the launcher installs it once.
//  (a) `Updater::quick_ok(local, index)` against a bare loop of stat() calls on the same paths;
//  (b) the whole launcher start (`--headless --no-launch`, one request) against the stat loop
//      as a program plus one `curl -s -o /dev/null <base>/version.json`.
//
//   bench_quick [--files N] [--runs N] [--process-runs N]
#include <sys/stat.h>

#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "update/formats.h"
#include "update/hash_index.h"
#include "update/local_copy.h"
#include "update/updater.h"

using namespace vesk::bench;

namespace {

// Players' own settings: published with mode "n", so the quick check only looks for them.
constexpr std::size_t kSettingsFiles = 11;

// The reference: nothing but stat() on prepared paths.
long stat_all(const std::vector<std::string>& paths) {
    long missing = 0;
    struct stat st;
    for (const std::string& p : paths)
        if (::stat(p.c_str(), &st) != 0) ++missing;
    return missing;
}

std::string read_text(const fs::path& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) try {
    const auto files = static_cast<std::size_t>(option_int(argc, argv, "--files", 4851));
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 31));
    const int process_runs = static_cast<int>(option_int(argc, argv, "--process-runs", 11));
    const std::string curl = need_program("curl");

    vesk::testing::TempDir work("vesk-bench-quick-");
    const fs::path source = work / "source";
    const fs::path pub = work / "pub";
    const fs::path client = work / "client";

    note("quick: making a client of " + std::to_string(files) + " files");
    Rng rng(11);
    std::vector<std::string> rels = client_paths(files - kSettingsFiles, 11, true);
    for (std::size_t i = 0; i < kSettingsFiles; ++i)
        rels.push_back("settings/user_" + std::to_string(i) + ".ini");
    for (std::size_t i = 0; i < rels.size(); ++i)
        write_content(source / vesk::safe_rel(rels[i]), rng.between(0, 8192), 1000 + i);
    publish(source, pub, "bench-1", {"settings/*"});
    clear(source);

    vesk::testing::Nginx server(pub);
    const std::string base = server.base();
    fs::create_directories(client);
    const fs::path log = work / "launcher.log";
    note("quick: installing through the launcher");
    const ProcessRun install = run_launcher(base, client, log);
    if (install.exit_code != 0)
        throw std::runtime_error("the installing launcher run failed:\n" + read_text(log));
    note("quick: installed in " + show_time(install.seconds));

    // The next start must be a quick-path start with exactly one request.
    fs::remove(log);
    server.wait_for_requests(files + 2);  // the install's version, manifest and files
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t before = server.access_log_lines().size();
    if (run_launcher(base, client, log).exit_code != 0 ||
        read_text(log).find("최신 판입니다") == std::string::npos)
        throw std::runtime_error("the second start did not end up to date:\n" + read_text(log));
    const std::size_t requests =
        server.wait_for_requests(before + 2, std::chrono::milliseconds(500)).size() - before;
    if (requests != 1)
        throw std::runtime_error("a quick-path start made " + std::to_string(requests) +
                                 " requests");

    // (a) In process: the same paths, the same state files.
    const std::optional<vesk::LocalCopy> local = vesk::load_local_copy(client);
    if (!local || local->files.size() != files)
        throw std::runtime_error("the local manifest copy is not the installed one");
    const vesk::Index index(client);
    vesk::Updater updater(client, {base}, [](const vesk::Event&) {});
    std::vector<std::string> paths;
    for (const vesk::LocalRecord& record : local->files)
        paths.push_back((client / vesk::safe_rel(*record.path)).string());
    {
        std::ofstream list(work / "paths.txt", std::ios::binary);
        for (const std::string& p : paths)
            list << p << '\n';
    }

    std::vector<double> ours, bare, ours_cpu, bare_cpu;
    for (int r = 0; r < runs + 1; ++r) {
        // The quick check shares its lookups among the cores: CPU time is the whole process's.
        double start = now(), start_cpu = process_cpu();
        const bool ok = updater.quick_ok(*local, index);
        const double ours_time = now() - start, ours_cpu_time = process_cpu() - start_cpu;
        start = now();
        start_cpu = process_cpu();
        const long missing = stat_all(paths);
        const double bare_time = now() - start, bare_cpu_time = process_cpu() - start_cpu;
        if (!ok || missing != 0) throw std::runtime_error("the quick check did not pass");
        if (r == 0) continue;  // warm-up
        ours.push_back(ours_time);
        bare.push_back(bare_time);
        ours_cpu.push_back(ours_cpu_time);
        bare_cpu.push_back(bare_cpu_time);
    }
    const double ratio_a = time_stats(ours).best / time_stats(bare).best;
    print_row({"Quick check, " + std::to_string(files) + " files (`Updater::quick_ok`)",
               show_time(time_stats(ours).best), "bare C loop of `stat()`",
               show_time(time_stats(bare).best), fixed(ratio_a, 2) + " (ours / stat loop)", "≤ 1.3",
               met_at_most(ratio_a, 1.3),
               "ours " + show_spread(ours) + "; stat loop " + show_spread(bare) +
                   "; by CPU time: ours " + show_time(time_stats(ours_cpu).best) + ", stat loop " +
                   show_time(time_stats(bare_cpu).best) + ", ratio " +
                   fixed(time_stats(ours_cpu).best / time_stats(bare_cpu).best, 2)});

    // Where a start's time goes before the request: reading the two state files.
    std::vector<double> local_load, index_load;
    for (int r = 0; r < runs; ++r) {
        double start = now();
        const std::optional<vesk::LocalCopy> again = vesk::load_local_copy(client);
        local_load.push_back(now() - start);
        start = now();
        const vesk::Index index_again(client);
        index_load.push_back(now() - start);
        if (!again || index_again.size() != files)
            throw std::runtime_error("the state files did not load again");
    }
    print_row(
        {"Quick-path start, reading the state files (" + std::to_string(files) + " records each)",
         show_time(time_stats(local_load).best + time_stats(index_load).best), "—", "—", "—",
         "none (part of the start above)", "—",
         "local copy `load_local_copy` " + show_spread(local_load) + "; `Index(dir)` " +
             show_spread(index_load)});

    // (b) Whole processes, interleaved.
    if (process_runs <= 0) return 0;
    std::vector<double> launcher, reference, stat_only, curl_only;
    for (int r = 0; r < process_runs + 1; ++r) {
        const ProcessRun ours_run = run_launcher(base, client, {});
        if (ours_run.exit_code != 0) throw std::runtime_error("a quick-path start failed");
        const ProcessRun stat_run =
            run_checked({VESK_BENCH_STAT_LOOP_EXE, (work / "paths.txt").string()});
        const ProcessRun curl_run =
            run_checked({curl, "-s", "-S", "--fail", "-o", "/dev/null", base + "/version.json"});
        if (r == 0) continue;  // warm-up
        launcher.push_back(ours_run.seconds);
        reference.push_back(stat_run.seconds + curl_run.seconds);
        stat_only.push_back(stat_run.seconds);
        curl_only.push_back(curl_run.seconds);
    }
    // Whole processes are compared by their medians: a process start's time varies with what
    // the rest of the machine does.
    const double ratio_b = time_stats(launcher).median / time_stats(reference).median;
    print_row({"Quick-path start, whole process (`VeskLauncher --headless --no-launch`, " +
                   std::to_string(files) + " files, 1 request)",
               show_time(time_stats(launcher).median), "stat loop program + `curl` version.json",
               show_time(time_stats(reference).median),
               fixed(ratio_b, 2) + " (ours / stat loop + curl)", "≤ 1.6", met_at_most(ratio_b, 1.6),
               "medians of " + std::to_string(process_runs) + " interleaved rounds; ours " +
                   show_spread(launcher) + "; reference " + show_spread(reference) +
                   " = stat loop " + show_time(time_stats(stat_only).median) + " + curl " +
                   show_time(time_stats(curl_only).median) + " (medians each)"});
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_quick: ") + e.what());
    return 1;
}
