#!/usr/bin/env bash
# Cross-builds a library for the Windows launcher from Debian's own source package (Debian has
# no Windows build of it) and installs the static library and its headers under PREFIX. The
# source comes from the package sources this machine is configured with (whatever mirror or proxy
# they go through): each of their binary entries is listed again as a source entry, same
# addresses, suites and components, in a private sources list and state folder; the system's apt
# configuration and state are not touched. PACKAGE is a source package this script knows how to
# build: libsodium or libzstd.
#   tools/build-debian-source-mingw.sh PACKAGE PREFIX WORKDIR
set -euo pipefail
package=$1
prefix=$2
work=$3
case "$package" in
    libsodium | libzstd) ;;
    *) echo "no Windows build step for $package" >&2; exit 2 ;;
esac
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
# without harming the others: only a missing source of PACKAGE is an error, shown with both logs.
apt-get "${apt_opts[@]}" update >"$work/apt-update.log" 2>&1 || true
cd "$work/src"
rm -rf "$package"-*/
# The newest source first, as apt chooses it. A configured source may list a version whose
# files it does not serve (a security archive's source pool behind some mirrors): then each
# older version listed, newest first, and a line saying which one was built.
fetch_source() {
    apt-get "${apt_opts[@]}" source "$@" >>"$work/apt-source.log" 2>&1
}
: >"$work/apt-source.log"
fetched=
if fetch_source "$package"; then
    fetched=yes
else
    # The versions listed, newest first (dpkg's order, by insertion).
    mapfile -t versions < <(apt-cache "${apt_opts[@]}" showsrc "$package" 2>/dev/null |
        sed -n 's/^Version: //p' | sort -u)
    for ((i = 1; i < ${#versions[@]}; i++)); do
        for ((j = i; j > 0; j--)); do
            dpkg --compare-versions "${versions[j]}" gt "${versions[j - 1]}" || break
            v=${versions[j]} versions[j]=${versions[j - 1]} versions[j - 1]=$v
        done
    done
    for v in "${versions[@]}"; do
        rm -rf "$package"-*/
        if fetch_source "$package=$v"; then
            echo "$package: the newest source could not be fetched; built $v" >&2
            fetched=yes
            break
        fi
    done
fi
[ -n "$fetched" ] || {
    echo "$package's source could not be fetched from this machine's package sources" \
        "(as source entries: $work/sources.list, $work/sources.list.d/)" >&2
    cat "$work/apt-update.log" "$work/apt-source.log" >&2
    exit 1
}
cd "$package"-*/
case "$package" in
    libsodium)
        # Debian's source carries no generated configure script: it is made as Debian's build
        # makes it.
        autoreconf -fi >"$work/autoreconf.log" 2>&1 || { tail -30 "$work/autoreconf.log" >&2; exit 1; }
        ./configure --host="$host" --prefix="$prefix" --disable-shared --enable-static \
            --disable-dependency-tracking >"$work/configure.log" 2>&1 ||
            { tail -30 "$work/configure.log" >&2; exit 1; }
        make -j "$(nproc)" >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
        make install >"$work/install.log" 2>&1 || { tail -30 "$work/install.log" >&2; exit 1; }
        ;;
    libzstd)
        # The library alone, static and single-threaded (the launcher runs its own workers): no
        # programs, no DLL. Its public headers are the three the library installs.
        make -C lib -j "$(nproc)" CC="$host-gcc-posix" AR="$host-ar" libzstd.a \
            >"$work/make.log" 2>&1 || { tail -30 "$work/make.log" >&2; exit 1; }
        mkdir -p "$prefix/lib" "$prefix/include"
        cp lib/libzstd.a "$prefix/lib/"
        cp lib/zstd.h lib/zstd_errors.h lib/zdict.h "$prefix/include/"
        ;;
esac
echo "$(basename "$PWD") for $host in $prefix"
