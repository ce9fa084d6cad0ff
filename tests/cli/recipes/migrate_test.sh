#!/usr/bin/env bash
# The migration recipe of doc/command.md, taken from the document as it is
# written and run: a tree of Quorvel files (names with spaces, a line feed,
# a dash, a quote) moved to gpg and to age, each where it is installed (at
# least one must be: tools/setup default installs age), each result opened
# and compared with the plain text, a file under another key left as it was
# and named, a .part of a killed run made again, and a second run that has
# nothing left to do. No file but the .enc, the new ones and the .part
# being written ever holds what the run makes.
#   migrate_test.sh QUORVEL DOC
source "$(dirname "$0")/common.sh" "$@"
export PATH="$bin:$PATH"
have_gpg=0 have_age=0
export GNUPGHOME="$scratch/gnupg"
mkdir -m 700 "$GNUPGHOME"
# gpg that can seal: a bare gpg without its agent (Debian's gpg without
# gpg-agent) cannot take a passphrase, and the recipe needs both.
printf 'probe\n' >"$scratch/probe-pass"
if command -v gpg >/dev/null &&
  printf 'probe' | gpg --batch --quiet --yes --pinentry-mode loopback \
    --passphrase-file "$scratch/probe-pass" --symmetric -o "$scratch/probe.gpg" 2>/dev/null; then
  have_gpg=1
fi
command -v age >/dev/null && command -v age-keygen >/dev/null && have_age=1
if [[ $have_gpg$have_age == 00 ]]; then
  problem "neither gpg (with its agent) nor age is installed (tools/setup default installs age)"
  exit 1
fi

# The recipe: the shell block after the "recipe: migrate" marker.
awk '/<!-- recipe: migrate -->/ { on = 1; next }
     on && /^```sh/ { inside = 1; next }
     inside && /^```/ { exit }
     inside { print }' "$doc" >"$scratch/recipe.sh"
grep -q '^migrate_tree()' "$scratch/recipe.sh" || { problem "no recipe in $doc"; exit 1; }
source "$scratch/recipe.sh"

key="$shared/quorvel.key"
printf 'correct horse battery staple\n' >"$scratch/pass"
# The tree as Quorvel has it, and the plain text kept aside for the end.
"$quorvel" encrypt -q -k "$key" -S .enc -r "$archive" || problem "encrypt failed"
cp -a "$archive" "$scratch/plain"
find "$archive" -type f ! -name '*.enc' -delete
# A file under another key, with a short last block: check refuses it.
"$quorvel" keygen "$scratch/other.key" >/dev/null
printf 'under another key: its last block is short.\n' >"$scratch/other"
"$quorvel" encrypt -q -k "$scratch/other.key" "$scratch/other" "$archive/other.enc"

migrate() {
  local to=$1 secret=$2
  migrate_tree "$archive" "$key" "$to" "$secret" 2>"$scratch/err"
}
check_migrated() {
  local to=$1 name back
  for name in "${names[@]}"; do
    [[ -e "$name.enc" ]] && problem "$(printf '%q' "$name.enc") is still there ($to)"
    [[ -f "$name.$to" ]] || { problem "no $(printf '%q' "$name.$to")"; continue; }
    if [[ $to == gpg ]]; then
      gpg --batch --quiet --pinentry-mode loopback --passphrase-file "$scratch/pass" \
        --decrypt "$name.$to" >"$scratch/back" 2>/dev/null
    else
      age -d -i "$scratch/age.key" "$name.$to" >"$scratch/back"
    fi || problem "cannot open $(printf '%q' "$name.$to")"
    cmp -s "$scratch/back" "$scratch/plain/${name#"$archive"/}" ||
      problem "$(printf '%q' "$name") did not come through ($to)"
  done
  [[ -f "$archive/other.enc" ]] || problem "the file under another key was removed"
  grep -q "not migrated: .*other.enc" "$scratch/err" ||
    problem "the file under another key was not named: $(cat "$scratch/err")"
  find "$archive" -name '*.part' | grep -q . && problem "a .part file was left"
  find "$archive" -type f ! -name '*.enc' ! -name "*.$to" | grep -q . &&
    problem "a file that is neither: $(find "$archive" -type f ! -name '*.enc' ! -name "*.$to")"
}

# One format: a .part a killed run left (cut short), the run, the check,
# a run again; then the tree is put back under Quorvel's format.
round() {
  local to=$1 secret=$2 name first="${names[0]}"
  head -c 10 "$first.enc" >"$first.$to.part"
  migrate "$to" "$secret" && problem "a run with a wrong file ended with status 0 ($to)"
  check_migrated "$to"
  migrate "$to" "$secret"
  grep -q "not migrated: .*other.enc" "$scratch/err" || problem "the second run did not name it"
  for name in "${names[@]}"; do
    "$quorvel" encrypt -q -k "$key" "$scratch/plain/${name#"$archive"/}" "$name.enc" &&
      rm "$name.$to"
  done
}
if [[ $have_gpg == 1 ]]; then round gpg "$scratch/pass"; fi
if [[ $have_age == 1 ]]; then
  age-keygen -o "$scratch/age.key" 2>/dev/null
  round age "$scratch/age.key"
fi
[[ $have_gpg == 1 ]] || echo "migrate_test: gpg cannot seal here (not installed, or no gpg-agent): age only"
[[ $have_age == 1 ]] || echo "migrate_test: age is not installed here: gpg only"

[[ $problems -eq 0 ]] && echo "migrate_test: OK"
exit $((problems > 0))
