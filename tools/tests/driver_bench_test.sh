#!/usr/bin/env bash
# driver_bench's command line, without running the bench itself: --help and
# bad options print its usage, and a folder of the user's given as --work is
# refused and kept as it was, whatever it holds (the names an earlier run
# used or uses among it); beside an earlier run's finished work, a killed
# run's claimed folder goes and the user's look-alikes stay.
#   driver_bench_test.sh DRIVER_BENCH WORK_FOLDER (usage | work | leftover)
set -u
bench=$1 dir=$2 case=$3
rm -rf "$dir" && mkdir -p "$dir/tmp" || exit 1
cd "$dir" || exit 1
# Its own folder would go here: nothing may appear.
export TMPDIR=$dir/tmp
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

# Arguments; the exit code and where the usage must go.
usage_case() {
  local want_rc=$1 want_stream=$2
  shift 2
  "$bench" "$@" > out.txt 2> err.txt
  local rc=$?
  [ "$rc" = "$want_rc" ] || fail "driver_bench $*: exit $rc, not $want_rc"
  grep -q '^usage: driver_bench' "$want_stream" || fail "driver_bench $*: no usage on $want_stream"
  if grep -q generating out.txt err.txt || [ -n "$(ls -A tmp)" ]; then
    fail "driver_bench $*: the bench ran"
    rm -rf tmp/* tmp/.[!.]*
  fi
}
if [ "$case" = usage ]; then
  usage_case 0 out.txt --help
  usage_case 0 out.txt --runs 1 -h
  usage_case 2 err.txt --bogus
  usage_case 2 err.txt --frames
  usage_case 2 err.txt --runs two
  usage_case 2 err.txt --runs 0
  usage_case 2 err.txt --work
fi

# What is below a folder: each entry's type, and each file's bytes.
snapshot() {
  find "$1" | LC_ALL=C sort | while read -r f; do
    if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"
    elif [ -f "$f" ]; then echo "$f $(sha256sum < "$f")"
    else echo "$f/"
    fi
  done
}
if [ "$case" = work ]; then
  # A folder of the user's notes; one laid out as the bench once laid out its
  # work (found there by name alone); one with the bench's names but another
  # text in its proof; one with a folder of the form the bench generates in,
  # but no claim in it.
  mkdir -p scratch lookalike/model lookalike/checkpoint proofless/driver-bench/model \
    unclaimed/.driver-bench-1-0123456789abcdef.tmp/model
  echo mine > scratch/notes.txt
  echo '{"built": 1}' > lookalike/model/bundle.json
  echo 'not the bench' > proofless/driver-bench/made-by-driver-bench
  echo '{"built": 1}' > proofless/driver-bench/model/bundle.json
  echo mine > unclaimed/.driver-bench-1-0123456789abcdef.tmp/model/bundle.json
  for work in scratch lookalike proofless unclaimed; do
    before=$(snapshot "$work")
    "$bench" --work "$work" --runs 1 --frames 1 > out.txt 2> err.txt
    rc=$?
    [ "$rc" = 1 ] || fail "--work $work: exit $rc, not 1"
    grep -q "driver_bench: --work $work: the folder is not empty and holds no earlier run's work" err.txt ||
      fail "--work $work: no refusal: $(cat err.txt)"
    [ "$(snapshot "$work")" = "$before" ] || fail "--work $work: the folder changed"
    [ -z "$(ls -A tmp)" ] || fail "--work $work: something was written to TMPDIR"
  done
fi
if [ "$case" = leftover ]; then
  # An earlier run's finished work, and beside it what a run killed just after
  # renaming its work into place leaves: its claimed folder holding only the
  # marker, no one holding its lock. The next run takes it; the user's
  # look-alikes stay: one of that form without a marker (not empty), one with
  # a marker under a name of another form, and a link of that form to a
  # folder holding a marker.
  mkdir -p work/driver-bench/model work/.driver-bench-4242-0123456789abcdef.tmp \
    work/.driver-bench-4243-0123456789abcdef.tmp work/.driver-bench-4244-0123.tmp elsewhere
  printf '%s\n' "driver_bench generated checkpoint/ (the realistic exportable checkpoint) and exported it to model/; driver_bench --work reuses both." \
    > work/driver-bench/made-by-driver-bench
  : > work/.driver-bench-4242-0123456789abcdef.tmp/.velmur-claim
  echo mine > work/.driver-bench-4243-0123456789abcdef.tmp/notes.txt
  : > work/.driver-bench-4244-0123.tmp/.velmur-claim
  : > elsewhere/.velmur-claim
  ln -s ../elsewhere work/.driver-bench-4245-0123456789abcdef.tmp
  before=$(snapshot work | grep -v 4242)
  elsewhere=$(snapshot elsewhere)
  # The finished work's model is a stand-in: the bench itself fails on it.
  "$bench" --work work --runs 1 --frames 1 > out.txt 2> err.txt
  ! grep -q generating err.txt || fail "the finished work was not taken: $(cat err.txt)"
  [ ! -e work/.driver-bench-4242-0123456789abcdef.tmp ] || fail "the killed run's claimed folder stays"
  [ "$(snapshot work)" = "$before" ] || fail "the work folder changed: $(snapshot work)"
  [ "$(snapshot elsewhere)" = "$elsewhere" ] || fail "the folder a link names changed"
  [ -z "$(ls -A tmp)" ] || fail "something was written to TMPDIR"
fi
[ "$status" = 0 ] && echo PASS
exit "$status"
