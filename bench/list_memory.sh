#!/usr/bin/env bash
# The quorvel command's peak memory against the length of a --files-from
# list: for each count of names (default 500000 and 4000000), a run of
# `encrypt -S .enc --files-from LIST` over that many distinct names, its
# peak resident memory (/usr/bin/time -v) and its time, then what each
# name beyond the first count costs. The names lead to no file (each FILE
# fails at once, its message thrown away): what is measured is what the
# run keeps for each name it has read (the rules on two FILEs writing one
# output), not the cipher work. A run whose memory is bounded shows the
# same peak for every count.
#
# Usage: bench/list_memory.sh QUORVEL [COUNT...]
#   QUORVEL  the built command (build/default/src/cli/quorvel)
#   LIST=stdin feeds the list on standard input (--files-from -) instead of
#   a file; DIR (default /dev/shm) holds the list for a moment.
set -euo pipefail
quorvel=$(realpath "$1")
shift
counts=("$@")
((${#counts[@]} > 0)) || counts=(500000 4000000)
[[ -x /usr/bin/time ]] || { echo "list_memory.sh: /usr/bin/time is needed (package time)" >&2; exit 1; }
work=$(mktemp -d "${DIR:-/dev/shm}/quorvel-list.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '0123456789abcdeffedcba9876543210\n' > "$work/key"
chmod 600 "$work/key"

printf '%10s  %12s  %9s\n' names "peak RSS" seconds
first_count= first_kib=
for count in "${counts[@]}"; do
  # Names as a tree walk or a find would give them: a folder, a number.
  awk -v n="$count" 'BEGIN { for (i = 0; i < n; i++) printf "missing/folder-%04d/file-%08d.txt\n", i % 1000, i }' \
    > "$work/list"
  if [[ ${LIST:-file} == stdin ]]; then
    run=("$quorvel" encrypt -q -k "$work/key" -S .enc --files-from - )
    input=$work/list
  else
    run=("$quorvel" encrypt -q -k "$work/key" -S .enc --files-from "$work/list")
    input=/dev/null
  fi
  start=$(date +%s.%N)
  /usr/bin/time -v -o "$work/time" "${run[@]}" < "$input" 2>/dev/null >/dev/null || true
  end=$(date +%s.%N)
  kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time")
  printf '%10d  %9d KiB  %9.1f\n' "$count" "$kib" "$(awk "BEGIN { print $end - $start }")"
  if [[ -z $first_count ]]; then
    first_count=$count first_kib=$kib
  fi
done
if ((${#counts[@]} > 1)); then
  awk -v c0="$first_count" -v k0="$first_kib" -v c1="$count" -v k1="$kib" \
    'BEGIN { printf "each name past %d: %.1f bytes\n", c0, (k1 - k0) * 1024 / (c1 - c0) }'
fi
