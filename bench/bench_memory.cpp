// Memory: the launcher's peak resident set while it downloads one 2 GiB file (as wait4 reports
// it, the figure of `/usr/bin/time -v`), and curl's for the same file, for reference.
//
//   bench_memory [--size BYTES] [--runs N]
#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

using namespace vesk::bench;

int main(int argc, char** argv) try {
    const auto size = static_cast<std::uint64_t>(option_int(argc, argv, "--size", 2LL << 30));
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 2));
    const std::string curl = need_program("curl");

    vesk::testing::TempDir work("vesk-bench-memory-");
    const fs::path source = work / "source";
    const fs::path pub = work / "pub";
    const fs::path out = work / "out";
    const std::string rel = "data/pak/everything.pak";

    note("memory: publishing one file of " + std::to_string(size) + " bytes");
    write_content(source / rel, size, 77);
    publish(source, pub, "bench-1");
    clear(source);
    warm(pub);
    vesk::testing::Nginx server(pub);

    const fs::path log = work / "run.log";
    std::vector<long> ours_kib, curl_kib;
    std::vector<double> ours_s, curl_s;
    for (int r = 0; r < runs; ++r) {
        clear(out);
        fs::create_directories(out);
        fs::remove(log);
        const ProcessRun ours = run_launcher(server.base(), out, log);
        if (ours.exit_code != 0 || fs::file_size(out / rel) != size) {
            std::stringstream text;
            text << std::ifstream(log).rdbuf();
            throw std::runtime_error("the launcher's download failed:\n" + text.str());
        }
        clear(out);
        const ProcessRun theirs = run_checked({curl, "-s", "-S", "--fail", "--create-dirs", "-o",
                                               (out / rel).string(), server.base() + "/" + rel});
        if (fs::file_size(out / rel) != size) throw std::runtime_error("curl's file is short");
        ours_kib.push_back(ours.max_rss_kib);
        curl_kib.push_back(theirs.max_rss_kib);
        ours_s.push_back(ours.seconds);
        curl_s.push_back(theirs.seconds);
        note("memory: run " + std::to_string(r + 1) + ": launcher " +
             std::to_string(ours.max_rss_kib) + " KiB in " + show_time(ours.seconds) + ", curl " +
             std::to_string(theirs.max_rss_kib) + " KiB in " + show_time(theirs.seconds));
    }
    clear(out);

    // The worst peak counts.
    const double ours_mib =
        static_cast<double>(*std::max_element(ours_kib.begin(), ours_kib.end())) / 1024;
    const double curl_mib =
        static_cast<double>(*std::max_element(curl_kib.begin(), curl_kib.end())) / 1024;
    std::string peaks = "peaks (MiB): ours";
    auto add_peaks = [&peaks](const std::vector<long>& kib) {
        for (long k : kib) {
            peaks += ' ';
            peaks += fixed(static_cast<double>(k) / 1024, 1);
        }
    };
    add_peaks(ours_kib);
    peaks += ", curl";
    add_peaks(curl_kib);
    peaks += "; wall: ours " + show_spread(ours_s) + ", curl " + show_spread(curl_s);
    print_row({"Peak resident memory, downloading one " +
                   fixed(static_cast<double>(size) / (1 << 30), 0) + " GiB file",
               fixed(ours_mib, 1) + " MiB", "`curl -o` (same file)", fixed(curl_mib, 1) + " MiB",
               fixed(ours_mib / curl_mib, 2) + " (ours / curl)", "< 32 MiB (absolute)",
               met_below(ours_mib, 32), peaks});
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_memory: ") + e.what());
    return 1;
}
