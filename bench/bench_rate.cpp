// The bandwidth limit: four files of 25 MB at once from nginx on loopback with
// `--max-rate 10M`, about ten seconds each run. The average rate of a run (its bytes over its
// whole wall time, start and end included) against the limit: within 5%.
//
//   bench_rate [--runs N]
#include <exception>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

using namespace vesk::bench;

// The files are published and warmed once; each run then downloads them into an emptied folder,
// and the median rate decides the row. An exception from a step ends the benchmark with a note and
// exit status 1.
int main(int argc, char** argv) try {
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 3));
    constexpr std::uint64_t file_size = 25'000'000;
    constexpr int files = 4;
    constexpr double limit = 10e6;

    vesk::testing::TempDir work("vesk-bench-rate-");
    const fs::path source = work / "source";
    const fs::path pub = work / "pub";
    const fs::path out = work / "out";
    // Seeds 7000 to 7003 give each file its own content, the same on every execution.
    for (int i = 0; i < files; ++i)
        write_content(source / ("data/part_" + std::to_string(i) + ".pak"), file_size, 7000 + i);
    publish(source, pub, "bench-rate-1");
    clear(source);
    // nginx then serves from the page cache, so disk speed does not add to a run's time.
    warm(pub);
    vesk::testing::Nginx server(pub);

    std::vector<double> rates;
    const fs::path log = work / "run.log";
    for (int r = 0; r < runs; ++r) {
        // The emptied client folder makes the launcher fetch all four files again; files left from
        // the previous run would shorten the transfer.
        clear(out);
        fs::create_directories(out);
        const ProcessRun run =
            run_process({launcher_exe(), "--headless", "--no-launch", "--base", server.base(),
                         "--client-dir", out.string(), "--max-rate", "10M"},
                        log);
        if (run.exit_code != 0)
            throw std::runtime_error("the launcher failed (see " + log.string() + ")");
        // 100,000,000 bytes in 10 s is 10 MB/s, so the accepted band of 0.95 to 1.05 means roughly
        // 9.5 to 10.5 s.
        rates.push_back(static_cast<double>(files * file_size) / run.seconds);
        note("rate: run " + std::to_string(r + 1) + ": " + fixed(rates.back() / 1e6, 2) +
             " MB/s in " + show_time(run.seconds));
    }
    clear(out);
    const double median = time_stats(rates).median;
    const double ratio = median / limit;
    // time_stats sorts upwards, so for rates `best` is the slowest run and `worst` the fastest:
    // the last cell reads from low to high.
    print_row({"Average rate, 4 files × 25 MB at once, `--max-rate 10M` (loopback nginx)",
               fixed(median / 1e6, 2) + " MB/s", "the limit", "10.00 MB/s",
               fixed(ratio, 3) + " (ours / limit)", "0.95 – 1.05",
               ratio >= 0.95 && ratio <= 1.05 ? "yes" : "no",
               "median of " + std::to_string(runs) + "; " + fixed(time_stats(rates).best / 1e6, 2) +
                   " – " + fixed(time_stats(rates).worst / 1e6, 2) + " MB/s"});
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_rate: ") + e.what());
    return 1;
}
