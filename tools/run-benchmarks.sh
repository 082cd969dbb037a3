#!/usr/bin/env bash
# Builds the benchmarks in a Release build (build-bench), runs them against the standard tools
# and writes bench/RESULTS.md. Takes several minutes and up to about 5 GiB of temporary space
# (under $TMPDIR, or /tmp), all removed at the end. Run it on a quiet machine: the figures are
# wall times.
#
#   tools/run-benchmarks.sh                      # everything
#   tools/run-benchmarks.sh hash quick           # only some: hash index quick download memory rate
#   tools/run-benchmarks.sh delta                # delta transfer against zsync (about 15 min)
#   taskset -c 4,5 tools/run-benchmarks.sh repair   # verify and repair against openssl dgst
#   tools/run-benchmarks.sh compress             # compressed publications on a real game's data
#
# The delta, repair and compress benchmarks write sections of their own at the end of
# bench/RESULTS.md: run alone, one replaces only its section, and the other benchmarks run
# without it keep it.
#
# The compress benchmark's game data is a Debian package's (VESK_BENCH_GAME_PACKAGE, default
# megaglest-data: 5,808 files, 490 MB once its links are resolved), fetched with apt-get download
# through this machine's package sources into the benchmark's temporary folder and unpacked
# there; its folder under /usr/share/games is the client folder.
#
# VESK_BENCH_LAUNCHER=/path/to/VeskLauncher runs another launcher build (e.g. one with a change
# under test) wherever a launcher process is measured (quick-path start, downloads, memory); the
# in-process figures always use this tree's code.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

all=(hash index quick download memory rate delta repair compress)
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

need_gib=6
case " ${selected[*]} " in *" delta "*) need_gib=11 ;; esac
free_kib=$(df -Pk "$work" | awk 'NR == 2 {print $4}')
if [ "$free_kib" -lt $((need_gib * 1024 * 1024)) ]; then
    echo "run-benchmarks: need about $need_gib GiB free in $work, have $((free_kib / 1024)) MiB" >&2
    exit 1
fi

rows=$work/rows.md
delta_rows=$work/delta-rows.md
repair_rows=$work/repair-rows.md
compress_rows=$work/compress-rows.md
: >"$compress_rows"
: >"$rows"
: >"$delta_rows"
: >"$repair_rows"
failed=()
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
# How the run was started, affinity included, for the sections that name their command.
repair_command="tools/run-benchmarks.sh $*"
if command -v taskset >/dev/null; then
    repair_command="taskset -c $(taskset -pc $$ | sed 's/.*: //') $repair_command"
fi

game_package=${VESK_BENCH_GAME_PACKAGE:-megaglest-data}
game_client= game_version=
# The game's data as a client folder: the package's folder under /usr/share/games, its links
# resolved into files (a publication holds no links; the game's duplicates stay duplicates).
prepare_game() {
    local game=$work/game
    mkdir -p "$game/deb"
    (cd "$game/deb" && apt-get download -q "$game_package") >"$game/download.log" 2>&1 || {
        cat "$game/download.log" >&2
        echo "run-benchmarks: cannot fetch $game_package (apt-get update first?)" >&2
        return 1
    }
    dpkg-deb -x "$game/deb/"*.deb "$game/root"
    local data
    data=$(find "$game/root/usr/share/games" -mindepth 1 -maxdepth 1 -type d | head -n 1)
    [ -n "$data" ] || { echo "run-benchmarks: $game_package has no /usr/share/games folder" >&2; return 1; }
    cp -rL "$data" "$game/client"
    game_version=$(dpkg-deb -f "$game/deb/"*.deb Version)
    rm -rf "$game/root" "$game/deb"
    game_client=$game/client
}

main_selected=no
for name in "${selected[@]}"; do
    echo "== bench_$name" >&2
    out=$rows
    args=()
    case "$name" in
        delta) out=$delta_rows ;;
        repair) out=$repair_rows ;;
        compress)
            out=$compress_rows
            if [ -z "$game_client" ] && ! prepare_game; then
                failed+=("$name")
                continue
            fi
            args=(--client "$game_client" --name "$game_package")
            ;;
        *) main_selected=yes ;;
    esac
    if ! "$build/bench/bench_$name" "${args[@]}" >>"$out"; then
        failed+=("$name")
        echo "| bench_$name | failed (see its output) | | | | | no | |" >>"$out"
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
results=$root/bench/RESULTS.md
delta_marker='<!-- delta transfer: tools/run-benchmarks.sh delta -->'
repair_marker='<!-- verify and repair: tools/run-benchmarks.sh repair -->'
compress_marker='<!-- compressed publications: tools/run-benchmarks.sh compress -->'

