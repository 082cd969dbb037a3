#!/usr/bin/env bash
# Makes VeskSetup.exe from a VeskLauncher.exe with makensis; the installer and its uninstaller
# are signed as they are made when tools/sign-windows.sh finds a certificate in the environment
# (see there), and are said to be unsigned otherwise. Run by the CMake target VeskSetup.
# Usage: installer/build-setup.sh LAUNCHER.exe OUTPUT.exe VERSION [PUBLISHER]
set -euo pipefail
if [ $# -lt 3 ]; then
    echo "usage: $0 LAUNCHER.exe OUTPUT.exe VERSION [PUBLISHER]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
launcher=$(realpath "$1")
mkdir -p "$(dirname "$2")"
out=$(realpath "$2")
# makensis writes the output in place; a failed run must not leave a half-made setup behind.
rm -f "$out"
makensis -V2 -INPUTCHARSET UTF8 \
    "-DLAUNCHER=$launcher" "-DOUTFILE=$out" "-DVERSION=$3" "-DPUBLISHER=${4:-Vesk}" \
    "-DICON=$here/../launcher/vesk.ico" "-DSIGN=$here/../tools/sign-windows.sh" \
    "$here/VeskSetup.nsi"
echo "VeskSetup: $out ($(stat -c %s "$out") bytes)"
