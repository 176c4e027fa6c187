#!/usr/bin/env bash
# A demo checkpoint cut short (a full disk, a kill) must not stop later runs:
# the folder an older version left half-written and the hidden sibling of a
# killed run (its claim's marker held by no one) give way, and the next run
# writes the demo whole and speaks. A look-alike without the marker stays, and
# so does a folder of the demo's name that holds anything the demo does not
# write: the run refuses it by name instead.
#   say_demo_recovery_test.sh VELMUR_SAY WORK_FOLDER
set -eu
say=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir/fresh" && cd "$dir/fresh"
"$say" --threads 2 -o out.wav "Hello again."
cd "$dir"
# The beginnings of the files a whole run writes, the later ones missing.
mkdir velmur-demo-checkpoint
head -c 600 fresh/velmur-demo-checkpoint/config.json > velmur-demo-checkpoint/config.json
head -c 1000 fresh/velmur-demo-checkpoint/model.safetensors > velmur-demo-checkpoint/model.safetensors
sibling=.velmur-demo-checkpoint.2147483646-0123456789abcdef.tmp
mkdir -p "$sibling/voices" && echo partial > "$sibling/model.safetensors" && : > "$sibling/.velmur-claim"
unmarked=.velmur-demo-checkpoint.2147483645-0123456789abcdef.tmp
mkdir -p "$unmarked/2019/12" && echo photo > "$unmarked/2019/12/a.jpg"
"$say" --threads 2 -o out.wav "Hello again."
test -s velmur-demo-checkpoint/tokenizer.json
test -s velmur-demo-checkpoint/voices/bob.safetensors
cmp fresh/out.wav out.wav
test -s "$unmarked/2019/12/a.jpg"
test ! -e velmur-demo-checkpoint/.velmur-claim
left=$(ls -A | grep -v -x -e velmur-demo-checkpoint -e out.wav -e "$unmarked" -e fresh || true)
if [ -n "$left" ]; then echo "left behind: $left"; exit 1; fi

mkdir "$dir/theirs" && cd "$dir/theirs"
mkdir -p velmur-demo-checkpoint/voices
echo '{"truncated":' > velmur-demo-checkpoint/config.json
echo mine > velmur-demo-checkpoint/voices/notes.txt
if "$say" --threads 2 -o out.wav "Hello." 2> err.txt; then echo "a folder of the user's was taken over"; exit 1; fi
grep -q "velmur-demo-checkpoint: not a demo checkpoint written by velmur-say" err.txt || { cat err.txt; exit 1; }
test "$(cat velmur-demo-checkpoint/voices/notes.txt)" = mine
test -s velmur-demo-checkpoint/config.json
test ! -e out.wav
left=$(ls -A | grep -v -x -e velmur-demo-checkpoint -e err.txt || true)
if [ -n "$left" ]; then echo "left behind: $left"; exit 1; fi
echo "demo rewritten, nothing left behind; the user's look-alike kept"
