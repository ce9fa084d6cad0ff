#!/usr/bin/env bash
# The quorvel command's I/O against cp, every figure in the same run, on
# files in a tmpfs (the page cache):
#   1. one 1 GiB file, default threads: quorvel encrypt against cp;
#   2. 15 files of 128 MiB: one quorvel encrypt -S .enc against 15 cp
#      side by side;
#   3. 10,000 files of 4 KiB: one quorvel encrypt -S .enc against one cp of
#      them all;
#   4. one 256 MiB file with -T 1 against the AVX2 engine's own speed
#      (kernel_timing, in the same run);
#   5. the library: the 256 MiB file through QuorvelEncrypt against
#      OpenSSL's des-ede-ecb on the same file, both on one core;
#   6. the peak anonymous memory of the command on the 1 GiB file (RssAnon
#      polled from /proc) beside the bound --help states; above it, the
#      script fails.
# The CPUs are those the script may run on: run it under taskset -c LIST to
# take fewer.
# The two sides of a row run interleaved (A, B, A, B...), REPEAT times each
# (default 5, at least 5 unless TINY=1); each side shows its fastest run and
# its median, its involuntary context switches (median and most of a run),
# and the ratios of the two. Before each row the free memory (MemAvailable)
# and the space in DIR are checked to be at least twice the row's data,
# else the row is skipped with a message. Every row also checks that the
# command's output is byte for byte the library's (QuorvelEncrypt's), and
# row 5 that OpenSSL's cipher text is the library's blocks.
#
# Usage: bench/io_vs_cp.sh [DIR]
#   DIR      a tmpfs to work in (default /dev/shm); about 4 GiB are used.
# Environment:
#   QUORVEL        the command (default build/default/src/cli/quorvel)
#   IO_PROBE       bench/io_probe.cpp built (default build/default/bench/io_probe)
#   KERNEL_TIMING  bench/kernel_timing.cpp built (default beside IO_PROBE)
#   REPEAT         runs of each side of a row (default 5)
#   PIN_CPU        the core of row 5 (default the last one this shell may use)
#   ROWS           the rows to run (default "1 2 3 4 5 6"; 6 needs 1)
#   TINY=1         small files (1 MiB, 15 of 64 KiB, 100 of 4 KiB, 256 KiB)
#                  and REPEAT 1: a check of the script, not a measurement
#   SANITIZED=1    the command is a sanitizer's build, whose allocator keeps
#                  memory of its own: row 6 reads the bound but does not
#                  hold the peak to it
set -euo pipefail

self=bench/io_vs_cp.sh
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
quorvel=$(realpath "${QUORVEL:-$root/build/default/src/cli/quorvel}")
probe=$(realpath "${IO_PROBE:-$root/build/default/bench/io_probe}")
kernel_timing=$(realpath "${KERNEL_TIMING:-$(dirname "$probe")/kernel_timing}")
base=${1:-/dev/shm}
tiny=${TINY:-0}
for tool in "$quorvel" "$probe" "$kernel_timing"; do
  [[ -x $tool ]] || { echo "$self: '$tool' is not built (cmake --build build/default)" >&2; exit 2; }
done

kib=1024
mib=$((1024 * kib))
gib=$((1024 * mib))
if [[ $tiny == 1 ]]; then
  repeat=${REPEAT:-1}
  big_bytes=$mib many_bytes=$((64 * kib)) small_count=100 single_bytes=$((256 * kib)) engine_runs=2
else
  repeat=${REPEAT:-5}
  big_bytes=$gib many_bytes=$((128 * mib)) small_count=10000 single_bytes=$((256 * mib)) engine_runs=20
  if ((repeat < 5)); then echo "$self: REPEAT must be at least 5 (TINY=1 for a check)" >&2; exit 2; fi
fi
many_count=15
rows=" ${ROWS:-1 2 3 4 5 6} "
want() { [[ $rows == *" $1 "* ]]; }  # ROW: whether it is to run
small_bytes=$((4 * kib))

