#!/usr/bin/env bash
# Makes the Windows .zip of the build tree with cpack and checks it as the
# developers of hosts use it:
# - the files a host needs and the licence, in Quorvel-VERSION-win32.zip (x86) or -win64.zip
#   (x64);
# - both import libraries, Quorvel.lib (for Microsoft's linker) and
#   libQuorvel.dll.a (MinGW), name the two exports of Quorvel.dll: a MinGW
#   program calling both functions through quorvel.h links against each,
#   and imports them, by name, from Quorvel.dll and nothing else of it;
# - a host built as Visual C++ builds it (clang for *-pc-windows-msvc,
#   freestanding, linked by lld-link at its defaults: /SAFESEH on x86) links
#   against Quorvel.lib, and under Wine writes the bytes of the format
#   fixture, the files the native suite holds libquorvel.so to; on x86
#   every member of Quorvel.lib that is an object carries the SafeSEH mark,
#   and a link that takes in the import descriptor's members too passes;
# - the CMake package gives Quorvel.lib to Microsoft-style toolchains and
#   libQuorvel.dll.a to MinGW: its choice in CMake script mode for MSVC,
#   clang-cl, clang and gcc (a real configure with MSVC needs the Windows
#   SDK), and real configures and builds of a consumer with the toolchains
#   at hand, clang for *-pc-windows-msvc with lld-link, and MinGW gcc;
# - every text file has CR LF line ends; README-hosts.txt carries every
#   failure text of the DLL byte for byte, and its two sample hosts compile
#   with MinGW against the zip and encrypt the fixture's bytes under Wine;
# - the DLL's debugging information is bin/Quorvel.dll.debug, which the DLL
#   names with its CRC: addr2line finds an export's source line through it,
#   and the DLL itself has no debug sections.
# Usage: check_windows_package.sh BUILD_DIR CPACK CMAKE C_COMPILER NM OBJDUMP
#          MACHINE(x86|x64) CLANG LLD_LINK LLVM_READOBJ WINE FIXTURE
set -euo pipefail
build=$1 cpack=$2 cmake=$3 cc=$4 nm=$5 objdump=$6 machine=$7 clang=$8 lld_link=$9
readobj=${10} wine=${11} fixture=${12}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$here/common.sh"

case "$machine" in
  x86) zip_suffix=win32 triple=i686-pc-windows-msvc prefix=_ name_type=noprefix ;;
  x64) zip_suffix=win64 triple=x86_64-pc-windows-msvc prefix= name_type=name ;;
  *) fail "machine $machine is neither x86 nor x64" ;;
esac

make_package "$build" "$cpack" ZIP zip
zip=$package
top=$(basename "$zip" .zip)
[[ "$top" == *-"$zip_suffix" ]] || fail "$(basename "$zip") is not named ...-$zip_suffix.zip"
"$cmake" -E tar tf "$zip" >"$work/contents"
for file in bin/Quorvel.dll bin/Quorvel.dll.debug include/quorvel.h lib/Quorvel.def lib/Quorvel.lib \
    lib/libQuorvel.dll.a lib/cmake/Quorvel/QuorvelConfig.cmake \
    lib/cmake/Quorvel/QuorvelImportLibrary.cmake README-hosts.txt LICENSE; do
  grep -qx "$top/$file" "$work/contents" || fail "$file is not in $(basename "$zip")"
done
mkdir "$work/x"
(cd "$work/x" && "$cmake" -E tar xf "$zip")
dir=$work/x/$top
grep -q cdecl "$dir/README-hosts.txt" && grep -q 'ordinal 1' "$dir/README-hosts.txt" \
  || fail "README-hosts.txt says nothing of the calling convention or the ordinals"
grep -q CreateFileA "$dir/README-hosts.txt" && ! grep -q 'C run-time unchanged' "$dir/README-hosts.txt" \
  || fail "README-hosts.txt does not say that paths go to CreateFileA"

# Text files: CR LF at the end of every line. Text is what holds no NUL byte.
text_files=0
while IFS= read -r -d '' file; do
  LC_ALL=C grep -Iq '' "$file" || continue  # binary, or empty
  text_files=$((text_files + 1))
  ! LC_ALL=C grep -qv $'\r$' "$file" || fail "${file#"$dir"/} has lines without CR LF"
  [ "$(tail -c1 "$file" | od -An -tx1 | tr -d ' ')" = 0a ] || fail "${file#"$dir"/} does not end with CR LF"
