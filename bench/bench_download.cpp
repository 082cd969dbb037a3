// Downloads: a publication of 200 files totalling 1 GiB (a few large, many small, fixed
// content) served by nginx on loopback. The launcher installs it into an empty client folder
// (four workers, every file's SHA-256 checked while it arrives) against
// `curl --parallel --parallel-max 4` and `aria2c -j4` fetching the same 200 URLs. Published
// files are in the page cache for all; outputs go to the same file system and are deleted
// (and flushed) between runs; medians of N interleaved rounds, the order rotating. curl does
// not hash: `openssl dgst -sha256` over its files stands for the hashing the launcher does, so
// the CPU comparison sets the launcher against curl's and openssl's CPU time together.
//
//   bench_download [--runs N] [--scale DIVISOR]
#include <exception>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "update/download.h"
#include "update/formats.h"

using namespace vesk::bench;

namespace {

struct File {
    std::string rel;
    std::uint64_t size;
};

// 2 × 192 MiB, 6 × 64 MiB, 24 × 8 MiB and 168 small files sharing 64 MiB: 200 files, 1 GiB.
// `scale` divides every size (for trying the benchmark out quickly).
std::vector<File> layout(std::uint64_t scale) {
    constexpr std::uint64_t MiB = 1 << 20;
    std::vector<File> files;
    char name[128];
    for (int i = 0; i < 2; ++i) {
        std::snprintf(name, sizeof name, "data/pak/world_%02d.pak", i);
        files.push_back({name, 192 * MiB / scale});
    }
    for (int i = 0; i < 6; ++i) {
        std::snprintf(name, sizeof name, "data/pak/chars_%02d.pak", i);
        files.push_back({name, 64 * MiB / scale});
    }
    for (int i = 0; i < 24; ++i) {
        std::snprintf(name, sizeof name, "data/textures/set_%02d/atlas_%02d.dds", i / 6, i);
        files.push_back({name, 8 * MiB / scale});
    }
    Rng rng(3);
    std::vector<std::uint64_t> weights;
    std::uint64_t sum = 0;
    for (int i = 0; i < 168; ++i) {
        weights.push_back(rng.between(1, 100));
        sum += weights.back();
    }
    const std::uint64_t small_total = 64 * MiB / scale;
    std::uint64_t given = 0;
    for (int i = 0; i < 168; ++i) {
        std::snprintf(name, sizeof name, "data/scripts/group_%02d/part_%03d.bin", i / 12, i);
        const std::uint64_t size = i == 167 ? small_total - given : small_total * weights[i] / sum;
        given += size;
        files.push_back({name, size});
    }
    return files;
}

// Checks that `dir` holds exactly the listed files at their sizes (state files aside).
void check_output(const fs::path& dir, const std::vector<File>& files, const std::string& who) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        if (entry.path().filename().string().starts_with(".vesk_")) continue;
        ++count;
    }
    for (const File& f : files) {
        std::error_code ec;
        const auto size = fs::file_size(dir / vesk::safe_rel(f.rel), ec);
        if (ec || size != f.size) throw std::runtime_error(who + " did not deliver " + f.rel);
    }
    if (count != files.size())
        throw std::runtime_error(who + " left " + std::to_string(count) + " files, not " +
                                 std::to_string(files.size()));
}

}  // namespace

