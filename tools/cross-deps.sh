#!/usr/bin/env bash
# Cross-builds the libraries of the Windows x64 build as static mingw-w64
# libraries: OpenSSL, libsodium and curl from the Debian source packages of
# the versions installed on this machine, GoogleTest from /usr/src/googletest,
# plus the header-only nlohmann-json and Asio. The result is cached under a
# directory named after everything that shapes it (this script, the compiler,
# the package versions), so a second run only relinks
# <checkout>/build/cross-deps to it and takes a moment.
#
#   tools/cross-deps.sh            prints the prefix on standard output
#   QUENLOW_CROSS_CACHE=DIR        cache folder (default ~/.cache/quenlow-cross)
#
# The Debian source packages come through apt, with deb-src entries derived
# from the machine's own configured sources, in a private apt state
# (tools/debian-sources.sh): the system's apt configuration is never
# changed.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
checkout=$(pwd)

target=x86_64-w64-mingw32
cc=$target-gcc-posix
cxx=$target-g++-posix
cache_root=${QUENLOW_CROSS_CACHE:-${HOME:-/root}/.cache/quenlow-cross}

log() { echo "cross-deps: $*" >&2; }
# shellcheck source=tools/debian-sources.sh
source "$checkout/tools/debian-sources.sh"

source_version() { dpkg-query -W -f='${source:Version}' "$1"; }

for tool in "$cc" "$cxx" $target-ar $target-windres dpkg-source apt-get autoreconf libtoolize; do
  command -v "$tool" >/dev/null || { log "missing $tool (run QUENLOW_WINDOWS=1 tools/install-deps.sh)"; exit 1; }
done

openssl_version=$(source_version libssl-dev)
sodium_version=$(source_version libsodium-dev)
curl_version=$(source_version libcurl4-openssl-dev)
gtest_version=$(source_version googletest)
json_version=$(source_version nlohmann-json3-dev)
asio_version=$(source_version libasio-dev)

key=$( {
  cat "$0" "$checkout/tools/debian-sources.sh"
  "$cxx" --version | head -n1
  echo "$openssl_version $sodium_version $curl_version $gtest_version $json_version $asio_version"
} | sha256sum | cut -c1-16)
prefix=$cache_root/$key

link_prefix() {
  mkdir -p "$checkout/build"
  ln -sfn "$prefix" "$checkout/build/cross-deps"
  echo "$prefix"
}

if [[ -f $prefix/.complete ]]; then
  link_prefix
  exit 0
fi

mkdir -p "$cache_root"
work=$(mktemp -d "$cache_root/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
mkdir -p "$stage"
jobs=$(nproc)

# --- Debian sources through a private apt state -------------------------
open_debian_sources

toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER $cc)
set(CMAKE_CXX_COMPILER $cxx)
set(CMAKE_RC_COMPILER $target-windres)
set(CMAKE_FIND_ROOT_PATH $stage)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

# --- the sources -------------------------------------------------------------
# Fetched one after the other (one private apt state), built in two chains
# that run side by side: OpenSSL then curl (which builds against it), and
# libsodium then GoogleTest. Their configure steps are mostly serial, so the
# two chains keep both cores busy.
log "OpenSSL $openssl_version, libsodium $sodium_version, curl $curl_version"
openssl_src=$(fetch_source openssl "$openssl_version")
sodium_src=$(fetch_source libsodium "$sodium_version")
curl_src=$(fetch_source curl "$curl_version")

# The scratch folder's name is random: the objects name a fixed one instead
# (debug information, file names in messages), so that the Windows program
# is the same whichever machine built its libraries. OpenSSL needs none: it
# compiles without debug information, from paths relative to its source,
# and its build records its flags in the library.
source_map="-ffile-prefix-map=$work=/usr/src/quenlow-cross"

step() {  # NAME FUNCTION: runs one build with its log, says how long it took
  local name=$1 started=$SECONDS
  if ! "$2" >"$work/$name.log" 2>&1; then
    log "$name failed:"
    tail -n 40 "$work/$name.log" >&2
    return 1
  fi
  log "$name built in $((SECONDS - started)) s"
}

