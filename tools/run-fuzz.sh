#!/usr/bin/env bash
# Fuzzes every reader of outside input with clang's libFuzzer (with ASan and UBSan) for a while
# each, starting from the seeds in tests/fuzz/corpus, and prints what each run reached. Not part
# of the test run: a few minutes per target.
#
#   tools/run-fuzz.sh                  # every target, 180 s each
#   tools/run-fuzz.sh 60 fuzz_manifest # one target, 60 s
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-180}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_version_document fuzz_manifest fuzz_manifest_gz
    fuzz_hash_index fuzz_local_copy fuzz_path_rule fuzz_block_map fuzz_byte_ranges fuzz_plan_file
    fuzz_minisign)

. tools/build-folders.sh
check_test_build "$VESK_FUZZ_BUILD" || exit 1
./setup.sh
build=$root/$VESK_FUZZ_BUILD
configure_test_build "$VESK_FUZZ_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVESK_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_targets

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
printf '%-22s %10s %8s %8s %8s %s\n' target execs exec/s cov corpus result
for t in "${targets[@]}"; do
    mkdir -p "$work/$t"
    cp -r "$root/tests/fuzz/corpus/$t/." "$work/$t/" 2>/dev/null || true
    log=$work/$t.log
    result=ok
    # The manifests' own limits are far above what fuzzing needs; 1 MiB inputs suffice.
    if ! (cd "$work" && "$build/tests/fuzz/$t" -max_total_time="$seconds" -max_len=1048576 \
        -rss_limit_mb=4096 -print_final_stats=1 "$work/$t" >"$log" 2>&1); then
        result="FAILED (see tests/fuzz/crashes/$t.log)"
        mkdir -p "$root/tests/fuzz/crashes"
        cp "$log" "$root/tests/fuzz/crashes/$t.log"
        cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$root/tests/fuzz/crashes/" 2>/dev/null || true
        status=1
    fi
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo ?)
    speed=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo ?)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo ?)
    corpus=$(ls "$work/$t" | wc -l)
    printf '%-22s %10s %8s %8s %8s %s\n' "$t" "$execs" "$speed" "$cov" "$corpus" "$result"
done
exit $status
