#!/usr/bin/env bash
# Installs what the project needs, then builds and runs the whole test suite: a normal build
# (build-tests), ASan with UBSan (build-asan), TSan (build-tsan), and the Windows build
# (build-tests-windows, cross-built with MinGW-w64) with its tests under Wine, its import table
# checked, and the end-to-end runs of VeskLauncher.exe and the release recipe driven from the
# Linux build. All with the test settings; build/ and build-windows/, the operators' folders, are
# never touched, nor any folder configured with other settings (tools/build-folders.sh).
#
# The kinds' tests mostly wait (on servers, processes, Wine), so each kind's tests run while the
# next kind builds: builds one after another, tests one after another, the two side by side. Each
# kind's test output is shown whole when its tests end.
# Usage: tools/run-tests.sh [normal|address|thread|windows ...]   (default: all four)
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/build-folders.sh

jobs=$(nproc)
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(normal address thread windows)
for kind in "${kinds[@]}"; do
    case "$kind" in
        normal) check_test_build "$VESK_TESTS_BUILD" ;;
        address) check_test_build "$VESK_ASAN_BUILD" ;;
        thread) check_test_build "$VESK_TSAN_BUILD" ;;
        windows) check_test_build "$VESK_TESTS_BUILD" && check_test_build "$VESK_TESTS_WINDOWS_BUILD" ;;
        *) echo "unknown build kind: $kind" >&2; exit 2 ;;
    esac || exit 1
done
./setup.sh

# The DLLs VeskLauncher.exe may import: Windows' own. No zlib1, libstdc++, libgcc or
# libwinpthread: the runtime and zlib are linked in, and nothing ships beside the launcher.
check_imports() {
    local exe=$1 bad=0 dll
    while read -r dll; do
        case "${dll,,}" in
            kernel32.dll | msvcrt.dll | winhttp.dll | bcrypt.dll | crypt32.dll | shell32.dll | \
                advapi32.dll | user32.dll | gdi32.dll | comctl32.dll | ws2_32.dll | ole32.dll) ;;
            *) echo "VeskLauncher.exe imports $dll, which Windows does not ship" >&2; bad=1 ;;
        esac
    done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
    [ $bad -eq 0 ] && echo "import table: only Windows system DLLs"
    return $bad
}

# The test builds: Ninja for new folders (tools/build-folders.sh), and ccache when it is installed
# (never required). The release recipe's own builds (in build-tests/release-recipe) take both from
# this environment. The cache's keys hold paths relative to this tree, not to the folder compiled
# in, so that a kept cache serves another clone, and the recipe's checkout, again.
if [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then export CMAKE_GENERATOR=Ninja; fi
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER-ccache}
    export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER-ccache}
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
fi
# Line tables are all that a test run's reports need (sanitizers' and crashes' file:line); full
# debug information costs a fifth to a third more in every compile. The same optimisation and
# NDEBUG as RelWithDebInfo's own flags.
test_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
# The sanitizer builds at -O1, as the sanitizers' own guides advise: instrumented code at -O2
# costs about twice the compile time (tests/publish_test.cpp with ASan and UBSan: 79 s at -O2,
# 43 s at -O1), and -O1 keeps more of the accesses they check.
sanitizer_flags=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

want() { [[ " ${kinds[*]} " == *" $1 "* ]]; }

# The windows kind's Linux side lives in build-tests: the fault-injecting server the tests under
# Wine use, vesk-publish and the end-to-end tests of the .exe. With the normal kind in the same
# run, build-tests is configured for both at once (the normal kind's tests are the ones without
# the "windows" label, as in a folder configured without the Windows build).
linux_windows_option=-DVESK_WINDOWS_BUILD=
want windows && linux_windows_option=-DVESK_WINDOWS_BUILD="$PWD/$VESK_TESTS_WINDOWS_BUILD"

# A build runs beside the previous kind's tests: at a lower priority, so that the tests that
# measure seconds (the bandwidth limit's, the time-outs') are not held up by the compilers.
build_at_low_priority() {
    nice -n 10 cmake --build "$@"
}

build_linux() {
    local kind=$1 dir=$2 sanitize=$3 windows_option=-DVESK_WINDOWS_BUILD= flags=("${test_flags[@]}")
    [ "$kind" = normal ] && windows_option=$linux_windows_option
    [ -n "$sanitize" ] && flags=("${sanitizer_flags[@]}")
    echo "=== $kind build ($dir)"
    configure_test_build "$dir" "${flags[@]}" -DVESK_SANITIZE="$sanitize" "$windows_option" >/dev/null
    build_at_low_priority "$dir" -j "$jobs"
}

test_linux() {
    local kind=$1 dir=$2 parallel=$jobs
    # The last kind's tests have no build beside them: twice as many at once, about the load
    # that the other kinds' tests run under, beside a build. They mostly wait.
    [ "$kind" = "${order[-1]}" ] && parallel=$((jobs * 2))
    echo "=== $kind tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$parallel" --timeout 600 -LE windows ||
        { keep_failed "$kind" "$dir"; return 1; }
}

