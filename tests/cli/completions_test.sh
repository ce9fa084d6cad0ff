#!/usr/bin/env bash
# The shell completions against the command: the bash one completes command
# words, options and file names (run as bash runs it: COMP_WORDS, COMP_CWORD
# and the function, then COMPREPLY); the fish one completes command words
# (complete -C); the zsh and fish ones are valid in their shells (zsh -n,
# fish -n). And the texts agree: every long option and command word of
# `quorvel --help` is in each completion, in README.md and in quorvel(1).
# Usage: completions_test.sh QUORVEL COMPLETIONS_DIR README MAN_PAGE
set -euo pipefail
quorvel=$(realpath "$1") completions=$(realpath "$2") readme=$3 page=$4
fail() { echo "FAILED: $*" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/tree/sub" "$scratch/out dir"
touch "$scratch/tree/a.txt" "$scratch/tree/with space.txt" "$scratch/key.key"

# The completions bash offers for the words (the last is being typed), one
# a line, sorted.
bash_complete() {
  (cd "$scratch" && bash -c '
    source "$0"
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    _quorvel
    printf "%s\n" "${COMPREPLY[@]}"' "$completions/quorvel.bash" "$@") | sort
}
expect() {
  local want=$1
  shift
  local got
  got=$(bash_complete "$@")
  [[ "$got" == "$want" ]] || fail "bash completion of '$*': got [$got], expected [$want]"
}
nl=$'\n'
expect "encrypt" quorvel enc
expect "check${nl}decrypt${nl}encrypt${nl}help${nl}keygen${nl}rekey" quorvel ""
expect "rekey" quorvel -q re
expect "--output-dir" quorvel encrypt --ou
expect "--recursive${nl}--rm" quorvel decrypt -S .enc --r
expect "--lenient" quorvel decrypt --le
expect "" quorvel encrypt --le
expect "--new-key${nl}--null" quorvel rekey --n
expect "--force" quorvel encrypt --fo
expect "" quorvel rekey --fo
expect "tree/a.txt${nl}tree/sub${nl}tree/with space.txt" quorvel encrypt -S .enc tree/
expect "out dir" quorvel encrypt -S .enc -o ou
expect "key.key" quorvel rekey -k tree/a.txt --new-key ke
expect "keygen" quorvel help key
# A name holding a line feed is one candidate, whole.
touch "$scratch/line${nl}feed.txt"
lf_count=$(cd "$scratch" && bash -c 'source "$0"; COMP_WORDS=(quorvel encrypt lin); COMP_CWORD=2
  _quorvel; echo "${#COMPREPLY[@]}:${COMPREPLY[0]}"' "$completions/quorvel.bash")
[[ "$lf_count" == "1:line${nl}feed.txt" ]] || fail "bash completes a name with a line feed as [$lf_count]"
expect "key.key" quorvel encrypt -k key

command -v zsh >/dev/null || fail "zsh is not installed (tools/setup default installs it)"
command -v fish >/dev/null || fail "fish is not installed (tools/setup default installs it)"
zsh -n "$completions/_quorvel" || fail "zsh -n refuses _quorvel"
fish -n "$completions/quorvel.fish" || fail "fish -n refuses quorvel.fish"
fish_got=$(HOME="$scratch" XDG_CONFIG_HOME="$scratch" fish --no-config -c \
  "source '$completions/quorvel.fish'; complete -C 'quorvel rek'; complete -C 'quorvel rekey --new'" |
  cut -f1)
[[ "$fish_got" == "rekey${nl}--new-key" ]] || fail "fish completes [$fish_got]"

help=$("$quorvel" --help)
options=$(grep -oE -- '--[a-z][a-z-]*[a-z]' <<<"$help" | sort -u)
words=$(grep -oE '^( *Usage:)? +quorvel [a-z|]+' <<<"$help" | sed 's/.*quorvel //' | tr '|' '\n' | sort -u)
[[ -n "$options" && -n "$words" ]] || fail "no options or command words in quorvel --help"
for file in "$completions/quorvel.bash" "$completions/_quorvel" "$completions/quorvel.fish" "$readme"; do
  for option in $options; do
    if [[ $file == *.fish ]]; then
      grep -qE -- "-l ${option#--}( |$)" "$file" || fail "$option (quorvel --help) is not in $file"
    else
      grep -qF -- "$option" "$file" || fail "$option (quorvel --help) is not in $file"
    fi
  done
  for word in $words; do
    grep -qw -- "$word" "$file" || fail "the command word $word is not in $file"
  done
done
for word in $words; do
  [[ $word == help ]] || grep -q "^\.B quorvel $word" "$page" || fail "$word is not in the SYNOPSIS of $page"
done
echo "completions: OK"
