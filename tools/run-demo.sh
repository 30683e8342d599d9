#!/bin/bash
# Starts the program against an emulated controller: btvirt serves controllers,
# socat bridges one to a pseudo-terminal that the store maps to COM7 (open it
# as com7@115200 in the transport select dialog) and one to a TCP relay on
# 127.0.0.1 (net127.0.0.1 with the feature "RemotePort<port>"). A simulated
# vendor controller (tools/simvc) answers on COM8 (com8@115200), in front of a
# further emulated controller when the emulator runs, else with its built-in
# answers; its journal and control socket are in the run folder. Without a
# display the program runs on the offscreen platform with its script server up.
# Usage: tools/run-demo.sh <build folder>
set -u
BUILD=${1:-build}
shift $(( $# > 0 ? 1 : 0 ))
HWDEV="$BUILD/tools/hwdev/hwdev"
PROGRAM="$BUILD/src/harpwise/harpwise"
RUN_DIR=$(mktemp -d /tmp/harpwise-demo.XXXXXX)
chmod 700 "$RUN_DIR"
PIDS=()

stop_all() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
}
trap stop_all EXIT

if [ ! -x "$PROGRAM" ]; then
  echo "run-demo: $PROGRAM is missing; build first (make build)" >&2
  exit 1
fi

start_emulator() {
  if [ "$(id -u)" != 0 ] || ! command -v btvirt >/dev/null || ! command -v socat >/dev/null; then
    echo "run-demo: btvirt and socat need root here; starting without an emulated controller" >&2
    return 1
  fi
  unshare --mount --propagation private sh -c "mount --bind '$RUN_DIR' /tmp && exec btvirt -s -l0" \
    >"$RUN_DIR/btvirt.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do
    if socat -u OPEN:/dev/null "UNIX-CONNECT:$RUN_DIR/bt-server-bredr" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "run-demo: btvirt did not come up (see $RUN_DIR/btvirt.log)" >&2
  return 1
}

if start_emulator; then
  socat "UNIX-CONNECT:$RUN_DIR/bt-server-bredr" "PTY,link=$RUN_DIR/ttyHW0,raw,echo=0" &
  PIDS+=($!)
  for _ in $(seq 1 100); do [ -e "$RUN_DIR/ttyHW0" ] && break; sleep 0.05; done
  PTY=$(readlink -f "$RUN_DIR/ttyHW0")
  RELAY_PORT=$((20000 + RANDOM % 20000))
  socat "TCP-LISTEN:$RELAY_PORT,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$RUN_DIR/bt-server-bredr" &
  PIDS+=($!)
  if [ -n "$PTY" ] && "$HWDEV" store set machine 'Software\Corvanta\Harpwise\COMPORTS' COM7 "$PTY" sz >/dev/null; then
    echo "run-demo: an emulated controller answers on com7 ($PTY)"
  fi
  echo "run-demo: the TCP relay of a second controller listens on 127.0.0.1:$RELAY_PORT"
fi

# The simulated vendor controller on COM8: one more emulator controller behind
# it when the emulator is up.
start_simulator() {
  local simvc
  simvc="$(dirname "$0")/simvc/simvc.py"
  if ! command -v python3 >/dev/null || [ ! -f "$simvc" ]; then
    echo "run-demo: python3 is missing; no simulated vendor controller" >&2
    return 1
  fi
  local behind=()
  if [ -S "$RUN_DIR/bt-server-bredr" ]; then behind=(--btvirt "$RUN_DIR/bt-server-bredr"); fi
  python3 -B "$simvc" --pty "$RUN_DIR/ttySIM0" --journal "$RUN_DIR/simvc.journal" \
    --control "$RUN_DIR/simvc.ctl" "${behind[@]}" >"$RUN_DIR/simvc.log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 1 100); do [ -e "$RUN_DIR/ttySIM0" ] && break; sleep 0.05; done
  local pty
  pty=$(readlink -f "$RUN_DIR/ttySIM0")
  if [ -n "$pty" ] && "$HWDEV" store set machine 'Software\Corvanta\Harpwise\COMPORTS' COM8 "$pty" sz >/dev/null; then
    echo "run-demo: a simulated vendor controller answers on com8 ($pty); journal $RUN_DIR/simvc.journal"
  fi
}
start_simulator

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run-demo: no display; harpwise runs offscreen with its script server up (Ctrl+C ends it)"
  export QT_QPA_PLATFORM=offscreen
fi
"$PROGRAM" "$@" &
APP=$!
PIDS+=($APP)
wait "$APP"
status=$?
# A program that could not start (its box says why) fails the run.
if [ "$status" -ne 0 ]; then
  echo "run-demo: harpwise ended with exit status $status" >&2
fi
exit "$status"
