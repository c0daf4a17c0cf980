#!/usr/bin/env bash
# Sets everything up and runs the program. Without a display, it runs inside a private virtual
# display (Xvfb with a window manager) and prints how to look at it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"

if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec "$root/build/umbraline" "$@"
fi

# No display: start a private one for this run and stop it afterwards.
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT
fdfile="$(mktemp)"
Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$fdfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$fdfile" ]] && break; sleep 0.05; done
export DISPLAY=":$(head -n1 "$fdfile")"
rm -f "$fdfile"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
echo "Umbraline runs in the private display $DISPLAY (Xvfb with openbox)."
echo "Other X clients reach it with DISPLAY=$DISPLAY while it runs."
"$root/build/umbraline" "$@"