done < <(find "$dir" -type f -print0)
for file in README-hosts.txt LICENSE include/quorvel.h lib/Quorvel.def lib/cmake/Quorvel/QuorvelConfig.cmake; do
  LC_ALL=C grep -Iq '' "$dir/$file" || fail "$file is not taken for text"
done
[ "$text_files" -ge 5 ] || fail "only $text_files text files in the zip"

# The failure texts, byte for byte as the DLL shows them (without the line
# feed each ends with), from the sources that define them.
source_dir=$(cache_value "$build" Quorvel_SOURCE_DIR)
messages=$source_dir/src/module/messages
readme=$(tr -d '\r' <"$dir/README-hosts.txt")
mapfile -t texts < <(sed -n 's/.*"\(Sorry,[^"]*\)\\n";$/\1/p' "$messages.h")
# The clauses of a malformed key (the last, "it is not a key", is for a key
# that is not malformed: never shown).
mapfile -t -O "${#texts[@]}" texts < <(sed -n 's/^ *return "\(it[^"]*\)";$/\1/p' "$messages.cpp" \
  | grep -vx 'it is not a key')
[ "${#texts[@]}" -ge 14 ] || fail "only ${#texts[@]} texts found in $messages.h and .cpp"
for text in "${texts[@]}" "it must hold 32 hex digits!" "Sorry,no key: QUORVEL_KEY_FILE is not set and the library's own path is unknown!" \
    "  named by QUORVEL_KEY_FILE" "  beside the library; QUORVEL_KEY_FILE is not set"; do
  grep -qF -- "$text" <<<"$readme" || fail "README-hosts.txt lacks the text: $text"
done
chinese=$(sed -n '/kTextSourceOpenFailed =/{n;p;}' "$messages.h" | grep -o '\\x..' | sed 's/\\x//' | tr '\n' ' ')
grep -qF "${chinese}21 0A" <<<"$readme" || fail "README-hosts.txt lacks the bytes of the Chinese text: ${chinese}21 0A"
for key_text in "Sorry,cannot open" "Sorry,cannot read" "Sorry,bad"; do
  grep -qF "\"$key_text \"" "$messages.cpp" && grep -qF "$key_text key file PATH (WHY)" <<<"$readme" \
    || fail "README-hosts.txt and messages.cpp disagree on the text starting $key_text"
done

