#!/usr/bin/env bash
# The GNU parallel recipe of doc/command.md over "remote" hosts: an ssh in
# its place runs each batch on this machine from an empty environment, so
# what the recipe does not pass on the command line (an exported
# QUORVEL_KEY_FILE) is not there, as over real ssh.
#   parallel_test.sh QUORVEL DOC
source "$(dirname "$0")/common.sh" "$@"
if ! command -v parallel >/dev/null; then
  echo "parallel_test: skipped: GNU parallel is not installed"
  exit 0
fi

# ssh [options] HOST [--] COMMAND...: the command joined and given to the
# login shell, as ssh does; each host's batches are counted.
cat >"$bin/ssh" <<SSH
#!/bin/sh
while [ \$# -gt 0 ]; do case "\$1" in -*) shift;; *) break;; esac; done
host=\$1; shift
[ "\$1" = "--" ] && shift
echo "\$host" >>"$scratch/hosts"
exec ${remote_env[*]} /bin/sh -c "\$*"
SSH
chmod +x "$bin/ssh"

doc_has "parallel --pipe --recend '\\0' -N 10000 --sshlogin host1,host2,host3"
doc_has "quorvel encrypt -q -k /shared/quorvel.key -S .enc -0 --files-from -"
# The recipe, with batches of 10 names so that both hosts get some.
find "$archive" -type f ! -name '*.enc' -print0 |
  parallel --pipe --recend '\0' -N 10 --ssh "$bin/ssh" --sshlogin 1/host1,1/host2 \
    quorvel encrypt -q -k "$shared/quorvel.key" -S .enc -0 --files-from - \
    >"$scratch/out" 2>&1 || problem "the recipe failed: $(cat "$scratch/out")"
check_archive
[[ "$(sort -u "$scratch/hosts" 2>/dev/null | wc -l)" -eq 2 ]] ||
  problem "the batches did not go to both hosts: $(sort "$scratch/hosts" | uniq -c)"

# Without -k the remote side has no key: the recipe needs it.
rm -f "$archive/plain.enc"
printf '%s\0' "$archive/plain" |
  parallel --pipe --recend '\0' --ssh "$bin/ssh" --sshlogin 1/host1 \
    quorvel encrypt -q -S .enc -0 --files-from - >"$scratch/out" 2>&1 &&
  problem "a remote run found a key it was not given"
[[ -e "$archive/plain.enc" ]] && problem "an output was written without the key"

[[ $problems -eq 0 ]] && echo "parallel_test: OK"
exit $((problems > 0))
