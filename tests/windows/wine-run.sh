#!/usr/bin/env bash
# Runs a Windows program of the build under Wine: the build folder's own prefix, no debug
# output, no Mono or Gecko installers. Used by ctest (CMAKE_CROSSCOMPILING_EMULATOR) and scripts.
# The prefix lives beside this build's programs, e.g. build-tests-windows/wineprefix.
set -euo pipefail
if [ -z "${WINEPREFIX:-}" ]; then
    build=$(cd "$(dirname "$1")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)
    export WINEPREFIX="$build/wineprefix"
fi
# The Linux-side test server host's control port, when the test services run.
if [ -z "${VESK_TEST_SERVER_PORT:-}" ] && [ -s "$(dirname "$WINEPREFIX")/test-services/host.port" ]; then
    export VESK_TEST_SERVER_PORT=$(cat "$(dirname "$WINEPREFIX")/test-services/host.port")
fi
# Arguments and environment cross into Windows as UTF-8 whatever the caller's locale.
export LC_ALL=C.UTF-8
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# One wine server for a whole run: without it every program start pays for a server of its
# own (seconds instead of a tenth of one). It ends by itself a minute after the last program.
wineserver -p60 >/dev/null 2>&1 </dev/null || true
# Wine's own background programs (services.exe, and the desktop process that any program with a
# window, or of the window subsystem, needs) outlive the program that started them: started by
# a test, they would hold its output open and ctest would wait for them. They are started here
# first, with nothing of ours inherited, and waited for, unless this prefix has them already
# (other prefixes' count for nothing).
booted=false
for pid in $(pgrep -f 'C:\\windows\\system32\\services.exe' 2>/dev/null); do
    # Read whole, not piped into `grep -q`: with pipefail, grep's early exit would fail the pipe.
    environment=$(tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null || true)
    if grep -qxF "WINEPREFIX=$WINEPREFIX" <<<"$environment"; then booted=true; fi
done
# --wait: the boot is over before the program starts (setsid forks when it leads its group).
$booted || setsid --wait wine wineboot >/dev/null 2>&1 </dev/null || true

# Only the test programs tell that they started (tests/windows/started_marker.cpp).
case "$(basename "$1")" in
    *_tests.exe) ;;
    *) exec wine "$@" ;;
esac

# Where Wine's server for this prefix listens while it runs: Debian's Wine names its folder under
# /tmp in the prefix's file "wineserver".
server_socket() {
    local dev ino dir
    read -r dev ino < <(stat -L -c '%d %i' "$WINEPREFIX" 2>/dev/null) || return 0
    dir=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || dir=.wine-$(id -u)
    printf '/tmp/%s/server-%x-%x/socket' "$dir" "$dev" "$ino"
}

# A test program that Wine ends before it ran would read as a failed test with no output (seen
# on a busy machine). The program makes the marker file before main; without it, the test did not
# run: that is said plainly, and the program started again.
marker=$(mktemp "${TMPDIR:-/tmp}/vesk-wine-started.XXXXXX")
trap 'rm -f "$marker"' EXIT
export VESK_STARTED_MARKER="Z:${marker//\//\\}"
attempts=3
for attempt in $(seq $attempts); do
    rm -f "$marker"
    began=$(date +%s%N)
    status=0
    wine "$@" || status=$?
    if [ -e "$marker" ]; then exit $status; fi
    socket=$(server_socket)
    {
        printf 'wine-run.sh: Wine ended with status %d after %d ms without starting %s' \
            "$status" $((($(date +%s%N) - began) / 1000000)) "$(basename "$1")"
        printf ' (attempt %d of %d; the wine server of %s is %s; its prefix is %s)\n' \
            "$attempt" "$attempts" "$WINEPREFIX" \
            "$([ -S "$socket" ] && echo running || echo not running)" \
            "$([ -f "$WINEPREFIX/system.reg" ] && echo complete || echo not set up)"
    } >&2
    wineserver -p60 >/dev/null 2>&1 </dev/null || true
    sleep 1
done
echo "wine-run.sh: $(basename "$1") did not run: Wine could not start it in $attempts attempts" >&2
exit 1
