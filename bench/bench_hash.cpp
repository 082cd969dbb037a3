// Hashing: vesk::sha256_file against `openssl dgst -sha256` on the same file from the page
// cache, interleaved, best of N each, as a ratio of throughputs.
//
//   bench_hash [--size BYTES] [--runs N]
#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/process.h"
#include "update/hash_index.h"

using namespace vesk::bench;

// Digests one file with both hashers to confirm they agree, then times them in alternating pairs
// and sets their best throughputs against each other. The agreed digest is kept to check our
// result in each timed round, and our best rate is used again for the second row, against `openssl
// speed`. An exception thrown on the way ends as a note and exit code 1.
int main(int argc, char** argv) try {
    const auto size = static_cast<std::uint64_t>(option_int(argc, argv, "--size", 1LL << 30));
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 5));
    const std::string openssl = need_program("openssl");

    vesk::testing::TempDir work("vesk-bench-hash-");
    const fs::path file = work / "data.bin";
    const fs::path log = work / "openssl.out";
    note("hash: writing " + std::to_string(size) + " bytes");
    write_content(file, size, 1);
    warm(file);
    warm(file);

    // Both must agree on the digest, or the comparison means nothing.
    const std::string ours_digest = vesk::sha256_file(file);
    // `-r` puts the digest before the file name, so the first 64 characters of the output are the
    // SHA-256 in hex (32 bytes, two digits each). An empty log gives an empty substring and so
    // counts as a mismatch.
    run_checked({openssl, "dgst", "-sha256", "-r", file.string()}, log);
    std::stringstream theirs;
    theirs << std::ifstream(log).rdbuf();
    if (theirs.str().substr(0, 64) != ours_digest)
        throw std::runtime_error("digests differ: ours " + ours_digest + ", openssl " +
                                 theirs.str());

    std::vector<double> ours, openssl_times, ours_cpu, openssl_cpu;
    for (int r = 0; r < runs; ++r) {
        // Alternate which goes first, so neither always follows the other.
        for (int k = 0; k < 2; ++k) {
            // True when it is our turn: round 0 runs ours and then openssl, round 1 openssl and
            // then ours. Either way both vectors grow by one per round, which the `back()` calls
            // below rely on.
            if ((k == 0) == (r % 2 == 0)) {
                const double start = now(), start_cpu = thread_cpu();
                const std::string digest = vesk::sha256_file(file);
                ours.push_back(now() - start);
                ours_cpu.push_back(thread_cpu() - start_cpu);
                if (digest != ours_digest) throw std::runtime_error("digest changed between runs");
            } else {
                // openssl is timed as a whole process, start-up included, while ours is a call
                // within this one; the larger the file, the less that weighs.
                const ProcessRun run =
                    run_checked({openssl, "dgst", "-sha256", "-r", file.string()});
                openssl_times.push_back(run.seconds);
                openssl_cpu.push_back(run.cpu_seconds);
            }
        }
        note("hash: run " + std::to_string(r + 1) + ": ours " + show_time(ours.back()) +
             ", openssl " + show_time(openssl_times.back()));
    }

    // Rates count in 10^9 bytes but the label in binary units: the default 2^30 bytes reads "1
    // GiB" and enters the rate as 1.07 GB.
    const double gb = static_cast<double>(size) / 1e9;
    const double ours_rate = gb / time_stats(ours).best;
    const double ref_rate = gb / time_stats(openssl_times).best;
    // The size cancels out, leaving openssl's best time over ours: 0.48 s against 0.50 s gives
    // 0.96, just inside the target.
    const double ratio = ours_rate / ref_rate;
    const std::string amount = size >= (1ULL << 30)
                                   ? fixed(static_cast<double>(size) / (1 << 30), 0) + " GiB"
                                   : fixed(static_cast<double>(size) / (1 << 20), 0) + " MiB";
    print_row({"Hashing " + amount + " from the page cache (`sha256_file`), throughput",
               fixed(ours_rate, 2) + " GB/s", "`openssl dgst -sha256`",
               fixed(ref_rate, 2) + " GB/s", fixed(ratio, 2) + " (ours / openssl)", "≥ 0.95",
               met_at_least(ratio, 0.95),
               "ours " + show_spread(ours) + "; openssl " + show_spread(openssl_times) +
                   "; by CPU time: ours " + fixed(gb / time_stats(ours_cpu).best, 2) +
                   " GB/s, openssl " + fixed(gb / time_stats(openssl_cpu).best, 2) + " GB/s"});

    // For scale: the same library hashing a block that stays in the cache, no file involved.
    double ceiling = 0;
    const fs::path speed_log = work / "speed.out";
    for (int r = 0; r < 3; ++r) {
        fs::remove(speed_log);
        run_checked({openssl, "speed", "-mr", "-evp", "sha256", "-bytes", "16384", "-seconds", "1"},
                    speed_log);
        std::ifstream in(speed_log);
        // With `-mr` the result line starts with `+F:` and ends in bytes per second, so 2100000000
        // after the last colon becomes 2.1 GB/s. Without such a line the ceiling stays 0 and the
        // row is left out, which also avoids dividing by it.
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("+F:"))
                ceiling = std::max(ceiling, std::stod(line.substr(line.rfind(':') + 1)) / 1e9);
    }
    if (ceiling > 0)
        print_row({"Hashing: `sha256_file` against the in-memory speed of the same library",
                   fixed(ours_rate, 2) + " GB/s", "`openssl speed -evp sha256 -bytes 16384`",
                   fixed(ceiling, 2) + " GB/s",
                   fixed(ours_rate / ceiling, 2) + " (ours / in-memory)", "none (the ceiling)", "—",
                   "in-memory: best of 3 one-second runs; ours by CPU time " +
                       fixed(gb / time_stats(ours_cpu).best / ceiling, 2) + " of it"});
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_hash: ") + e.what());
    return 1;
}
