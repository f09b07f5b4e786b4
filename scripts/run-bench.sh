#!/usr/bin/env bash
# Runs every benchmark program of a (release) build tree. Usage: scripts/run-bench.sh <build dir>
# BRIM_BENCH_NETNS=1 (as root) adds the tunnel connect times across network namespaces.
set -euo pipefail
build=${1:?usage: run-bench.sh <build dir>}
status=0
while IFS= read -r bench; do
  printf '\n== %s\n' "${bench#$build/}"
  "$bench" --benchmark_counters_tabular=true || status=1
done < <(find "$build/bench" -type f -executable -name '*_bench' | sort)
# The tunnel connect times need root and two network namespaces: only when asked for.
if [[ ${BRIM_BENCH_NETNS:-0} == 1 ]]; then
  printf '\n== bench/tunnel/tunnel_connect.sh\n'
  bash "$(dirname "$0")/../bench/tunnel/tunnel_connect.sh" "$build" || status=1
fi
exit $status
