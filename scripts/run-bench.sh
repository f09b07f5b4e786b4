#!/usr/bin/env bash
# Runs every benchmark program of a (release) build tree. Usage: scripts/run-bench.sh <build dir>
set -euo pipefail
build=${1:?usage: run-bench.sh <build dir>}
status=0
while IFS= read -r bench; do
  printf '\n== %s\n' "${bench#$build/}"
  "$bench" --benchmark_counters_tabular=true || status=1
done < <(find "$build/bench" -type f -executable -name '*_bench' | sort)
exit $status
