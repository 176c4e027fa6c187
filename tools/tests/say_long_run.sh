# Sourced by the velmur-say process tests: starts a run that speaks far more
# text than it will finish into long.wav in the current folder, and returns once
# synthesis has begun (the model is reported loaded; the temporary exists from
# before). Sets long_run_pid; errors go to LOG (err.txt). WRAPPER, when given,
# is a command that runs velmur-say (unshare ...): long_run_pid is then its id.
#   start_long_run VELMUR_SAY DEMO_FOLDER [LOG [WRAPPER...]]
start_long_run() {
  local say=$1 demo=$2 log=${3:-err.txt}
  shift 3 2> /dev/null || shift $#
  [ -e text.txt ] || for i in $(seq 2000); do echo "Sentence $i has a few words in it, and then some more."; done > text.txt
  "$@" "$say" --threads 2 -m "$demo" -f text.txt -o long.wav 2> "$log" &
  long_run_pid=$!
  until grep -q '^loaded ' "$log"; do
    if ! kill -0 "$long_run_pid" 2> /dev/null; then
      echo "velmur-say ended before the signal:"; cat "$log"; exit 1
    fi
    sleep 0.05
  done
}
