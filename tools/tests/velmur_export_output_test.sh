#!/bin/sh
# velmur-export -o . run in an empty folder: refused before any work, naming a
# folder inside it instead, and nothing is written there or beside it. An
# empty folder made private stays private once filled. Missing parent folders
# are made, as make_checkpoint makes them; a parent that cannot be made is
# named before any work.
#   velmur_export_output_test.sh VELMUR_EXPORT CHECKPOINT WORK_FOLDER
set -u
tool=$1 checkpoint=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir/here" && cd "$dir/here" || exit 1
if "$tool" -m "$checkpoint" -o . --ctx 400 2> ../err.txt; then
  echo "FAIL: velmur-export -o . exited 0"
  exit 1
fi
want='velmur-export: . ends in "." and cannot be replaced; name a new folder inside it to write the model into'
[ "$(cat ../err.txt)" = "$want" ] || { echo "FAIL: not refused before any work: $(cat ../err.txt)"; exit 1; }
[ -z "$(ls -A)" ] || { echo "FAIL: written into the current folder: $(ls -A)"; exit 1; }
[ "$(ls -A ..)" = "err.txt
here" ] || { echo "FAIL: written beside it: $(ls -A ..)"; exit 1; }
mkdir -m 700 ../private
"$tool" -m "$checkpoint" -o ../private --ctx 400 2> ../err.txt || { echo "FAIL: -o private: $(cat ../err.txt)"; exit 1; }
[ "$(stat -c %a ../private)" = 700 ] || { echo "FAIL: private has mode $(stat -c %a ../private) once filled"; exit 1; }
[ -f ../private/bundle.json ] || { echo "FAIL: private lacks the model: $(ls -A ../private)"; exit 1; }
"$tool" -m "$checkpoint" -o ../sub/deeper/new --ctx 400 2> ../err.txt ||
  { echo "FAIL: -o into folders not made yet: $(cat ../err.txt)"; exit 1; }
[ -f ../sub/deeper/new/bundle.json ] || { echo "FAIL: sub/deeper/new lacks the model: $(ls -AR ../sub)"; exit 1; }
[ "$(ls -A ../sub/deeper)" = new ] || { echo "FAIL: left beside it: $(ls -A ../sub/deeper)"; exit 1; }
echo "a file" > ../plain
if "$tool" -m "$checkpoint" -o ../plain/new --ctx 400 2> ../err.txt; then
  echo "FAIL: velmur-export -o ../plain/new under a file exited 0"
  exit 1
fi
want='velmur-export: ../plain/new: cannot create its folder: Not a directory'
[ "$(cat ../err.txt)" = "$want" ] || { echo "FAIL: not refused before any work: $(cat ../err.txt)"; exit 1; }
[ "$(cat ../plain)" = "a file" ] || { echo "FAIL: the file changed"; exit 1; }
echo PASS
