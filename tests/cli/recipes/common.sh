# What the recipe tests share: a tree of names that break naive lists
# (spaces, a line feed, a leading dash, a quote), a key on a "shared" path,
# a remote side that starts from an empty environment as sshd gives one, and
# the check that every file was encrypted exactly once.
#   source common.sh QUORVEL DOC
set -uo pipefail
quorvel="$1"
doc="$2"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
problems=0
problem() {
  echo "$(basename "$0"): $*" >&2
  problems=$((problems + 1))
}

archive="$scratch/archive"
shared="$scratch/shared"
bin="$scratch/bin"
mkdir -p "$archive/a b/deep" "$archive/-x" "$shared" "$bin"
ln -s "$quorvel" "$bin/quorvel"
names=("$archive/plain" "$archive/a b/with space" "$archive/a b/deep/line
feed" "$archive/-x/-dash" "$archive/a b/it's")
for i in $(seq 1 40); do names+=("$archive/a b/deep/f$i"); done
for name in "${names[@]}"; do head -c $((${#name} * 7)) /dev/urandom >"$name"; done
"$quorvel" keygen "$shared/quorvel.key" >/dev/null || problem "keygen failed"
# The variable a local run would have: the remote side must not need it.
export QUORVEL_KEY_FILE="$scratch/not-the-key"

# The remote side: the command from an empty environment, as sshd starts it
# (HOME, USER, LOGNAME, SHELL and a PATH where quorvel is installed).
remote_env=(env -i HOME="$HOME" USER="$(id -un)" LOGNAME="$(id -un)" SHELL=/bin/sh
            PATH="$bin:/usr/bin:/bin")

# Every FILE has its FILE.enc, made once, that decrypts to it.
check_archive() {
  local name count
  for name in "${names[@]}"; do
    if [[ ! -f "$name.enc" ]]; then
      problem "no output for $(printf '%q' "$name")"
      continue
    fi
    "$quorvel" decrypt -q -k "$shared/quorvel.key" "$name.enc" - >"$scratch/back" ||
      problem "cannot decrypt $(printf '%q' "$name.enc")"
    cmp -s "$name" "$scratch/back" || problem "$(printf '%q' "$name") did not come back"
  done
  count="$(find "$archive" -type f -name '*.enc' -print0 | tr -cd '\0' | wc -c)"
  [[ "$count" -eq "${#names[@]}" ]] || problem "$count outputs for ${#names[@]} files"
  find "$archive" -name '*.enc.enc' -print0 | grep -qz . && problem "a file was encrypted twice"
}

# The recipe's command line as doc/command.md shows it, for the test to run.
doc_has() {
  grep -qF -- "$1" "$doc" || problem "doc/command.md no longer shows: $1"
}
