// Compressed publications on the data of a real game (a Debian package's data folder, fetched
// and unpacked by tools/run-benchmarks.sh): zstd's ratio and cost per level at publishing, the
// first install from a plain and from a compressed publication (bytes on the wire, time on
// loopback and behind a 100 Mbit/s line, CPU time, the launcher's peak memory), and an update
// that renames or moves a quarter of the files (bytes fetched for them).
//
//   bench_compress --client DIR [--name TEXT] [--levels 3,9,15,19] [--rounds N]
//                  [--rate BYTES_PER_SECOND]
#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/line.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tools/publish/compress.h"
#include "update/formats.h"
#include "update/json.h"

using namespace vesk::bench;

namespace {

std::string mb(std::int64_t bytes) {
    return fixed(static_cast<double>(bytes) / 1e6, 1) + " MB";
}

std::string mib(long kib) {
    return fixed(static_cast<double>(kib) / 1024, 1) + " MiB";
}

// What a first install must fetch by a publication's manifest: each distinct content once (the
// launcher fetches identical files once), as its object where it has one; and the plain bytes.
struct Wire {
    std::int64_t plain = 0, fetched = 0, compressed_plain = 0;
    std::size_t files = 0, with_object = 0;
};

Wire wire_of(const fs::path& pub) {
    const std::optional<vesk::Json> manifest =
        vesk::parse_document(vesk::testing::read_text(pub / "manifest.json"));
    if (!manifest) throw std::runtime_error("unreadable manifest in " + pub.string());
    Wire w;
    std::set<std::string> seen;
    for (const vesk::Json& r : (*manifest)["files"]) {
        ++w.files;
        const bool z = r.contains("z");
        w.with_object += z;
        if (!seen.insert(r["h"].get<std::string>()).second) continue;
        const auto size = r["s"].get<std::int64_t>();
        w.plain += size;
        w.fetched += z ? r["z"]["s"].get<std::int64_t>() : size;
        if (z) w.compressed_plain += size;
    }
    return w;
}

// What nginx sent since its log had `from` lines: all bodies, and those of the objects.
struct Sent {
    std::int64_t bytes = 0, object_bytes = 0;
    std::size_t requests = 0, object_requests = 0;
    std::vector<vesk::testing::AccessLogLine> lines;
};

Sent sent_since(const vesk::testing::Nginx& web, std::size_t from) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto log = web.wait_for_requests(from + 1, std::chrono::seconds(2));
    Sent s;
    for (std::size_t i = from; i < log.size(); ++i) {
        s.bytes += log[i].body_bytes;
        ++s.requests;
        if (log[i].target.starts_with(std::string("/") + vesk::publish::COMPRESSED_FOLDER + "/")) {
            s.object_bytes += log[i].body_bytes;
            ++s.object_requests;
        }
        s.lines.push_back(log[i]);
    }
    return s;
}

struct Install {
    ProcessRun run;
    Sent sent;
};

Install median(std::vector<Install> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Install& a, const Install& b) { return a.run.seconds < b.run.seconds; });
    return runs[runs.size() / 2];
}

// The path of a request, without its query.
std::string path_of(const std::string& target) {
    const std::string path = target.substr(0, target.find('?'));
    return path.empty() ? path : path.substr(1);
}

}  // namespace

