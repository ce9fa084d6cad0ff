#!/usr/bin/env bash
# A check of io_vs_cp.sh, not a measurement: its tiny mode (small files,
# one run of each side) must print every row with its figures and ratio,
# find the command's bytes equal to the library's in each row, and exit 0;
# and the probe's byte check must catch an output that differs.
#
# Usage: io_vs_cp_selftest.sh IO_VS_CP QUORVEL IO_PROBE KERNEL_TIMING
set -euo pipefail
script=$1
export QUORVEL=$2 IO_PROBE=$3 KERNEL_TIMING=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/io-vs-cp-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; printf '%s\n' "$output" >&2; exit 1; }

output=$(TINY=1 bash "$script" "$work" 2>&1) || fail "io_vs_cp.sh exited with $?"

# The header: the CPU count.
grep -Eq '^CPUs: [0-9]+ this process may use, [0-9]+ online' <<< "$output" || fail "no CPU count"

# Each row's title, in order.
titles=$(grep -E '^[1-6]\. ' <<< "$output" | cut -c1-2 | tr -d '\n')
[[ $titles == "1.2.3.4.5.6." ]] || fail "rows printed: '$titles'"

# The text of row N (from its title to the next).
row() { awk -v n="$1" '/^[1-6]\. / { on = ($1 == n ".") } on' <<< "$output"; }
figure='best +[0-9.]+ s +median +[0-9.]+ s +[0-9.]+ GB/s +invol\. switches median [0-9]+ most [0-9]+'
for n in 1 2 3; do
  text=$(row "$n")
  [[ $(grep -Ec "$figure" <<< "$text") == 2 ]] || fail "row $n: not two sides with figures"
  grep -Eq 'quorvel / cp time: best [0-9.]+x +median [0-9.]+x' <<< "$text" || fail "row $n: no ratio"
  grep -Eq 'byte equality with QuorvelEncrypt: equal \([0-9]+ files\)' <<< "$text" ||
    fail "row $n: no byte equality"
done
grep -q 'equal (15 files)' <<< "$(row 2)" || fail "row 2: not all 15 outputs checked"
grep -q 'equal (100 files)' <<< "$(row 3)" || fail "row 3: not all 100 outputs checked"

text=$(row 4)
grep -Eq "quorvel encrypt -T 1 +$figure" <<< "$text" || fail "row 4: no figures of -T 1"
grep -Eq 'engine speed: best [0-9.]+x +median [0-9.]+x|AVX2 engine: not usable' <<< "$text" ||
  fail "row 4: no ratio to the engine"
grep -q 'byte equality with QuorvelEncrypt: equal (1 files)' <<< "$text" || fail "row 4: no byte equality"

text=$(row 5)
grep -Eq "QuorvelEncrypt +$figure" <<< "$text" || fail "row 5: no figures of the library"
grep -q 'of the command (-T 1) with QuorvelEncrypt: equal' <<< "$text" || fail "row 5: no byte equality"
if grep -q 'built without libcrypto' <<< "$text"; then
  grep -q 'OpenSSL speed: n/a' <<< "$text" || fail "row 5: no n/a without OpenSSL"
else
  grep -Eq 'OpenSSL speed: best [0-9.]+x +median [0-9.]+x' <<< "$text" || fail "row 5: no ratio"
  grep -q "OpenSSL's cipher text: equal" <<< "$text" || fail "row 5: OpenSSL's blocks not checked"
fi

# Row 6: the peak, and the bound read from the help text (a change of its
# wording that the script no longer reads fails here), the peak within it.
text=$(row 6)
grep -Eq 'peak RssAnon [0-9.]+ MiB' <<< "$text" || fail "row 6: no peak"
if [[ ${SANITIZED:-0} == 1 ]]; then
  verdict="not held to it: a sanitizer's build"
else
  verdict="within it"
fi
grep -Eq "bound in --help for T = [0-9]+: [0-9.]+ MiB \\([0-9.]+x of it, $verdict\\)" <<< "$text" ||
  fail "row 6: bound not read, or the peak above it"
grep -q 'byte equality with QuorvelEncrypt: equal (1 files)' <<< "$text" || fail "row 6: no byte equality"
! grep -q DIFFER <<< "$output" || fail "bytes differ"

# The byte check itself: an output with one byte changed is caught.
printf 'twelve bytes' > "$work/plain"
QUORVEL_KEY_FILE=$work/key.txt
printf '%s\n' 0123456789abcdeffedcba9876543210 > "$QUORVEL_KEY_FILE"
chmod 600 "$QUORVEL_KEY_FILE"
export QUORVEL_KEY_FILE
"$QUORVEL" encrypt -q -k "$QUORVEL_KEY_FILE" "$work/plain" "$work/plain.enc"
output=$("$IO_PROBE" check "$work/plain" "$work/plain.enc") || fail "check of an equal output failed"
byte=$(od -An -tu1 -j3 -N1 "$work/plain.enc" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 1)))" | dd of="$work/plain.enc" bs=1 seek=3 conv=notrunc status=none
if output=$("$IO_PROBE" check "$work/plain" "$work/plain.enc"); then fail "a changed byte was not caught"; fi
grep -q "^differ=" <<< "$output" || fail "no differ line"
echo "io_vs_cp.sh: every row printed, bytes equal; a changed byte caught"
