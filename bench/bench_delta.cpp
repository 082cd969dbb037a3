// Delta transfer against zsync 0.6.2, in the same run: a client holding a 2 GiB file updates to
// three changed versions of it (1% changed in 200 scattered regions; 16 MiB inserted at an
// unaligned offset; 10% changed in one region), served by nginx on loopback and once more
// behind a line of 12.5 MB/s (100 Mbit/s) that all connections share. Measured: bytes on the wire
// (maps and control files included), the local work of a delta where the network costs nothing, the
// whole update at 100 Mbit/s against a whole-file update, the launcher's own choice on loopback,
// peak memory, and an update killed half way and run again.
//
//   bench_delta [--size BYTES] [--rate BYTES_PER_SECOND] [--variants scattered,inserted,region]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/line.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"

// Drives a benchmark of one large file through repeated updates, each started from the same
// installed client. main installs version 1 once, then for each wanted variant edits that file,
// publishes it, adds zsync's control files and serves the folder from two nginx instances, one
// direct and one behind a rate-limited line. The loopback runs come first, then the slow ones,
// whose duration sets the moment of the kill in the interrupted run. Bytes are differences of two
// growing counters, nginx's access log and the line's delivered total, so each start point must be
// read just before the run it measures.
extern char** environ;

using namespace vesk::bench;

namespace {

constexpr std::uint64_t MiB = 1 << 20;
// The same relative path is used in the source folders, the publications and the installed client;
// measure_zsync spells it out again in its URL, so both must change together.
const std::string kRel = "data/world.pak";

// One change of the old file: `remove` bytes at `at` give way to `insert` new ones.
struct Edit {
    // All three count bytes, and `at` is an offset in the old file, not in the output, so an
    // earlier insertion does not shift later edits. A replacement has equal `remove` and `insert`;
    // a pure insertion has `remove` 0.
    std::uint64_t at, remove, insert;
};

// Writes the old file with `edits` (sorted, apart) applied; new bytes come from `seed`.
void write_variant(const fs::path& old, const fs::path& out, const std::vector<Edit>& edits,
                   std::uint64_t seed) {
    fs::create_directories(out.parent_path());
    std::ifstream in(old, std::ios::binary);
    std::ofstream to(out, std::ios::binary | std::ios::trunc);
    // One buffer of 1 MiB serves both copied and new bytes, so memory stays small whatever the
    // file's size.
    std::vector<char> buf(MiB);
    Rng rng(seed);
    // The read position in the old file. Inserted bytes do not advance it, which is what lets each
    // edit's `at` be compared with it directly.
    std::uint64_t pos = 0;
    auto copy = [&](std::uint64_t n) {
        while (n > 0) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
            if (!in.read(buf.data(), static_cast<std::streamsize>(k)))
                throw std::runtime_error("the old file ended early");
            to.write(buf.data(), static_cast<std::streamsize>(k));
            n -= k;
            pos += k;
        }
    };
    for (const Edit& e : edits) {
        // Copies the unchanged stretch before the edit. The subtraction is unsigned, so edits must
        // be sorted and must not overlap: an `at` below `pos` would wrap to a huge count and end
        // in the "ended early" error.
        copy(e.at - pos);
        // Skips the replaced bytes without reading them; the stream and `pos` must move by the
        // same amount.
        in.seekg(static_cast<std::streamoff>(e.remove), std::ios::cur);
        pos += e.remove;
        for (std::uint64_t left = e.insert; left > 0;) {
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
            // Fills whole 8-byte words first, one random number for each. For a region of 107,374
            // bytes this covers 107,368, and the loop below draws one number for each of the last
            // 6.
            for (std::size_t i = 0; i + 8 <= k; i += 8) {
                const std::uint64_t v = rng.next();
                std::memcpy(buf.data() + i, &v, 8);
            }
            for (std::size_t i = k / 8 * 8; i < k; ++i)
                buf[i] = static_cast<char>(rng.next());
            to.write(buf.data(), static_cast<std::streamsize>(k));
            left -= k;
        }
    }
    // Copies what follows the last edit; with no edits this would be the whole file.
    copy(fs::file_size(old) - pos);
    // Stream errors are sticky, so this one check after the flush also catches a failed write in
    // the loops above, such as a full disk.
    if (!to.flush()) throw std::runtime_error("cannot write " + out.string());
}

