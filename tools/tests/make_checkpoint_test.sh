#!/usr/bin/env bash
# make_checkpoint -o on a folder of the user's: a link at config.json to the
# user's file and the user's own tokenizer.json. The run is refused, naming
# the folder, and nothing there or beside it changes. A new name gets a
# checkpoint, the same bytes on every run. The current folder is refused, and
# an empty private folder stays private once filled.
#   make_checkpoint_test.sh MAKE_CHECKPOINT WORK_FOLDER
set -u
tool=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir/home" || exit 1
cd "$dir/home" || exit 1
err=$dir/err.txt
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
listing() { (find . -printf '%y %p %l\n' | sort; find . -type f -exec sha256sum {} + | sort); }

echo "precious thesis draft" > thesis.txt
mkdir ckpt
ln -s ../thesis.txt ckpt/config.json
echo "my own notes" > ckpt/tokenizer.json
before=$(listing)
"$tool" -o ckpt 2> "$err"
rc=$?
[ "$rc" != 0 ] || fail "make_checkpoint -o ckpt over the user's folder exited 0"
grep -qx "make_checkpoint: ckpt already exists and is not an empty folder" "$err" ||
  fail "no message naming the output: $(cat "$err")"
[ "$(cat thesis.txt)" = "precious thesis draft" ] || fail "thesis.txt changed: $(head -c 80 thesis.txt)"
[ "$(cat ckpt/tokenizer.json)" = "my own notes" ] || fail "the user's tokenizer.json changed"
[ "$(listing)" = "$before" ] || fail "the folder changed: $(diff <(echo "$before") <(listing))"

for out in new-a new-b; do
  "$tool" -o "$out" 2> "$err" || fail "make_checkpoint -o $out: $(cat "$err")"
  grep -qx "make_checkpoint: putting the checkpoint in place" "$err" || fail "no progress: $(cat "$err")"
  grep -qx "wrote $out" "$err" || fail "no 'wrote $out': $(cat "$err")"
done
diff -r new-a new-b > /dev/null || fail "two runs wrote different checkpoints"

# Run in an empty folder: "." and the folder by its own name are refused
# before any work, naming a folder inside it instead; nothing is written.
mkdir here
for out in . "$PWD/here"; do
  (cd here && exec "$tool" -o "$out") 2> "$err" && fail "make_checkpoint -o $out in the output exited 0"
  case $out in
  .) want='make_checkpoint: . ends in "." and cannot be replaced; name a new folder inside it to write the checkpoint into' ;;
  *) want="make_checkpoint: $out is the current folder; name a new folder inside it to write the checkpoint into" ;;
  esac
  grep -qxF "$want" "$err" || fail "-o $out: not refused as it should be: $(cat "$err")"
  [ -z "$(ls -A here)" ] || fail "-o $out: written into the current folder: $(ls -A here)"
done

# An empty folder made private stays private once filled.
mkdir -m 700 private
"$tool" -o private 2> "$err" || fail "make_checkpoint -o private: $(cat "$err")"
[ "$(stat -c %a private)" = 700 ] || fail "private has mode $(stat -c %a private) once filled, not 700"
[ -f private/model.safetensors ] || fail "private lacks the checkpoint: $(ls -A private)"
[ -f new-a/model.safetensors ] && [ -f new-a/config.json ] && [ -f new-a/tokenizer.json ] ||
  fail "new-a lacks the checkpoint's files: $(ls -A new-a)"
[ "$(ls -A | sort | tr '\n' ' ')" = "ckpt here new-a new-b private thesis.txt " ] ||
  fail "left beside the outputs: $(ls -A)"
[ "$status" = 0 ] && echo PASS
exit "$status"
