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
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
        booted=true
    fi
done
$booted || setsid wine wineboot >/dev/null 2>&1 </dev/null || true
exec wine "$@"
