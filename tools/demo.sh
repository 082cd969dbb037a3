#!/usr/bin/env bash
# The launcher's main job against a local publication served on loopback:
#   1. builds the launcher, the publishing tool and the test game client (with the test
#      settings, in build-tests: never in build/, the operators' folder);
#   2. makes a sample client (a few hundred files, a few hundred MB, nested folders, Korean
#      names) and publishes it with vesk-publish;
#   3. serves the publication with nginx on 127.0.0.1;
#   4. starts the launcher from a fresh client folder (its own folder, as a player would): in
#      the window when a display is available (the server then holds each download to 8 MB/s,
#      so that the window's progress, rate and time left show for a few seconds), otherwise in
#      console mode;
#   5. starts it again (the quick path), then publishes a new version with a few files changed
#      and a newer launcher, and starts once more (self-replacement and a partial update).
# It prints every command it runs (lines beginning with "$"), so that any step can be repeated
# by hand, says what happened, and stops the servers it started. VESK_DEMO_KEEP=1 keeps its
# folder (the sample client, the publications, the client folder) for that.
#
# With --windows the same job is done by VeskLauncher.exe (cross-built into build-tests-windows)
# under Wine, in console mode, with the Windows build of the test game client.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
windows=false
[ "${1:-}" = "--windows" ] && windows=true
. tools/build-folders.sh
linux_build=$VESK_TESTS_BUILD
windows_build=$VESK_TESTS_WINDOWS_BUILD
check_test_build "$linux_build" || exit 1
! $windows || check_test_build "$windows_build" || exit 1

# Prints a command as it can be typed again, then runs it.
say() {
    printf '$'
    printf ' %q' "$@"
    printf '\n'
}
run() {
    say "$@"
    "$@"
}
# A build's output, one short line per step ("[ 42%] Building CXX object ..." from Makefiles,
# "[12/95] Building CXX object ..." from Ninja), so that a first build, which takes minutes,
# shows what it is doing.
build_steps() {
    sed -u -n 's/^\(\[ *[0-9]*%\]\|\[[0-9]*\/[0-9]*\]\) \(Building\|Linking\|Built target\) \(.*\)/   \1 \2 \3/p'
}

echo "== installing what the demo needs (./setup.sh)"
./setup.sh >/dev/null
echo "== building with the test settings in $linux_build/ (the first build takes a few minutes)"
# (The folder was checked above: it is new, or configured with these same settings.)
run cmake -S . -B "$linux_build" -DVESK_PRIVATE_SETTINGS="$VESK_TEST_SETTINGS" >/dev/null
if $windows; then
    run cmake --build "$linux_build" -j "$(nproc)" --target vesk-publish | build_steps
    echo "== building VeskLauncher.exe in $windows_build/ (the first configure also cross-builds libsodium)"
    run cmake -S . -B "$windows_build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DVESK_PRIVATE_SETTINGS="$VESK_TEST_SETTINGS" >/dev/null
    run cmake --build "$windows_build" -j "$(nproc)" --target VeskLauncher fake_dorvan | build_steps
    exe_name=VeskLauncher.exe
    launcher_build=$windows_build/launcher/VeskLauncher.exe
    game_build=$windows_build/tests/fake_dorvan.exe
    export WINEPREFIX="$top/$windows_build/wineprefix"
else
    run cmake --build "$linux_build" -j "$(nproc)" --target VeskLauncher vesk-publish fake_dorvan |
        build_steps
    exe_name=VeskLauncher
    launcher_build=$linux_build/launcher/VeskLauncher
    game_build=$linux_build/tests/fake_dorvan
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    if [ "${VESK_DEMO_KEEP:-}" = 1 ]; then
        echo "   (kept for repeating the steps: $work)"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

# Deterministic bytes: AES-CTR over zeros, keyed by a name.
# (openssl ends on a broken pipe once head has its bytes: that is the normal way out.)
bytes() { (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass "pass:$2" -pbkdf2 </dev/zero 2>/dev/null | head -c "$1"); }

echo "== making a sample client"
echo "   (each file: openssl enc -aes-128-ctr -nosalt -pass pass:NAME -pbkdf2 </dev/zero | head -c SIZE >FILE)"
src="$work/source"
mkdir -p "$src"
cp "$game_build" "$src/dorvan.exe"
for i in $(seq 1 4); do
    mkdir -p "$src/data/큰 파일"
    bytes $((40 * 1000 * 1000 + i)) "big$i" >"$src/data/큰 파일/pack$i.vpk"
done
for i in $(seq 1 60); do
    mkdir -p "$src/data/maps/zone$((i % 6))"
    bytes $((1000 * 1000 + i * 37000)) "map$i" >"$src/data/maps/zone$((i % 6))/지도$i.map"
done
for i in $(seq 1 240); do
    mkdir -p "$src/sound/효과음/set$((i % 8))"
    bytes $((20000 + i * 1300)) "snd$i" >"$src/sound/효과음/set$((i % 8))/소리 $i.ogg"
done
mkdir -p "$src/cache"
bytes 300000 cache >"$src/cache/world.cache"
count=$(find "$src" -type f | wc -l)
size=$(du -sb "$src" | cut -f1)
echo "   $count files, $((size / 1000000)) MB in $src"