# The debugging information: in bin/Quorvel.dll.debug, which the DLL names
# with the file's CRC-32; nothing of it in the DLL.
"$objdump" -h "$dir/bin/Quorvel.dll" >"$work/dll.sections"
! grep -q ' \.debug_' "$work/dll.sections" || fail "Quorvel.dll has debug sections"
grep -q ' \.debug_info ' <("$objdump" -h "$dir/bin/Quorvel.dll.debug") || fail "Quorvel.dll.debug has no .debug_info"
link=$("$objdump" -s -j .gnu_debuglink "$dir/bin/Quorvel.dll" | sed -n 's/^ [0-9a-f]\{8,16\} \(\([0-9a-f]\{2,8\} \)*\).*/\1/p' | tr -d ' \n')
[ -n "$link" ] || fail "Quorvel.dll has no .gnu_debuglink"
name_hex=$(printf 'Quorvel.dll.debug' | od -An -tx1 | tr -d ' \n')
crc=$(python3 -c 'import sys, zlib; print("%08x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$dir/bin/Quorvel.dll.debug")
crc_le=${crc:6:2}${crc:4:2}${crc:2:2}${crc:0:2}
[[ "$link" == "$name_hex"00*"$crc_le" ]] \
  || fail "Quorvel.dll's .gnu_debuglink ($link) does not name Quorvel.dll.debug with its CRC $crc"
! "$objdump" -p "$dir/bin/Quorvel.dll" | grep -q 'debugging information removed' \
  || fail "Quorvel.dll says its debugging information was removed"
addr2line=${objdump%objdump}addr2line
base=$("$objdump" -p "$dir/bin/Quorvel.dll" | awk '$1 == "ImageBase" {print $2}')
encrypt_rva=$("$objdump" -p "$dir/bin/Quorvel.dll" | sed -n 's/.*+base\[ *1\] \([0-9a-f]*\) Export RVA.*/\1/p')
[ -n "$encrypt_rva" ] || fail "no export of ordinal 1 in Quorvel.dll"

address=$(printf '0x%x' $((0x$base + 0x$encrypt_rva)))
where=$("$addr2line" -f -e "$dir/bin/Quorvel.dll" "$address" | tr '\n' ' ')
[[ "$where" == "QuorvelEncrypt "*exports.cpp:[0-9]* ]] \
  || fail "addr2line finds no source line of QuorvelEncrypt ($address) through the debug link: $where"

# The symbols of a C import library: _Name and __imp__Name on x86 (cdecl),
# Name and __imp_Name on x64.
for library in Quorvel.lib libQuorvel.dll.a; do
  "$nm" "$dir/lib/$library" >"$work/$library.nm" || fail "$library is not an archive nm reads"
  for name in QuorvelEncrypt QuorvelDecrypt; do
    grep -Eq " T $prefix$name\$" "$work/$library.nm" && grep -Eq " [IT] __imp_$prefix$name\$" "$work/$library.nm" \
      || fail "$library does not name $name as a C import"
  done
done

# Quorvel.lib as Microsoft's librarian writes one: a short import member per
# function, imported by its plain name.
"$readobj" --coff-imports "$dir/lib/Quorvel.lib" >"$work/Quorvel.lib.imports" 2>&1 \
  || fail "llvm-readobj cannot read Quorvel.lib"
for name in QuorvelEncrypt QuorvelDecrypt; do
  grep -A1 "Name type: $name_type" "$work/Quorvel.lib.imports" | grep -qx "Symbol: __imp_$prefix$name" \
    || { cat "$work/Quorvel.lib.imports"; fail "Quorvel.lib has no short import of $name by its name"; }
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
    || { cat "$work/link.log"; fail "a MinGW host does not link against $library"; }
  "$objdump" -p "$exe" >"$work/imports"
  # The import table: the block of Quorvel.dll, with its names.
  sed -n '/DLL Name: Quorvel.dll/,/^$/p' "$work/imports" >"$work/quorvel-imports"
  [ -s "$work/quorvel-imports" ] || fail "a host linked with $library imports nothing from Quorvel.dll"
  for name in QuorvelEncrypt QuorvelDecrypt; do
    grep -Eq "[[:space:]]$name\$" "$work/quorvel-imports" \
      || fail "a host linked with $library does not import $name from Quorvel.dll"
  done
done

# The Visual C++ host. No run-time library is linked: its entry is the
# program's own, and it returns its exit status. It encrypts plain<i>.bin
# into cipher<i>.bin and decrypts that into back<i>.bin for each file of the
# fixture, and stops at the first call that does not return exactly 1.
hex_to_file() {  # HEX FILE
  printf "$(sed 's/../\\x&/g' <<<"$1")" >"$2"
}
run=$work/msvc-run
mkdir "$run"
key=$(sed -n 's/^key = //p' "$fixture")
printf '%s\r\n' "$key" >"$run/Quorvel.key"
count=0
while IFS='|' read -r source cipher; do
  hex_to_file "$source" "$run/plain$count.bin"
  hex_to_file "$cipher" "$work/expected$count.bin"
  count=$((count + 1))
done < <(paste -d'|' <(sed -n 's/^source = //p' "$fixture") <(sed -n 's/^cipher = //p' "$fixture"))
[ "$count" -gt 0 ] || fail "no files in $fixture"
cat >"$work/msvc_host.c" <<HOST
#include <quorvel.h>
int __cdecl HostMain(void) {
  char plain[] = "plain0.bin", cipher[] = "cipher0.bin", back[] = "back0.bin";
  for (int i = 0; i < $count; ++i) {
    plain[5] = cipher[6] = back[4] = (char)('0' + i);
    if (QuorvelEncrypt(plain, cipher, 0) != 1) return 10 + i;
    if (QuorvelDecrypt(cipher, back, 0xFFFFFFFFu) != 1) return 40 + i;
  }
  return 0;
}
HOST
[ "$count" -le 9 ] || fail "the host names at most 9 files"
"$clang" --target="$triple" -ffreestanding -O2 -Wall -Werror -I"$dir/include" -c "$work/msvc_host.c" \
  -o "$work/msvc_host.obj" || fail "clang --target=$triple does not compile a host with quorvel.h"
link=("$lld_link" /nologo /nodefaultlib /entry:HostMain /subsystem:console "$work/msvc_host.obj")
"${link[@]}" "$dir/lib/Quorvel.lib" /out:"$run/host.exe" >"$work/lld.log" 2>&1 \
  || { cat "$work/lld.log"; fail "lld-link at its defaults does not link a host against Quorvel.lib"; }
if [ "$machine" = x86 ]; then
  # Every object member of Quorvel.lib has @feat.00 with bit 0 (SafeSEH) set.
  "$readobj" --symbols "$dir/lib/Quorvel.lib" >"$work/Quorvel.lib.symbols"
  objects=$(grep -c '^Format: COFF-i386' "$work/Quorvel.lib.symbols" || true)
  marks=$(grep -A1 'Name: @feat.00$' "$work/Quorvel.lib.symbols" | grep -cE 'Value: [0-9]*[13579]$' || true)
  [ "$objects" -gt 0 ] && [ "$marks" = "$objects" ] \
    || fail "Quorvel.lib: $marks of its $objects objects carry the SafeSEH mark @feat.00"
  # link.exe takes in the descriptor's members (lld-link makes its own):
  # with them, the image still passes /SAFESEH.
  "${link[@]}" "$dir/lib/Quorvel.lib" /include:__IMPORT_DESCRIPTOR_Quorvel /out:"$work/descriptor.exe" \
    >"$work/lld.log" 2>&1 \
    || { cat "$work/lld.log"; fail "the members of Quorvel.lib's import descriptor do not pass /SAFESEH"; }
fi
"$objdump" -p "$run/host.exe" | sed -n '/DLL Name: Quorvel.dll/,/^$/p' >"$work/msvc-imports"
for name in QuorvelEncrypt QuorvelDecrypt; do
  grep -Eq "[[:space:]]$name\$" "$work/msvc-imports" || fail "the Visual C++ host does not import $name"
done
cp "$dir/bin/Quorvel.dll" "$run/"
status=0
(cd "$run" && "$wine" host.exe) || status=$?
[ "$status" = 0 ] || fail "the Visual C++ host under Wine exits with $status (10+i: encryption i, 40+i: decryption i)"
for ((i = 0; i < count; i++)); do
  cmp -s "$run/cipher$i.bin" "$work/expected$i.bin" \
    || fail "the Visual C++ host's file $i is not the fixture's: $(od -An -tx1 "$run/cipher$i.bin" | tr -d ' \n')"
  cmp -s "$run/back$i.bin" "$run/plain$i.bin" || fail "the Visual C++ host's file $i does not decrypt back"
done

# The sample hosts of README-hosts.txt, as a reader copies them out: built
# by MinGW as C89 against the zip (the linked one with libQuorvel.dll.a), run
# under Wine beside Quorvel.dll and its default key Quorvel.key; each
# encrypts the fixture's first file into its bytes. (No failure is tried: its
# message box would wait on a display.)
samples=$work/samples
mkdir "$samples"
cp "$dir/bin/Quorvel.dll" "$run/Quorvel.key" "$run/plain0.bin" "$samples/"
for sample in host-linked host-loaded; do
  sed -n "/^\/\* $sample\.c\r\{0,1\}\$/,/^\/\* end of $sample\.c \*\/\r\{0,1\}\$/p" "$dir/README-hosts.txt" \
    | tr -d '\r' >"$samples/$sample.c"
  [ -s "$samples/$sample.c" ] || fail "README-hosts.txt has no sample $sample.c"
  libraries=()
  [ "$sample" = host-linked ] && libraries=("$dir/lib/libQuorvel.dll.a")
  "$cc" -std=c89 -pedantic -Wall -Werror -I"$dir/include" "$samples/$sample.c" "${libraries[@]}" \
    -o "$samples/$sample.exe" 2>"$work/sample.log" \
    || { cat "$work/sample.log"; fail "the sample $sample.c does not compile against the zip"; }
  status=0
  (cd "$samples" && "$wine" "$sample.exe" plain0.bin "cipher-$sample.bin") || status=$?
  [ "$status" = 0 ] || fail "the sample $sample.exe under Wine exits with $status"
  cmp -s "$samples/cipher-$sample.bin" "$work/expected0.bin" \
    || fail "the sample $sample.exe does not write the fixture's bytes"
done

# The CMake package's choice of import library, toolchain by toolchain.
cat >"$work/choice.cmake" <<'CHOICE'
include("${PACKAGE}/QuorvelImportLibrary.cmake")
set(implib "${LIBDIR}/libQuorvel.dll.a")
# name | variables the toolchain sets | the import library expected
set(cases
  "MSVC|MSVC=1,CMAKE_C_COMPILER_ID=MSVC|Quorvel.lib"
  "clang-cl|MSVC=1,CMAKE_C_COMPILER_ID=Clang,CMAKE_C_SIMULATE_ID=MSVC|Quorvel.lib"
  "clang for windows-msvc, C++ only|CMAKE_CXX_COMPILER_ID=Clang,CMAKE_CXX_SIMULATE_ID=MSVC|Quorvel.lib"
  "MinGW gcc|MINGW=1,CMAKE_C_COMPILER_ID=GNU|libQuorvel.dll.a"
  "clang for windows-gnu|MINGW=1,CMAKE_C_COMPILER_ID=Clang|libQuorvel.dll.a")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 settings)
  list(GET fields 2 expected)
  foreach(variable MSVC MINGW CMAKE_C_COMPILER_ID CMAKE_C_SIMULATE_ID CMAKE_CXX_COMPILER_ID
      CMAKE_CXX_SIMULATE_ID)
    unset(${variable})
  endforeach()
  string(REPLACE "," ";" settings "${settings}")
  foreach(setting IN LISTS settings)
    string(REPLACE "=" ";" pair "${setting}")
    list(GET pair 0 variable)
    list(GET pair 1 value)
    set(${variable} "${value}")
  endforeach()
  quorvel_import_library("${implib}" chosen)
  if(NOT chosen STREQUAL "${LIBDIR}/${expected}" OR NOT EXISTS "${chosen}")
    message(FATAL_ERROR "${name}: the package gives ${chosen}, not ${LIBDIR}/${expected}")
  endif()