# kept_section MARKER: the section of bench/RESULTS.md that MARKER opens, up to the next section.
kept_section() {
    awk -v m="$1" -v d="$delta_marker" -v r="$repair_marker" -v c="$compress_marker" \
        'found && ($0 == d || $0 == r || $0 == c) {exit} $0 == m {found = 1} found {print}' "$results"
}

if [ "$main_selected" = no ] && [ -f "$results" ]; then
    # Only sections of their own ran: the other figures stay as they were.
    awk -v d="$delta_marker" -v r="$repair_marker" -v c="$compress_marker" \
        '$0 == d || $0 == r || $0 == c {exit} {print}' "$results" >"$work/main.md"
else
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
    echo "  (its lookups shared among the cores) against a loop of \`stat()\` on the same prepared"
    echo "  paths, in one process, alternating, best of 31; CPU time is the whole process's. (b) The"
    echo "  launcher's whole start (\`--headless --no-launch\`, one request, checked) against the"
    echo "  \`vesk_stat_loop\` program plus one \`curl\` of version.json, medians of 11 interleaved rounds."
    echo "- **Downloads**: 200 files, 1 GiB (2 × 192 MiB, 6 × 64 MiB, 24 × 8 MiB, 168 small ones),"
    echo "  served by nginx on loopback from the page cache; the launcher into an empty client folder"
    echo "  (verifying every SHA-256, 4 workers) against \`curl --parallel --parallel-max 4\` and"
    echo "  \`aria2c -j4 -x1\` with the same URLs. Outputs on the same file system, deleted and flushed"
    echo "  before every run; 5 rounds, the order rotating, medians. CPU times are user + system; curl"
    echo "  does not hash, so its CPU time is taken together with \`openssl dgst -sha256\` over its files."
    echo "- **Bandwidth limit**: four files of 25 MB at once from nginx on loopback, the launcher with"
    echo "  \`--max-rate 10M\`; the rate is the files' bytes over the run's whole wall time (start,"
    echo "  manifests and end included), median of 3 runs, against the limit."
    echo "- **One large file and memory**: one 2 GiB file from nginx: the launcher (writing and"
    echo "  verifying) against \`curl -s URL | tee FILE | openssl dgst -sha256\` (hashing beside the"
    echo "  network) and \`curl -o\` (no hash); 5 rounds, the order rotating, medians. Peak resident"
    echo "  set size (GNU time's \`%M\`, of the program itself) from the same runs, worst counts."
    echo "  Then a file of the same size of compressible data (sixteen letters at random, zstd halves"
    echo "  it) published with \`--compress --compress-level 3\`: the launcher's peak while it decodes"
    echo "  the file's object as it arrives (frames of 4 MiB), 5 runs, worst counts."
} >"$work/main.md"
fi

if [ -s "$delta_rows" ]; then
    {
        echo "$delta_marker"
        echo
        echo "## Delta transfer against zsync"
        echo
        echo "Written by \`tools/run-benchmarks.sh delta\` on $started (load average before / after:"
        echo "$load_before / $load_after; $(nproc) cores; build commit $commit); one run of each"
        echo "measurement but the launcher's own choice (medians of 5 interleaved rounds)."
        echo "$(tool_version zsync -V); $(tool_version nginx -v | sed 's/.*: //')."
        echo
        echo "| Measurement | Ours | Reference tool | Reference | Ratio | Target | Met | Runs |"
        echo "|---|---|---|---|---|---|---|---|"
        cat "$delta_rows"
        echo
        echo "- A client holding version 1 of a 2 GiB file, installed by the launcher (state files"
        echo "  included), updates to version 2 published by \`vesk-publish\` (block maps of 64 KiB"
        echo "  blocks), served by nginx on loopback from the page cache, and by a second nginx behind"
        echo "  a line of 12.5 MB/s (100 Mbit/s) that all connections share (a relay in the benchmark;"
        echo "  nginx's own \`limit_rate\` starts each answer with a second's worth at once, which many"
        echo "  short range answers never wait for). Version 2 has 1% changed in 200 regions"
        echo "  at random places, or 16 MiB inserted at an unaligned offset, or 10% changed in one"
        echo "  region. zsync 0.6.2 updates the same old file (\`zsync -i OLD\`) from \`zsyncmake\` control"
        echo "  files of 64 KiB and of 4 KiB blocks."
        echo "- Bytes on the wire: what nginx sent (\`\$body_bytes_sent\`, multipart framing included)"
        echo "  for the whole update: version.json, the manifest, the map and its sub-block sums, the"
        echo "  ranges; for zsync its control file and ranges."
        echo "- Local work: on loopback the network costs next to nothing, and the launcher rightly"
        echo "  takes the whole file there, so the engine runs with the delta forced"
        echo "  (\`bench_delta_update --deltas always\`): scan of the old file, building the new one in"
        echo "  order, its SHA-256. Against zsync's whole run, its scan and its own verification."
        echo "- Killed half way: the launcher at 100 Mbit/s killed at half the time of an uninterrupted"
        echo "  update, then run again; both runs' bytes that crossed the line (headers included) and"
        echo "  CPU against one uninterrupted run."
    } >"$work/delta.md"
