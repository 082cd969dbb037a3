#!/usr/bin/env bash
# The launcher's main job against a local publication served on loopback:
#   1. builds the launcher, the publishing tool and the test game client;
#   2. makes a sample client (a few hundred files, a few hundred MB, nested folders, Korean
#      names) and publishes it with vesk-publish;
#   3. serves the publication with nginx on 127.0.0.1;
#   4. starts the launcher from a fresh client folder (its own folder, as a player would): in
#      the window when a display is available, otherwise in console mode;
#   5. starts it again (the quick path), then publishes a new version with a few files changed
#      and a newer launcher, and starts once more (self-replacement and a partial update).
# It prints what happened and stops the servers it started.
#
# With --windows the same job is done by VeskLauncher.exe (cross-built into build-windows)
# under Wine, in console mode, with the Windows build of the test game client.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
windows=false
[ "${1:-}" = "--windows" ] && windows=true

./setup.sh >/dev/null
echo "== building"
settings="$top/tests/data/vesk_launcher_private.json"
cmake -S . -B build -DVESK_PRIVATE_SETTINGS="$settings" >/dev/null
if $windows; then
    cmake --build build -j "$(nproc)" --target vesk-publish >/dev/null
    cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
        -DVESK_PRIVATE_SETTINGS="$settings" >/dev/null
    cmake --build build-windows -j "$(nproc)" --target VeskLauncher fake_dorvan >/dev/null
    exe_name=VeskLauncher.exe
    launcher_build=build-windows/launcher/VeskLauncher.exe
    game_build=build-windows/tests/fake_dorvan.exe
    export WINEPREFIX="$top/build-windows/wineprefix"
else
    cmake --build build -j "$(nproc)" --target VeskLauncher vesk-publish fake_dorvan >/dev/null
    exe_name=VeskLauncher
    launcher_build=build/launcher/VeskLauncher
    game_build=build/tests/fake_dorvan
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Deterministic bytes: AES-CTR over zeros, keyed by a name.
# (openssl ends on a broken pipe once head has its bytes: that is the normal way out.)
bytes() { (set +o pipefail; openssl enc -aes-128-ctr -nosalt -pass "pass:$2" -pbkdf2 </dev/zero 2>/dev/null | head -c "$1"); }

echo "== making a sample client"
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

publish() {  # publish VERSION OUT [--launcher FILE]
    local version=$1 out=$2
    shift 2
    build/tools/publish/vesk-publish --client "$src" --version "$version" --out "$out" \
        --fetch-only-when-missing 'cache/*' "$@"
}

echo "== publishing version 1.0 with vesk-publish"
root="$work/www"
publish 1.0 "$root"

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
base="http://127.0.0.1:$port"
echo "   $base"

# The launcher as a player has it: in the client folder, with its data files beside it (the
# Windows launcher is one file).
client="$work/client folder"
mkdir -p "$client"
record="$work/game.json"
if $windows; then
    cp "$launcher_build" "$client/"
    run_launcher() {  # under Wine; the game's record path as Windows sees it
        VESK_FAKE_GAME_RECORD="Z:${record//\//\\}" tests/windows/wine-run.sh "$client/$exe_name" "$@"
    }
else
    cp "$launcher_build" launcher/vesk.ico launcher/vesk.png "$client/"
    run_launcher() { VESK_FAKE_GAME_RECORD="$record" "$client/$exe_name" "$@"; }
fi

mode=(--headless)
if ! $windows && [ -n "${DISPLAY:-}" ] && command -v xdpyinfo >/dev/null && xdpyinfo >/dev/null 2>&1; then
    mode=()
    echo "   (a display is available: the launcher shows its window)"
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
rm -rf "$root.next" && publish 1.1 "$root.next" --launcher "$work/$exe_name" --launcher-name "$exe_name"
# Swap the whole publication in at once, as an operator's sync would.
mv "$root" "$root.old" && mv "$root.next" "$root"
count=$(find "$src" -type f | wc -l)

start "third start: the launcher replaces itself, its successor fetches only what changed"
check_files
cmp -s "$work/$exe_name" "$client/$exe_name" && echo "   the launcher in the client folder is the newer build"
# (On Windows the old .exe can be deleted only once its process has ended.)
for _ in $(seq 300); do [ -e "$client/$exe_name.old" ] || break; sleep 0.1; done
[ -e "$client/$exe_name.old" ] || echo "   the previous launcher ($exe_name.old) has been removed"
echo "== done; stopping nginx"
