// Hash index: loading (`vesk::Index(dir)`) and `save()` of an index of 50,000 entries with
// nested paths, some Korean. For scale, Python's json module on the same file when python3 is
// there (its own timing, in process).
//
//   bench_index [--entries N] [--runs N]
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/sha256.h"
#include "tests/support/process.h"
#include "update/hash_index.h"
#include "update/json.h"

using namespace vesk::bench;

namespace {

// Times loading and saving with Python's json module, `runs` times each; empty when there is
// no python3.
const char* const kPython = R"(
import json, os, sys, time
path, runs = sys.argv[1], int(sys.argv[2])
load, save = [], []
for _ in range(runs):
    t = time.perf_counter()
    with open(path, encoding='utf-8') as f:
        data = json.load(f)
    load.append(time.perf_counter() - t)
    t = time.perf_counter()
    with open(path + '.tmp', 'w', encoding='ascii') as f:
        f.write(json.dumps(data, separators=(',', ':')))
    os.replace(path + '.tmp', path)
    save.append(time.perf_counter() - t)
print(' '.join(map(repr, load)))
print(' '.join(map(repr, save)))
)";

// Reads numbers up to the first token that isn't one: "0.012 0.011" gives two times, and an empty
// line gives an empty vector, which `row` takes as having no reference.
std::vector<double> parse_times(const std::string& line) {
    std::vector<double> times;
    std::istringstream in(line);
    for (double t; in >> t;)
        times.push_back(t);
    return times;
}

}  // namespace

// Builds the index file from a Json document, so the expected bytes are known without using
// `Index`, then times `Index` loading and saving that file round after round. Two checks guard the
// figures: the entry count after each load and the exact bytes after the last save. Python has to
// come last, because its script replaces the file with its own output.
int main(int argc, char** argv) try {
    const auto entries = static_cast<std::size_t>(option_int(argc, argv, "--entries", 50'000));
    const int runs = static_cast<int>(option_int(argc, argv, "--runs", 10));

    vesk::testing::TempDir work("vesk-bench-index-");
    const fs::path client = work / "client";
    fs::create_directories(client);

    // The file as the launcher writes it: compact, non-ASCII escaped, 19-digit times.
    Rng rng(7);
    vesk::Json doc = vesk::Json::object();
    for (const std::string& rel : client_paths(entries, 7, true)) {
        const auto size = static_cast<std::int64_t>(rng.between(0, 64 << 20));
        // Between 1.7e18 and just under 1.8e18, so the value has 19 digits and stays well below
        // the signed 64-bit limit of about 9.2e18.
        const auto mtime = static_cast<std::int64_t>(1'700'000'000'000'000'000ULL +
                                                     rng.next() % 100'000'000'000'000'000ULL);
        // The digest is that of the path itself, since no client files exist to be hashed; only
        // its form matters here. The paths must be distinct: a repeated key would overwrite its
        // entry, and the count check after loading would fail.
        doc[rel] = {size, mtime, vesk::platform::sha256_hex(rel)};
    }
    const std::string text = doc.dump(-1, ' ', true);
    {
        std::ofstream out(client / vesk::INDEX_NAME, std::ios::binary);
        out << text;
    }
    note("index: " + std::to_string(entries) + " entries, " + std::to_string(text.size()) +
         " bytes");
    warm(client / vesk::INDEX_NAME);

    std::vector<double> load, save;
    // One round more than asked for: 10 runs make 11 rounds, and round 0 is checked but not
    // recorded.
    for (int r = 0; r < runs + 1; ++r) {
        double start = now();
        vesk::Index index(client);
        const double loaded = now() - start;
        // Checked between the two timings, so neither of them includes it.
        if (index.size() != entries)
            throw std::runtime_error("the index loaded " + std::to_string(index.size()) +
                                     " entries");
        start = now();
        index.save();
        const double saved = now() - start;
        if (r == 0) continue;  // warm-up
        load.push_back(loaded);
        save.push_back(saved);
    }
    {
        std::stringstream saved_text;
        saved_text << std::ifstream(client / vesk::INDEX_NAME, std::ios::binary).rdbuf();
        // Compared once after all the rounds, so a change in key order, escaping or spacing made
        // by any save and kept by the later ones shows up here.
        if (saved_text.str() != text)
            throw std::runtime_error("save() did not write back the file it loaded");
    }

    std::vector<double> py_load, py_save;
    if (const std::string python = find_program("python3"); !python.empty()) {
        const fs::path out = work / "python.out";
        run_checked(
            {python, "-c", kPython, (client / vesk::INDEX_NAME).string(), std::to_string(runs)},
            out);
        std::ifstream in(out);
        std::string line;
        // The script prints its load times on the first line and its save times on the second, so
        // the order of these reads matters.
        std::getline(in, line);
        py_load = parse_times(line);
        std::getline(in, line);
        py_save = parse_times(line);
    } else {
        note("index: no python3, no reference figures");
    }

    // The reference columns start as dashes and are filled only if Python was timed. The ratio
    // sets best against best, so 12 ms against Python's 60 ms gives 0.20, and lower is better.
    auto row = [&](const std::string& what, const std::vector<double>& ours,
                   const std::vector<double>& py, const std::string& py_what) {
        const double best = time_stats(ours).best;
        Row r{what + ", " + std::to_string(entries) + " entries (" +
                  fixed(static_cast<double>(text.size()) / 1e6, 1) + " MB)",
              show_time(best),
              "—",
              "—",
              "—",
              "none (for scale only)",
              "—",
              "ours " + show_spread(ours)};
        if (!py.empty()) {
            const double py_best = time_stats(py).best;
            r.reference_tool = "Python " + py_what;
            r.reference = show_time(py_best);
            r.ratio = fixed(best / py_best, 2) + " (ours / python)";
            r.runs += "; python " + show_spread(py);
        }
        print_row(r);
    };
    row("Hash index load (`Index(dir)`)", load, py_load, "`json.load`");
    row("Hash index `save()`", save, py_save, "`json.dumps` + write + rename");
    return 0;
} catch (const std::exception& e) {
    note(std::string("bench_index: ") + e.what());
    return 1;
}