int main(int argc, char** argv) try {
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 5));
    const std::string openssl = need_program("openssl");
    const auto scale = static_cast<std::uint64_t>(option_int(argc, argv, "--scale", 1));
    const std::string curl = need_program("curl");
    const std::string aria2c = need_program("aria2c");

    vesk::testing::TempDir work("vesk-bench-download-");
    const fs::path source = work / "source";
    const fs::path pub = work / "pub";
    const fs::path out = work / "out";

    const std::vector<File> files = layout(scale);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_content(source / vesk::safe_rel(files[i].rel), files[i].size, 5000 + i);
        total += files[i].size;
    }
    note("download: publishing " + std::to_string(files.size()) + " files, " +
         std::to_string(total) + " bytes");
    publish(source, pub, "bench-1");
    clear(source);
    warm(pub);

    vesk::testing::Nginx server(pub);
    const std::string base = server.base();

    // The same 200 URLs and destinations for both tools.
    const fs::path curl_config = work / "curl.config";
    const fs::path aria2_input = work / "aria2.input";
    {
        std::ofstream c(curl_config, std::ios::binary), a(aria2_input, std::ios::binary);
        for (const File& f : files) {
            const std::string url = base + "/" + vesk::encode_url_path(f.rel);
            c << "url = \"" << url << "\"\noutput = \"" << (out / f.rel).string() << "\"\n";
            a << url << "\n  out=" << f.rel << "\n";
        }
    }

    struct Contender {
        std::string name;
        std::function<ProcessRun()> run;
        std::vector<double> times;
        std::vector<double> cpu;
    };
    std::vector<double> dgst_cpu;  // openssl dgst over curl's files, one per round
    const fs::path log = work / "run.log";
    std::vector<Contender> contenders{
        {"launcher",
         [&] {
             fs::create_directories(out);
             return run_launcher(base, out, log);
         },
         {},
         {}},
        {"curl",
         [&] {
             return run_process(
                 {curl, "--parallel", "--parallel-max", "4", "--fail", "-s", "-S",
                  "--no-progress-meter", "--create-dirs", "-K", curl_config.string()},
                 log);
         },
         {},
         {}},
        {"aria2c",
         [&] {
             return run_process(
                 {aria2c, "-j4", "-x1", "--allow-overwrite=true", "--auto-file-renaming=false",
                  "--file-allocation=none", "-q", "-d", out.string(), "-i", aria2_input.string()},
                 log);
         },
         {},
         {}},
    };

    for (int r = 0; r < runs; ++r) {
        for (std::size_t k = 0; k < contenders.size(); ++k) {
            Contender& c = contenders[(k + r) % contenders.size()];
            clear(out);
            fs::remove(log);
            warm(pub);
            const ProcessRun run = c.run();
            if (run.exit_code != 0) {
                std::stringstream text;
                text << std::ifstream(log).rdbuf();
                throw std::runtime_error(c.name + " failed:\n" + text.str());
            }
            check_output(out, files, c.name);
            c.times.push_back(run.seconds);
            c.cpu.push_back(run.cpu_seconds);
            if (c.name == "curl") {
                std::vector<std::string> dgst{openssl, "dgst", "-sha256"};
                for (const File& f : files)
                    dgst.push_back((out / vesk::safe_rel(f.rel)).string());
                dgst_cpu.push_back(run_checked(dgst).cpu_seconds);
            }
            note("download: run " + std::to_string(r + 1) + ": " + c.name + " " +
                 show_time(run.seconds) + " (CPU " + show_time(run.cpu_seconds) + ")");
        }
    }
    clear(out);

    const double gib = static_cast<double>(total) / (1 << 30);
    const std::string what = std::to_string(files.size()) + " files, " +
                             fixed(gib, gib < 1 ? 2 : 0) + " GiB, loopback nginx, 4 at a time";
    const double ours = time_stats(contenders[0].times).median;
    const double vs_curl = ours / time_stats(contenders[1].times).median;
    const double vs_aria2 = ours / time_stats(contenders[2].times).median;
    // CPU time (user + system, all threads) tells the work done apart from the waiting.
    auto cpu = [&](std::size_t k) {
        return "; " + contenders[k].name + " CPU " +
               show_time(time_stats(contenders[k].cpu).median);
    };
    const double ours_cpu = time_stats(contenders[0].cpu).median;
    const double their_cpu = time_stats(contenders[1].cpu).median + time_stats(dgst_cpu).median;
    const std::string speed = " (" + fixed(static_cast<double>(total) / ours / 1e9, 2) + " GB/s)";
    print_row({"Download " + what + " (launcher, hashes verified)", show_time(ours) + speed,
               "`curl --parallel --parallel-max 4`",
               show_time(time_stats(contenders[1].times).median),
               fixed(vs_curl, 2) + " (ours / curl)", "≤ 1.25", met_at_most(vs_curl, 1.25),
               "ours " + show_spread(contenders[0].times) + "; curl " +
                   show_spread(contenders[1].times) + cpu(0) + cpu(1)});
    print_row({"Download " + what + " (launcher, hashes verified)", show_time(ours) + speed,
               "`aria2c -j4 -x1`", show_time(time_stats(contenders[2].times).median),
               fixed(vs_aria2, 2) + " (ours / aria2c)", "< 1", met_below(vs_aria2, 1),
               "ours as above; aria2c " + show_spread(contenders[2].times) + cpu(2)});
    print_row({"CPU time, " + what + " (user + system)", show_time(ours_cpu),
               "curl as above + `openssl dgst -sha256` over its files", show_time(their_cpu),
               fixed(ours_cpu / their_cpu, 2) + " (ours / theirs)", "≤ 1.1",
               met_at_most(ours_cpu / their_cpu, 1.1),
               "medians of " + std::to_string(runs) + "; openssl dgst " + show_spread(dgst_cpu)});
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_download: ") + e.what());
    return 1;
}
