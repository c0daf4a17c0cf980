#!/usr/bin/env bash
# Sets everything up and runs every test: unit tests against fakes, integration tests against real
# servers (each test program starts and stops its own Xvfb, window manager or PulseAudio server).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# In CI (CI=true) a compiler warning fails the build; elsewhere warnings stay warnings.
werror=OFF
if [[ "${CI:-}" == "true" ]]; then werror=ON; fi
"$root/scripts/setup.sh" -DUL_WARNINGS_AS_ERRORS="$werror"
cd "$root/build"
jobs="$(nproc 2>/dev/null || echo 2)"
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 "$@" || status=$?
# The privacy soak: 30 seconds of a randomised hostile scene, every mirror frame checked for
# hidden pixels. Its figures are printed here for the record; the tests above decide the run.
if [[ $# -eq 0 ]]; then
  QT_QPA_PLATFORM=offscreen timeout 120 bench/bench_mirror_soak --seconds 30 --wm openbox --seed 1 || true
fi
exit "$status"
