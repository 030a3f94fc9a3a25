#!/usr/bin/env bash
# The release signing step (tools/sign-windows.sh) with a throw-away
# code-signing certificate from a throw-away CA: the program is signed in
# place and verifies against that CA only, a changed byte breaks the
# signature, a wrong password leaves the file as it was, and makensis signs
# the uninstaller and the installer it writes through the same script.
#
# Usage: authenticode_test.sh PROGRAM MAKENSIS INSTALLER_SCRIPT SIGN_SCRIPT
# Exit 77 (skipped) without osslsigncode, openssl or makensis.
set -euo pipefail

program=$1 makensis=$2 installer_script=$3
sign=$(realpath "$4")
for tool in osslsigncode openssl; do
  if ! command -v $tool >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
if [[ -z $makensis || $makensis == *NOTFOUND* ]]; then
  echo "skipped: makensis is not installed (Debian's nsis)"
  exit 77
fi

work=$(mktemp -d /tmp/quenlow-authenticode-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
verifies() { # FILE CA
  osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.log" 2>&1
}

# --- a throw-away CA and code-signing certificate ----------------------------
ca() { # NAME
  openssl req -x509 -newkey rsa:3072 -nodes -keyout "$work/$1.key" -out "$work/$1.pem" -days 2 \
    -subj "/CN=$1" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" 2>/dev/null
}
ca throw-away-ca
ca other-ca
openssl req -newkey rsa:3072 -nodes -keyout "$work/signer.key" -out "$work/signer.csr" \
  -subj "/O=Quenlow/CN=Quenlow test signer" 2>/dev/null
printf '%s\n' basicConstraints=critical,CA:FALSE keyUsage=critical,digitalSignature \
  extendedKeyUsage=codeSigning >"$work/signer.ext"
openssl x509 -req -in "$work/signer.csr" -CA "$work/throw-away-ca.pem" \
  -CAkey "$work/throw-away-ca.key" -CAcreateserial -days 2 -extfile "$work/signer.ext" \
  -out "$work/signer.pem" 2>/dev/null
openssl rand -hex 16 >"$work/password"
openssl pkcs12 -export -inkey "$work/signer.key" -in "$work/signer.pem" \
  -certfile "$work/throw-away-ca.pem" -passout "file:$work/password" -out "$work/signer.p12"
export QUENLOW_SIGN_PKCS12=$work/signer.p12 QUENLOW_SIGN_PASSWORD_FILE=$work/password

# --- the program -----------------------------------------------------------------
cp "$program" "$work/quenlow-agent.exe"
verifies "$work/quenlow-agent.exe" "$work/throw-away-ca.pem" &&
  fail "the unsigned program verifies"
"$sign" "$work/quenlow-agent.exe" >/dev/null || fail "the signing script failed"
if verifies "$work/quenlow-agent.exe" "$work/throw-away-ca.pem"; then
  echo "the program verifies against the throw-away CA"
else
  fail "the signed program does not verify: $(cat "$work/verify.log")"
fi
verifies "$work/quenlow-agent.exe" "$work/other-ca.pem" &&
  fail "the signed program verifies against an unrelated CA"
# A byte of the code changed after signing.
cp "$work/quenlow-agent.exe" "$work/changed.exe"
printf '\x90' | dd of="$work/changed.exe" bs=1 seek=4096 conv=notrunc status=none
verifies "$work/changed.exe" "$work/throw-away-ca.pem" && fail "a changed program still verifies"

# A wrong password signs nothing and leaves the file alone.
before=$(sha256sum <"$work/quenlow-agent.exe")
echo wrong >"$work/wrong-password"
QUENLOW_SIGN_PASSWORD_FILE=$work/wrong-password "$sign" "$work/quenlow-agent.exe" \
  >/dev/null 2>&1 && fail "signing with a wrong password succeeded"
[[ $(sha256sum <"$work/quenlow-agent.exe") == "$before" ]] ||
  fail "a failed signing changed the file"
[[ -z $(find "$work" -name '*.signing.*') ]] || fail "a failed signing left its copy behind"

# --- the installer and its uninstaller -------------------------------------------
# The uninstaller exists only inside the installer: the command makensis
# runs keeps a copy of each file it signed.
cat >"$work/sign-and-keep.sh" <<EOF
#!/bin/sh
set -e
"$sign" "\$1"
cp "\$1" "$work/finalized-\$(basename "\$1")"
EOF
chmod +x "$work/sign-and-keep.sh"
if "$makensis" -V1 -WX -INPUTCHARSET UTF8 "-DQUENLOW_AGENT_EXE=$work/quenlow-agent.exe" \
  -DQUENLOW_VERSION=0.0.1 "-DQUENLOW_OUTFILE=$work/quenlow-agent-setup.exe" \
  "-DQUENLOW_SIGN=$work/sign-and-keep.sh" "$installer_script" >"$work/makensis.log" 2>&1; then
  signed=("$work"/finalized-*)
  [[ ${#signed[@]} -eq 2 ]] || fail "makensis signed ${#signed[@]} files, not the uninstaller and the installer"
  for file in "${signed[@]}" "$work/quenlow-agent-setup.exe"; do
    verifies "$file" "$work/throw-away-ca.pem" ||
      fail "$(basename "$file") does not verify: $(cat "$work/verify.log")"
  done
else
  cat "$work/makensis.log" >&2
  fail "makensis could not build a signed installer"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "authenticode checks passed"