elif [ -f "$results" ]; then
    kept_section "$delta_marker" >"$work/delta.md"
else
    : >"$work/delta.md"
fi

if [ -s "$repair_rows" ]; then
    {
        echo "$repair_marker"
        echo
        echo "## Verify and repair against openssl dgst"
        echo
        echo "Written by \`tools/run-benchmarks.sh repair\` on $started (load average before / after:"
        echo "$load_before / $load_after; $(nproc) cores; build commit $commit), with the command"
        echo "\`$repair_command\`. $(tool_version openssl version); $(tool_version nginx -v | sed 's/.*: //')."
        echo
        echo "| Measurement | Ours | Reference tool | Reference | Ratio | Target | Met | Runs |"
        echo "|---|---|---|---|---|---|---|---|"
        cat "$repair_rows"
        echo
        echo "- A client of 80 files, 1 GiB (2 × 192 MiB, 6 × 64 MiB, 24 × 8 MiB, 48 of 1.3 MiB),"
        echo "  published with \`vesk-publish\` and installed by the launcher from nginx on loopback,"
        echo "  read before every round so that both read from the page cache. The launcher's"
        echo "  \`--repair\` start (the whole process: version and manifest, every file hashed, nothing"
        echo "  to fetch) against one \`openssl dgst -sha256\` over the same 80 files; 5 rounds, the"
        echo "  order rotating, medians. Both inherit the benchmark's affinity (the cores given by"
        echo "  \`taskset\`): the launcher hashes as many files at once as it may use cores, openssl"
        echo "  one after the other."
    } >"$work/repair.md"
elif [ -f "$results" ]; then
    kept_section "$repair_marker" >"$work/repair.md"
else
    : >"$work/repair.md"
fi
if [ -s "$compress_rows" ]; then
    {
        echo "$compress_marker"
        echo
        echo "## Compressed publications on a real game's data"
        echo
        echo "Written by \`tools/run-benchmarks.sh compress\` on $started (load average before / after:"
        echo "$load_before / $load_after; $(nproc) cores; build commit $commit). The data of the Debian"
        echo "package $game_package ${game_version:+$game_version }as a client folder; $(tool_version nginx -v | sed 's/.*: //')."
        echo
        echo "| Measurement | Ours | Reference tool | Reference | Ratio | Target | Met | Runs |"
        echo "|---|---|---|---|---|---|---|---|"
        cat "$compress_rows"
        echo
        echo "- The package fetched with \`apt-get download\`, unpacked with \`dpkg-deb -x\`, its folder"
        echo "  under /usr/share/games copied with its links resolved: the client folder."
        echo "- Levels: \`vesk-publish --compress --compress-level N\` over the client folder (in the page"
        echo "  cache), one run each; the bytes a first install fetches are the manifest's: each"
        echo "  distinct content once, as its object where it has one. Compression CPU is the run's CPU"
        echo "  time less a plain publication's, against all the plain bytes."
        echo "- Installs: the launcher into an empty folder from nginx on loopback (medians of"
        echo "  interleaved rounds) and once through a line of 12.5 MB/s (100 Mbit/s) that all"
        echo "  connections share, the plain publication against the compressed one at the default"
        echo "  level. Bytes: nginx's bodies; the objects among them are counted apart. CPU time is"
        echo "  the launcher's user + system time; peak memory its resident set (GNU time's \`%M\`)."
        echo "- Renames: the compressed publication installed, then a second publication of the same"
        echo "  files with every fourth file (in path order) renamed in its folder or moved to a"
        echo "  folder of its own, half each; the launcher updates the installed folder. Bytes"
        echo "  fetched for those files: every body nginx sent but version.json and the manifest."
    } >"$work/compress.md"
elif [ -f "$results" ]; then
    kept_section "$compress_marker" >"$work/compress.md"
else
    : >"$work/compress.md"
fi
# Each part without its trailing blank lines, one blank line between parts.
trimmed() { sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' "$1"; }
{
    trimmed "$work/main.md"
    for section in "$work/delta.md" "$work/repair.md" "$work/compress.md"; do
        if [ -s "$section" ]; then
            echo
            trimmed "$section"
        fi
    done
} >"$results"

echo "wrote bench/RESULTS.md" >&2
if [ ${#failed[@]} -gt 0 ]; then
    echo "run-benchmarks: failed: ${failed[*]}" >&2
    exit 1
fi
