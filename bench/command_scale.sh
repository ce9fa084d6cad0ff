#!/usr/bin/env bash
# The quorvel command at scale, as whole processes on files in the page
# cache (a tmpfs), each figure beside `openssl enc -des-ede-ecb -nopad` on
# the same data in the same run:
#   1. one 1 GiB file, default threads;
#   2. one 1 GiB file, -T 1 (one cipher thread, reading and writing
#      overlapped);
#   3. 15 files of 256 MiB in one run with -S .enc (aggregate rate);
#   4. the peak resident memory of run 1 (/usr/bin/time -v), beside the
#      bound --help states (for anonymous memory: the maximum RSS also
#      holds the shared libraries).
# Each is the best of REPEAT runs (default 3). OpenSSL runs once on each
# data set (it takes some 40 s on 1 GiB).
#
# Usage: bench/command_scale.sh QUORVEL [DIR]
#   QUORVEL  the built command (build/default/src/cli/quorvel)
#   DIR      a tmpfs to work in (default /dev/shm); about 9 GiB are used
#            for a moment. PIN="taskset -c 0-14" runs everything so pinned.
set -euo pipefail
quorvel=$(realpath "$1")
base=${2:-/dev/shm}
repeat=${REPEAT:-3}
pin=${PIN:-}
work=$(mktemp -d "$base/quorvel-scale.XXXXXX")
trap 'rm -rf "$work"' EXIT
key_hex=0123456789abcdeffedcba9876543210
printf '%s\n' "$key_hex" > "$work/key"
chmod 600 "$work/key"
cd "$work"

gib=$((1024 * 1024 * 1024))
head -c "$gib" /dev/urandom > big
for i in $(seq 1 15); do head -c $((gib / 4)) /dev/urandom > "part$i"; done

calc() { awk "BEGIN { print $1 }"; }

# Seconds of wall-clock time of the command in "$@", best of $repeat.
best() {
  local best_time=""
  for _ in $(seq "$repeat"); do
    rm -f big.enc part*.enc
    local start end
    start=$(date +%s.%N)
    $pin "$@" > /dev/null
    end=$(date +%s.%N)
    local t
    t=$(calc "$end - $start")
    if [ -z "$best_time" ] || [ "$(calc "($t < $best_time) ? 1 : 0")" = 1 ]; then best_time=$t; fi
  done
  echo "$best_time"
}

rate() { awk "BEGIN { printf \"%.3f\", $1 / $2 / 1000000000 }"; }  # GB/s: bytes, seconds

openssl_1g=$( { start=$(date +%s.%N); $pin openssl enc -des-ede-ecb -nopad -K "$key_hex" \
  -in big -out big.ossl; end=$(date +%s.%N); calc "$end - $start"; } )
rm -f big.ossl
openssl_rate=$(rate "$gib" "$openssl_1g")

default_1g=$(best "$quorvel" encrypt -q -k key big big.enc)
single_1g=$(best "$quorvel" encrypt -q -T 1 -k key big big.enc)
many=$(best "$quorvel" encrypt -q -k key -S .enc part1 part2 part3 part4 part5 part6 part7 \
  part8 part9 part10 part11 part12 part13 part14 part15)

rm -f big.enc
peak_kib=$( { $pin /usr/bin/time -v "$quorvel" encrypt -q -k key big big.enc; } 2>&1 |
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}')
threads=$($pin nproc)
# The bound as --help states it for the CPUs it may use: "at most X MiB for
# one file (-T T)". It counts anonymous memory; the maximum RSS also holds
# the shared libraries' pages.
bound=$($pin "$quorvel" --help | tr '\n' ' ' |
  sed -n 's/.*at most \([0-9.]* [KMG]iB\) for one *file (-T [0-9]*).*/\1/p')

printf 'data in %s (%s), %s CPUs in the affinity mask\n' "$base" \
  "$(stat -f -c %T "$base")" "$threads"
printf '%-40s %8s GB/s\n' "openssl enc -des-ede-ecb, 1 GiB" "$openssl_rate"
for row in "one 1 GiB file, default threads:$default_1g:$gib" \
           "one 1 GiB file, -T 1:$single_1g:$gib" \
           "15 files of 256 MiB, -S .enc:$many:$((15 * gib / 4))"; do
  IFS=: read -r name seconds bytes <<< "$row"
  r=$(rate "$bytes" "$seconds")
  printf '%-40s %8s GB/s  %6.1f x OpenSSL\n' "$name" "$r" "$(calc "$r / $openssl_rate")"
done
printf '%-40s %8s MiB (max RSS; the bound --help states for anonymous memory: %s)\n' \
  "peak memory, 1 GiB, default threads" "$((peak_kib / 1024))" "${bound:-n/a}"
