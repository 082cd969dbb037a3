# The build folders of the scripts, sourced by tools/demo.sh, tools/run-tests.sh,
# tools/run-benchmarks.sh and tools/run-fuzz.sh from the top of the tree.
#
# build/ and build-windows/ belong to the operators: the README's build section configures
# them with the real private settings, and what they ship comes from there. The scripts build
# with the test settings (a test key, loopback bases) in folders of their own, and never
# reconfigure a folder that was configured with other settings: a launcher built there would
# carry the test key to the players.

VESK_TEST_SETTINGS="$PWD/tests/data/vesk_launcher_private.json"
VESK_TESTS_BUILD=build-tests                  # the tests and the demo (Linux)
VESK_TESTS_WINDOWS_BUILD=build-tests-windows  # the tests and the demo (Windows, under Wine)
VESK_ASAN_BUILD=build-asan                    # the tests with ASan and UBSan
VESK_TSAN_BUILD=build-tsan                    # the tests with TSan
VESK_BENCH_BUILD=build-bench                  # the benchmarks (Release)
VESK_FUZZ_BUILD=build-fuzz                    # the fuzz targets (clang)

# check_test_build FOLDER: fails, saying why, when FOLDER was configured with other private
# settings than the test settings (or none); a missing or new folder is fine.
check_test_build() {
    local dir=$1 cache="$1/CMakeCache.txt" had
    [ -f "$cache" ] || return 0
    had=$(sed -n 's/^VESK_PRIVATE_SETTINGS:[A-Z]*=//p' "$cache")
    [ "$had" = "$VESK_TEST_SETTINGS" ] && return 0
    {
        echo "$(basename "$0"): $dir/ was configured with the private settings '${had:-(none)}',"
        echo "  not with the test settings '$VESK_TEST_SETTINGS'; it is left as it is."
        echo "  This script builds only in its own folders ($VESK_TESTS_BUILD, $VESK_TESTS_WINDOWS_BUILD,"
        echo "  $VESK_ASAN_BUILD, $VESK_TSAN_BUILD, $VESK_BENCH_BUILD, $VESK_FUZZ_BUILD); keep your own builds elsewhere"
        echo "  (build/, build-windows/), or remove $dir/ if nothing in it is yours."
    } >&2
    return 1
}

# configure_test_build FOLDER [CMAKE ARGUMENT ...]: configures FOLDER with the test settings,
# after check_test_build. A new folder is made for Ninja when it is installed (a folder keeps the
# generator it was made with); ccache compiles when it is installed, never required.
configure_test_build() {
    local dir=$1 options=()
    shift
    check_test_build "$dir" || return 1
    if [ ! -f "$dir/CMakeCache.txt" ] && [ -z "${CMAKE_GENERATOR:-}" ] && command -v ninja >/dev/null; then
        options+=(-G Ninja)
    fi
    local launcher=
    command -v ccache >/dev/null && launcher=ccache
    options+=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
    cmake -S . -B "$dir" "${options[@]}" -DVESK_PRIVATE_SETTINGS="$VESK_TEST_SETTINGS" "$@"
}
