#!/usr/bin/env bash
# Builds the static libcurl that the Linux builds link: Debian's source
# package of the installed libcurl4-openssl-dev version, with HTTP and HTTPS
# over the system's shared OpenSSL, proxies (http and SOCKS) and the threaded
# resolver, and nothing else. Debian's shared libcurl brings some thirty
# libraries into the agent for protocols, codings and logins it never uses.
# The result is cached under a directory named after everything that shapes
# it (this script, the compiler, the curl and OpenSSL versions), so a second
# run only relinks <checkout>/build/native-deps to it and takes a moment.
#
#   tools/native-deps.sh           prints the prefix on standard output
#   QUENLOW_NATIVE_CACHE=DIR       cache folder (default ~/.cache/quenlow-native)
#
# The Debian source package comes through apt, with deb-src entries derived
# from the machine's own configured sources, in a private apt state
# (tools/debian-sources.sh, shared with tools/cross-deps.sh): the system's
# apt configuration is never changed. Two runs at once (a test run and a
# demo) take turns on a lock; the second finds the first one's result.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
checkout=$(pwd)

cc=${CC:-gcc}
cache_root=${QUENLOW_NATIVE_CACHE:-${HOME:-/root}/.cache/quenlow-native}

log() { echo "native-deps: $*" >&2; }
# shellcheck source=tools/debian-sources.sh
source "$checkout/tools/debian-sources.sh"

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

for tool in "$cc" cmake ninja dpkg-source apt-get patch flock; do
  command -v "$tool" >/dev/null || { log "missing $tool (run tools/install-deps.sh)"; exit 1; }
done

curl_version=$(source_version libcurl4-openssl-dev)
openssl_version=$(source_version libssl-dev)

key=$( {
  cat "$0" "$checkout/tools/debian-sources.sh"
  "$cc" --version | head -n1
  echo "$curl_version $openssl_version"
} | sha256sum | cut -c1-16)
prefix=$cache_root/$key

link_prefix() {
  mkdir -p "$checkout/build"
  ln -sfn "$prefix" "$checkout/build/native-deps"
  echo "$prefix"
}

if [[ -f $prefix/.complete ]]; then
  link_prefix
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/$key.lock"
flock 9
if [[ -f $prefix/.complete ]]; then  # built by the run that held the lock
  link_prefix
  exit 0
fi
started=$SECONDS
work=$(mktemp -d "$cache_root/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage"
jobs=$(nproc)

# --- the Debian source through a private apt state -----------------------
open_debian_sources
src=$(fetch_source curl "$curl_version")
fetched=$(awk '$1 == "curl" { print $2 }' "$work/fetched.txt")

# --- curl --------------------------------------------------------------------
# Debian's source is patched for its GnuTLS and NSS flavours; undoing those
# two patches gives the OpenSSL one. The agent sets every TLS choice itself:
# no CA bundle or folder compiled in, no OpenSSL configuration file loaded.
# What stays beside HTTP and HTTPS: proxies with Basic credentials (the
# agent never asks for another scheme), the threaded resolver (pthreads
# only) and IPv6. Cookies, HSTS and Alt-Svc caches, DNS over HTTPS, MIME,
# NTLM and the digest-based logins are left out; .netrc stays compiled in
# because the agent switches it off explicitly, an option a build without it
# rejects.
# The objects carry the agent's own hardening (cmake/Hardening.cmake), which
# the linker would otherwise drop for the whole program (control-flow
# marking), and their debug information names a fixed source folder.
flags="-O2 -g -fPIC -fstack-protector-strong -fstack-clash-protection -fcf-protection=full"
flags+=" -Wformat -Werror=format-security -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3"
flags+=" -ffile-prefix-map=$src=/usr/src/curl-$fetched"
build_curl() {
  cd "$src" &&
  patch -R -p1 -s <debian/patches/99_nss.patch &&
  patch -R -p1 -s <debian/patches/90_gnutls.patch &&
  CC=$cc cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_USE_STATIC_LIBS=OFF \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_HSTS=ON \
    -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_NTLM=ON \
    -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_USE_GSSAPI=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_ZLIB=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF \
    -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DENABLE_ARES=OFF -DENABLE_THREADED_RESOLVER=ON \
    -DENABLE_IPV6=ON -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF &&
  cmake --build build -j"$jobs" &&
  cmake --install build
}
log "curl $fetched"
if ! build_curl >"$work/curl.log" 2>&1; then
  log "curl failed:"
  tail -n 40 "$work/curl.log" >&2
  exit 1
fi
# What the library was built with, for anyone checking what it links.
sed -n 's/^Libs.private: //p; s/^supported_features=//p; s/^supported_protocols=//p' \
  "$stage/lib/pkgconfig/libcurl.pc" >"$stage/features.txt"
echo "curl $fetched" >"$stage/versions.txt"
touch "$stage/.complete"

# The prefix's absolute paths (in the CMake package files) name the staging
# folder: build there, then move it into place under the final name.
rm -rf "$prefix"
mv "$stage" "$prefix"
grep -rlF "$stage" "$prefix" --include='*.cmake' --include='*.pc' --include=curl-config 2>/dev/null |
  xargs -r sed -i "s|$stage|$prefix|g"
log "built in $((SECONDS - started)) s: $prefix"
link_prefix
