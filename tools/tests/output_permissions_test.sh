#!/usr/bin/env bash
# An empty folder given to a writer of whole folders (make_checkpoint,
# velmur-export) keeps its permissions once filled.
#   unwritable: run by a user other than root (nobody, when the test runs as
#     root), a folder without the owner's write permission (mkdir -m 500, 555)
#     is filled and keeps its mode, with nothing left beside it.
#   acl: a folder of mode 750 whose ACL lets user 1000 write (its mask wider
#     than the group's bits) and gives a default keeps both ACLs, and its
#     group gains nothing.
#   output_permissions_test.sh unwritable|acl WORK_FOLDER TOOL [ARGS...]
# The tool runs as TOOL ARGS -o OUTPUT. Exits 77 (skipped) where the ACL case
# cannot be made here.
set -u
part=$1 dir=$2
shift 2
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir" || exit 1
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

case $part in
unwritable)
  as_user=()
  if [ "$(id -u)" = 0 ]; then
    chown 65534:65534 "$dir" || exit 1
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  for mode in 500 555; do
    "${as_user[@]}" mkdir -m "$mode" "m$mode" || exit 1
    "${as_user[@]}" "$@" -o "m$mode" 2> err.txt || fail "-o m$mode (mode $mode): $(cat err.txt)"
    [ "$(stat -c %a "m$mode")" = "$mode" ] || fail "m$mode has mode $(stat -c %a "m$mode") once filled, not $mode"
    [ -n "$(ls -A "m$mode")" ] || fail "m$mode was not filled"
  done
  [ "$(ls -A | sort | tr '\n' ' ')" = "err.txt m500 m555 " ] || fail "left beside the outputs: $(ls -A)"
  ;;
acl)
  command -v setfacl > /dev/null || { echo "SKIP: no setfacl here (the Debian package acl)"; exit 77; }
  mkdir -m 750 out || exit 1
  if [ "$(id -u)" = 0 ]; then chgrp 4000 out || exit 1; fi
  setfacl -m u:1000:rwx -m d:u:1000:r-x out 2> err.txt || { echo "SKIP: no ACLs here: $(cat err.txt)"; exit 77; }
  before=$(getfacl -c -n out)
  "$@" -o out 2> err.txt || fail "-o out: $(cat err.txt)"
  [ -n "$(ls -A out)" ] || fail "out was not filled"
  after=$(getfacl -c -n out)
  [ "$after" = "$before" ] || fail "the ACLs changed: $(diff <(echo "$before") <(echo "$after"))"
  [ "$(stat -c %a out)" = 770 ] || fail "out has mode $(stat -c %a out) once filled, not 770 (group r-x, mask rwx)"
  ;;
*)
  echo "unknown part $part"
  exit 2
  ;;
esac
[ "$status" = 0 ] && echo PASS
exit "$status"
