#!/usr/bin/env bash
# What stands at ./velmur-demo-checkpoint gives way only when it is the
# demo's: a folder whose files hold the demo's bytes, or a beginning of them
# (a write cut short). Such a folder is completed, and the run then speaks
# exactly as a run that wrote the demo afresh. Anything else is kept byte for
# byte, and the refusal says what was found there.
#   say_demo_folder_test.sh VELMUR_SAY WORK_FOLDER
set -u
say=$1 dir=$2
text="Hello again."
rm -rf "$dir" && mkdir -p "$dir/fresh" && cd "$dir/fresh" || exit 1
"$say" --threads 2 -o out.wav "$text" 2> err.txt || { cat err.txt; exit 1; }
ref=$dir/fresh/velmur-demo-checkpoint
status=0
bad() { echo "$name: $*"; status=1; }
# Every entry, its type, size and link target, and every file's digest.
snapshot() { find "$1" -printf '%p %y %s %l\n' | sort; find "$1" -type f -exec sha256sum {} + | sort; }
# Beginnings of the demo's files, some missing: what a run cut short leaves.
cut_short() {
  mkdir -p d/voices
  cp "$ref/config.json" d/
  head -c 1000 "$ref/model.safetensors" > d/model.safetensors
  head -c 100 "$ref/voices/alice.safetensors" > d/voices/alice.safetensors
}

# What the user may have at ./velmur-demo-checkpoint, planted as ./d.
own_weights() { cp -r "$ref" d && rm d/*.gguf && yes trained | head -c 300000 > d/model.safetensors; }
own_config() { mkdir d && echo '{"mine": true}' > d/config.json; }
longer_config() { mkdir d && cp "$ref/config.json" d/ && echo more >> d/config.json; }
regular_file() { echo notes > d; }
dangling_link() { ln -s nowhere d; }
link_to_folder() { mkdir elsewhere && cp "$ref/config.json" elsewhere/ && ln -s elsewhere d; }
link_inside() { cut_short && ln -s "$ref/tokenizer.json" d/tokenizer.json; }
other_folder() { cut_short && mkdir d/2019; }

# name | how it is planted | what the refusal says it found
refused=(
  "own weights, the .gguf files deleted|own_weights|its model.safetensors is not the file the demo writes"
  "only the user's config.json|own_config|its config.json is not the file the demo writes"
  "the demo's config.json and more|longer_config|its config.json is not the file the demo writes"
  "a regular file|regular_file|it is a file, not a folder"
  "a dangling link|dangling_link|it is a link to nowhere, which does not exist"
  "a link to a demo cut short|link_to_folder|it is a link to elsewhere)"
  "a demo file that is a link|link_inside|its tokenizer.json is a link"
  "a folder the demo does not make|other_folder|it holds other files, such as 2019"
)
for row in "${refused[@]}"; do
  IFS='|' read -r name plant want <<< "$row"
  case_dir="$dir/refused-${name// /-}"
  mkdir -p "$case_dir" && cd "$case_dir" || exit 1
  "$plant" && mv d velmur-demo-checkpoint || { bad "cannot plant"; continue; }
  before=$(snapshot velmur-demo-checkpoint)
  if "$say" --threads 2 -o out.wav "$text" 2> err.txt; then bad "taken over"; fi
  grep -qF "velmur-demo-checkpoint: not a demo checkpoint written by velmur-say ($want" err.txt ||
    bad "the message does not say '$want': $(cat err.txt)"
  [ "$(snapshot velmur-demo-checkpoint)" = "$before" ] || bad "changed"
  left=$(ls -A | grep -v -x -e velmur-demo-checkpoint -e err.txt -e elsewhere || true)
  [ -z "$left" ] || bad "left behind: $left"
done

empty_config() { mkdir d && : > d/config.json; }
# name | how it is planted
completed=(
  "files cut short, some missing|cut_short"
  "an empty config.json only|empty_config"
)
for row in "${completed[@]}"; do
  IFS='|' read -r name plant <<< "$row"
  case_dir="$dir/completed-${name// /-}"
  mkdir -p "$case_dir" && cd "$case_dir" || exit 1
  "$plant" && mv d velmur-demo-checkpoint || { bad "cannot plant"; continue; }
  "$say" --threads 2 -o out.wav "$text" 2> err.txt || bad "failed: $(cat err.txt)"
  diff -r "$ref" velmur-demo-checkpoint > /dev/null || bad "the demo differs from a fresh one"
  cmp -s "$dir/fresh/out.wav" out.wav || bad "the audio differs from a fresh demo's"
  left=$(ls -A | grep -v -x -e velmur-demo-checkpoint -e err.txt -e out.wav || true)
  [ -z "$left" ] || bad "left behind: $left"
done
[ $status = 0 ] && echo "the demo's own folders completed, everything else kept"
exit $status
