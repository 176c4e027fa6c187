#!/usr/bin/env bash
# scripts/say chooses the text velmur-say gets: its arguments as given; with
# none, the text piped to it, byte for byte, and the built-in sentence only
# when its input is a terminal or empty. It runs here over a build folder
# whose velmur-say is a stand-in that records what it was given (its
# arguments, and its input unless that is a terminal), and whose build is a
# one-target Ninja project, so nothing is built or installed.
#   say_script_test.sh SCRIPTS_SAY WORK_FOLDER
set -u
say_script=$1 dir=$2
rm -rf "$dir" && mkdir -p "$dir/project" "$dir/build/tools" || exit 1
cd "$dir" || exit 1
printf 'cmake_minimum_required(VERSION 3.25)\nproject(stand_in NONE)\nadd_custom_target(velmur-say)\n' \
  > project/CMakeLists.txt
cmake -S project -B build -G Ninja > configure.log 2>&1 || { cat configure.log; exit 1; }
cat > build/tools/velmur-say <<'EOF'
#!/usr/bin/env bash
printf '%s\n' "$@" > "$RECORD.args"
if [ -t 0 ]; then printf '<terminal>' > "$RECORD.input"; else cat > "$RECORD.input"; fi
EOF
chmod +x build/tools/velmur-say

sentence='Hello! This is Velmur, a neural voice. On 12 March 2026 at 9:30, it read 1,234 words for $5.99.'
status=0
# name, how the input comes (pipe TEXT, null, terminal), arguments; then the
# arguments and the input velmur-say must get.
check() {
  local name=$1 input=$2 text=$3 want_args=$4 want_input=$5
  shift 5
  export RECORD=$dir/$name
  case $input in
    pipe) printf '%s' "$text" | BUILD_DIR=$dir/build bash "$say_script" "$@" ;;
    null) BUILD_DIR=$dir/build bash "$say_script" "$@" < /dev/null ;;
    terminal) BUILD_DIR=$dir/build script -qec "bash '$say_script'" /dev/null < /dev/null > /dev/null ;;
  esac
  local rc=$? got_args got_input
  got_args=$(cat "$RECORD.args" 2> /dev/null || echo '<not run>')
  got_input=$(cat "$RECORD.input" 2> /dev/null; echo .)
  if [ $rc -ne 0 ] || [ "$got_args" != "$want_args" ] || [ "${got_input%.}" != "$want_input" ]; then
    printf '%s: exit %s\n  arguments: [%s], want [%s]\n  input: [%s], want [%s]\n' "$name" "$rc" \
      "$got_args" "$want_args" "${got_input%.}" "$want_input"
    status=1
  fi
}
check piped pipe $'Text.\nMore text, é.\n\n' '' $'Text.\nMore text, é.\n\n'
check piped-options-only pipe 'Text.' $'-o\nx.wav' 'Text.' -o x.wav
check arguments pipe 'not read' 'Hello' 'not read' Hello
check empty-input null '' "$sentence" ''
check terminal terminal '' "$sentence" '<terminal>'
exit $status
