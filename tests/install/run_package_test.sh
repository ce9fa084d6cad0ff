#!/usr/bin/env bash
# Makes the .deb of the build tree with cpack, checks its control fields and
# contents, unpacks it into a scratch root (dpkg-deb -x, as dpkg would under
# /) and builds the consumer against that root: with find_package(Quorvel)
# and with pkg-config (PKG_CONFIG_SYSROOT_DIR: the .pc file names /usr).
# Usage: run_package_test.sh BUILD_DIR CPACK CMAKE C_COMPILER GENERATOR \
#          [C_FLAGS [LINKER_FLAGS]]
set -euo pipefail
build=$1 cpack=$2 cmake=$3 cc=$4 generator=$5 cflags=${6:-} ldflags=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$here/common.sh"

make_package "$build" "$cpack" DEB deb
deb=$package
[ "$(dpkg-deb -f "$deb" Package)" = quorvel ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libstdc++6; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends ($depends) does not name $package"
done
# With dpkg-shlibdeps (and file) the versions come from the symbols the
# files use.
if command -v dpkg-shlibdeps >/dev/null && command -v file >/dev/null; then
  [[ "$depends" == *"libc6 (>= "* ]] || fail "Depends ($depends) gives no version of libc6"
fi
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] && [ -n "$(dpkg-deb -f "$deb" Description)" ] \
  || fail "no Maintainer or Description"

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' >"$work/contents"
for file in usr/lib/libquorvel.so.1.0.0 usr/lib/libquorvel.so.1 usr/lib/libquorvel.so \
    usr/include/quorvel.h usr/lib/cmake/Quorvel/QuorvelConfig.cmake \
    usr/lib/cmake/Quorvel/QuorvelTargets.cmake usr/lib/pkgconfig/quorvel.pc \
    usr/bin/quorvel usr/share/man/man1/quorvel.1; do
  grep -qx "$file" "$work/contents" || fail "$file is not in the package"
done
grep -v '^usr/' "$work/contents" | grep -q . && fail "files outside /usr: $(grep -v '^usr/' "$work/contents")"

root=$work/root
dpkg-deb -x "$deb" "$root"
lib=$root/usr/lib
pc=$lib/pkgconfig/quorvel.pc
grep -qx 'includedir=/usr/include' "$pc" && grep -qx 'libdir=/usr/lib' "$pc" \
  || { cat "$pc"; fail "quorvel.pc does not name /usr/include and /usr/lib"; }
# The command and its manual page come with the library.
LD_LIBRARY_PATH=$lib "$root/usr/bin/quorvel" --version | grep -q . || fail "quorvel --version"
grep -q '^\.SH SECURITY' "$root/usr/share/man/man1/quorvel.1" || fail "man page without SECURITY"

# find_package(Quorvel) -> Quorvel::quorvel, from the unpacked root.
run_cmake_consumer "$root/usr" "$lib"

# pkg-config, the .pc file of the package seen through the scratch root.
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$lib/pkgconfig \
  PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1 pkg-config --cflags --libs quorvel)
[ "$(echo $flags)" = "-I$root/usr/include -L$lib -lquorvel" ] || fail "pkg-config gives: $flags"
# shellcheck disable=SC2086  # the flags are lists of words
"$cc" $cflags "$here/consumer/main.c" $flags $ldflags -o "$work/pc-consumer"
mkdir "$work/run2"
LD_LIBRARY_PATH=$lib "$work/pc-consumer" "$work/run2"