build_windows() {
    local linux=$VESK_TESTS_BUILD windows_dir=$VESK_TESTS_WINDOWS_BUILD
    echo "=== windows build ($windows_dir)"
    if ! want normal; then
        configure_test_build "$linux" "${test_flags[@]}" -DVESK_SANITIZE= "$linux_windows_option" >/dev/null
    fi
    build_at_low_priority "$linux" -j "$jobs" --target vesk-test-server-host vesk-publish vesk_windows_e2e_tests \
        vesk_release_recipe_tests
    configure_test_build "$windows_dir" "${test_flags[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DVESK_TEST_SERVER_HOST="$PWD/$linux/tests/vesk-test-server-host" >/dev/null
    build_at_low_priority "$windows_dir" -j "$jobs"
    check_imports "$windows_dir/launcher/VeskLauncher.exe"
}

test_windows() {
    local linux=$VESK_TESTS_BUILD windows_dir=$VESK_TESTS_WINDOWS_BUILD status=0 recipe
    # The release recipe, the longest test (its two builds), needs no Wine: it runs beside the
    # tests under Wine, which share one prefix and go one after another. Its own ctest runs in
    # build-tests/tests, which keeps its logs apart from the end-to-end run's in build-tests.
    ctest --test-dir "$linux/tests" --output-on-failure -L windows -R '^ReleaseRecipe[.]' \
        --timeout 600 >"$state/windows-recipe.log" 2>&1 &
    recipe=$!
    echo "=== windows tests (under Wine)"
    ctest --test-dir "$windows_dir" --output-on-failure -j "$jobs" --timeout 600 ||
        { keep_failed windows "$windows_dir"; status=1; }
    echo "=== windows end-to-end tests (VeskLauncher.exe under Wine against nginx)"
    ctest --test-dir "$linux" --output-on-failure -L windows -E '^ReleaseRecipe[.]' --timeout 600 ||
        { keep_failed windows "$linux"; status=1; }
    echo "=== windows release recipe test (beside the tests under Wine)"
    wait $recipe || { keep_failed windows "$linux/tests"; status=1; }
    cat "$state/windows-recipe.log"
    return $status
}

# ctest's list of the tests that failed in a folder's last run, kept for the summary (the normal
# and windows kinds both run tests in build-tests; the release recipe's ctest in build-tests/tests).
state=$(mktemp -d "${TMPDIR:-/tmp}/vesk-run-tests.XXXXXX")
trap 'rm -rf "$state"' EXIT
for dir in "$VESK_TESTS_BUILD" "$VESK_TESTS_BUILD/tests" "$VESK_ASAN_BUILD" "$VESK_TSAN_BUILD" \
    "$VESK_TESTS_WINDOWS_BUILD"; do
    rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
done
keep_failed() {
    local log=$2/Testing/Temporary/LastTestsFailed.log
    [ -s "$log" ] && sed "s/^/  $1: /" "$log" >>"$state/$1.failed"
    return 0
}

# Every kind asked for runs, whatever an earlier one did; the failures are listed at the end,
# so that one run shows all of them. Each step runs in a subshell of its own, which `set -e`
# ends at its first failing command. (The subshell's status is read afterwards, not with `||`:
# bash ignores `set -e` inside anything that `||` tests.) The Windows build comes second: its
# tests, with the release recipe's two builds, are the longest.
order=()
for kind in normal windows thread address; do want "$kind" && order+=("$kind"); done
previous=
test_jobs=()
# The tests run in process groups of their own, ended with the run when it is interrupted.
trap '[ ${#test_jobs[@]} -eq 0 ] || for job in "${test_jobs[@]}"; do kill -TERM -- -"$job" 2>/dev/null; done; exit 130' INT TERM
for kind in "${order[@]}"; do
    set +e
    case "$kind" in
        normal) (set -e; build_linux normal "$VESK_TESTS_BUILD" "") ;;
        address) (set -e; build_linux address "$VESK_ASAN_BUILD" address) ;;
        thread) (set -e; build_linux thread "$VESK_TSAN_BUILD" thread) ;;
        windows) (set -e; build_windows) ;;
    esac
    status=$?
    set -e
    if [ $status -ne 0 ]; then
        echo failed >"$state/$kind.status"
        continue
    fi
    # This kind's tests, after the tests of the kind before (one ctest at a time), beside the
    # next build.
    set -m
    (
        if [ -n "$previous" ]; then
            while [ ! -e "$state/$previous.done" ]; do
                [ -d "$state" ] || exit 1
                sleep 1
            done
        fi
        set +e
        case "$kind" in
            normal) (set -e; test_linux normal "$VESK_TESTS_BUILD") ;;
            address) (set -e; test_linux address "$VESK_ASAN_BUILD") ;;
            thread) (set -e; test_linux thread "$VESK_TSAN_BUILD") ;;
            windows) (set -e; test_windows) ;;
        esac >"$state/$kind.log" 2>&1
        [ $? -eq 0 ] || echo failed >"$state/$kind.status"
        cat "$state/$kind.log"
        touch "$state/$kind.done"
    ) &
    test_jobs+=($!)
    set +m
    previous=$kind
done
[ ${#test_jobs[@]} -eq 0 ] || wait "${test_jobs[@]}"

failed=()
for kind in "${kinds[@]}"; do
    [ -e "$state/$kind.status" ] && failed+=("$kind")
done
if [ ${#failed[@]} -gt 0 ]; then
    {
        echo "=== failed: ${failed[*]} (of: ${kinds[*]})"
        # The tests that failed; none listed when a kind ended before its tests (its build
        # failed: see above).
        for kind in "${failed[@]}"; do
            [ -s "$state/$kind.failed" ] && cat "$state/$kind.failed"
        done
    } >&2
    exit 1
fi
echo "=== all test runs passed: ${kinds[*]}"
