#!/usr/bin/env bash
# Installs what the project needs, then builds and runs the whole test suite three times:
# a normal build, ASan with UBSan, and TSan (each in its own build folder).
# Usage: tools/run-tests.sh [normal|address|thread ...]   (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh

settings="$PWD/tests/data/vesk_launcher_private.json"
jobs=$(nproc)
kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(normal address thread)

for kind in "${kinds[@]}"; do
    case "$kind" in
        normal) dir=build; sanitize="" ;;
        address) dir=build-asan; sanitize=address ;;
        thread) dir=build-tsan; sanitize=thread ;;
        *) echo "unknown build kind: $kind" >&2; exit 2 ;;
    esac
    echo "=== $kind build ($dir)"
    cmake -S . -B "$dir" -DVESK_PRIVATE_SETTINGS="$settings" -DVESK_SANITIZE="$sanitize" >/dev/null
    cmake --build "$dir" -j "$jobs"
    echo "=== $kind tests"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
done
echo "=== all test runs passed"