int main(int argc, char** argv) try {
    const fs::path source = option(argc, argv, "--client", "");
    if (source.empty()) throw std::runtime_error("--client DIR is required");
    const std::string name = option(argc, argv, "--name", source.filename().string());
    const std::string levels_text = option(argc, argv, "--levels", "3,9,15,19");
    const int rounds = static_cast<int>(option_int(argc, argv, "--rounds", 3));
    const double rate = std::stod(option(argc, argv, "--rate", "12500000"));
    const int level = vesk::publish::DEFAULT_COMPRESS_LEVEL;

    vesk::testing::TempDir work("vesk-bench-compress-");
    const fs::path log = work / "run.log";
    const fs::path client = work / "client";
    // The published copies stay in the page cache, as the servers' files would.
    const fs::path plain_pub = work / "plain", packed_pub = work / "packed";

    // 1. The levels: what each would make the players fetch, and what it costs to publish.
    warm(source);
    note("compress: publishing " + source.string() + " plain");
    const ProcessRun plain_publish = publish(source, plain_pub, "1");
    const Wire plain_wire = wire_of(plain_pub);
    std::vector<int> levels;
    for (std::stringstream in(levels_text); in.good();) {
        std::string l;
        std::getline(in, l, ',');
        if (!l.empty()) levels.push_back(std::stoi(l));
    }
    if (std::find(levels.begin(), levels.end(), level) == levels.end()) levels.push_back(level);
    Wire packed_wire;
    for (int l : levels) {
        const fs::path pub = work / ("level" + std::to_string(l));
        note("compress: publishing at level " + std::to_string(l));
        const ProcessRun run =
            publish(source, pub, "1", {}, {"--compress", "--compress-level", std::to_string(l)});
        const Wire w = wire_of(pub);
        const double ratio = static_cast<double>(w.fetched) / static_cast<double>(w.plain);
        // The compression's own CPU time, against the plain bytes it was given (every file
        // above 4 KiB is tried): the speed of one core.
        const double cpu = run.cpu_seconds - plain_publish.cpu_seconds;
        print_row({name + ": level " + std::to_string(l) + (l == level ? " (the default)" : "") +
                       ", bytes a first install fetches",
                   mb(w.fetched), "the plain files", mb(w.plain),
                   fixed(ratio, 3) + " (compressed / plain)", "—", "—",
                   std::to_string(w.with_object) + " of " + std::to_string(w.files) +
                       " files with an object; their plain " + mb(w.compressed_plain) + " to " +
                       mb(w.fetched - (w.plain - w.compressed_plain)) + "; publishing " +
                       show_time(run.seconds) + " (plain " + show_time(plain_publish.seconds) +
                       "), compression CPU " + show_time(cpu) + " = " +
                       fixed(static_cast<double>(w.plain) / 1e6 / std::max(cpu, 1e-3), 0) +
                       " MB/s per core; publisher peak " + mib(run.max_rss_kib)});
        if (l == level) {
            packed_wire = w;
            fs::rename(pub, packed_pub);
        } else {
            clear(pub);
        }
    }
    warm(plain_pub);
    warm(packed_pub);

    // 2. First installs into an empty folder, plain against compressed.
    vesk::testing::Nginx plain_web(plain_pub), packed_web(packed_pub);
    long peak = 0;
    auto install = [&](const vesk::testing::Nginx& web, const std::string& base) {
        clear(client);
        fs::remove(log);
        const std::size_t from = web.access_log_lines().size();
        Install i;
        i.run = run_checked({launcher_exe(), "--headless", "--no-launch", "--base", base,
                             "--client-dir", client.string()},
                            log);
        i.sent = sent_since(web, from);
        peak = std::max(peak, i.run.max_rss_kib);
        return i;
    };
    note("compress: installs on loopback");
    std::vector<Install> plain_runs, packed_runs;
    for (int round = 0; round < rounds; ++round) {
        // The order alternates, so that neither always runs on a cache the other warmed.
        if (round % 2 == 0) {
            plain_runs.push_back(install(plain_web, plain_web.base()));
            packed_runs.push_back(install(packed_web, packed_web.base()));
        } else {
            packed_runs.push_back(install(packed_web, packed_web.base()));
            plain_runs.push_back(install(plain_web, plain_web.base()));
        }
    }
    const Install plain_fast = median(plain_runs), packed_fast = median(packed_runs);
    note("compress: installs at " + fixed(rate * 8 / 1e6, 0) + " Mbit/s");
    vesk::bench::Line plain_line(plain_web.port(), rate), packed_line(packed_web.port(), rate);
    const Install plain_slow = install(plain_web, plain_line.base());
    const std::int64_t plain_crossed = plain_line.delivered();
    const Install packed_slow = install(packed_web, packed_line.base());
    const std::int64_t packed_crossed = packed_line.delivered();

    // What the compressed installs fetched: objects, or (a launcher that does not read them)
    // the plain files only.
    auto fetched = [](const Install& i) {
        return i.sent.object_requests == 0
                   ? std::string("no objects fetched: this launcher reads the plain files")
                   : std::to_string(i.sent.object_requests) + " objects, " +
                         mb(i.sent.object_bytes);
    };
    const double expected =
        static_cast<double>(packed_wire.fetched) / static_cast<double>(plain_wire.plain);
    const double bytes_ratio =
        static_cast<double>(packed_slow.sent.bytes) / static_cast<double>(plain_slow.sent.bytes);
    print_row({name + ": first install, bytes on the wire (nginx's bodies)",
               mb(packed_slow.sent.bytes), "the plain publication", mb(plain_slow.sent.bytes),
               fixed(bytes_ratio, 3) + " (compressed / plain)",
               "≤ " + fixed(expected, 3) + " (the manifest's)",
               met_at_most(bytes_ratio, expected + 0.005),
               fetched(packed_slow) + "; " + std::to_string(packed_slow.sent.requests) + " and " +
                   std::to_string(plain_slow.sent.requests) + " requests"});
    // Faster by at least the bytes saved: the time's ratio against the ratio of the bytes that
    // crossed the line (headers included, as the line carries them).
    const double slow_ratio = packed_slow.run.seconds / plain_slow.run.seconds;
    const double line_ratio =
        static_cast<double>(packed_crossed) / static_cast<double>(plain_crossed);
    print_row(
        {name + ": first install at " + fixed(rate * 8 / 1e6, 0) + " Mbit/s",
         show_time(packed_slow.run.seconds) + ", CPU " + show_time(packed_slow.run.cpu_seconds),
         "the plain publication",
         show_time(plain_slow.run.seconds) + ", CPU " + show_time(plain_slow.run.cpu_seconds),
         fixed(slow_ratio, 4) + " (compressed / plain)",
         "≤ " + fixed(line_ratio, 4) + " (the bytes across the line)",
         met_at_most(slow_ratio, line_ratio),
         "bytes across the line " + mb(packed_crossed) + " and " + mb(plain_crossed) + "; " +
             fetched(packed_slow)});
    std::vector<double> plain_times, packed_times;
    for (const Install& i : plain_runs)
        plain_times.push_back(i.run.seconds);
    for (const Install& i : packed_runs)
        packed_times.push_back(i.run.seconds);
    const double fast_ratio = packed_fast.run.seconds / plain_fast.run.seconds;
    print_row(
        {name + ": first install on loopback",
         show_time(packed_fast.run.seconds) + ", CPU " + show_time(packed_fast.run.cpu_seconds),
         "the plain publication",
         show_time(plain_fast.run.seconds) + ", CPU " + show_time(plain_fast.run.cpu_seconds),
         fixed(fast_ratio, 3) + " (compressed / plain)", "≤ 1.1", met_at_most(fast_ratio, 1.1),
         "medians of " + std::to_string(rounds) + " interleaved rounds; compressed " +
             show_spread(packed_times) + ", plain " + show_spread(plain_times) + "; " +
             fetched(packed_fast)});

    // 3. A publication that renames or moves a quarter of the files, installed over the first.
    note("compress: a quarter of the files renamed or moved");
    const fs::path installed = work / "installed", next = work / "next", next_pub = work / "pub2";
    clear(client);
    install(packed_web, packed_web.base());
    fs::rename(client, installed);
    run_checked({"cp", "-al", source.string(), next.string()});
    std::vector<fs::path> all;
    for (const auto& e : fs::recursive_directory_iterator(next))
        if (e.is_regular_file()) all.push_back(e.path());
    std::sort(all.begin(), all.end());
    std::set<std::string> moved;  // their new paths
    std::int64_t moved_bytes = 0;
    for (std::size_t i = 0; i < all.size(); i += 4) {
        const std::string rel = all[i].lexically_relative(next).generic_string();
        // Every other one renamed in its folder, the others moved into a folder of their own.
        const std::string to =
            (i / 4) % 2 == 0
                ? all[i].parent_path().lexically_relative(next).generic_string() + "/" +
                      all[i].stem().string() + "_v2" + all[i].extension().string()
                : "moved/" + rel;
        fs::create_directories((next / to).parent_path());
        fs::rename(all[i], next / to);
        moved.insert(fs::path(to).lexically_normal().generic_string());
        moved_bytes += static_cast<std::int64_t>(fs::file_size(next / to));
    }
    publish(next, next_pub, "2", {}, {"--compress"});
    clear(next);
    warm(next_pub);
    {
        vesk::testing::Nginx web(next_pub);
        run_checked({"cp", "-al", installed.string(), client.string()});
        const std::size_t from = web.access_log_lines().size();
        const ProcessRun run = run_checked({launcher_exe(), "--headless", "--no-launch", "--base",
                                            web.base(), "--client-dir", client.string()},
                                           log);
        peak = std::max(peak, run.max_rss_kib);
        const Sent sent = sent_since(web, from);
        std::int64_t for_files = 0, for_documents = 0;
        for (const auto& line : sent.lines) {
            const std::string path = path_of(line.target);
            (path == "version.json" || path.starts_with("manifest.json") ? for_documents
                                                                         : for_files) +=
                line.body_bytes;
        }
        print_row({name + ": a publication renaming or moving a quarter of the files, bytes "
                          "fetched for them",
                   std::to_string(for_files) + " bytes", "their size", mb(moved_bytes), "—", "0",
                   for_files == 0 ? "yes" : "no",
                   std::to_string(moved.size()) +
                       " files (half renamed in place, half moved "
                       "to another folder); update " +
                       show_time(run.seconds) + ", CPU " + show_time(run.cpu_seconds) +
                       "; the manifest and version " + mb(for_documents)});
    }
    print_row({name + ": the launcher's peak memory in these installs", mib(peak), "—", "—", "—",
               "< 32 MiB", met_below(static_cast<double>(peak), 32 * 1024),
               "loopback: compressed " + mib(packed_fast.run.max_rss_kib) + ", plain " +
                   mib(plain_fast.run.max_rss_kib) + "; " + fixed(rate * 8 / 1e6, 0) +
                   " Mbit/s: compressed " + mib(packed_slow.run.max_rss_kib) + ", plain " +
                   mib(plain_slow.run.max_rss_kib)});
    clear(client);
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_compress: ") + e.what());
    return 1;
}
