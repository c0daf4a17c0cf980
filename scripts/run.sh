#!/usr/bin/env bash
# Sets everything up and runs the program on your display.
#
# Without a display it shows what the program does instead of running it unseen: on a private
# virtual display (Xvfb with openbox) it opens two sample application windows, one of which this
# run's own settings hide, runs the self-test (build/umbraline --selftest) with settings of its
# own under the build folder, saves a snapshot of the whole display, prints the self-test's
# report and the paths of the pictures, stops everything it started and ends.
#
# UL_SKIP_PACKAGES=1 and UL_BUILD_DIR pass on to scripts/setup.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh" >&2
build="${UL_BUILD_DIR:-build}"
[[ "$build" == /* ]] || build="$root/$build"

if [[ -n "${DISPLAY:-}" ]] && xdpyinfo >/dev/null 2>&1; then
  exec "$build/umbraline" "$@"
fi

# No display: a private one for this run, stopped afterwards, with everything else started here.
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Everything the run writes, the settings included, lives here (the home folder and the XDG
# folders of every program it starts point here); the user's own settings and application list
# are never read or touched.
run="$build/selftest-run"
rm -rf "$run"
mkdir -p "$run/config/umbraline" "$run/data/applications" "$run/report"

# The sample application to hide, known by its desktop entry and its windows' WM_CLASS. Its Exec
# names no program that runs here: every window of the program an entry's Exec names belongs to
# that entry, and the other sample window is a ul_colorwin too.
cat >"$run/data/applications/org.example.SecretChat.desktop" <<'EOF'
[Desktop Entry]
Type=Application
Name=Secret Chat
Exec=ul_example_secretchat
StartupWMClass=SecretChat
EOF
cat >"$run/config/umbraline/defaults.json" <<'EOF'
{"didFirstLaunch": true, "hiddenBundleIDs": ["org.example.SecretChat"]}
EOF
mkdir -p "$run/home" "$run/cache" "$run/runtime"
chmod 700 "$run/runtime"
export XDG_RUNTIME_DIR="$run/runtime"
export XDG_CONFIG_HOME="$run/config" XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" HOME="$run/home"
export XDG_SESSION_TYPE=x11
unset WAYLAND_DISPLAY

fdfile="$run/display-number"
# -noreset: the server keeps running between clients (the checks below connect and go).
Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension Composite >"$fdfile" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [[ -s "$fdfile" ]] && break; sleep 0.05; done
[[ -s "$fdfile" ]] || { echo "The virtual display did not start." >&2; exit 1; }
export DISPLAY=":$(head -n1 "$fdfile")"
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.05; done
echo "Umbraline's self-test runs in the private display $DISPLAY (Xvfb with openbox)."

# The two sample windows: "Notes" (orange, shown in the mirror) and "Secret Chat" (magenta,
# hidden: the mirror shows the privacy card in its place).
colorwin="$build/tests/ul_colorwin"
sample() {  # OUTPUT LAUNCHED-DESKTOP-FILE ARGS...
  local out="$1" entry="$2" pid
  shift 2
  for _ in 1 2 3 4 5; do
    env GIO_LAUNCHED_DESKTOP_FILE="$entry" "$colorwin" "$@" </dev/null >"$out" 2>>"$run/samples.log" &
    pid=$!
    for _ in $(seq 1 30); do
      if grep -qs '^ready' "$out"; then pids+=("$pid"); return 0; fi
      sleep 0.1
    done
    # A window manager that is still starting may lose a map request: the window is made again.
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "The sample window $out did not appear." >&2
  cat "$run/samples.log" >&2
  exit 1
}
sample "$run/notes.out" "" --title "Notes" --class notes,Notes --color ff8c00 --geometry 460x360+40+60
sample "$run/secret.out" "$run/data/applications/org.example.SecretChat.desktop" \
  --title "Secret Chat" --class secretchat,SecretChat --color ff00ff --geometry 400x500+1480+300
sleep 0.5  # the window manager places them

status=0
DBUS_SESSION_BUS_ADDRESS=disabled: timeout 50 "$build/umbraline" --selftest "$run/report" || status=$?
"$build/ul_display_snapshot" "$run/display.png" || true

echo
if [[ -f "$run/report/report.txt" ]]; then
  cat "$run/report/report.txt"
else
  echo "The self-test wrote no report (exit status $status)."
fi
echo
echo "Report:           $run/report/report.txt"
for i in 1 2; do
  [[ -f "$run/report/mirror-$i.png" ]] && echo "Mirror capture $i: $run/report/mirror-$i.png"
done
[[ -f "$run/display.png" ]] && echo "Whole display:    $run/display.png"
exit "$status"