work=$(mktemp -d "$base/quorvel-io.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '%s\n' 0123456789abcdeffedcba9876543210 > "$work/key"
chmod 600 "$work/key"
export QUORVEL_KEY_FILE=$work/key
cd "$work"

size() {  # bytes as the rows name them: 4 KiB, 128 MiB, 1 GiB
  local b=$1
  if ((b % gib == 0)); then echo "$((b / gib)) GiB"
  elif ((b % mib == 0)); then echo "$((b / mib)) MiB"
  else echo "$((b / kib)) KiB"; fi
}
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<< "$2"; }  # NAME LINE
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
# "best median" of the numbers on standard input: the smallest and the
# median (the mean of the middle two of an even count).
best_median() {
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6f %.6f\n", v[1], m }'
}
# "median most" of the numbers on standard input.
median_most() {
  sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%d %d\n", m, v[NR] }'
}

# Whether there is room for a row of BYTES of data: MemAvailable and the
# space left in the folder at least twice that; says why not otherwise, and
# the load average of the last minute otherwise (other work on the machine).
room_for() {
  local bytes=$1 available_kib free_kib
  available_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
  free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
  if ((available_kib * kib < 2 * bytes || free_kib * kib < 2 * bytes)); then
    printf '   skipped: needs %s MiB free, has %s MiB available memory and %s MiB in %s\n' \
      "$((2 * bytes / mib))" "$((available_kib / kib))" "$((free_kib / kib))" "$base"
    return 1
  fi
  printf '   data %.1f MiB; free: %s MiB memory, %s MiB in %s; load average %s\n' \
    "$(calc "$bytes / $mib")" "$((available_kib / kib))" "$((free_kib / kib))" "$base" \
    "$(cut -d' ' -f1 /proc/loadavg)"
}

# One timed run: the probe's line for the command in "$@", stopping the
# script when the command failed.
timed() {
  local line
  line=$("$probe" run "$@")
  if [[ $(field status "$line") != 0 ]]; then
    echo "$self: '$*' failed ($line)" >&2
    exit 1
  fi
  echo "$line"
}

# Runs the functions side_a and side_b REPEAT times, interleaved, calling
# clean before each run, and after_first_a and after_first_b after the
# first run of each side (where byte equality is checked); each side prints
# a probe line. Leaves a_seconds, a_switches, b_seconds and b_switches (one
# number a line).
interleave() {
  a_seconds="" a_switches="" b_seconds="" b_switches=""
  local i line
  for ((i = 1; i <= repeat; ++i)); do
    clean
    line=$(side_a)
    a_seconds+="$(field seconds "$line")"$'\n' a_switches+="$(field nivcsw "$line")"$'\n'
    if ((i == 1)); then after_first_a; fi
    clean
    line=$(side_b)
    if ((i == 1)); then after_first_b; fi
    b_seconds+="$(field seconds "$line")"$'\n' b_switches+="$(field nivcsw "$line")"$'\n'
  done
  clean
}

# Prints one side of a row: NAME SECONDS-LIST SWITCHES-LIST BYTES, with
# its rate in GB/s (10^9 bytes a second) from the fastest run; sets best
# and median.
side() {
  local name=$1 seconds=$2 switches=$3 bytes=$4
  read -r best median < <(printf '%s' "$seconds" | best_median)
  read -r sw_median sw_most < <(printf '%s' "$switches" | median_most)
  printf '   %-30s best %8.3f s  median %8.3f s  %7.3f GB/s  invol. switches median %d most %d\n' \
    "$name" "$best" "$median" "$(calc "$bytes / $best / 1e9")" "$sw_median" "$sw_most"
}

# Byte equality of the command's outputs with the library's: the probe's
# check on SOURCE OUTPUT pairs.
equality() {
  local line
  if line=$("$probe" check "$@"); then
    printf '   byte equality with QuorvelEncrypt: equal (%s files)\n' "$(field equal "$line")"
  else
    printf '   byte equality with QuorvelEncrypt: DIFFER (%s)\n' "$line"
    failed=1
  fi
}

