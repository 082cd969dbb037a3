#!/usr/bin/env bash
# Signs Windows executables in place (Authenticode, SHA-256, with an RFC 3161 timestamp) with
# osslsigncode. The certificate comes from the environment, so that the same settings serve the
# release recipe and makensis, which calls this script for the installer and its uninstaller:
#
#   VESK_SIGN_PKCS12          a PKCS#12 file with the certificate (and its chain) and the key
#   VESK_SIGN_PASSWORD_FILE   a file holding its password (optional; never on the command line)
# or a PKCS#11 token (a hardware key or a cloud HSM):
#   VESK_SIGN_PKCS11_MODULE   the token's PKCS#11 module, e.g. /usr/lib/x86_64-linux-gnu/opensc-pkcs11.so
#   VESK_SIGN_PKCS11_KEY      the key's PKCS#11 URI or id
#   VESK_SIGN_PKCS11_CERT     the certificate's PKCS#11 URI, or VESK_SIGN_CERTS a PEM file with it
#   VESK_SIGN_PASSWORD_FILE   the token's PIN, in a file (optional)
# and the timestamp:
#   VESK_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp authority, e.g. http://timestamp.example.com
#   VESK_SIGN_TSA_CERTS, VESK_SIGN_TSA_KEY   instead: osslsigncode's built-in offline authority
#                             (a certificate chain and key of one's own: for tests only)
#   VESK_SIGN_NAME            the program name shown by Windows (default: Vesk)
#
# Without VESK_SIGN_PKCS12 or VESK_SIGN_PKCS11_MODULE it signs nothing, says that each file stays
# unsigned, and succeeds: a build without a certificate still works.
# Usage: tools/sign-windows.sh [--as NAME] FILE.exe [FILE.exe ...]
# (--as: how the messages name the files, e.g. for makensis's temporary uninstaller)
set -euo pipefail

as=""
if [ "${1:-}" = "--as" ]; then
    as=$2
    shift 2
fi
if [ $# -eq 0 ]; then
    echo "usage: $0 [--as NAME] FILE.exe [FILE.exe ...]" >&2
    exit 2
fi

if [ -z "${VESK_SIGN_PKCS12:-}" ] && [ -z "${VESK_SIGN_PKCS11_MODULE:-}" ]; then
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    for file in "$@"; do
        # A file signed by an earlier run (an executable not rebuilt since) keeps that signature.
        if osslsigncode extract-signature -in "$file" -out "$scratch/signature" >/dev/null 2>&1; then
            echo "sign-windows.sh: ${as:-$file} is not signed again (no certificate); it keeps an earlier signature"
        else
            echo "sign-windows.sh: ${as:-$file} is NOT signed (no certificate: set VESK_SIGN_PKCS12 or VESK_SIGN_PKCS11_MODULE)"
        fi
        rm -f "$scratch/signature"
    done
    exit 0
fi

options=(-h sha256 -n "${VESK_SIGN_NAME:-Vesk}")
if [ -n "${VESK_SIGN_PKCS12:-}" ]; then
    options+=(-pkcs12 "$VESK_SIGN_PKCS12")
else
    [ -n "${VESK_SIGN_PKCS11_KEY:-}" ] || { echo "sign-windows.sh: VESK_SIGN_PKCS11_KEY is not set" >&2; exit 2; }
    options+=(-pkcs11module "$VESK_SIGN_PKCS11_MODULE" -key "$VESK_SIGN_PKCS11_KEY")
    if [ -n "${VESK_SIGN_PKCS11_CERT:-}" ]; then
        options+=(-pkcs11cert "$VESK_SIGN_PKCS11_CERT")
    elif [ -n "${VESK_SIGN_CERTS:-}" ]; then
        options+=(-certs "$VESK_SIGN_CERTS")
    else
        echo "sign-windows.sh: set VESK_SIGN_PKCS11_CERT or VESK_SIGN_CERTS for the token's certificate" >&2
        exit 2
    fi
fi
[ -z "${VESK_SIGN_PASSWORD_FILE:-}" ] || options+=(-readpass "$VESK_SIGN_PASSWORD_FILE")
# A signature without a timestamp stops being valid when the certificate expires.
if [ -n "${VESK_SIGN_TIMESTAMP_URL:-}" ]; then
    options+=(-ts "$VESK_SIGN_TIMESTAMP_URL")
elif [ -n "${VESK_SIGN_TSA_CERTS:-}" ] && [ -n "${VESK_SIGN_TSA_KEY:-}" ]; then
    options+=(-TSA-certs "$VESK_SIGN_TSA_CERTS" -TSA-key "$VESK_SIGN_TSA_KEY")
else
    echo "sign-windows.sh: set VESK_SIGN_TIMESTAMP_URL (or VESK_SIGN_TSA_CERTS and VESK_SIGN_TSA_KEY)" >&2
    exit 2
fi

for file in "$@"; do
    signed=$(mktemp "$(dirname "$file")/.sign-windows.XXXXXX")
    trap 'rm -f "$signed"' EXIT
    rm -f "$signed"  # osslsigncode writes a new file
    osslsigncode sign "${options[@]}" -in "$file" -out "$signed" >/dev/null
    # Keeps the file's mode (an .exe built by the linker is executable).
    chmod --reference="$file" "$signed"
    mv -f "$signed" "$file"
    trap - EXIT
    echo "sign-windows.sh: ${as:-$file} signed"
done
