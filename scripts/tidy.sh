#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy: the bugprone and performance checks) over main/, or over the
# folders given, with the compile database of build/ (scripts/setup.sh makes it). GCC's
# -fcoroutines, which clang does not take, is left out of the commands clang-tidy sees.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
db="$(mktemp -d)"
trap 'rm -rf "$db"' EXIT
sed 's/ -fcoroutines//g' "$root/build/compile_commands.json" >"$db/compile_commands.json"
folders=("$@")
if ((${#folders[@]} == 0)); then folders=(main); fi
regex="$(printf '%s/%s/|' "$root" "${folders[@]}")"
run-clang-tidy -p "$db" -quiet -j "$(nproc 2>/dev/null || echo 2)" "${regex%|}"
