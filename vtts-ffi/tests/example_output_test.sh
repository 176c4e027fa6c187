#!/bin/sh
# The C example's output: what stands where a fixed temporary name would be
# stays as it was, runs writing one output never spoil each other, and an
# output of the longest name the folder takes is written (its temporary's
# shortened name cut between UTF-8 characters).
#   example_output_test.sh SPEAK MODEL WORK (planted | together | long)
set -eu
speak=$1 model=$2 work=$3 case=$4
rm -rf "$work"
mkdir -p "$work"
cd "$work"
fail() { echo "FAIL: $*"; exit 1; }

"$speak" "$model" reference.wav "Hello from C." >/dev/null

case $case in
planted)
  # A link to the user's thesis, a link to nothing yet, and a file of the
  # user's own, each at the name the example once wrote to.
  printf 'my thesis\n' >thesis.txt
  ln -s thesis.txt linked.wav.tmp
  ln -s would-be-made.txt dangling.wav.tmp
  printf 'mine, not audio\n' >own.wav.tmp
  umask 027
  for out in linked dangling own; do
    "$speak" "$model" $out.wav "Hello from C." >/dev/null || fail "$out.wav: the run failed"
  done
  [ "$(cat thesis.txt)" = "my thesis" ] || fail "thesis.txt was written through the link"
  [ "$(readlink linked.wav.tmp)" = thesis.txt ] || fail "the link to thesis.txt is gone"
  [ "$(readlink dangling.wav.tmp)" = would-be-made.txt ] || fail "the dangling link is gone"
  [ ! -e would-be-made.txt ] || fail "a file was made through the dangling link"
  [ "$(cat own.wav.tmp)" = "mine, not audio" ] || fail "the user's own.wav.tmp changed"
  for out in linked dangling own; do
    [ -f $out.wav ] && [ ! -L $out.wav ] || fail "$out.wav is no file of its own"
    cmp reference.wav $out.wav || fail "$out.wav differs from the reference"
    # The mode a new file gets under the umask, not a temporary's private one.
    [ "$(stat -c %a $out.wav)" = 640 ] || fail "$out.wav has mode $(stat -c %a $out.wav), not 640"
  done
  ;;
together)
  # Pairs of runs on one output, held at a barrier (a FIFO both read from)
  # and let go at once.
  mkfifo go
  exec 3<>go
  pair=1
  while [ $pair -le 10 ]; do
    rm -f out.wav
    (read -r _ <&3 && exec "$speak" "$model" out.wav "Hello from C." >/dev/null) &
    first=$!
    (read -r _ <&3 && exec "$speak" "$model" out.wav "Hello from C." >/dev/null) &
    second=$!
    printf 'go\ngo\n' >&3
    wait $first || fail "pair $pair: the first run failed"
    wait $second || fail "pair $pair: the second run failed"
    cmp reference.wav out.wav || fail "pair $pair: out.wav differs from the reference"
    pair=$((pair + 1))
  done
  exec 3>&-
  leftovers=$(ls -A | grep -v -x -e reference.wav -e out.wav -e go || true)
  [ -z "$leftovers" ] || fail "left behind: $leftovers"
  ;;
long)
  # Output names of 250 and 255 bytes, and one of 254 in two-byte
  # characters: the temporary's name is shortened to fit the folder, and
  # only the output stays.
  umask 027
  for length in 246 251 125; do
    char=a
    [ $length != 125 ] || char=é
    out="$(printf "$char%.0s" $(seq $length)).wav"
    "$speak" "$model" "$out" "Hello from C." >/dev/null || fail "a name of $length+4 characters: the run failed"
    cmp reference.wav "$out" || fail "a name of $length+4 characters: the output differs from the reference"
    [ "$(stat -c %a "$out")" = 640 ] || fail "a name of $length+4 characters: mode $(stat -c %a "$out"), not 640"
    leftovers=$(ls -A | grep -v -x -e reference.wav -e "$out" || true)
    [ -z "$leftovers" ] || fail "a name of $length+4 characters: left behind: $leftovers"
    rm "$out"
  done
  # A run stopped in its write (past a file size limit) leaves its
  # temporary: for the name in two-byte characters, the start kept is cut
  # between characters (110 of them), so the name is valid UTF-8.
  out="$(printf "é%.0s" $(seq 125)).wav"
  if (ulimit -f 2 && exec "$speak" "$model" "$out" "Hello from C.") >/dev/null 2>&1; then
    fail "the run past the file size limit succeeded"
  fi
  temp=$(ls -A | grep -a -v -x -e reference.wav || true)
  [ -n "$temp" ] && [ "$(printf '%s\n' "$temp" | wc -l)" = 1 ] || fail "not one temporary left: $temp"
  printf '%s' "$temp" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1 || fail "the temporary's name is no valid UTF-8"
  case $temp in
  "$(printf "é%.0s" $(seq 110))~"*) ;;
  *) fail "the temporary's name does not keep the first 110 characters: $temp" ;;
  esac
  rm -- "$temp"
  ;;
*) fail "unknown case $case" ;;
esac
echo PASS
