#!/usr/bin/env bash
# Sets everything up and runs every test: unit tests against fakes, integration tests against real
# servers (each test program starts and stops its own Xvfb, window manager or PulseAudio server).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
cd "$root/build"
jobs="$(nproc 2>/dev/null || echo 2)"
ctest --output-on-failure -j "$jobs" --timeout 600 "$@"
