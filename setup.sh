#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Non-interactive and safe to run again.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev
    tcl8.6-dev tk8.6-dev
    libgtest-dev googletest
    nginx-light openssl
    xvfb xauth x11-utils fonts-nanum fontconfig imagemagick
    curl aria2 hyperfine time zsync
    rclone jq
    clang libclang-rt-14-dev
    libsodium-dev minisign libxxhash-dev libzstd-dev
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev wine wine64
    dpkg-dev autoconf automake libtool
    nsis osslsigncode
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -q
    $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
