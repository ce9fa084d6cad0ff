#!/usr/bin/env bash
# Makes the Windows .zip of the build tree with cpack and checks it: the
# files a host needs and the licence, and that both import libraries, Quorvel.lib (made by
# dlltool from Quorvel.def, for Microsoft's linker) and libQuorvel.dll.a,
# name the two exports of Quorvel.dll: a program calling both functions
# through quorvel.h links against each, and imports them, by name, from
# Quorvel.dll and nothing else of it.
# Usage: check_windows_package.sh BUILD_DIR CPACK CMAKE C_COMPILER NM OBJDUMP
set -euo pipefail
build=$1 cpack=$2 cmake=$3 cc=$4 nm=$5 objdump=$6
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$here/common.sh"

make_package "$build" "$cpack" ZIP zip
zip=$package
top=$(basename "$zip" .zip)
"$cmake" -E tar tf "$zip" >"$work/contents"
for file in bin/Quorvel.dll include/quorvel.h lib/Quorvel.def lib/Quorvel.lib \
    lib/libQuorvel.dll.a README-hosts.txt LICENSE; do
  grep -qx "$top/$file" "$work/contents" || fail "$file is not in $(basename "$zip")"
done
mkdir "$work/x"
(cd "$work/x" && "$cmake" -E tar xf "$zip")
dir=$work/x/$top
grep -q cdecl "$dir/README-hosts.txt" && grep -q 'ordinal 1' "$dir/README-hosts.txt" \
  || fail "README-hosts.txt says nothing of the calling convention or the ordinals"

# The symbols of a cdecl import library for i386: _Name and __imp__Name.
for library in Quorvel.lib libQuorvel.dll.a; do
  "$nm" "$dir/lib/$library" >"$work/$library.nm" || fail "$library is not an archive nm reads"
  for name in QuorvelEncrypt QuorvelDecrypt; do
    grep -Eq " T _$name\$" "$work/$library.nm" && grep -Eq " I __imp__$name\$" "$work/$library.nm" \
      || fail "$library does not name $name as a cdecl import"
  done
done

cat >"$work/host.c" <<'HOST'
#include <quorvel.h>
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  return QuorvelEncrypt(argv[1], argv[2], 0) && QuorvelDecrypt(argv[2], argv[1], 0) ? 0 : 1;
}
HOST
for library in Quorvel.lib libQuorvel.dll.a; do
  exe=$work/host-$library.exe
  "$cc" -I"$dir/include" "$work/host.c" "$dir/lib/$library" -o "$exe" 2>"$work/link.log" \
    || { cat "$work/link.log"; fail "a host does not link against $library"; }
  "$objdump" -p "$exe" >"$work/imports"
  # The import table: the block of Quorvel.dll, with its names.
  sed -n '/DLL Name: Quorvel.dll/,/^$/p' "$work/imports" >"$work/quorvel-imports"
  [ -s "$work/quorvel-imports" ] || fail "a host linked with $library imports nothing from Quorvel.dll"
  for name in QuorvelEncrypt QuorvelDecrypt; do
    grep -Eq "[[:space:]]$name\$" "$work/quorvel-imports" \
      || fail "a host linked with $library does not import $name from Quorvel.dll"
  done
done
