#!/usr/bin/env bash
# Authenticode-signs Windows programs in place with the operator's
# code-signing certificate (osslsigncode, from Debian). A release build signs
# the agent before the installer packs it, and makensis calls this script for
# the uninstaller and the installer it writes (tools/package-windows.sh
# --sign does all three).
#
#   QUENLOW_SIGN_PKCS12=operator.p12 tools/sign-windows.sh FILE...
#   QUENLOW_SIGN_CERT=chain.pem QUENLOW_SIGN_KEY=key.pem tools/sign-windows.sh FILE...
#
#   QUENLOW_SIGN_PASSWORD_FILE   file whose first line is the key's password
#   QUENLOW_SIGN_TIMESTAMP_URL   an RFC 3161 time-stamp server: the signature
#                                then stays valid after the certificate expires
#
# Each file gets a SHA-256 signature (replacing any earlier one) in a
# temporary copy, which then replaces the file, so that a failure leaves the
# file as it was. Exit status 0 when every file was signed.
set -euo pipefail

if (($# == 0)); then
  sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
command -v osslsigncode >/dev/null || {
  echo "sign-windows: osslsigncode is not installed (Debian's osslsigncode)" >&2
  exit 1
}

identity=()
if [[ -n ${QUENLOW_SIGN_PKCS12:-} ]]; then
  identity=(-pkcs12 "$QUENLOW_SIGN_PKCS12")
elif [[ -n ${QUENLOW_SIGN_CERT:-} && -n ${QUENLOW_SIGN_KEY:-} ]]; then
  identity=(-certs "$QUENLOW_SIGN_CERT" -key "$QUENLOW_SIGN_KEY")
else
  echo "sign-windows: set QUENLOW_SIGN_PKCS12, or QUENLOW_SIGN_CERT and QUENLOW_SIGN_KEY" >&2
  exit 1
fi
# The password is read from its file by osslsigncode: never on a command line.
if [[ -n ${QUENLOW_SIGN_PASSWORD_FILE:-} ]]; then
  identity+=(-readpass "$QUENLOW_SIGN_PASSWORD_FILE")
fi
if [[ -n ${QUENLOW_SIGN_TIMESTAMP_URL:-} ]]; then
  identity+=(-ts "$QUENLOW_SIGN_TIMESTAMP_URL")
fi

for file in "$@"; do
  signed=$(mktemp "$file.signing.XXXXXX")
  rm -f "$signed"  # osslsigncode creates the output itself
  if ! log=$(osslsigncode sign "${identity[@]}" -h sha256 -n "Quenlow endpoint agent" \
    -in "$file" -out "$signed" 2>&1); then
    rm -f "$signed"
    echo "sign-windows: cannot sign $file: $log" >&2
    exit 1
  fi
  chmod --reference="$file" "$signed"
  mv -f "$signed" "$file"
  echo "signed $file"
done
