#!/usr/bin/env bash
# Makes the Debian packages of the build tree with cpack under umask 077, as
# a careful builder would, and checks them as Debian would take them: every
# folder 0755 and every file 0644, or 0755 for the programs in usr/bin; then
# lintian on each package, which must report no error and no warning (a
# warning that stays is overridden, with its reason, in the package's
# overrides file: cmake/debian/PACKAGE.lintian-overrides), and no override
# that no longer matches a tag.
# Usage: run_lintian_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1 cpack=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-lintian-XXXXXX")
trap 'rm -rf "$work"' EXIT
# shellcheck source=common.sh
. "$here/common.sh"

command -v lintian >/dev/null \
  || fail "lintian is not installed: tools/setup installs it (tools/setup default)"

umask 077
make_debian_packages "$build" "$cpack"

for package in "${debian_packages[@]}"; do
  # mode, then name, of each entry; symbolic links have no mode of their own.
  dpkg-deb --fsys-tarfile "${deb[$package]}" | tar -tv | awk '{print $1, $6}' >"$work/modes-$package"
  while read -r mode name; do
    case "$mode" in
      l*) continue ;;
      d*) want=drwxr-xr-x ;;
      *) case "$name" in ./usr/bin/*) want=-rwxr-xr-x ;; *) want=-rw-r--r-- ;; esac ;;
    esac
    [ "$mode" = "$want" ] || fail "$package: $name is $mode, not $want (built under umask 077)"
  done <"$work/modes-$package"
done

# Info tags are shown, not failed on; unused and mismatched overrides fail.
status=0
lintian --fail-on error,warning --display-level '>=info' --tag-display-limit 0 \
  "${deb[@]}" >"$work/lintian.log" 2>&1 || status=$?
cat "$work/lintian.log"
[ "$status" = 0 ] || fail "lintian reports errors or warnings (status $status)"
! grep -E '(unused|mismatched)-override' "$work/lintian.log" \
  || fail "an override of cmake/debian/*.lintian-overrides matches no tag"
