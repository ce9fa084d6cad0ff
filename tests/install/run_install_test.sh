#!/usr/bin/env bash
# Installs the build tree to a temporary prefix and builds two small
# consumers against it: one with find_package(Quorvel), one with pkg-config;
# then moves the tree and checks that pkg-config follows with the new prefix
# alone.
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
[ -L "$libdir/libquorvel.so.1" ] && [ -f "$libdir/$(readlink "$libdir/libquorvel.so.1")" ] \
  && [ "$(readlink "$libdir/libquorvel.so")" = libquorvel.so.1 ] \
  || fail "libquorvel.so -> libquorvel.so.1 -> the library file: not all installed in $libdir"
[ -f "$libdir/cmake/Quorvel/QuorvelConfig.cmake" ] || fail "CMake package not installed"
if [ "$expect_tool" = 1 ]; then
  [ -x "$prefix/bin/quorvel" ] || fail "the quorvel command is not installed"
  gzip -t "$prefix/share/man/man1/quorvel.1.gz" || fail "the manual page quorvel.1.gz is not installed"
  for file in README.md LICENSE; do
    [ -f "$prefix/share/doc/quorvel/$file" ] || fail "$file is not installed in share/doc/quorvel"
  done
  # Every document the installed README.md and its documents link to is
  # installed beside them.
  for page in "$prefix"/share/doc/quorvel/README.md "$prefix"/share/doc/quorvel/doc/*.md; do
    while IFS= read -r target; do
      [ -e "$(dirname "$page")/$target" ] \
        || fail "${page#"$prefix"/} links to $target, which is not installed"
    done < <(grep -o '](\([^)#:]*\)' "$page" | sed 's/^](//' | grep -v '^$')
  done
  for file in bash-completion/completions/quorvel zsh/vendor-completions/_quorvel \
      fish/vendor_completions.d/quorvel.fish; do
    [ -f "$prefix/share/$file" ] || fail "the shell completion share/$file is not installed"
  done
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

# The tree moved elsewhere: quorvel.pc writes every folder from ${prefix},
# so the new prefix is all pkg-config needs.
mv "$prefix" "$work/moved"
moved_libdir=$work/moved/${libdir#"$prefix"/}
flags=$(PKG_CONFIG_PATH="$moved_libdir/pkgconfig" pkg-config --define-variable=prefix="$work/moved" \
  --cflags --libs quorvel)
# shellcheck disable=SC2086  # compared as a list of words
[ "$(echo $flags)" = "-I$work/moved/include -L$moved_libdir -lquorvel" ] \
  || fail "pkg-config of the moved tree gives '$flags'"