failed=0
cpus=$(nproc)
pin_cpu=${PIN_CPU:-$(awk '/^Cpus_allowed_list:/ { n = split($2, r, "[,-]"); print r[n] }' /proc/self/status)}
printf 'quorvel I/O against cp, %s, in %s (%s)\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$base" \
  "$(stat -f -c %T "$base")"
printf 'CPUs: %s this process may use, %s online; %s\n' "$cpus" "$(getconf _NPROCESSORS_ONLN)" \
  "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)"
printf 'load average: %s; %s runs of each side, interleaved%s\n' \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$repeat" "$([[ $tiny == 1 ]] && echo '; TINY: not a measurement')"

# --- 1. one big file, default threads -------------------------------------
echo
echo "1. one $(size "$big_bytes") file, default threads: quorvel encrypt against cp"
peak_line=""
if want 1 && room_for "$big_bytes"; then
  head -c "$big_bytes" /dev/urandom > big
  clean() { rm -f big.enc big.cp; }
  after_first_b() { :; }
  side_a() { timed "$quorvel" encrypt -q -k key big big.enc; }
  side_b() { timed cp big big.cp; }
  after_first_a() { equality big big.enc; }
  interleave
  side "quorvel encrypt" "$a_seconds" "$a_switches" "$big_bytes"; qb=$best qm=$median
  side "cp" "$b_seconds" "$b_switches" "$big_bytes"
  printf '   quorvel / cp time: best %.2fx  median %.2fx  (target <= 0.8x)\n' \
    "$(calc "$qb / $best")" "$(calc "$qm / $median")"
  # Row 6 on the same file, printed last: the highest peak of REPEAT runs.
  peak_anon=-1 peak_rss=-1
  if want 6; then
    for ((i = 1; i <= repeat; ++i)); do
      rm -f big.enc
      line=$(timed --poll-anon "$quorvel" encrypt -q -k key big big.enc)
      (( $(field peak_anon_kib "$line") > peak_anon )) && peak_anon=$(field peak_anon_kib "$line")
      (( $(field maxrss_kib "$line") > peak_rss )) && peak_rss=$(field maxrss_kib "$line")
    done
    peak_line=$(equality big big.enc)  # printed with row 6
    [[ $peak_line != *DIFFER* ]] || failed=1
  fi
  rm -f big big.enc
fi

# --- 2. many big files, -S ------------------------------------------------
echo
echo "2. $many_count files of $(size "$many_bytes"), -S .enc: one quorvel against $many_count cp side by side"
if want 2 && room_for $((many_count * many_bytes)); then
  many=()
  for ((i = 1; i <= many_count; ++i)); do
    head -c "$many_bytes" /dev/urandom > "part$i"
    many+=("part$i")
  done
  clean() { rm -f part*.enc part*.cp; }
  after_first_b() { :; }
  side_a() { timed "$quorvel" encrypt -q -k key -S .enc "${many[@]}"; }
  side_b() { timed bash -c 'for f in "$@"; do cp "$f" "$f.cp" & done; wait' cp "${many[@]}"; }
  after_first_a() {
    local pairs=() f
    for f in "${many[@]}"; do pairs+=("$f" "$f.enc"); done
    equality "${pairs[@]}"
  }
  interleave
  side "quorvel encrypt -S .enc" "$a_seconds" "$a_switches" $((many_count * many_bytes)); qb=$best qm=$median
  side "$many_count cp side by side" "$b_seconds" "$b_switches" $((many_count * many_bytes))
  printf '   quorvel / cp time: best %.2fx  median %.2fx  (target <= 2.0x)\n' \
    "$(calc "$qb / $best")" "$(calc "$qm / $median")"
  rm -f part*
fi

