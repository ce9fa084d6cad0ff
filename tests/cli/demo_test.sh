#!/usr/bin/env bash
# tools/demo with a built command: "demo: OK" and a key that stays; and
# "demo: FAILED" with a non-zero status when a file or the command fails.
# With a stand-in for tools/setup: what is missing is said before it is
# installed, with tools/setup's own lines and without apt-get's.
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

# The packages: a stand-in for tools/setup that lacks two until it has
# installed them (or fails to, with FAKE_FAIL set).
export FAKE_DONE="$scratch/installed"
cat >"$scratch/setup" <<'FAKE'
#!/bin/bash
if [[ $1 == --check ]]; then
  [[ -f "$FAKE_DONE" ]] && { echo "tools/setup: everything default needs is installed"; exit 0; }
  echo "tools/setup: missing for default: g++ cmake" >&2
  echo "Install them with 'tools/setup default' (as root, or with sudo), or as root with:" >&2
  exit 1
fi
echo "tools/setup: missing for default: g++ cmake" >&2
echo "tools/setup: /usr/bin/apt-get install -y --no-install-recommends g++ cmake"
echo "Setting up g++ (4:12.2.0-3) ..."
[[ -z "${FAKE_FAIL:-}" ]] || { echo "E: Unable to fetch some archives" >&2; exit 100; }
touch "$FAKE_DONE"
echo "tools/setup: everything default needs is installed"
FAKE
export QUORVEL_DEMO_SETUP="$scratch/setup"
FAKE_FAIL=1 QUORVEL_DEMO_COMMAND="$quorvel" "$demo" >"$scratch/out" 2>"$scratch/err"
status=$?
[[ $status -ne 0 ]] || problem "a failed install: exit status 0"
grep -q "^demo: FAILED: tools/setup default" "$scratch/err" || problem "a failed install: no FAILED line: $(cat "$scratch/err")"
grep -q "E: Unable to fetch" "$scratch/err" || problem "a failed install: apt-get's words are not shown"
QUORVEL_DEMO_COMMAND="$quorvel" "$demo" >"$scratch/out" 2>"$scratch/err" ||
  problem "the demo that installs failed: $(cat "$scratch/err")"
said=$(sed -n '1,/^the command:/p' "$scratch/out")
expected="== checking the packages of the default preset (tools/setup default)
The default preset needs Debian packages this machine lacks:
  g++ cmake
They are the C++ compiler, CMake and Ninja that build the command, and
GoogleTest and the tools the test suite uses (lintian, valgrind, zsh, fish, ...)."
[[ "$said" == "$expected"* ]] || problem "what is missing is not said first: $said"
grep -qx "tools/setup installs them now, as root or through sudo:" <<<"$said" || problem "the install is not announced: $said"
grep -qx "tools/setup: /usr/bin/apt-get install -y --no-install-recommends g++ cmake" <<<"$said" ||
  problem "tools/setup's own lines are not shown: $said"
! grep -q "Setting up" "$scratch/out" || problem "apt-get's lines are shown: $said"
[[ "$(tail -n 1 "$scratch/out")" == "demo: OK" ]] || problem "no 'demo: OK' after the install"
QUORVEL_DEMO_COMMAND="$quorvel" "$demo" >"$scratch/out" 2>"$scratch/err" ||
  problem "the demo with everything installed failed: $(cat "$scratch/err")"
grep -qx "everything it needs is installed" "$scratch/out" && ! grep -q "lacks" "$scratch/out" ||
  problem "with nothing missing: $(head -n 3 "$scratch/out")"

[[ $problems -eq 0 ]] && echo "demo_test: all passed"
exit $((problems > 0))
