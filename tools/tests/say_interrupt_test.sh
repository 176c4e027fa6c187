#!/usr/bin/env bash
# velmur-say stopped by a signal while it speaks into a file: the hidden
# temporary beside the output is removed, no output appears, and the program
# dies of the signal (status 128 + its number). With "replaced", a file of the
# user's takes the temporary's name first: it must survive the handler.
#   say_interrupt_test.sh VELMUR_SAY DEMO_FOLDER WORK_FOLDER INT|TERM [replaced]
set -u
say=$1 demo=$2 dir=$3 sig=$4 mode=${5:-}
set -m  # job control: the background job keeps SIGINT instead of ignoring it
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
source "$(dirname "${BASH_SOURCE[0]}")/say_long_run.sh"
start_long_run "$say" "$demo"
pid=$long_run_pid
keep=()
if [ "$mode" = replaced ]; then
  temp=$(ls -A | grep '^\.long\.wav\..*\.tmp$')
  mv -- "$temp" moved.tmp && echo "the user's own" > "$temp" || exit 1
  keep=(-e "$temp" -e moved.tmp)
fi
kill -"$sig" "$pid"
wait "$pid"
status=$?
want=$((128 + $(kill -l "$sig")))
left=$(ls -A | grep -v -x -e text.txt -e err.txt "${keep[@]}")
if [ "$status" -ne "$want" ] || [ -n "$left" ]; then
  echo "status $status (want $want); left behind: ${left:-nothing}"; cat err.txt; exit 1
fi
if [ "$mode" = replaced ] && [ "$(cat -- "$temp" 2> /dev/null)" != "the user's own" ]; then
  echo "the file that took the temporary's name is gone or changed"; exit 1
fi
echo "SIG$sig: status $status, nothing of ours left behind $mode"
