#!/usr/bin/env bash
# Installs the build tree to a temporary prefix and builds two small
# consumers against it: one with find_package(Quorvel), one with pkg-config.
# The consumers are built with the build's own C and linker flags (a
# sanitizer build needs its runtime in the consumer too).
# Usage: run_install_test.sh BUILD_DIR CMAKE C_COMPILER GENERATOR EXPECT_TOOL(0|1) \
#          [C_FLAGS [LINKER_FLAGS]]
set -euo pipefail
build=$1 cmake=$2 cc=$3 generator=$4 expect_tool=$5 cflags=${6:-} ldflags=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# shellcheck source=common.sh
. "$here/common.sh"

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

[ -f "$prefix/include/quorvel.h" ] || fail "quorvel.h not installed"
pc=$(find "$prefix" -name quorvel.pc)
[ -n "$pc" ] || fail "quorvel.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$libdir/libquorvel.so.1.0.0" ] && [ -L "$libdir/libquorvel.so.1" ] && [ -L "$libdir/libquorvel.so" ] \
  || fail "libquorvel.so, .so.1 and .so.1.0.0 not all installed in $libdir"
[ -f "$libdir/cmake/Quorvel/QuorvelConfig.cmake" ] || fail "CMake package not installed"
if [ "$expect_tool" = 1 ]; then
  [ -x "$prefix/bin/quorvel" ] || fail "the quorvel command is not installed"
  [ -f "$prefix/share/man/man1/quorvel.1" ] || fail "the manual page quorvel(1) is not installed"
fi

# find_package(Quorvel) -> Quorvel::quorvel
run_cmake_consumer "$prefix" "$libdir"

# pkg-config --cflags --libs quorvel, with the plain paths of the prefix.
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quorvel)
# shellcheck disable=SC2086  # compared as a list of words
[ "$(echo $flags)" = "-I$prefix/include -L$libdir -lquorvel" ] \
  || fail "pkg-config --cflags --libs quorvel gives '$flags'"
# shellcheck disable=SC2086  # the flags are lists of words
"$cc" $cflags "$here/consumer/main.c" $flags $ldflags -Wl,-rpath,"$libdir" -o "$work/pc-consumer"
mkdir "$work/run2"
"$work/pc-consumer" "$work/run2"
