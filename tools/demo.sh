#!/usr/bin/env bash
# The launcher's main job on an embedded default: a sample client folder started in console
# mode with the update skipped (the update demonstration grows with the update engine).
set -euo pipefail
cd "$(dirname "$0")/.."
./setup.sh
cmake -S . -B build -DVESK_PRIVATE_SETTINGS="$PWD/tests/data/vesk_launcher_private.json" >/dev/null
cmake --build build -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-demo.XXXXXX")
client="$work/client folder"
mkdir -p "$client"
cp build/tests/fake_dorvan "$client/dorvan.exe"
echo "client folder: $client"
VESK_FAKE_GAME_RECORD="$work/game.json" build/launcher/VeskLauncher --headless --no-update --client-dir "$client"
for _ in $(seq 50); do [ -f "$work/game.json" ] && break; sleep 0.1; done
echo "the game client received:"
cat "$work/game.json"
