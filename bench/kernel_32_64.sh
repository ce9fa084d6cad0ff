#!/bin/sh
# kernel_32_64.sh: the 32-bit kernels against the 64-bit ones, per batch.
#
# Builds kernel_timing natively (build/kernel-64) and for 32-bit Windows with
# mingw-w64 (build/kernel-x86), runs both in the same run on the same core
# (the 32-bit one under Wine), and prints for each bitsliced engine the best
# time per 64 KiB batch of each build, the 32/64 ratio of their speeds, and
# the stack operands of the engine's round function in each build (from
# objdump: instructions that read or write the stack there, that is spills
# and reloads, with the stores among them).
#
#   bench/kernel_32_64.sh [runs] [core]      defaults: 50 runs, core 13
#
# Environment: REPEAT (3) alternates the two programs that many times and
# keeps each one's best; JOBS (8) for the builds; EXTRA_CXX_FLAGS, if set, is
# added to both builds (for trying flags: the two trees then differ from a
# plain build).
set -eu
cd "$(dirname "$0")/.."
runs=${1:-50}
core=${2:-13}
repeat=${REPEAT:-3}
jobs=${JOBS:-8}
extra=${EXTRA_CXX_FLAGS:-}

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  sh tests/windows/make-wine-prefix
fi

native=build/kernel-64
cross=build/kernel-x86
common="-G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON"
# shellcheck disable=SC2086
cmake -S . -B "$native" $common -DCMAKE_CXX_FLAGS="$extra" >/dev/null
# shellcheck disable=SC2086
cmake -S . -B "$cross" $common -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_CXX_FLAGS="-mstackrealign $extra" >/dev/null
cmake --build "$native" --target kernel_timing -j "$jobs" >/dev/null
cmake --build "$cross" --target kernel_timing -j "$jobs" >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
i=0
while [ "$i" -lt "$repeat" ]; do
  taskset -c "$core" "$native/bench/kernel_timing" "$runs" >>"$out/64"
  taskset -c "$core" wine "$cross/bench/kernel_timing.exe" "$runs" | tr -d '\r' >>"$out/32"
  i=$((i + 1))
done

# Stack operands of Kernel<...Ops>::Round in one object file: "total stores".
stack_operands() {
  objdump -d -C --no-show-raw-insn "$1" | awk -v ops="$2" '
    /^[0-9a-f]+ </ { on = index($0, ops ">::Round(") > 0; next }
    on && /\((%esp|%ebp|%rsp|%rbp)/ {
      if ($0 ~ /(push|pop|call|ret)/) next
      total++
      if ($0 ~ /,[^,]*\((%esp|%ebp|%rsp|%rbp)[^,]*$/) stores++
    }
    END { printf "%d %d\n", total, stores }'
}

object() {
  find "$1/src" -name "des_bitslice_$2.cpp.o*" | head -n 1
}

printf '%-9s %13s %13s %9s %22s %22s\n' engine "64-bit ns" "32-bit ns" "32/64" \
  "64-bit stack (stores)" "32-bit stack (stores)"
for engine in portable sse2 avx2; do
  best64=$(awk -v e="$engine" '$1 == e { if (b == "" || $2 < b) b = $2 } END { print b }' "$out/64")
  best32=$(awk -v e="$engine" '$1 == e { if (b == "" || $2 < b) b = $2 } END { print b }' "$out/32")
  if [ -z "$best64" ] || [ -z "$best32" ]; then
    echo "$engine: not usable on this machine"
    continue
  fi
  sum64=$(awk -v e="$engine" '$1 == e { print $4; exit }' "$out/64")
  sum32=$(awk -v e="$engine" '$1 == e { print $4; exit }' "$out/32")
  case $engine in
    portable) ops=PortableOps ;;
    sse2) ops=Sse2Ops ;;
    avx2) ops=Avx2Ops ;;
  esac
  set -- $(stack_operands "$(object "$native" "$engine")" "$ops")
  s64="$1 ($2)"
  set -- $(stack_operands "$(object "$cross" "$engine")" "$ops")
  s32="$1 ($2)"
  ratio=$(awk -v a="$best64" -v b="$best32" 'BEGIN { printf "%.3f", a / b }')
  printf '%-9s %13s %13s %9s %22s %22s\n' "$engine" "$best64" "$best32" "$ratio" "$s64" "$s32"
  if [ "$sum64" != "$sum32" ]; then
    echo "$engine: the two builds' outputs differ ($sum64 against $sum32)" >&2
    exit 1
  fi
done
