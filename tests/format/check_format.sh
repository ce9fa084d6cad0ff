#!/usr/bin/env bash
# check_format.sh CLANG_FORMAT SOURCE_DIR: exit 0 when every tracked C and
# C++ file is laid out as .clang-format says, 1 naming those that are not,
# 77 (skipped) with a clang-format other than 14.
set -euo pipefail
clang_format="$1"
cd "$2"
version="$("$clang_format" --version)"
if [[ ! "$version" =~ version\ 14\. ]]; then
  echo "not run: $version lays some lines out otherwise than clang-format 14"
  exit 77
fi
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.cpp' '*.h' ':!src/des/des_sbox_circuits.h')
[[ ${#files[@]} -gt 0 ]] || { echo "no files found"; exit 1; }
bad=()
for file in "${files[@]}"; do
  "$clang_format" --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done
if [[ ${#bad[@]} -gt 0 ]]; then
  printf 'not laid out as .clang-format says (clang-format -i FILE):\n'
  printf '  %s\n' "${bad[@]}"
  exit 1
fi
echo "${#files[@]} files follow .clang-format"