endforeach()
CHOICE
"$cmake" -DPACKAGE="$dir/lib/cmake/Quorvel" -DLIBDIR="$dir/lib" -P "$work/choice.cmake" \
  || fail "the CMake package gives a toolchain the wrong import library"
# The package's targets name the MinGW library, which the choice starts from.
grep -q 'libQuorvel.dll.a' "$dir"/lib/cmake/Quorvel/QuorvelTargets*.cmake \
  || fail "QuorvelTargets names no libQuorvel.dll.a"

# And in real configures of a consumer, find_package(Quorvel) from the
# unpacked zip: clang for *-pc-windows-msvc with lld-link (no run-time
# library, the host above) takes Quorvel.lib and links at the defaults;
# MinGW gcc takes libQuorvel.dll.a.
mkdir "$work/consumer"
cp "$work/msvc_host.c" "$work/consumer/msvc_host.c"
cp "$work/host.c" "$work/consumer/mingw_host.c"
cat >"$work/consumer/CMakeLists.txt" <<'CONSUMER'
cmake_minimum_required(VERSION 3.21)
project(QuorvelHost C)
find_package(Quorvel REQUIRED)
add_executable(host ${HOST_SOURCE})
target_link_libraries(host PRIVATE Quorvel::quorvel)
CONSUMER
configure_consumer() {  # NAME EXPECTED_LIBRARY CMAKE_ARGUMENTS...
  local name=$1 expected=$2
  shift 2
  "$cmake" -S "$work/consumer" -B "$work/consumer-$name" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_PREFIX_PATH="$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$work/consumer-$name.log" 2>&1 \
    || { cat "$work/consumer-$name.log"; fail "the $name consumer does not configure"; }
  "$cmake" --build "$work/consumer-$name" -v >>"$work/consumer-$name.log" 2>&1 \
    || { cat "$work/consumer-$name.log"; fail "the $name consumer does not build against the package"; }
  grep -q -- "$dir/lib/$expected" "$work/consumer-$name.log" \
    || { cat "$work/consumer-$name.log"; fail "the $name consumer is not linked with $expected"; }
}
configure_consumer msvc Quorvel.lib -DCMAKE_C_COMPILER="$clang" -DCMAKE_C_COMPILER_TARGET="$triple" \
  -DCMAKE_C_COMPILER_WORKS=1 -DCMAKE_C_FLAGS=-ffreestanding -DCMAKE_C_STANDARD_LIBRARIES= \
  "-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -nostdlib -Wl,/nodefaultlib -Wl,/entry:HostMain" \
  -DHOST_SOURCE=msvc_host.c
configure_consumer mingw libQuorvel.dll.a -DCMAKE_C_COMPILER="$cc" -DHOST_SOURCE=mingw_host.c
