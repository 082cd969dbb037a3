#!/usr/bin/env bash
# Builds the benchmarks in a Release build (build-bench), runs them against the standard tools
# and writes bench/RESULTS.md. Takes several minutes and up to about 5 GiB of temporary space
# (under $TMPDIR, or /tmp), all removed at the end. Run it on a quiet machine: the figures are
# wall times.
#
#   tools/run-benchmarks.sh                      # everything
#   tools/run-benchmarks.sh hash quick           # only some: hash index quick download memory
#
# VESK_BENCH_LAUNCHER=/path/to/VeskLauncher runs another launcher build (e.g. one with a change
# under test) wherever a launcher process is measured (quick-path start, downloads, memory); the
# in-process figures always use this tree's code.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all=(hash index quick download memory)
selected=("$@")
[ ${#selected[@]} -eq 0 ] && selected=("${all[@]}")
for name in "${selected[@]}"; do
    case " ${all[*]} " in
        *" $name "*) ;;
        *) echo "unknown benchmark: $name (known: ${all[*]})" >&2; exit 2 ;;
    esac
done

. tools/build-folders.sh
check_test_build "$VESK_BENCH_BUILD" || exit 1
./setup.sh

build=$root/$VESK_BENCH_BUILD
configure_test_build "$VESK_BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target benchmarks

# Every benchmark makes its files below this folder; it goes away whatever happens.
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work

free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
if [ "$free_kib" -lt $((6 * 1024 * 1024)) ]; then
    echo "run-benchmarks: need about 6 GiB free in $work, have $((free_kib / 1024)) MiB" >&2
    exit 1
fi

rows=$work/rows.md
: >"$rows"
failed=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')

for name in "${selected[@]}"; do
    echo "== bench_$name" >&2
    if ! "$build/bench/bench_$name" >>"$rows"; then
        failed+=("$name")
        echo "| bench_$name | failed (see its output) | | | | | no | |" >>"$rows"
    fi
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# What two busy threads get on this host compared with one (virtual CPUs can share a core):
# SHA-256 throughput of `openssl speed` with one and with two processes.
speed_of() {
    openssl speed -multi "$1" -seconds 3 -bytes 1048576 -evp sha256 2>/dev/null |
        awk '/^sha256|^SHA256|^evp/ {v = $NF} END {sub(/k$/, "", v); print v}'
}
one=$(speed_of 1)
two=$(speed_of 2)
scaling=$(awk -v a="$one" -v b="$two" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "?" }')

tool_version() {
    "$@" 2>&1 | head -n 1 || true
}
commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$root" status --porcelain 2>/dev/null)" ]; then
    commit="$commit, with uncommitted changes"
fi
launcher=${VESK_BENCH_LAUNCHER:-$build/launcher/VeskLauncher}

{
    echo "# Benchmark results"
    echo
    echo "Written by \`tools/run-benchmarks.sh\`; each figure was measured side by side with its"
    echo "reference tool in the same run. Process times are medians of interleaved rounds (the"
    echo "order rotating), in-process ones best of many; CPU time (user + system) stands beside wall"
    echo "time where processes are compared. On a virtual machine the cost of writing into fresh"
    echo "page cache varies several-fold from run to run, which is why medians, not best runs."
    echo
    echo "| | |"
    echo "|---|---|"
    echo "| Date | $started |"
    echo "| CPU | $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') |"
    echo "| Cores | $(nproc) |"
    echo "| Two-thread scaling | $scaling× one thread (SHA-256, \`openssl speed -multi 2\` against \`-multi 1\`) |"
    echo "| Memory | $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo) |"
    echo "| Kernel | $(uname -sr) |"
    echo "| Load average before / after | $load_before / $load_after |"
    echo "| Build | Release, commit $commit |"
    echo "| Launcher measured | \`${launcher#"$root"/}\` |"
    echo "| Tools | $(tool_version curl --version | cut -d' ' -f1-2); $(tool_version aria2c --version); $(tool_version openssl version); $(tool_version nginx -v | sed 's/.*: //'); $(tool_version python3 --version) |"
    echo
    echo "| Measurement | Ours | Reference tool | Reference | Ratio | Target | Met | Runs |"
    echo "|---|---|---|---|---|---|---|---|"
    cat "$rows"
    echo
    echo "## How they were measured"
    echo
    echo "- **Hashing**: \`vesk::sha256_file\` and \`openssl dgst -sha256\` on the same 1 GiB file, read"
    echo "  twice beforehand so it is in the page cache; runs alternate, best of 5 each. The second row"
    echo "  is the library's in-memory speed (\`openssl speed\`), the ceiling for any file hashing."
    echo "- **Hash index**: an index file of 50,000 entries (nested paths, about one in six Korean,"
    echo "  19-digit times) loaded with \`Index(dir)\` and written with \`save()\`, best of 10; Python's"
    echo "  \`json\` module on the same file for scale."
    echo "- **Quick path**: a client of 4,851 files (11 of mode \"n\") published with \`vesk-publish\`,"
    echo "  served by nginx and installed by the launcher, so the state files are real. (a) \`quick_ok\`"
    echo "  against a loop of \`stat()\` on the same prepared paths, in one process, alternating, best"
    echo "  of 31. (b) The launcher's whole start (\`--headless --no-launch\`, one request, checked)"
    echo "  against the \`vesk_stat_loop\` program plus one \`curl\` of version.json, best of 11."
    echo "- **Downloads**: 200 files, 1 GiB (2 × 192 MiB, 6 × 64 MiB, 24 × 8 MiB, 168 small ones),"
    echo "  served by nginx on loopback from the page cache; the launcher into an empty client folder"
    echo "  (verifying every SHA-256, 4 workers) against \`curl --parallel --parallel-max 4\` and"
    echo "  \`aria2c -j4 -x1\` with the same URLs. Outputs on the same file system, deleted and flushed"
    echo "  before every run; 5 rounds, the order rotating, medians. CPU times are user + system; curl"
    echo "  does not hash, so its CPU time is taken together with \`openssl dgst -sha256\` over its files."
    echo "- **One large file and memory**: one 2 GiB file from nginx: the launcher (writing and"
    echo "  verifying) against \`curl -s URL | tee FILE | openssl dgst -sha256\` (hashing beside the"
    echo "  network) and \`curl -o\` (no hash); 5 rounds, the order rotating, medians. Peak resident"
    echo "  set size (\`wait4\`, the figure \`/usr/bin/time -v\` shows) from the same runs, worst counts."
} >"$root/bench/RESULTS.md"

echo "wrote bench/RESULTS.md" >&2
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-benchmarks: failed: ${failed[*]}" >&2
    exit 1
fi
