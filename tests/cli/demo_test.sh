#!/usr/bin/env bash
# tools/demo with a built command: "demo: OK" and a key that stays; and
# "demo: FAILED" with a non-zero status when a file or the command fails.
#   demo_test.sh DEMO QUORVEL
set -uo pipefail
demo="$1"
quorvel="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
problems=0
problem() {
  echo "demo_test: $*" >&2
  problems=$((problems + 1))
}
export QUORVEL_DEMO_DIR="$scratch/keys"

QUORVEL_DEMO_COMMAND="$quorvel" "$demo" >"$scratch/out" 2>"$scratch/err"
status=$?
[[ $status -eq 0 ]] || problem "the demo failed ($status): $(cat "$scratch/err")"
[[ "$(tail -n 1 "$scratch/out")" == "demo: OK" ]] || problem "no 'demo: OK' line: $(cat "$scratch/out")"
grep -q "^the command: *$quorvel\$" "$scratch/out" || problem "the command's path is not shown"
key="$QUORVEL_DEMO_DIR/demo.key"
grep -q "$key" "$scratch/out" || problem "the key's path is not shown"
grep -q "^rekeyed: .*decrypts with a fresh key" "$scratch/out" || problem "no rekey line: $(cat "$scratch/out")"
[[ -f "$key" ]] || problem "the key shown is gone after the demo"
[[ "$(stat -c %a "$key" 2>/dev/null)" == 600 ]] || problem "the key is not owner-only"
first_key="$(cat "$key" 2>/dev/null)"

# Again: the same key, used, not replaced.
QUORVEL_DEMO_COMMAND="$quorvel" "$demo" >"$scratch/out" 2>"$scratch/err" ||
  problem "the second demo failed: $(cat "$scratch/err")"
grep -q "from an earlier run" "$scratch/out" || problem "the earlier key is not said to be reused"
[[ "$(cat "$key" 2>/dev/null)" == "$first_key" ]] || problem "the key was replaced"

# Failures end with the FAILED line and a non-zero status.
for run in "missing-sample" "failing-command"; do
  if [[ $run == missing-sample ]]; then
    QUORVEL_DEMO_COMMAND="$quorvel" "$demo" "$scratch/nosuch.txt" >"$scratch/out" 2>"$scratch/err"
  else
    QUORVEL_DEMO_COMMAND=false "$demo" >"$scratch/out" 2>"$scratch/err"
  fi
  status=$?
  [[ $status -ne 0 ]] || problem "$run: exit status 0"
  grep -q "^demo: FAILED" "$scratch/err" || problem "$run: no 'demo: FAILED' line: $(cat "$scratch/err")"
  ! grep -q "demo: OK" "$scratch/out" || problem "$run: says 'demo: OK'"
done

[[ $problems -eq 0 ]] && echo "demo_test: all passed"
exit $((problems > 0))