publish() {  # publish VERSION OUT [MORE OPTIONS]
    local version=$1 out=$2
    shift 2
    run "$linux_build/tools/publish/vesk-publish" --client "$src" --version "$version" \
        --out "$out" --fetch-only-when-missing 'cache/*' "$@"
}

echo "== publishing version 1.0 with vesk-publish"
root="$work/www"
publish 1.0 "$root"

mode=(--headless)
limit_rate=""
if ! $windows && [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then
    mode=()
    # About 330 MB over four connections at 8 MB/s each: ten seconds or so of the window's
    # progress, rate and time left, where loopback would be done in a blink.
    limit_rate="limit_rate 8m;"
    echo "   (a display is available: the launcher shows its window, and the server holds each download to 8 MB/s)"
fi

echo "== serving it with nginx"
mkdir -p "$work/nginx/logs" "$work/nginx/temp"
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 20000))
    cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
$( [ "$(id -u)" -eq 0 ] && echo "user root root;" )
events { worker_connections 256; }
http {
    types { application/octet-stream bin; }
    default_type application/octet-stream;
    access_log $work/nginx/logs/access.log;
    client_body_temp_path $work/nginx/temp;
    proxy_temp_path $work/nginx/temp;
    fastcgi_temp_path $work/nginx/temp;
    uwsgi_temp_path $work/nginx/temp;
    scgi_temp_path $work/nginx/temp;
    sendfile on;
    server {
        listen 127.0.0.1:$port;
        root $root;
        $limit_rate
        location / { }
    }
}
CONF
    /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
    nginx_pid=$!
    for _ in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:$port/version.json" && break 2
        kill -0 "$nginx_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
done
[ -n "$nginx_pid" ] || { echo "nginx did not start"; cat "$work/nginx/logs/error.log"; exit 1; }
say /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log"
base="http://127.0.0.1:$port"
echo "   (serving $root at $base${limit_rate:+, $limit_rate})"

# The launcher as a player has it: in the client folder, with its data files beside it (the
# Windows launcher is one file).
client="$work/client folder"
mkdir -p "$client"
record="$work/game.json"
if $windows; then
    run cp "$launcher_build" "$client/"
    run_launcher() {  # under Wine; the game's record path as Windows sees it
        run env VESK_FAKE_GAME_RECORD="Z:${record//\//\\}" tests/windows/wine-run.sh \
            "$client/$exe_name" "$@"
    }
else
    run cp "$launcher_build" launcher/vesk.ico launcher/vesk.png "$client/"
    run_launcher() { run env VESK_FAKE_GAME_RECORD="$record" "$client/$exe_name" "$@"; }
fi

start() {  # start TITLE
    echo "== $1"
    rm -f "$record"
    local before
    before=$(wc -l <"$work/nginx/logs/access.log")
    # Console lines as the launcher writes them, with long runs of "받음" lines shortened.
    run_launcher "${mode[@]}" --base "$base" |
        awk '/^  받음 /{ if (++n <= 3) print; else if (n == 4) print "  …"; next }
             { if (n > 4) print "  (" n " files received)"; n = 0; print }'
    for _ in $(seq 300); do [ -f "$record" ] && break; sleep 0.1; done
    if [ -f "$record" ] && grep -q '"token_ok": true' "$record"; then
        echo "   the game client started in the client folder and accepted its launch token"
    else
        echo "   the game client was not started with a valid token"; exit 1
    fi
    sleep 0.3
    echo "   requests served: $(( $(wc -l <"$work/nginx/logs/access.log") - before ))"
}

check_files() {
    if diff -rq --exclude='.vesk_*' --exclude='VeskLauncher*' --exclude='vesk.ico' \
        --exclude='vesk.png' "$src" "$client" >/dev/null; then
        echo "   every one of the $count files matches the publication byte for byte"
    else
        diff -rq --exclude='.vesk_*' --exclude='VeskLauncher*' --exclude='vesk.ico' \
            --exclude='vesk.png' "$src" "$client" | head
        exit 1
    fi
}

start "first start: a fresh client folder, everything is downloaded"
check_files
start "second start: nothing changed (the quick path)"

echo "== publishing version 1.1: three files changed, a newer launcher"
bytes 2500000 changed1 >"$src/data/maps/zone1/지도1.map"
bytes 40000 changed2 >"$src/sound/효과음/set2/소리 2.ogg"
bytes 123456 changed3 >"$src/data/new file.dat"
cp "$launcher_build" "$work/$exe_name"
printf '\n-- a newer build --\n' >>"$work/$exe_name"
rm -rf "$root.next"
# --previous: the publication now live, which the new one must follow.
publish 1.1 "$root.next" --previous "$base" --launcher "$work/$exe_name" --launcher-name "$exe_name"
# Swap the whole publication in at once (tools/upload.sh does it file by file, version.json
# last).
run mv "$root" "$root.old"
run mv "$root.next" "$root"
count=$(find "$src" -type f | wc -l)

start "third start: the launcher replaces itself, its successor fetches only what changed"
check_files
cmp -s "$work/$exe_name" "$client/$exe_name" && echo "   the launcher in the client folder is the newer build"
# (On Windows the old .exe can be deleted only once its process has ended.)
for _ in $(seq 300); do [ -e "$client/$exe_name.old" ] || break; sleep 0.1; done
[ -e "$client/$exe_name.old" ] || echo "   the previous launcher ($exe_name.old) has been removed"
echo "== done; stopping nginx"
