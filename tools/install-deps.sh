#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks, the
# development control plane and the agent's own Debian package need.
# Idempotent and quiet: it runs apt-get only when something is missing, and
# refreshes the package lists only then.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang-14 libclang-rt-14-dev clang-format
  libssl-dev openssl ca-certificates
  libsodium-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libasio-dev
  libicu-dev
  libgtest-dev libgmock-dev googletest
  libbenchmark-dev
  python3 python3-cryptography
  nodejs
  iproute2 util-linux strace
  dpkg-dev file groff-base
  devscripts gdb systemd lintian
  # The static libcurl of tools/native-deps.sh (Debian's source package, built
  # with CMake; dpkg-dev above unpacks it).
  patch
)
# The Windows x64 cross-build (tools/cross-deps.sh), its tests under Wine and
# its installer (makensis, tools/package-windows.sh), with QUENLOW_WINDOWS=1
# (tools/test.sh sets it unless QUENLOW_SKIP_WINDOWS=1).
if [[ "${QUENLOW_WINDOWS:-0}" == 1 ]]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
    autoconf automake libtool patch nsis osslsigncode)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
