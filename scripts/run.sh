#!/usr/bin/env bash
# Builds the driver and starts it in the foreground, with a simulated device on a
# pseudo-terminal so that it can be tried without hardware. Ctrl+C stops everything.
#
#   scripts/run.sh               driver + one simulated device (ttyZARN0 at 115200, a mouse)
#   scripts/run.sh --hardware    driver on this machine's real serial ports, no simulator
#
# In another terminal, talk to it with zarnctl (it prints the pipe's path):
#   build/linux/tools/zarnctl --pipe PIPE connect ttyZARN0 && build/linux/tools/zarnctl --pipe PIPE status
#   build/linux/tools/zarnctl --pipe PIPE send '{"type":"get_version"}'    # as a UI would
#   build/linux/tools/zarnctl --pipe PIPE watch
set -euo pipefail
cd "$(dirname "$0")/.."

hardware=0
[ "${1:-}" = "--hardware" ] && hardware=1

cmake --preset linux >/dev/null
cmake --build --preset linux -j "${JOBS:-$(nproc)}" --target zarn8k-driver zarnctl zarn-devsim

run_dir=${ZARN_RUN_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zarn-run.XXXXXX")}
mkdir -p "$run_dir"
export ZARN_RUN_DIR=$run_dir
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

driver_args=(--pipe "$run_dir/pipe" --log-dir "$run_dir")
if [ "$hardware" -eq 0 ]; then
  mkdir -p "$run_dir/ports"
  # stdin stays open (a fifo nobody writes) so the simulator keeps running in the background.
  mkfifo "$run_dir/devsim.in"
  build/linux/tools/zarn-devsim --port-dir "$run_dir/ports" --control "$run_dir/devsim.sock" \
    --device ttyZARN0:115200:mouse <"$run_dir/devsim.in" >"$run_dir/devsim.out" 2>&1 &
  pids+=($!)
  exec 3>"$run_dir/devsim.in"
  driver_args+=(--port-dir "$run_dir/ports")
  echo "simulated device: $run_dir/ports/ttyZARN0 at 115200 (control socket $run_dir/devsim.sock)"
fi

echo "control pipe:     $run_dir/pipe"
echo "log file:         $run_dir/zarn_driver_debug.log"
echo "try:              build/linux/tools/zarnctl --pipe $run_dir/pipe connect ttyZARN0"
echo "                  build/linux/tools/zarnctl --pipe $run_dir/pipe status"
echo "                  build/linux/tools/zarnctl --pipe $run_dir/pipe monitor"
build/linux/src/zarn8k-driver "${driver_args[@]}" &
pids+=($!)
wait "${pids[-1]}"
