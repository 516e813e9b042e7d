#!/usr/bin/env bash
# The signing step as whoever ships the program takes it (scripts/sign.sh),
# with a throwaway key and certificate made here: the signed image verifies
# against that certificate, the unsigned one is untouched, and the signed
# one still sorts the sample package under Wine.
#   sign_test.sh IMAGE SAMPLE-DIR
set -euo pipefail
image="$1"
sample="$2"
here="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=BRELK test signer" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>"$work/openssl.log" || { cat "$work/openssl.log"; exit 1; }
cp "$image" "$work/unsigned.exe"
"$here/../../scripts/sign.sh" "$work/cert.pem" "$work/key.pem" "$image" "$work/signed.exe"
cmp "$image" "$work/unsigned.exe" || fail "signing changed the unsigned image"
cmp -s "$image" "$work/signed.exe" && fail "the signed image is the unsigned one"

osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "the signature does not verify"; }
grep -q "Signature verification: ok" "$work/verify.log" || { cat "$work/verify.log"; fail "no verified signature"; }
# Another certificate does not vouch for it.
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=someone else" \
    -keyout "$work/other-key.pem" -out "$work/other.pem" 2>/dev/null
if osslsigncode verify -CAfile "$work/other.pem" -in "$work/signed.exe" >"$work/other.log" 2>&1; then
    cat "$work/other.log"
    fail "the signature verifies against a certificate that did not make it"
fi
echo "signed and verified: $(basename "$image")"

"$here/../wine/sample_run.sh" "$work/signed.exe" "$sample"
echo "the signed $(basename "$image") sorted the sample package under Wine"
