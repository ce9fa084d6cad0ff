#!/usr/bin/env bash
# The manual page against the command: every long option `quorvel --help`
# shows, and every command word of its usage, has an entry in quorvel(1), and
# the page has the sections a manual page of a command has. When groff is
# installed, the page must format without a warning.
# Usage: check_man_page.sh QUORVEL MAN_PAGE
set -euo pipefail
quorvel=$1 page=$2
fail() { echo "FAILED: $*" >&2; exit 1; }

help=$("$quorvel" --help)
[ -n "$help" ] || fail "quorvel --help printed nothing"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" SECURITY EXAMPLES; do
  grep -qx "\.SH \"\{0,1\}$section\"\{0,1\}" "$page" || fail "no section $section in $page"
done
# In roff a hyphen in an option is written \-.
options=$(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
for option in $options; do
  grep -qF -- "${option//-/\\-}" "$page" || fail "$option (quorvel --help) is not in $page"
done
for word in encrypt decrypt keygen; do
  grep -q "^\.B quorvel $word" "$page" || fail "the command word $word is not in the SYNOPSIS"
done
if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
fi
