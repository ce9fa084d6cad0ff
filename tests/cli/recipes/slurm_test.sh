#!/usr/bin/env bash
# The array-job recipe of doc/command.md: each of N tasks, started from an
# empty environment but for the task's number as the scheduler sets it,
# takes its share of one NUL-separated list; together they encrypt every
# name once, names with line feeds included.
#   slurm_test.sh QUORVEL DOC
source "$(dirname "$0")/common.sh" "$@"

doc_has "find /archive -type f ! -name '*.enc' -print0 > /shared/list"
doc_has "split -t '\\0' -n \"r/\$((SLURM_ARRAY_TASK_ID + 1))/16\" /shared/list |"
doc_has "quorvel encrypt -q -k /shared/quorvel.key -S .enc -0 --files-from -"
find "$archive" -type f ! -name '*.enc' -print0 >"$shared/list"
tasks=4
for task in $(seq 0 $((tasks - 1))); do
  "${remote_env[@]}" SLURM_ARRAY_TASK_ID="$task" /bin/sh -c "
    split -t '\\0' -n \"r/\$((SLURM_ARRAY_TASK_ID + 1))/$tasks\" '$shared/list' |
      quorvel encrypt -q -k '$shared/quorvel.key' -S .enc -0 --files-from -" \
    >"$scratch/out" 2>&1 || problem "task $task failed: $(cat "$scratch/out")"
done
check_archive

[[ $problems -eq 0 ]] && echo "slurm_test: OK"
exit $((problems > 0))
