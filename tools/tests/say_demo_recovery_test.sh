#!/usr/bin/env bash
# A demo checkpoint cut short (a full disk, a kill) must not stop later runs:
# the folder an older version left half-written and the hidden sibling of a
# killed run give way, and the next run writes the demo whole and speaks.
#   say_demo_recovery_test.sh VELMUR_SAY WORK_FOLDER
set -eu
say=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"
mkdir velmur-demo-checkpoint
echo '{"truncated":' > velmur-demo-checkpoint/config.json
head -c 1000 /dev/zero > velmur-demo-checkpoint/model.safetensors
sibling=.velmur-demo-checkpoint.2147483646.tmp  # no such process
mkdir -p "$sibling/voices" && echo partial > "$sibling/model.safetensors"
"$say" --threads 2 -o out.wav "Hello again."
test -s velmur-demo-checkpoint/tokenizer.json
test -s velmur-demo-checkpoint/voices/bob.safetensors
test -s out.wav
left=$(ls -A | grep -v -x -e velmur-demo-checkpoint -e out.wav || true)
if [ -n "$left" ]; then echo "left behind: $left"; exit 1; fi
echo "demo rewritten, nothing left behind"
