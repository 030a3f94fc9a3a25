#!/bin/sh
# Writes the debug-symbols package of the program in Debian's form:
# NAME-dbgsym_VERSION_ARCH.deb with the program's debug information
# (compressed) below /usr/lib/debug/.build-id, where gdb and debuginfod
# clients look for it by the build ID of the stripped program, and its
# documentation directory linked to the program's package. Run by CPack
# after packaging (cmake/DebugPackage.cmake); SOURCE_DATE_EPOCH dates its
# files, so that two builds of one commit give the same bytes.
#
# Usage: make-dbgsym.sh PROGRAM PACKAGE VERSION MAINTAINER OUT_DIR
set -eu

program=$1 package=$2 version=$3 maintainer=$4 out=$5
arch=$(dpkg --print-architecture)
build_id=$(readelf -n "$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
[ -n "$build_id" ] || { echo "make-dbgsym: $program has no build ID" >&2; exit 1; }

work=$(mktemp -d "$out/dbgsym.XXXXXX")
trap 'rm -rf "$work"' EXIT
root=$work/root
debug_dir=$root/usr/lib/debug/.build-id/$(echo "$build_id" | cut -c1-2)
mkdir -p "$debug_dir" "$root/usr/share/doc" "$root/DEBIAN"
debug=$debug_dir/$(echo "$build_id" | cut -c3-).debug
objcopy --only-keep-debug --compress-debug-sections=zlib "$program" "$debug"
chmod 0644 "$debug"
ln -s "$package" "$root/usr/share/doc/$package-dbgsym"

cat >"$root/DEBIAN/control" <<CONTROL
Package: $package-dbgsym
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -k -s --apparent-size "$root/usr" | cut -f1)
Depends: $package (= $version)
Section: debug
Priority: optional
Description: debug symbols for $package
Build-Ids: $build_id
CONTROL
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
fi
dpkg-deb --root-owner-group -Zxz --build "$root" \
  "$out/${package}-dbgsym_${version}_${arch}.deb" >/dev/null
