#!/usr/bin/env bash
# Signs a Windows image with Authenticode, for whoever ships it: their
# certificate and private key (PEM), the image in and the signed image out.
# The unsigned image stays as built (and reproducible); the signed one adds
# only the signature, with its own signing time. A time-stamping service,
# if the signer uses one, is named by BRELK_SIGN_TIMESTAMP; a key with a
# pass phrase reads it from the file BRELK_SIGN_PASSFILE.
#   scripts/sign.sh CERT.pem KEY.pem IN.exe OUT.exe
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: $0 CERT.pem KEY.pem IN.exe OUT.exe" >&2; exit 2; }
cert="$1" key="$2" in="$3" out="$4"
here="$(cd "$(dirname "$0")/.." && pwd)"
. "$here/scripts/deps.sh"
brelk_need osslsigncode
extra=()
[ -z "${BRELK_SIGN_TIMESTAMP:-}" ] || extra+=(-ts "$BRELK_SIGN_TIMESTAMP")
[ -z "${BRELK_SIGN_PASSFILE:-}" ] || extra+=(-readpass "$BRELK_SIGN_PASSFILE")
[ "$in" != "$out" ] || { echo "$0: OUT must differ from IN: the unsigned image stays" >&2; exit 2; }
rm -f "$out"
osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n "brelk-install" "${extra[@]}" -in "$in" -out "$out"