// `name` is what --variants selects by, `label` is what the result rows print.
struct Variant {
    std::string name, label;
    bool small_change;  // the 1% variants, which must update 5× faster than a whole file
    std::vector<Edit> edits;
};

// Offsets scale with `size`, and the fixed generator seed gives the same regions in every run with
// the same size, so results can be compared between runs.
std::vector<Variant> variants(std::uint64_t size) {
    std::vector<Variant> out;
    // 1% of the file in 200 regions, one at a random place within each 200th of the file.
    Variant scattered{"scattered", "1% changed in 200 scattered regions", true, {}};
    // For 2 GiB a region is 107,374 bytes and a slot 10,737,418, so 200 regions change about 21.5
    // MB. The random start leaves room for the whole region inside its slot, which keeps the edits
    // sorted and apart as write_variant needs.
    const std::uint64_t region = size / 100 / 200, slot = size / 200;
    Rng rng(42);
    for (std::uint64_t i = 0; i < 200; ++i)
        scattered.edits.push_back({i * slot + rng.between(0, slot - region - 1), region, region});
    out.push_back(scattered);
    // For 2 GiB the offset is 1,073,754,169. It is odd, so everything behind it moves off its old
    // place and only a search at byte granularity can find where to insert. The new file is 16 MiB
    // longer than the old one.
    out.push_back({"inserted",
                   "16 MiB inserted at an unaligned offset",
                   true,
                   {{size / 2 + 12'345, 0, 16 * MiB}}});
    // For 2 GiB this replaces 214,748,364 bytes from offset 644,245,871 on and keeps the file's
    // length.
    out.push_back({"region",
                   "10% changed in one region",
                   false,
                   {{size * 3 / 10 + 777, size / 10, size / 10}}});
    return out;
}

// A process that is killed after `after` seconds unless it ended before.
ProcessRun run_and_kill(const std::vector<std::string>& argv, double after, const fs::path& log) {
    // The child reads from /dev/null and appends both output streams to the log. Descriptor 2 is
    // duplicated from 1, so 1 has to be opened first.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> c_argv;
    for (const auto& a : argv)
        c_argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp finds the end of the arguments by this null pointer. The others point into
    // `argv`'s strings, which outlive the call.
    c_argv.push_back(nullptr);
    pid_t pid = 0;
    const double start = now();
    const int err = posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno, hence the explicit code.
    if (err != 0) throw std::system_error(err, std::system_category(), argv[0]);
    int status = 0;
    rusage usage{};
    while (now() - start < after) {
        // WNOHANG returns at once while the child still runs. A child that ends early is reaped
        // here, and its status and usage are kept for the result.
        if (wait4(pid, &status, WNOHANG, &usage) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGKILL);
    // Waiting collects the killed child's CPU time and peak memory, and makes sure it is gone
    // before the caller inspects the client folder. A signal that interrupts the wait only repeats
    // it.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ProcessRun run;
    run.seconds = now() - start;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.max_rss_kib = usage.ru_maxrss;
    // A child ended by a signal has no exit code and gets -1, the normal outcome here, so the
    // caller does not treat it as a failure.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Bytes that nginx sent since its log had `from` lines (nginx logs a request once it ended, an
// interrupted one included: a moment is left for the last lines).
std::int64_t sent_since(const vesk::testing::Nginx& web, std::size_t from, std::size_t* lines) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto log = web.wait_for_requests(from + 1, std::chrono::seconds(2));
    std::int64_t sum = 0;
    for (std::size_t i = from; i < log.size(); ++i)
        sum += log[i].body_bytes;
    if (lines) *lines = log.size();
    return sum;
}

// Decimal megabytes, to match line rates given in bytes per second; mib below is binary and takes
// KiB, the unit in which Linux reports peak memory.
std::string mb(std::int64_t bytes) {
    return fixed(static_cast<double>(bytes) / 1e6, 2) + " MB";
}

std::string mib(long kib) {
    return fixed(static_cast<double>(kib) / 1024, 1) + " MiB";
}

// `bytes` holds nginx's body bytes for this run alone.
struct Measured {
    ProcessRun run;
    std::int64_t bytes = 0;
};

// Odd, so that the median is one real run: index 5 / 2 = 2 has two runs on either side.
constexpr int kChoiceRounds = 5;

// The run of median wall time.
Measured median_run(std::vector<Measured> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const Measured& a, const Measured& b) { return a.run.seconds < b.run.seconds; });
    return runs[runs.size() / 2];
}

}  // namespace

// Installs once, then measures and prints per variant. Any standard exception, a failed run
// included, ends the benchmark with exit code 1; rows already printed remain.
int main(int argc, char** argv) try {
    const auto size = static_cast<std::uint64_t>(option_int(argc, argv, "--size", 2LL << 30));
    // Kept as text because it is both printed in the notes and converted for the line.
    const std::string rate = option(argc, argv, "--rate", "12500000");
    const std::string wanted = option(argc, argv, "--variants", "scattered,inserted,region");
    const std::string zsync = need_program("zsync");
    const std::string zsyncmake = need_program("zsyncmake");

    vesk::testing::TempDir work("vesk-bench-delta-");
    const fs::path pristine = work / "installed";
    const fs::path client = work / "client";
    const fs::path log = work / "run.log";
    const fs::path zsync_out = work / "zsync-out.pak";

    // The installed client: version 1, as the launcher left it (state files and all).
    note("delta: installing version 1, " + std::to_string(size) + " bytes");
    write_content(work / "v1" / kRel, size, 11);
    publish(work / "v1", work / "pub1", "1");
    clear(work / "v1");
    {
        vesk::testing::Nginx web(work / "pub1");
        fs::create_directories(pristine);
        run_checked({launcher_exe(), "--headless", "--no-launch", "--base", web.base(),
                     "--client-dir", pristine.string()},
                    log);
    }
    // The server's block has ended by now, so nothing serves the folder any more when it is
    // removed.
    clear(work / "pub1");
    const fs::path old = pristine / kRel;
    // Each run starts from the installed client. The launcher never writes into the old file
    // (the new one replaces it by a rename), so a hard link stands in for a copy.
    auto restore = [&] {
        // The old client has to go first: cp into an existing folder would create a copy inside it
        // instead of replacing it.
        clear(client);
        run_checked({"cp", "-al", pristine.string(), client.string()});
        fs::remove(log);
        warm(old);
    };
    const std::string update_exe = VESK_BENCH_DELTA_UPDATE_EXE;
    // Runs the update with the delta decision imposed: "always" forces a delta, "never" a whole
    // file. The launcher command below carries no such option and decides for itself.
    auto engine = [&](const std::string& base, const char* deltas) {
        return std::vector<std::string>{update_exe,      "--base",   base,  "--client",
                                        client.string(), "--deltas", deltas};
    };
    auto launcher = [&](const std::string& base) {
        return std::vector<std::string>{launcher_exe(), "--headless",   "--no-launch",  "--base",
                                        base,           "--client-dir", client.string()};
    };
    auto measure = [&](const vesk::testing::Nginx& web, const std::vector<std::string>& cmd) {
        restore();
        // Read after the restore and right before the run, so that only this run's requests are
        // counted.
        const std::size_t lines = web.access_log_lines().size();
        Measured m;
        m.run = run_checked(cmd, log);  // which verified the new file's SHA-256
        m.bytes = sent_since(web, lines, nullptr);
        return m;
    };
    // Needs no restore: zsync reads the pristine old file and writes its result elsewhere. The
    // control file names its target by the relative address world.pak, so the data requests go
    // through the same `base` and a slow run stays behind the line.
    auto measure_zsync = [&](const vesk::testing::Nginx& web, const std::string& base, int block) {
        fs::remove(zsync_out);
        const std::size_t lines = web.access_log_lines().size();
        Measured m;
        m.run = run_checked({zsync, "-q", "-i", old.string(), "-o", zsync_out.string(),
                             base + "/data/world.pak." + std::to_string(block) + ".zsync"},
                            log);
        m.bytes = sent_since(web, lines, nullptr);
        fs::remove(zsync_out);
        return m;
    };

    // The whole-file update behind the line is measured once, with the first variant that runs,
    // and reused for the rest. At 12.5 MB/s 2 GiB take about 172 s, and the variants' sizes differ
    // by at most 16 MiB, under 1%.
    std::optional<Measured> whole_slow;
    for (const Variant& v : variants(size)) {
        // A plain substring test, so the list's separators and order do not matter.
        if (wanted.find(v.name) == std::string::npos) continue;
        const fs::path pub = work / "pub";
        clear(pub);
        note("delta: " + v.name + ": publishing");
        // The seed is 1200 for the scattered variant and 1001 for the other two, apart from the 11
        // of the installed content, so new bytes do not repeat the old ones.
        write_variant(old, work / "v2" / kRel, v.edits, 1000 + v.edits.size());
        publish(work / "v2", pub, "2");
        clear(work / "v2");
        // Made after publishing, straight into the published folder, so the launcher's manifest is
        // not affected by them.
        for (int block : {65536, 4096})
            run_checked(
                {zsyncmake, "-b", std::to_string(block), "-u", "world.pak", "-o",
                 (pub / "data" / ("world.pak." + std::to_string(block) + ".zsync")).string(),
                 (pub / kRel).string()},
                log);
        warm(pub);
        // Two servers on one folder: `fast` is contacted directly, `slow` only through the line,
        // so each log belongs to one kind of run.
        vesk::testing::Nginx fast(pub);
        vesk::testing::Nginx slow(pub);
        vesk::bench::Line line(slow.port(), std::stod(rate));

        note("delta: " + v.name + ": loopback");
        const Measured forced = measure(fast, engine(fast.base(), "always"));
        const Measured z64 = measure_zsync(fast, fast.base(), 65536);
        const Measured z4 = measure_zsync(fast, fast.base(), 4096);
        // The choice is compared by medians of interleaved rounds: a 2 GiB update on loopback
        // varies by a third from run to run here.
        std::vector<Measured> chosen_runs, whole_runs;
        // Launcher and whole-file runs alternate, so a slow drift of the machine touches both
        // sides alike.
        for (int round = 0; round < kChoiceRounds; ++round) {
            chosen_runs.push_back(measure(fast, launcher(fast.base())));
            whole_runs.push_back(measure(fast, engine(fast.base(), "never")));
        }
        const Measured chosen = median_run(chosen_runs);
        const Measured whole_fast = median_run(whole_runs);
        note("delta: " + v.name + ": forced " + show_time(forced.run.seconds) + " " +
             mb(forced.bytes) + "; zsync 64K " + show_time(z64.run.seconds) + " " + mb(z64.bytes) +
             ", 4K " + show_time(z4.run.seconds) + " " + mb(z4.bytes) + "; launcher " +
             show_time(chosen.run.seconds) + " " + mb(chosen.bytes) + "; whole " +
             show_time(whole_fast.run.seconds));

        note("delta: " + v.name + ": " + rate + " bytes/s");
        // The line's counter only grows; `crossed` remembers it at the last call. Each call of
        // line_bytes therefore closes one interval and opens the next, and it must be called after
        // every run that is to be told apart.
        std::int64_t crossed = line.delivered();
        // Bytes that crossed the line since the last call.
        auto line_bytes = [&] {
            const std::int64_t before = crossed;
            crossed = line.delivered();
            return crossed - before;
        };
        // The command addresses the line while the count comes from the log of the server behind
        // it.
        const Measured ours = measure(slow, launcher(line.base()));
        const std::int64_t ours_line = line_bytes();
        const Measured z64_slow = measure_zsync(slow, line.base(), 65536);
        if (!whole_slow) whole_slow = measure(slow, engine(line.base(), "never"));
        // Killed half way, then run again.
        restore();
        // The result is dropped on purpose: this moves the mark past the zsync and whole-file
        // runs, which would otherwise be counted as the killed run's bytes.
        line_bytes();
        const std::size_t lines = slow.access_log_lines().size();
        // Half of the time the uninterrupted run just took: after 40 s for that one, the kill
        // comes at 20 s.
        const ProcessRun killed = run_and_kill(launcher(line.base()), ours.run.seconds / 2, log);
        std::size_t lines_after = 0;
        const std::int64_t killed_bytes = sent_since(slow, lines, &lines_after);
        const std::int64_t killed_line = line_bytes();
        std::int64_t piece = 0;
        // Looks for the partial download left in the client's folder, passing over the plan files
        // that share its suffix. `piece` stays 0 when there is none; it is only reported, not
        // judged.
        for (const auto& e : fs::directory_iterator(client / "data"))
            if (e.path().filename().string().ends_with(".veskdl") &&
                e.path().filename().string().find(".plan.") == std::string::npos)
                piece = static_cast<std::int64_t>(e.file_size());
        // Called directly and not through measure, whose restore would delete the partial download
        // that this run is meant to continue from.
        const ProcessRun again = run_checked(launcher(line.base()), log);
        const std::int64_t again_bytes = sent_since(slow, lines_after, nullptr);
        const std::int64_t again_line = line_bytes();
        note("delta: " + v.name + ": launcher " + show_time(ours.run.seconds) + " " +
             mb(ours.bytes) + "; zsync " + show_time(z64_slow.run.seconds) + "; killed at " +
             show_time(killed.seconds) + " with a piece of " + mb(piece) + ", again " +
             show_time(again.seconds) + "; nginx sent " + mb(ours.bytes) + " for one run, " +
             mb(killed_bytes) + " + " + mb(again_bytes) + " for both");

        const std::string label = "Delta, " + v.label;
        // zsync's better size is picked by its loopback bytes, with a tie going to 64 KiB. This
        // must stay a reference: the row below tells the block size by comparing addresses.
        const Measured& best_z = z4.bytes < z64.bytes ? z4 : z64;
        const double bytes_ratio = static_cast<double>(ours.bytes) / best_z.bytes;
        print_row({label + ": bytes on the wire at 100 Mbit/s, map included", mb(ours.bytes),
                   "zsync 0.6.2, the better of 64 KiB and 4 KiB blocks",
                   mb(best_z.bytes) + (&best_z == &z4 ? " (4 KiB)" : " (64 KiB)"),
                   fixed(bytes_ratio, 2) + " (ours / zsync)", "≤ 1", met_at_most(bytes_ratio, 1),
                   "zsync 64 KiB " + mb(z64.bytes) + ", 4 KiB " + mb(z4.bytes) +
                       "; ours on loopback, delta forced, " + mb(forced.bytes)});
        // Chosen by time, independently of the choice by bytes above, so the two rows may name
        // different block sizes; each compares against zsync at its best.
        const Measured& quick_z = z4.run.seconds < z64.run.seconds ? z4 : z64;
        const double work_ratio = forced.run.seconds / quick_z.run.seconds;
        print_row({label + ": local work on loopback (scan, build, verify: the whole update, "
                           "delta forced)",
                   show_time(forced.run.seconds), "zsync 0.6.2 whole run, its quicker block size",
                   show_time(quick_z.run.seconds), fixed(work_ratio, 2) + " (ours / zsync)",
                   "≤ 0.5", met_at_most(work_ratio, 0.5),
                   "ours CPU " + show_time(forced.run.cpu_seconds) + "; zsync 64 KiB " +
                       show_time(z64.run.seconds) + ", 4 KiB " + show_time(z4.run.seconds)});
        // 0.2 is the limit for the 1% variants: with 180 s for the whole file, the launcher has to
        // finish within 36 s.
        const double slow_ratio = ours.run.seconds / whole_slow->run.seconds;
        print_row({label + ": whole update at 100 Mbit/s (launcher)", show_time(ours.run.seconds),
                   "whole-file update, deltas off", show_time(whole_slow->run.seconds),
                   fixed(slow_ratio, 3) + " (ours / whole)",
                   v.small_change ? "≤ 0.2" : "none (for scale)",
                   v.small_change ? met_at_most(slow_ratio, 0.2) : "—",
                   "zsync 64 KiB " + show_time(z64_slow.run.seconds) + "; ours CPU " +
                       show_time(ours.run.cpu_seconds)});
        const double choice_ratio = chosen.run.seconds / whole_fast.run.seconds;
        std::vector<double> chosen_times, whole_times;
        for (const Measured& m : chosen_runs)
            chosen_times.push_back(m.run.seconds);
        for (const Measured& m : whole_runs)
            whole_times.push_back(m.run.seconds);
        // Whether the launcher took the whole file is inferred from the bytes: no variant is
        // smaller than `size`, so a whole download reaches it, while a delta normally stays below.
        print_row(
            {label + ": the launcher's own choice on loopback",
             show_time(chosen.run.seconds) +
                 (chosen.bytes >= static_cast<std::int64_t>(size) ? " (whole file)" : " (delta)"),
             "whole-file update, deltas off", show_time(whole_fast.run.seconds),
             fixed(choice_ratio, 2) + " (ours / whole)", "≤ 1.1", met_at_most(choice_ratio, 1.1),
             "medians of " + std::to_string(kChoiceRounds) + " interleaved rounds; ours " +
                 show_spread(chosen_times) + ", whole " + show_spread(whole_times) + "; bytes " +
                 mb(chosen.bytes) + "; delta forced " + show_time(forced.run.seconds)});
        // The maximum over the launcher behind the line, the forced delta and the resumed run; the
        // whole-file runs and the killed run do not enter it. Values are in KiB, hence the limit
        // of 64 * 1024.
        const long peak =
            std::max({ours.run.max_rss_kib, forced.run.max_rss_kib, again.max_rss_kib});
        print_row({label + ": peak memory of the update", mib(peak), "—", "—", "—", "< 64 MiB",
                   met_below(static_cast<double>(peak), 64 * 1024),
                   "launcher at 100 Mbit/s " + mib(ours.run.max_rss_kib) + ", forced delta " +
                       mib(forced.run.max_rss_kib)});
        // Bytes that crossed the line: what the server had sent when the run was killed and
        // the piece never took is lost there.
        const double kill_bytes =
            static_cast<double>(killed_line + again_line) / static_cast<double>(ours_line);
        // The ratio is for display; the verdict compares absolute bytes with 1 MiB allowed on top.
        // With 30,000,000 bytes for one run, both runs together may take 31,048,576.
        print_row({label + ": killed half way at 100 Mbit/s and run again",
                   mb(killed_line + again_line) + ", CPU " +
                       show_time(killed.cpu_seconds + again.cpu_seconds),
                   "the uninterrupted update",
                   mb(ours_line) + ", CPU " + show_time(ours.run.cpu_seconds),
                   fixed(kill_bytes, 3) + " (bytes on the line, both runs / one)", "≤ 1 (+ 1 MiB)",
                   met_at_most(static_cast<double>(killed_line + again_line),
                               static_cast<double>(ours_line + static_cast<std::int64_t>(MiB))),
                   "killed after " + show_time(killed.seconds) + " with a piece of " + mb(piece) +
                       "; the second run " + show_time(again.seconds) + ", " + mb(again_line) +
                       " (its digest of the piece is the one extra local work); nginx's bodies " +
                       mb(killed_bytes + again_bytes) + " / " + mb(ours.bytes)});
        clear(pub);
    }
    clear(client);
    return 0;
} catch (const std::exception& e) {
    // The handler belongs to main's function try block, so the servers and the temporary folder
    // are already destroyed when it runs; only the parameters and the exception are still usable.
    note(std::string("bench_delta: ") + e.what());
    return 1;
}
