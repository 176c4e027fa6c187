#!/usr/bin/env bash
# velmur-say killed while it speaks into a file (SIGKILL: no handler runs)
# leaves its hidden temporary beside the output; the next run that writes into
# the same folder removes it, and the temporaries of every process that is gone,
# but nothing of a live process and nothing else.
#   say_kill_leftover_test.sh VELMUR_SAY DEMO_FOLDER WORK_FOLDER
set -u
say=$1 demo=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
source "$(dirname "${BASH_SOURCE[0]}")/say_long_run.sh"
start_long_run "$say" "$demo"
killed=$long_run_pid
kill -KILL "$killed"
wait "$killed"
left=$(ls -A | grep -E "^\.long\.wav\.$killed-[0-9a-f]+\.tmp$")
if [ -z "$left" ]; then echo "the killed run left no temporary:"; ls -A; exit 1; fi

dead=2147483646  # beyond any pid_max: never a process
gone=(".other.wav.$dead-1f.tmp" ".x.$dead-0.tmp")
# This script's own id is live while the next run sweeps; the rest are not
# exactly the writer's temporary names.
kept=(".other.wav.$$-1f.tmp" "other.wav.$dead-1f.tmp" ".other.wav.$dead.tmp" ".other.wav.$dead-xyz.tmp"
      ".other.wav.$dead-1f.tmp.keep" ".other.wav.-1f.tmp" "..$dead-1f.tmp")
for f in "${gone[@]}" "${kept[@]}"; do echo partial > "$f"; done

"$say" --threads 2 -m "$demo" -o short.wav "Hello." 2>> err.txt || { cat err.txt; exit 1; }
status=0
# An id the killed run had may have been given to a new process since: its temporary then waits.
if kill -0 "$killed" 2> /dev/null; then echo "pid $killed was reused: not checking $left"; else gone+=("$left"); fi
for f in "${gone[@]}"; do
  if [ -e "$f" ]; then echo "not removed: $f"; status=1; fi
done
for f in "${kept[@]}" short.wav; do
  if [ ! -e "$f" ]; then echo "removed: $f"; status=1; fi
done
[ "$status" -eq 0 ] && echo "the temporaries of gone processes removed, everything else kept"
exit "$status"
