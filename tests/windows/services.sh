#!/usr/bin/env bash
# What the tests under Wine need for a run, started once by ctest (fixture wine_services):
#   services.sh start BUILD_DIR HOST_PROGRAM   the Wine prefix (made on first use), a persistent
#                                             wine server, the Linux-side test server host
#   services.sh stop BUILD_DIR                 ends the host and the wine server
set -euo pipefail
action=$1
build=$2
state="$build/test-services"
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

stop_host() {
    if [ -f "$state/host.pid" ]; then
        kill "$(cat "$state/host.pid")" 2>/dev/null || true
        rm -f "$state/host.pid" "$state/host.port"
    fi
}

case "$action" in
    start)
        host=${3:-}
        mkdir -p "$state"
        stop_host
        # The prefix is made once and kept with the build folder; wineboot makes it without any
        # dialog (no Mono, no Gecko).
        [ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 </dev/null || true
        wineserver -p >/dev/null 2>&1 </dev/null || true
        # Wine's background programs start here, not inside a test whose output they would
        # keep open.
        setsid --wait wine wineboot >/dev/null 2>&1 </dev/null || true
        # The window's font is on every Korean Windows, not here: Wine draws "Malgun Gothic" with
        # NanumGothic (fonts-nanum), so that the window is tested with the family it asks for.
        wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Malgun Gothic' /t REG_SZ \
            /d NanumGothic /f >/dev/null 2>&1 </dev/null
        if [ -z "$host" ] || [ ! -x "$host" ]; then
            echo "the test server host is missing: configure with -DVESK_TEST_SERVER_HOST=<Linux build>/tests/vesk-test-server-host" >&2
            exit 1
        fi
        setsid "$host" --port-file "$state/host.port" >"$state/host.log" 2>&1 </dev/null &
        echo $! >"$state/host.pid"
        for _ in $(seq 100); do
            [ -s "$state/host.port" ] && exit 0
            sleep 0.1
        done
        echo "the test server host did not start:" >&2
        cat "$state/host.log" >&2
        exit 1
        ;;
    stop)
        stop_host
        wineserver -k 2>/dev/null || true
        ;;
    *)
        echo "usage: $0 start BUILD_DIR HOST_PROGRAM | stop BUILD_DIR" >&2
        exit 2
        ;;
esac
