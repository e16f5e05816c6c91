#!/bin/sh
# Signs a Windows executable in place with Authenticode (osslsigncode), with
# the identity the environment names; without one it leaves the file as it
# is (an unsigned build). make release-windows runs it on the packaged
# launcher, and makensis on the uninstaller and on the installer it writes.
#
#   scripts/sign-windows.sh FILE
#
# The identity, one of:
#   SIGN_PKCS12=FILE          a PKCS#12 file with the code-signing key and its
#                             certificate chain
#   SIGN_PKCS11_MODULE=SO     a PKCS#11 module (a token's or an HSM's driver,
#                             e.g. /usr/lib/softhsm/libsofthsm2.so) holding the key,
#   SIGN_PKCS11_URI=URI       the key in it (pkcs11:token=...;object=...;type=private),
#   SIGN_CERT=FILE            and the certificate chain (PEM: the code-signing
#                             certificate first, then the intermediates)
#   SIGN_PKCS11_ENGINE=SO     the OpenSSL engine that reaches the module
#                             (default: OpenSSL's "pkcs11" engine, Debian's
#                             libengine-pkcs11-openssl)
# and:
#   SIGN_PASSWORD_FILE=FILE   the PKCS#12 password or the token's PIN (first line)
#   SIGN_TIMESTAMP_URL=URL    an RFC 3161 timestamp server (several, space-separated:
#                             tried in turn); without it the signature carries
#                             no timestamp and stops verifying when the
#                             certificate expires
#   SIGN_DESCRIPTION=TEXT     the program name Windows shows (default "Vintaro Launcher")
#   SIGN_INFO_URL=URL         the "more information" link Windows shows
#
# Only options that Debian 12's osslsigncode (2.5) has are used.
set -eu
FILE=${1:?usage: scripts/sign-windows.sh FILE}
[ -f "$FILE" ] || { echo "sign-windows: $FILE not found" >&2; exit 1; }

if [ -n "${SIGN_PKCS12:-}" ]; then
  [ -z "${SIGN_PKCS11_MODULE:-}" ] || { echo "sign-windows: set SIGN_PKCS12 or SIGN_PKCS11_MODULE, not both" >&2; exit 1; }
  [ -f "$SIGN_PKCS12" ] || { echo "sign-windows: SIGN_PKCS12 $SIGN_PKCS12 not found" >&2; exit 1; }
  set -- -pkcs12 "$SIGN_PKCS12"
elif [ -n "${SIGN_PKCS11_MODULE:-}" ]; then
  [ -f "$SIGN_PKCS11_MODULE" ] || { echo "sign-windows: SIGN_PKCS11_MODULE $SIGN_PKCS11_MODULE not found" >&2; exit 1; }
  [ -n "${SIGN_PKCS11_URI:-}" ] || { echo "sign-windows: SIGN_PKCS11_URI names no key" >&2; exit 1; }
  [ -f "${SIGN_CERT:-}" ] || { echo "sign-windows: SIGN_CERT ${SIGN_CERT:-} not found (the certificate chain, PEM)" >&2; exit 1; }
  set -- -pkcs11module "$SIGN_PKCS11_MODULE" -certs "$SIGN_CERT" -key "$SIGN_PKCS11_URI"
  [ -z "${SIGN_PKCS11_ENGINE:-}" ] || set -- "$@" -pkcs11engine "$SIGN_PKCS11_ENGINE"
else
  exit 0  # no identity: the file stays unsigned
fi
command -v osslsigncode >/dev/null || { echo "sign-windows: osslsigncode is missing (scripts/install-deps.sh --windows)" >&2; exit 1; }

if [ -n "${SIGN_PASSWORD_FILE:-}" ]; then
  [ -f "$SIGN_PASSWORD_FILE" ] || { echo "sign-windows: SIGN_PASSWORD_FILE $SIGN_PASSWORD_FILE not found" >&2; exit 1; }
  set -- "$@" -readpass "$SIGN_PASSWORD_FILE"
fi
for url in ${SIGN_TIMESTAMP_URL:-}; do
  set -- "$@" -ts "$url"
done
[ -z "${SIGN_INFO_URL:-}" ] || set -- "$@" -i "$SIGN_INFO_URL"

OUT="$FILE.signing"
rm -f "$OUT"
if ! osslsigncode sign "$@" -h sha256 -n "${SIGN_DESCRIPTION:-Vintaro Launcher}" -in "$FILE" -out "$OUT" >"$OUT.log" 2>&1; then
  cat "$OUT.log" >&2
  rm -f "$OUT" "$OUT.log"
  echo "sign-windows: signing $FILE failed" >&2
  exit 1
fi
rm -f "$OUT.log"
chmod --reference="$FILE" "$OUT"
mv -f "$OUT" "$FILE"
echo "sign-windows: signed $FILE${SIGN_TIMESTAMP_URL:+ (timestamped)}" >&2