# --- OpenSSL ---------------------------------------------------------------
# The folders compiled into the library are ones that only administrators
# can write: a Unix-style default would be a drive-relative path on Windows
# that any user could create. Configure reads "C:/..." as relative to the
# prefix, so they are set in the generated Makefile. Without DSO support no
# engine or provider is ever loaded from a file anyway.
windows_ssl_dir="C:/Program Files/Quenlow/ssl"
build_openssl() {
  cd "$openssl_src" &&
  CC=gcc-posix CXX=g++-posix ./Configure mingw64 --cross-compile-prefix=$target- \
    no-shared no-tests no-module no-dso \
    --prefix="$stage" --libdir=lib &&
  sed -i -e "s|^OPENSSLDIR=.*|OPENSSLDIR=$windows_ssl_dir|" \
    -e "s|^ENGINESDIR=.*|ENGINESDIR=$windows_ssl_dir/engines-3|" \
    -e "s|^MODULESDIR=.*|MODULESDIR=$windows_ssl_dir/ossl-modules|" Makefile &&
  grep -q "^OPENSSLDIR=$windows_ssl_dir\$" Makefile &&
  make -j"$jobs" build_libs &&
  make install_dev
}

# --- libsodium ---------------------------------------------------------------
build_sodium() {
  cd "$sodium_src" &&
  ./autogen.sh -s &&
  CC=$cc CPPFLAGS="$source_map" ./configure --host=$target --prefix="$stage" \
    --disable-shared --enable-static \
    --disable-dependency-tracking --with-pthreads=no &&
  make -j"$jobs" &&
  make install
}

# --- curl ------------------------------------------------------------------
# Debian's source is patched for its GnuTLS and NSS flavours; undoing those
# two patches gives the OpenSSL one. HTTP only, no automatic OpenSSL
# configuration, no CA bundle or path (the agent passes its roots itself).
build_curl() {
  cd "$curl_src" &&
  patch -R -p1 -s <debian/patches/99_nss.patch &&
  patch -R -p1 -s <debian/patches/90_gnutls.patch &&
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$source_map" \
    -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF \
    -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$stage" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_USE_SCHANNEL=OFF -DCURL_WINDOWS_SSPI=OFF -DCURL_USE_LIBPSL=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
    -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_GSSAPI=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none &&
  cmake --build build -j"$jobs" &&
  cmake --install build
}

# --- GoogleTest --------------------------------------------------------------
build_gtest() {
  cmake -S /usr/src/googletest -B "$work/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF &&
  cmake --build "$work/gtest" -j"$jobs" &&
  cmake --install "$work/gtest"
}
log "GoogleTest $gtest_version"

(step openssl build_openssl && step curl build_curl) &
ssl_chain=$!
(step sodium build_sodium && step gtest build_gtest) &
sodium_chain=$!
failed=0
wait "$ssl_chain" || failed=1
wait "$sodium_chain" || failed=1
((failed == 0)) || exit 1

# --- header-only libraries -----------------------------------------------------
mkdir -p "$stage/include" "$stage/share/cmake"
cp -r /usr/include/nlohmann "$stage/include/"
cp -r /usr/share/cmake/nlohmann_json "$stage/share/cmake/"
cp -r /usr/include/asio /usr/include/asio.hpp "$stage/include/"

{
  cat "$work/fetched.txt"
  echo "googletest $gtest_version"
  echo "nlohmann-json3 $json_version"
  echo "asio $asio_version"
} >"$stage/versions.txt"
touch "$stage/.complete"

# The prefix's absolute paths (in the CMake package files) name the staging
# folder: build there, then move it into place under the final name.
rm -rf "$prefix"
mv "$stage" "$prefix"
grep -rlF "$stage" "$prefix" --include='*.cmake' --include='*.pc' 2>/dev/null |
  xargs -r sed -i "s|$stage|$prefix|g"
log "done: $prefix"
link_prefix
