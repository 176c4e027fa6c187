#!/usr/bin/env bash
# velmur-say killed while it speaks into a file (SIGKILL: no handler runs)
# leaves its hidden temporary beside the output; the next run of the same
# output removes it. Nothing else goes: not the temporary of a run still
# writing the same output (in a pid namespace of its own where the system
# allows one, so that its id means nothing here), not other outputs'
# temporaries, not the user's files and folders that look alike.
#   say_kill_leftover_test.sh VELMUR_SAY DEMO_FOLDER WORK_FOLDER
set -u
say=$1 demo=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir/work" "$dir/outside" && cd "$dir/work" || exit 1
source "$(dirname "${BASH_SOURCE[0]}")/say_long_run.sh"
temps() { ls -A | grep -E '^\.long\.wav\.[0-9]+-[0-9a-f]{16}\.tmp$'; }

# A live run of the same output; its own sweep at start finds nothing yet.
wrapper=()
if unshare -Urpf --mount-proc true 2> /dev/null; then wrapper=(unshare -Urpf --mount-proc); fi
start_long_run "$say" "$demo" live-err.txt "${wrapper[@]}"
live=$long_run_pid
live_temp=$(temps)
if [ -z "$live_temp" ]; then echo "the live run has no temporary:"; ls -A; exit 1; fi

start_long_run "$say" "$demo" killed-err.txt
killed=$long_run_pid
kill -KILL "$killed"
wait "$killed"
killed_temp=$(temps | grep -v -x -e "$live_temp")
if [ -z "$killed_temp" ]; then echo "the killed run left no temporary:"; ls -A; exit 1; fi

stamp=0123456789abcdef
echo keep > ../outside/precious
gone=("$killed_temp" ".long.wav.2147483646-$stamp.tmp")
kept=("$live_temp" ".photos.2019-12.tmp/2019/12/a.jpg" ".notes.txt.99999-1f.tmp" ".long.wav.99999-1f.tmp"
      ".other.wav.2147483646-$stamp.tmp" ".long.wav.2147483645-$stamp.tmp/a.jpg" ".long.wav.2147483644-$stamp.tmp"
      ../outside/precious)
for f in "${gone[@]:1}" "${kept[@]:1}"; do mkdir -p "$(dirname "$f")"; [ -e "$f" ] || echo user > "$f"; done
rm .long.wav.2147483644-$stamp.tmp && ln -s ../outside/precious .long.wav.2147483644-$stamp.tmp
if [ "$(id -u)" -eq 0 ]; then
  kept+=(".long.wav.2147483643-$stamp.tmp") && echo theirs > "${kept[-1]}" && chown 12345:12345 "${kept[-1]}"
fi

"$say" --threads 2 -m "$demo" -o long.wav "Hello." 2>> err.txt || { cat err.txt; exit 1; }
status=0
for f in "${gone[@]}"; do
  if [ -e "$f" ]; then echo "not removed: $f"; status=1; fi
done
for f in "${kept[@]}" long.wav; do
  if [ ! -e "$f" ]; then echo "removed: $f"; status=1; fi
done
[ -L .long.wav.2147483644-$stamp.tmp ] || { echo "the link to a file outside was replaced"; status=1; }

# The live run killed in turn (its own process when a wrapper started it):
# its temporary now goes with the next run.
victim=$live
[ ${#wrapper[@]} -gt 0 ] && victim=$(cat "/proc/$live/task/$live/children" 2> /dev/null || pgrep -P "$live")
kill -KILL $victim
wait "$live"
"$say" --threads 2 -m "$demo" -o long.wav "Hello." 2>> err.txt || { cat err.txt; exit 1; }
if [ -e "$live_temp" ]; then echo "not removed once its run was killed: $live_temp"; status=1; fi

[ "$status" -eq 0 ] && echo "killed runs' temporaries removed; a live run's (${wrapper[*]:-same pid namespace}) and the user's files kept"
exit "$status"
