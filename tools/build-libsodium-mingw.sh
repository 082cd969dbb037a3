#!/usr/bin/env bash
# Cross-builds libsodium for the Windows launcher from Debian's own source package (Debian has
# no Windows build of it) and installs the static library under PREFIX. The source comes from the
# package sources this machine is configured with (whatever mirror or proxy they go through): each
# of their binary entries is listed again as a source entry, same addresses, suites and
# components, in a private sources list and state folder; the system's apt configuration and
# state are not touched.
#   tools/build-libsodium-mingw.sh PREFIX WORKDIR
set -euo pipefail
prefix=$1
work=$2
host=x86_64-w64-mingw32
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
rm -rf "$work/sources.list.d"
mkdir -p "$work/sources.list.d"
# Where this machine's apt reads its sources (Debian's defaults unless apt.conf says otherwise).
system_list=/etc/apt/sources.list system_parts=/etc/apt/sources.list.d/
eval "$(apt-config shell system_list Dir::Etc::SourceList/f system_parts Dir::Etc::SourceParts/d)"
# One-line entries: "deb [options] URI SUITE [COMPONENT...]" becomes "deb-src ..."; the source
# entries already there stay.
for list in "$system_list" "$system_parts"*.list; do
    [ -f "$list" ] || continue
    sed -n -E 's/^[[:space:]]*deb(-src)?([[:space:]])/deb-src\2/p' "$list"
done | sort -u >"$work/sources.list"
# deb822 entries (*.sources): every stanza's Types becomes deb-src; the rest of the stanza (URIs,
# Suites, Components, Signed-By, Enabled) stays as it is.
for sources in "$system_parts"*.sources; do
    [ -f "$sources" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/I' "$sources" >"$work/sources.list.d/$(basename "$sources")"
done
apt_opts=(-q -o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/sources.list.d"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
    -o APT::Sandbox::User=root)
# A configured source that offers no source packages (some third-party ones) fails the update
# without harming the others: only a missing libsodium source is an error, shown with both logs.
apt-get "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 || true
cd "$work/src"
rm -rf libsodium-*/
apt-get "${apt_opts[@]}" source libsodium >"$work/apt-source.log" 2>&1 || {
    echo "libsodium's source could not be fetched from this machine's package sources" \
        "(as source entries: $work/sources.list, $work/sources.list.d/)" >&2
    cat "$work/apt-update.log" "$work/apt-source.log" >&2
    exit 1
}
cd libsodium-*/
# Debian's source carries no generated configure script: it is made as Debian's build makes it.
autoreconf -fi >"$work/autoreconf.log" 2>&1 || { tail -30 "$work/autoreconf.log" >&2; exit 1; }
./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking >"$work/configure.log" 2>&1 ||
    { tail -30 "$work/configure.log" >&2; exit 1; }
make -j "$(nproc)" >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
make install >"$work/install.log" 2>&1 || { tail -30 "$work/install.log" >&2; exit 1; }
echo "$(basename "$PWD") for $host in $prefix"