# --- 3. many small files, -S ----------------------------------------------
echo
echo "3. $(sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<< "$small_count") files of $(size "$small_bytes"), -S .enc: one quorvel against one cp of them all"
if want 3 && room_for $((small_count * small_bytes)); then
  mkdir small small.cp
  head -c $((small_count * small_bytes)) /dev/urandom | (cd small && split -b "$small_bytes" -a 5 -d - f)
  small=(small/f*)
  clean() { rm -f small/*.enc; rm -rf small.cp; mkdir small.cp; }
  after_first_b() { :; }
  side_a() { timed "$quorvel" encrypt -q -k key -S .enc "${small[@]}"; }
  side_b() { timed cp -t small.cp "${small[@]}"; }
  after_first_a() {
    local pairs=() f
    for f in "${small[@]}"; do pairs+=("$f" "$f.enc"); done
    equality "${pairs[@]}"
  }
  interleave
  side "quorvel encrypt -S .enc" "$a_seconds" "$a_switches" $((small_count * small_bytes)); qb=$best qm=$median
  side "one cp of them all" "$b_seconds" "$b_switches" $((small_count * small_bytes))
  printf '   quorvel / cp time: best %.2fx  median %.2fx  (target <= 1.5x)\n' \
    "$(calc "$qb / $best")" "$(calc "$qm / $median")"
  rm -rf small small.cp
fi

# --- 4. -T 1 against the engine -------------------------------------------
echo
echo "4. one $(size "$single_bytes") file, -T 1: quorvel against the AVX2 engine's own speed (kernel_timing)"
if want 4 && room_for "$single_bytes"; then
  head -c "$single_bytes" /dev/urandom > single
  clean() { rm -f single.enc; }
  after_first_b() { :; }
  side_a() { timed "$quorvel" encrypt -q -T 1 -k key single single.enc; }
  # The engine's line as a probe line: seconds for the row's bytes at the
  # engine's MB/s (the best of its runs), its context switches.
  side_b() {
    local timing line rate
    timing=$(mktemp)
    line=$(timed bash -c '"$1" "$2" > "$3"' kt "$kernel_timing" "$engine_runs" "$timing")
    rate=$(awk '$1 == "avx2" { print $3 }' "$timing")
    rm -f "$timing"
    [[ -n $rate ]] || rate=0
    echo "seconds=$(awk "BEGIN { print ($rate > 0) ? $single_bytes / ($rate * 1e6) : 0 }") nivcsw=$(field nivcsw "$line")"
  }
  after_first_a() { equality single single.enc; }
  interleave
  side "quorvel encrypt -T 1" "$a_seconds" "$a_switches" "$single_bytes"; qb=$best qm=$median
  if [[ $(printf '%s' "$b_seconds" | head -n1) == 0 ]]; then
    echo "   AVX2 engine: not usable on this CPU; ratio n/a"
  else
    side "AVX2 engine (64 KiB batches)" "$b_seconds" "$b_switches" "$single_bytes"
    printf '   quorvel -T 1 / engine speed: best %.2fx  median %.2fx  (target >= 0.6x)\n' \
      "$(calc "$best / $qb")" "$(calc "$median / $qm")"
  fi
fi

# --- 5. the library against OpenSSL, one core ------------------------------
echo
echo "5. the library, $(size "$single_bytes") through QuorvelEncrypt against OpenSSL des-ede-ecb, both on CPU $pin_cpu"
if want 5 && room_for "$single_bytes"; then
  [[ -f single ]] || head -c "$single_bytes" /dev/urandom > single  # row 4's, when it ran
  # The probe times these itself, in-process: its line, stopping the script
  # when the call failed.
  on_core() {
    local line
    line=$(taskset -c "$pin_cpu" "$probe" "$@")
    if [[ $(field status "$line") != 0 ]]; then
      echo "$self: 'io_probe $*' failed ($line)" >&2
      exit 1
    fi
    echo "$line"
  }
  openssl_built=1
  [[ $(field status "$("$probe" openssl /dev/null /dev/null)") == 0 ]] || openssl_built=0
  # Each side replaces only its own output: after_first_b compares the two.
  clean() { rm -f single.enc; }
  side_a() { rm -f single.lib; on_core library single single.lib; }
  after_first_a() {
    "$quorvel" encrypt -q -T 1 -k key single single.enc
    if cmp -s single.lib single.enc; then
      echo "   byte equality of the command (-T 1) with QuorvelEncrypt: equal (1 files)"
    else
      echo "   byte equality of the command (-T 1) with QuorvelEncrypt: DIFFER"
      failed=1
    fi
  }
  if ((openssl_built)); then
    side_b() { rm -f single.ossl; on_core openssl single single.ossl; }
    after_first_b() {
      # ECB blocks: the library's, without its trailer, are OpenSSL's.
      if cmp -s -n "$single_bytes" single.lib single.ossl; then
        echo "   OpenSSL's cipher text: equal to the library's blocks"
      else
        echo "   OpenSSL's cipher text: DIFFERS from the library's blocks"
        failed=1
      fi
    }
  else
    echo "   OpenSSL: io_probe was built without libcrypto (apt-get install libssl-dev, then configure again)"
    side_b() { echo "seconds=0 nivcsw=0"; }
    after_first_b() { :; }
  fi
  interleave
  side "QuorvelEncrypt" "$a_seconds" "$a_switches" "$single_bytes"; qb=$best qm=$median
  if ((openssl_built)); then
    side "OpenSSL EVP des-ede-ecb" "$b_seconds" "$b_switches" "$single_bytes"
    printf '   QuorvelEncrypt / OpenSSL speed: best %.1fx  median %.1fx  (target >= 25x)\n' \
      "$(calc "$best / $qb")" "$(calc "$median / $qm")"
  else
    echo "   QuorvelEncrypt / OpenSSL speed: n/a"
  fi
  rm -f single single.lib single.ossl
fi

# --- 6. peak anonymous memory ----------------------------------------------
echo
echo "6. peak anonymous memory of quorvel encrypt, one $(size "$big_bytes") file, default threads"
if ! want 6; then
  echo "   not asked for (ROWS)"
elif [[ -z $peak_line ]]; then
  echo "   skipped with row 1"
else
  # The bound the help text states for one file: "at most X MiB for one
  # file (-T T)", T being the CPUs it may use, as here.
  help=$("$quorvel" --help | tr '\n' ' ')
  bound="n/a" verdict=""
  if [[ $help =~ at\ most\ ([0-9.]+)\ (KiB|MiB|GiB)\ for\ one\ +file\ \(-T\ ([0-9]+)\) ]]; then
    case ${BASH_REMATCH[2]} in KiB) scale=1 ;; MiB) scale=$kib ;; GiB) scale=$mib ;; esac
    if ((BASH_REMATCH[3] == cpus)); then
      bound=$(calc "${BASH_REMATCH[1]} * $scale")  # KiB
      if [[ ${SANITIZED:-0} == 1 ]]; then
        verdict="not held to it: a sanitizer's build"
      elif awk "BEGIN { exit !($peak_anon <= $bound) }"; then
        verdict="within it"
      else
        verdict="ABOVE IT"
        failed=1
      fi
    fi
  fi
  printf '   peak RssAnon %.1f MiB (highest of %s runs; max RSS %.1f MiB); bound in --help for T = %s: %s\n' \
    "$(calc "$peak_anon / 1024")" "$repeat" "$(calc "$peak_rss / 1024")" "$cpus" \
    "$([[ $bound == n/a ]] && echo n/a || printf '%.1f MiB (%.2fx of it, %s)' "$(calc "$bound / 1024")" "$(calc "$peak_anon / $bound")" "$verdict")"
  printf '%s\n' "$peak_line"
fi

exit "$failed"
