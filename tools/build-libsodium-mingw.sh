#!/usr/bin/env bash
# Cross-builds libsodium for the Windows launcher from Debian's own source package (Debian has
# no Windows build of it) and installs the static library under PREFIX. The source comes through
# a private apt sources list and state folder: the system's apt configuration is not touched.
#   tools/build-libsodium-mingw.sh PREFIX WORKDIR
set -euo pipefail
prefix=$1
work=$2
host=x86_64-w64-mingw32
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
printf 'deb-src http://deb.debian.org/debian %s main\ndeb-src http://deb.debian.org/debian-security %s-security main\n' \
    "$codename" "$codename" >"$work/sources.list"
apt_opts=(-q -o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
    -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 ||
    { cat "$work/apt-update.log" >&2; exit 1; }
cd "$work/src"
rm -rf libsodium-*/
apt-get "${apt_opts[@]}" source libsodium >"$work/apt-source.log" 2>&1 ||
    { cat "$work/apt-source.log" >&2; exit 1; }
cd libsodium-*/
# Debian's source carries no generated configure script: it is made as Debian's build makes it.
autoreconf -fi >"$work/autoreconf.log" 2>&1 || { tail -30 "$work/autoreconf.log" >&2; exit 1; }
./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking >"$work/configure.log" 2>&1 ||
    { tail -30 "$work/configure.log" >&2; exit 1; }
make -j "$(nproc)" >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
make install >"$work/install.log" 2>&1 || { tail -30 "$work/install.log" >&2; exit 1; }
echo "$(basename "$PWD") for $host in $prefix"
