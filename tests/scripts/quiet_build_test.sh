#!/usr/bin/env bash
# scripts/quiet-build.sh on a small project: a build with a warning shows progress and no
# warning; a failing one exits non-zero and names the log that holds the compiler's error.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src"
cat >"$work/src/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(quiet C)
add_executable(warns warns.c)
CMAKE
printf 'int main(void) { int unused_variable_here; return 0; }\n' >"$work/src/warns.c"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_C_FLAGS=-Wall >/dev/null

out=$(bash "$repo/scripts/quiet-build.sh" "$work/build" 2 2>&1)
grep -q 'unused_variable_here' "$work/build/build.log" || { echo "the log lacks the warning"; exit 1; }
if grep -q 'warning' <<<"$out"; then echo "a warning was shown: $out"; exit 1; fi
grep -q '^build: [0-9]*/[0-9]*$' <<<"$out" || { echo "no progress: $out"; exit 1; }
grep -q "full output in $work/build/build.log" <<<"$out" || { echo "no log named: $out"; exit 1; }

printf 'int main(void) { return missing_symbol_here; }\n' >"$work/src/warns.c"
if out=$(bash "$repo/scripts/quiet-build.sh" "$work/build" 2 2>&1); then
  echo "a failed build exited 0: $out"
  exit 1
fi
grep -q "build: failed (exit status [1-9][0-9]*); the full output is in $work/build/build.log" \
  <<<"$out" || { echo "the failure names no log: $out"; exit 1; }
grep -q 'missing_symbol_here' <<<"$out" || { echo "the error is not shown: $out"; exit 1; }
grep -q 'missing_symbol_here' "$work/build/build.log"
echo "quiet build: ok"
