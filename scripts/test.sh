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
# A test program that fails is run once more (its failed run stays printed above the rerun): the
# tests that count Composite samples or wait for a picture to settle are sensitive to the machine's
# load, and a failure that holds twice is a failure.
ctest --output-on-failure -j "$jobs" --timeout 600 --repeat until-pass:2 "$@" || status=$?
# The privacy soak: 30 seconds of a randomised hostile scene, every mirror frame checked for
# hidden pixels. Any hidden pixel fails the run, but for the one known way in (a window made
# inside the mirror window), which the soak counts on a line of its own; so does a soak that
# could not set up its scene or did not end in time.
if [[ $# -eq 0 ]]; then
  soak=0
  QT_QPA_PLATFORM=offscreen timeout 120 bench/bench_mirror_soak --seconds 30 --wm openbox --seed 1 || soak=$?
  if [[ $soak -ne 0 ]]; then
    echo "The privacy soak failed (exit status $soak)." >&2
    status=$soak
  fi
fi
# The request-head fuzz target (libFuzzer, with the address and undefined-behaviour sanitizers):
# 25 seconds from the seeds and what earlier runs found. A crash or a broken invariant fails the
# command; without clang the step is skipped with a note.
if [[ $# -eq 0 ]]; then
  if command -v clang++ >/dev/null 2>&1; then
    fuzz="$root/build/fuzz"
    if CC=clang CXX=clang++ cmake -S "$root/tests/fuzz" -B "$fuzz" -G Ninja >/dev/null &&
       cmake --build "$fuzz" >/dev/null; then
      mkdir -p "$fuzz/corpus"
      if ! "$fuzz/fuzz_request_head" -max_total_time=25 -print_final_stats=1 -artifact_prefix="$fuzz/" "$fuzz/corpus" \
           "$root/tests/fuzz/seeds" >"$fuzz/last-run.log" 2>&1; then
        tail -n 40 "$fuzz/last-run.log"
        echo "fuzz_request_head failed (log: $fuzz/last-run.log)"
        status=1
      else
        grep -E '^stat::number_of_executed_units' "$fuzz/last-run.log" | sed 's/^/fuzz_request_head: /'
      fi
    else
      echo "fuzz_request_head did not build"
      status=1
    fi
  else
    echo "fuzz_request_head skipped: clang++ is not installed"
  fi
fi

# Once more built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/): the unit and
# integration tests (but the one that waits out the real meeting grace), the programs they start
# built the same way. A memory error, a leak or undefined behaviour fails the run; no leak report is
# suppressed.
cd "$root"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUL_SANITIZE=ON \
  -DUL_WARNINGS_AS_ERRORS="$werror" >/dev/null
cmake --build build-asan -j "$jobs"
cd "$root/build-asan"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Half as many tests at a time as above: instrumented programs run about twice as slowly, and the
# tests that count samples or wait for a picture to settle see the machine as loaded as before.
asan_jobs=$(((jobs + 1) / 2))
ctest --output-on-failure -j "$asan_jobs" --timeout 900 --repeat until-pass:2 -L 'unit|integration' -LE realtime "$@" ||
  status=$?
exit "$status"
