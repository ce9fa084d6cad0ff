#!/bin/sh
# dll_wine_native.sh: the 64-bit Quorvel.dll under Wine against libquorvel.so
# on one file, whole-file calls through the C ABI.
#
# Builds file_timing natively (build/file-native) and for 64-bit Windows
# (build/file-x64, Quorvel.dll beside it), makes a file of random bytes
# (256 MiB by default) and a key file in a scratch folder, runs both
# programs on it in turn on the same core, the Windows one under wine64,
# checks that both wrote the same encrypted bytes, and prints each build's
# best time and speed and the Wine/native ratio of the speeds.
#
#   bench/dll_wine_native.sh [MiB] [core]      defaults: 256 MiB, core 13
#
# Environment: ROUNDS (3) calls of each function per program run, REPEAT (2)
# runs of each program, alternating; JOBS (8) for the builds; TMPDIR for the
# scratch folder (default /tmp; /dev/shm keeps the disk out of it).
set -eu
cd "$(dirname "$0")/.."
mib=${1:-256}
core=${2:-13}
rounds=${ROUNDS:-3}
repeat=${REPEAT:-2}
jobs=${JOBS:-8}

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wine64}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  sh tests/windows/make-wine-prefix
fi

native=build/file-native
cross=build/file-x64
common="-G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON"
# shellcheck disable=SC2086
cmake -S . -B "$native" $common >/dev/null
# shellcheck disable=SC2086
cmake -S . -B "$cross" $common -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw-x86_64.cmake" >/dev/null
cmake --build "$native" --target file_timing -j "$jobs" >/dev/null
cmake --build "$cross" --target file_timing -j "$jobs" >/dev/null
cp "$cross/bin/Quorvel.dll" "$cross/bench/"

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-dll-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
head -c $((mib * 1024 * 1024 + 5)) /dev/urandom >"$work/native.bin"
cp "$work/native.bin" "$work/wine.bin"
echo 0123456789ABCDEFFEDCBA9876543210 >"$work/bench.key"
export QUORVEL_KEY_FILE="$work/bench.key"

i=0
while [ "$i" -lt "$repeat" ]; do
  (cd "$work" && taskset -c "$core" "$OLDPWD/$native/bench/file_timing" native.bin "$rounds") >>"$work/native.txt"
  # Wine reads the key file through its Unix path on drive Z:.
  (cd "$work" && QUORVEL_KEY_FILE="Z:$work/bench.key" taskset -c "$core" \
    "$(command -v wine64 || echo /usr/lib/wine/wine64)" "$OLDPWD/$cross/bench/file_timing.exe" wine.bin "$rounds" \
    | tr -d '\r') >>"$work/wine.txt"
  i=$((i + 1))
done
cmp -s "$work/native.bin.enc" "$work/wine.bin.enc" || { echo "the two builds wrote different bytes" >&2; exit 1; }
cmp -s "$work/native.bin" "$work/wine.bin.out" || { echo "Quorvel.dll did not decrypt back" >&2; exit 1; }

printf '%-8s %12s %12s %12s %12s %10s\n' call "native s" "native MB/s" "Wine s" "Wine MB/s" "Wine/nat"
for call in encrypt decrypt; do
  set -- $(awk -v c="$call" '$1 == c { if (b == "" || $2 < b) { b = $2; s = $3 } } END { print b, s }' "$work/native.txt")
  ns=$1 nr=$2
  set -- $(awk -v c="$call" '$1 == c { if (b == "" || $2 < b) { b = $2; s = $3 } } END { print b, s }' "$work/wine.txt")
  ws=$1 wr=$2
  printf '%-8s %12s %12s %12s %12s %10s\n' "$call" "$ns" "$nr" "$ws" "$wr" \
    "$(awk -v a="$wr" -v b="$nr" 'BEGIN { printf "%.3f", a / b }')"
done
