#!/usr/bin/env bash
# Builds with progress only: one line redrawn in place on a terminal (else a line every tenth of
# the way), and the build tool's whole output, warnings included, in a log file that is named
# when the build fails.
#   usage: scripts/quiet-build.sh <build dir> [jobs]
set -uo pipefail

build=${1:?usage: quiet-build.sh <build dir> [jobs]}
jobs=${2:-$(nproc)}
log=$build/build.log
mkdir -p "$build"

tty=
[[ -t 1 ]] && tty=1
shown=-1
cmake --build "$build" -j "$jobs" 2>&1 | tee "$log" | {
  while IFS= read -r line; do
    # Ninja's progress lines: "[done/total] what".
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\]\  ]] || continue
    done_steps=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    if [[ -n $tty ]]; then
      printf '\r\033[Kbuild: %d/%d' "$done_steps" "$total"
    elif ((done_steps * 10 / total > shown)); then
      shown=$((done_steps * 10 / total))
      printf 'build: %d/%d\n' "$done_steps" "$total"
    fi
  done
  [[ -n $tty ]] && printf '\n'
  true
}
status=${PIPESTATUS[0]}
if ((status != 0)); then
  echo "build: failed (exit status $status); the full output is in $log" >&2
  # The first error, so the reason is on the screen without opening the log.
  grep -m 1 -B 2 -A 8 -E 'error|FAILED' "$log" >&2 || true
  exit "$status"
fi
echo "build: done (full output in $log)"
