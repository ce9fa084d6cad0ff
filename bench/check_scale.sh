#!/usr/bin/env bash
# quorvel check on a tree of many small encrypted files, on one core: the
# wall-clock time of `quorvel check -q -S .enc -r` over N files (default
# 10,000, of 1 to 4,000 bytes, a quarter of them with a whole last block),
# best of REPEAT runs (default 5), pinned to one CPU (taskset -c 0, when
# taskset is there), with the page cache warm (one run first, not counted).
# Also the same files with a wrong key, every short-last-block file then
# "wrong key", to show the check costs the same either way.
#
# Usage: bench/check_scale.sh QUORVEL [DIR]
#   QUORVEL  the built command (build/default/src/cli/quorvel)
#   DIR      where the tree is made (default /dev/shm; a disk folder
#            measures the file system too). FILES=N changes the count.
set -euo pipefail
quorvel=$(realpath "$1")
base=${2:-/dev/shm}
files=${FILES:-10000}
repeat=${REPEAT:-5}
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
work=$(mktemp -d "$base/quorvel-check.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
printf '0123456789abcdeffedcba9876543210\n' > key
printf '00112233445566778899aabbccddeeff\n' > other
chmod 600 key other

# The tree: 100 folders of files/100 files, encrypted in one run.
mkdir tree
for ((d = 0; d < 100; d++)); do mkdir "tree/d$d"; done
for ((i = 0; i < files; i++)); do
  length=$(( (i * 7919) % 4000 + 1 ))
  ((i % 4 == 0)) && length=$(( (length + 7) / 8 * 8 ))
  head -c "$length" /dev/urandom > "tree/d$((i % 100))/f$i"
done
"$quorvel" encrypt -q -k key -S .enc -r --rm tree

# Seconds of the command in "$@" (its status ignored), best of $repeat.
best() {
  "$@" > /dev/null 2>&1 || true
  local best_time=""
  for _ in $(seq "$repeat"); do
    local start end
    start=$(date +%s.%N)
    "$@" > /dev/null 2>&1 || true
    end=$(date +%s.%N)
    best_time=$(awk -v a="$start" -v b="$end" -v best="$best_time" \
      'BEGIN { t = b - a; if (best == "" || t < best) best = t; printf "%.3f", best }')
  done
  echo "$best_time"
}

right=$(best "${pin[@]}" "$quorvel" check -q -k key -S .enc -r tree)
wrong=$(best "${pin[@]}" "$quorvel" check -q -k other -S .enc -r tree)
summary=$("$quorvel" check -k key -S .enc -r tree 2>&1 >/dev/null || true)
echo "files: $files in $work/tree (${pin[*]:-not pinned})"
echo "right key: $right s   wrong key: $wrong s   (best of $repeat)"
echo "$summary"
