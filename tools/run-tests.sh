#!/usr/bin/env bash
# Installs what the project needs, then builds and runs the whole test suite: a normal build
# (build-tests), ASan with UBSan (build-asan), TSan (build-tsan), and the Windows build
# (build-tests-windows, cross-built with MinGW-w64) with its tests under Wine, its import table
# checked, and the end-to-end runs of VeskLauncher.exe and the release recipe driven from the
# Linux build. All with the test settings; build/ and build-windows/, the operators' folders, are
# never touched, nor any folder configured with other settings (tools/build-folders.sh).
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

run_windows() {
    local linux=$VESK_TESTS_BUILD windows_dir=$VESK_TESTS_WINDOWS_BUILD
    echo "=== windows build ($windows_dir)"
    # The Linux side: the fault-injecting server the tests under Wine use, vesk-publish and the
    # end-to-end tests of the .exe.
    configure_test_build "$linux" -DVESK_SANITIZE= -DVESK_WINDOWS_BUILD="$PWD/$windows_dir" >/dev/null
    cmake --build "$linux" -j "$jobs" --target vesk-test-server-host vesk-publish vesk_windows_e2e_tests \
        vesk_release_recipe_tests
    configure_test_build "$windows_dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DVESK_TEST_SERVER_HOST="$PWD/$linux/tests/vesk-test-server-host" >/dev/null
    cmake --build "$windows_dir" -j "$jobs"
    check_imports "$windows_dir/launcher/VeskLauncher.exe"
    echo "=== windows tests (under Wine)"
    local status=0
    ctest --test-dir "$windows_dir" --output-on-failure -j "$jobs" --timeout 600 || status=1
    echo "=== windows end-to-end tests (VeskLauncher.exe under Wine against nginx)"
    ctest --test-dir "$linux" --output-on-failure -L windows --timeout 600 || status=1
    return $status
}

run_linux() {
    local kind=$1 dir=$2 sanitize=$3
    echo "=== $kind build ($dir)"
    # The Windows end-to-end tests belong to the windows kind only.
    configure_test_build "$dir" -DVESK_SANITIZE="$sanitize" -DVESK_WINDOWS_BUILD= >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "=== $kind tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

# Every kind asked for runs, whatever an earlier one did; the failures are listed at the end,
# so that one run shows all of them. Each kind runs in a subshell of its own, which `set -e`
# ends at its first failing step. (The subshell's status is read afterwards, not with `||`:
# bash ignores `set -e` inside anything that `||` tests.)
failed=()
for dir in "$VESK_TESTS_BUILD" "$VESK_ASAN_BUILD" "$VESK_TSAN_BUILD" "$VESK_TESTS_WINDOWS_BUILD"; do
    rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
done
for kind in "${kinds[@]}"; do
    set +e
    case "$kind" in
        normal) (set -e; run_linux normal "$VESK_TESTS_BUILD" "") ;;
        address) (set -e; run_linux address "$VESK_ASAN_BUILD" address) ;;
        thread) (set -e; run_linux thread "$VESK_TSAN_BUILD" thread) ;;
        windows) (set -e; run_windows) ;;
    esac
    status=$?
    set -e
    [ $status -eq 0 ] || failed+=("$kind")
done
if [ ${#failed[@]} -gt 0 ]; then
    {
        echo "=== failed: ${failed[*]} (of: ${kinds[*]})"
        for kind in "${failed[@]}"; do
            case "$kind" in
                normal) dirs=("$VESK_TESTS_BUILD") ;;
                address) dirs=("$VESK_ASAN_BUILD") ;;
                thread) dirs=("$VESK_TSAN_BUILD") ;;
                windows) dirs=("$VESK_TESTS_WINDOWS_BUILD" "$VESK_TESTS_BUILD") ;;
            esac
            for dir in "${dirs[@]}"; do
                # ctest's list of the tests that failed in its last run of this folder; none
                # when the kind ended before its tests (its build failed: see above).
                log=$dir/Testing/Temporary/LastTestsFailed.log
                [ -s "$log" ] && sed "s/^/  $kind: /" "$log"
            done
        done
    } >&2
    exit 1
fi
echo "=== all test runs passed: ${kinds[*]}"
