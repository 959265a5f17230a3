# Sourced by the demos (scripts/demo.sh, tools/check/demo.sh): a private
# runtime directory and the processes started in it, all stopped and the
# directory removed when the script ends, also on Ctrl-C.

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

# private_system PREFIX: makes $run (mode 700) under /tmp, points
# CAMRES_RUNTIME_DIR at it and arms the cleanup.
private_system() {
  run=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 700 "$run"
  export CAMRES_RUNTIME_DIR=$run
  pids=()
  trap private_system_cleanup EXIT
  trap 'echo "interrupted"; exit 130' INT TERM
}

private_system_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$run"
  exit "$status"
}

# start NAME READY COMMAND...: starts COMMAND in the background with its
# output in $run/NAME.log and waits (bounded) for a line with READY.
start() {
  local name=$1 ready=$2
  shift 2
  # The file exists before tail looks for it: the background job's own
  # redirection may come later.
  : >"$run/$name.log"
  "$@" >>"$run/$name.log" 2>&1 &
  pids+=($!)
  # --foreground keeps timeout in our process group, so Ctrl-C reaches it.
  if ! timeout --foreground 30 grep -q -m1 "$ready" <(tail -n +1 -f "$run/$name.log" --pid=$!); then
    echo "$name did not get ready; its output:" >&2
    cat "$run/$name.log" >&2
    exit 1
  fi
}
