#!/usr/bin/env bash
# velmur-say stopped by a signal while it speaks into a file: the hidden
# temporary beside the output is removed, no output appears, and the program
# dies of the signal (status 128 + its number).
#   say_interrupt_test.sh VELMUR_SAY DEMO_FOLDER WORK_FOLDER INT|TERM
set -u
say=$1 demo=$2 dir=$3 sig=$4
set -m  # job control: the background job keeps SIGINT instead of ignoring it
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
# Far more text than is spoken before the signal arrives.
for i in $(seq 2000); do echo "Sentence $i has a few words in it, and then some more."; done > text.txt
"$say" --threads 2 -m "$demo" -f text.txt -o long.wav 2> err.txt &
pid=$!
# Synthesis has begun once the model is reported loaded (the temporary exists from before).
until grep -q '^loaded ' err.txt; do
  if ! kill -0 "$pid" 2> /dev/null; then
    echo "velmur-say ended before the signal:"; cat err.txt; exit 1
  fi
  sleep 0.05
done
kill -"$sig" "$pid"
wait "$pid"
status=$?
want=$((128 + $(kill -l "$sig")))
left=$(ls -A | grep -v -x -e text.txt -e err.txt)
if [ "$status" -ne "$want" ] || [ -n "$left" ]; then
  echo "status $status (want $want); left behind: ${left:-nothing}"; cat err.txt; exit 1
fi
echo "SIG$sig: status $status, nothing left behind"
