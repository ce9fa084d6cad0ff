#!/usr/bin/env bash
# quorvel.h with a Visual C++ older than 2010 (_MSC_VER below 1600), which
# has no <stdint.h>: clang for *-pc-windows-msvc with that compiler's
# _MSC_VER and no include folder at all (-nostdinc) compiles a host's use of
# the header, C and C++, 32-bit and 64-bit, and the reserved argument's type
# is the DLL's 32-bit unsigned one. With _MSC_VER 1600 the same compile must
# fail for want of <stdint.h>: proof that the fallback, not a header found
# somewhere, did the work.
# Usage: check_header_without_stdint.sh CLANG INCLUDE_DIR
set -euo pipefail
clang=$1 include=$2
fail() { echo "FAILED: $*" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-header-XXXXXX")
trap 'rm -rf "$work"' EXIT
cat >"$work/host.c" <<'HOST'
#include "quorvel.h"
typedef char reserved_is_32_bits[sizeof(uint32_t) == 4 ? 1 : -1];
typedef char reserved_is_unsigned[(uint32_t)-1 > 0 ? 1 : -1];
typedef char result_is_one_byte[sizeof(QuorvelResult) == 1 ? 1 : -1];
QuorvelResult(QUORVEL_CALL* const encrypt)(const char*, const char*, uint32_t) = &QuorvelEncrypt;
QuorvelResult(QUORVEL_CALL* const decrypt)(const char*, const char*, uint32_t) = &QuorvelDecrypt;
HOST
for target in i686-pc-windows-msvc x86_64-pc-windows-msvc; do
  for language in c c++; do
    compile=("$clang" --target="$target" -nostdinc -fsyntax-only -Werror -x "$language" -I "$include")
    for version in 1200 1310 1400 1500; do
      "${compile[@]}" -fmsc-version="$version" "$work/host.c" 2>"$work/errors" \
        || fail "$target $language, _MSC_VER $version: $(cat "$work/errors")"
    done
    ! "${compile[@]}" -fmsc-version=1600 "$work/host.c" 2>"$work/errors" \
      && grep -q "'stdint.h' file not found" "$work/errors" \
      || fail "$target $language, _MSC_VER 1600: not refused for want of <stdint.h>: $(cat "$work/errors")"
  done
done
echo "quorvel.h compiles without <stdint.h> for _MSC_VER 1200 to 1500"
