// One large file: the launcher downloading one 2 GiB file from nginx on loopback (writing it
// and checking its SHA-256) against `curl -o` (no hashing) and against the standard pipeline
// that hashes beside the network, `curl -s URL | tee FILE | openssl dgst -sha256`; medians of
// interleaved rounds, the order rotating. The same runs give the peak resident memory (as wait4
// reports it, the figure of `/usr/bin/time -v`), the worst of them counting. Then the same size
// of compressible data published with --compress: the launcher's peak while it decodes the
// file's object as it arrives, against its peak for the plain file.
//
//   bench_memory [--size BYTES] [--runs N]
#include <algorithm>
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

using namespace vesk::bench;

// Works in two parts that share the output folder, the log and the file's relative path. The first
// publishes a plain file and lets three contenders fetch it in rotating order, keeping time, CPU
// time and peak memory from the same runs. The second publishes a compressible file of the same
// size and runs only the launcher on it. The worst plain peak from the first part is the reference
// for the second, so the parts can't be swapped.
int main(int argc, char** argv) try {
    const auto size = static_cast<std::uint64_t>(option_int(argc, argv, "--size", 2LL << 30));
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 5));
    const std::string curl = need_program("curl");
    const std::string openssl = need_program("openssl");
    const std::string sh = need_program("sh");

    vesk::testing::TempDir work("vesk-bench-memory-");
    const fs::path source = work / "source";
    const fs::path pub = work / "pub";
    const fs::path out = work / "out";
    const std::string rel = "data/pak/everything.pak";

    note("large file: publishing one file of " + std::to_string(size) + " bytes");
    write_content(source / rel, size, 77);
    publish(source, pub, "bench-1");
    clear(source);
    warm(pub);
    vesk::testing::Nginx server(pub);
    const std::string url = server.base() + "/" + rel;

    const fs::path log = work / "run.log";
    struct Contender {
        std::string name;
        std::function<ProcessRun()> run;
        std::vector<double> seconds, cpu;
        std::vector<long> kib;
    };
    // The rows below find contenders by position: the launcher must stay at 0, `curl -o` at 1 and
    // the pipeline at 2.
    std::vector<Contender> contenders{
        {"launcher", [&] { return run_launcher(server.base(), out, log); }, {}, {}, {}},
        {"curl -o",
         [&] {
             return run_process(
                 {curl, "-s", "-S", "--fail", "--create-dirs", "-o", (out / rel).string(), url},
                 log);
         },
         {},
         {},
         {}},
        {"curl | tee | openssl dgst",
         [&] {
             // `tee` doesn't create missing folders, which `--create-dirs` does for the plain curl
             // run.
             fs::create_directories((out / rel).parent_path());
             // The second "sh" becomes $0, and curl, URL, file and openssl become $1 to $4, so no
             // path has to be quoted inside the script. The shell returns the exit code of the
             // pipeline's last command, openssl, so a failed curl shows only in the size check
             // after the run.
             return run_process({sh, "-c",
                                 "set -e; \"$1\" -s -S --fail \"$2\" | tee \"$3\" | \"$4\" dgst "
                                 "-sha256 >/dev/null",
                                 "sh", curl, url, (out / rel).string(), openssl},
                                log);
         },
         {},
         {},
         {}},
    };
    for (int r = 0; r < runs; ++r) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            // Round 0 runs 0, 1, 2, round 1 runs 1, 2, 0 and round 2 runs 2, 0, 1, so in three
            // rounds each contender takes every place once.
            Contender& c = contenders[(k + r) % contenders.size()];
            // A file left by the previous contender could pass the size check below without any
            // download.
            clear(out);
            fs::create_directories(out);
            fs::remove(log);
            const ProcessRun run = c.run();
            std::error_code ec;
            // Given an error code, `file_size` doesn't throw for a missing file but returns the
            // largest possible value, so that case fails as a wrong size and is reported with the
            // log.
            if (run.exit_code != 0 || fs::file_size(out / rel, ec) != size) {
                // The log has to go into the message here: `work` is destroyed before the handler
                // at the end of main runs.
                std::stringstream text;
                text << std::ifstream(log).rdbuf();
                throw std::runtime_error(c.name + " failed:\n" + text.str());
            }
            c.seconds.push_back(run.seconds);
            c.cpu.push_back(run.cpu_seconds);
            c.kib.push_back(run.max_rss_kib);
            note("large file: run " + std::to_string(r + 1) + ": " + c.name + " " +
                 show_time(run.seconds) + " (CPU " + show_time(run.cpu_seconds) + ", peak " +
                 std::to_string(run.max_rss_kib) + " KiB)");
        }
    }
    clear(out);

    const std::string what =
        "one " + fixed(static_cast<double>(size) / (1 << 30), 0) + " GiB file, loopback nginx";
    // The ratios are of times, so above 1 the launcher is slower: 2.2 s against 2.0 s for the
    // pipeline gives 1.10, inside 1.15. The ratio to plain curl is printed but has no target.
    const double ours = time_stats(contenders[0].seconds).median;
    const double plain = time_stats(contenders[1].seconds).median;
    const double piped = time_stats(contenders[2].seconds).median;
    auto cpu = [&](std::size_t k) {
        return contenders[k].name + " CPU " + show_time(time_stats(contenders[k].cpu).median);
    };
    print_row(
        {"Download " + what + " (launcher, hash verified)", show_time(ours),
         "`curl -s URL | tee FILE | openssl dgst -sha256`", show_time(piped),
         fixed(ours / piped, 2) + " (ours / pipeline)", "≤ 1.15", met_at_most(ours / piped, 1.15),
         "medians of " + std::to_string(runs) + "; ours " + show_spread(contenders[0].seconds) +
             "; pipeline " + show_spread(contenders[2].seconds) + "; `curl -o` (no hash) " +
             show_spread(contenders[1].seconds) + " (ratio " + fixed(ours / plain, 2) + "); " +
             cpu(0) + ", " + cpu(1) + ", " + cpu(2)});

    // The worst peak counts.
    auto peak_mib = [](const std::vector<long>& kib) {
        // Needs at least one run, since the end iterator of an empty vector can't be dereferenced.
        // 20480 KiB gives 20.0 MiB.
        return static_cast<double>(*std::max_element(kib.begin(), kib.end())) / 1024;
    };
    const double ours_mib = peak_mib(contenders[0].kib);
    const double curl_mib = peak_mib(contenders[1].kib);
    std::string peaks = "peaks (MiB): ours";
    // Appended piecewise: g++ 12 at -O2 takes `" " + text` here for an overlapping copy.
    for (long k : contenders[0].kib)
        peaks.append(" ").append(fixed(static_cast<double>(k) / 1024, 1));
    peaks += ", curl";
    for (long k : contenders[1].kib)
        peaks.append(" ").append(fixed(static_cast<double>(k) / 1024, 1));
    // The verdict rests on the launcher's worst peak alone; the ratio to curl is shown but decides
    // nothing.
    print_row({"Peak resident memory, downloading " + what, fixed(ours_mib, 1) + " MiB",
               "`curl -o` (same file)", fixed(curl_mib, 1) + " MiB",
               fixed(ours_mib / curl_mib, 2) + " (ours / curl)", "< 32 MiB (absolute)",
               met_below(ours_mib, 32), peaks});

    // The same size compressed: level 3, since the decoder's memory is the frames' and not the
    // level's, and level 19 would take minutes on one file.
    const fs::path zsource = work / "zsource";
    const fs::path zpub = work / "zpub";
    note("large file: publishing one compressible file of " + std::to_string(size) +
         " bytes with --compress");
    write_content(zsource / rel, size, 78, true);
    publish(zsource, zpub, "bench-1", {}, {"--compress", "--compress-level", "3"});
    clear(zsource);
    // No later round asks for the plain publication, so its disk space can be given back before
    // the compressed rounds.
    fs::remove_all(pub);
    std::uint64_t object_bytes = 0;
    // A sum of zero would mean that the rounds below measure a plain download under a compressed
    // label. If the folder itself is absent, the iterator throws, which ends the benchmark too.
    for (const auto& e : fs::recursive_directory_iterator(zpub / "vesk-compressed"))
        if (e.is_regular_file()) object_bytes += e.file_size();
    if (object_bytes == 0) throw std::runtime_error("the compressible file got no object");
    warm(zpub);
    vesk::testing::Nginx zserver(zpub);
    std::vector<long> zkib;
    std::vector<double> zseconds;
    for (int r = 0; r < runs; ++r) {
        clear(out);
        fs::create_directories(out);
        fs::remove(log);
        const ProcessRun run = run_launcher(zserver.base(), out, log);
        std::error_code ec;
        // Compared with the size of the original file and not of the object, so output left
        // compressed or cut short counts as a failure.
        if (run.exit_code != 0 || fs::file_size(out / rel, ec) != size) {
            std::stringstream text;
            text << std::ifstream(log).rdbuf();
            throw std::runtime_error("the launcher failed on the compressed file:\n" + text.str());
        }
        zkib.push_back(run.max_rss_kib);
        zseconds.push_back(run.seconds);
        note("large file: compressed run " + std::to_string(r + 1) + ": " + show_time(run.seconds) +
             " (peak " + std::to_string(run.max_rss_kib) + " KiB)");
    }
    clear(out);
    const double z_mib = peak_mib(zkib);
    std::string zpeaks = "peaks (MiB):";
    for (long k : zkib)
        zpeaks.append(" ").append(fixed(static_cast<double>(k) / 1024, 1));
    zpeaks += "; times " + show_spread(zseconds);
    // Sets the worst compressed peak against the worst plain one: 18 MiB after 15 MiB would read
    // 1.20. The target is again the absolute figure, not this ratio.
    print_row({"Peak resident memory, downloading " + what + ", from its compressed object (" +
                   fixed(static_cast<double>(object_bytes) / (1 << 20), 0) + " MiB)",
               fixed(z_mib, 1) + " MiB", "the launcher, the plain file (above)",
               fixed(ours_mib, 1) + " MiB", fixed(z_mib / ours_mib, 2) + " (compressed / plain)",
               "< 32 MiB (absolute)", met_below(z_mib, 32), zpeaks});
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_memory: ") + e.what());
    return 1;
}
