#!/usr/bin/env bash
# Builds the libFuzzer binaries (clang, the fuzz preset) and runs each for a bounded time on a
# scratch copy of its committed corpus, so new inputs never land in the tree by themselves.
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default 30 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build_dir=build/fuzz
# Each target's largest real input: a management frame of MiBs, a 64 KiB datagram, tokens and
# rule sets of hundreds of KiB, a portal reply up to its 1 MiB cap, a command line of up to 32767
# characters, a tunnel output of a few hundred KiB in lines of a few KiB, route print output and
# PowerShell statistics of up to 256 KiB on machines with many adapters, control API calls up to
# the server's 1 MiB message limit, certificate chains of hundreds of KiB in an OpenVPN
# configuration. The default 4 KiB cap would hide depth and size faults.
declare -A max_len=(
  [management_frames]=9000000
  [knock_reply]=70000
  [jwt_claims]=400000
  [portal_reply]=1048576
  [rule_set]=600000
  [installer_argument]=70000
  [command_line]=32768
  [tunnel_output]=300000
  [netsh_output]=262144
  [dns_handler]=65535
  [dns_reply]=65535
  [route_print]=262144
  [nic_stats]=262144
  [tasklist]=262144
  [control_requests]=1100000
  [ovpn_config]=600000
)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(management_frames knock_reply jwt_claims portal_reply rule_set installer_argument
    command_line tunnel_output netsh_output dns_handler dns_reply route_print nic_stats tasklist
    control_requests ovpn_config)
fi

test -f "$build_dir/build.ninja" || cmake --preset fuzz >/dev/null
cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzzer}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One fuzzer per processor at a time: each target's budget is wall time, so running them side by
# side shortens the whole run without shortening any target's.
run_one() {
  local target=$1 log="$work/$1.log"
  mkdir -p "$work/$target"
  if "$build_dir/tests/fuzz/${target}_fuzzer" "$work/$target" "tests/fuzz/corpus/$target" \
      -max_total_time="$seconds" -max_len="$2" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$work/$target-" >"$log" 2>&1; then
    echo ok >"$work/$target.result"
  else
    echo CRASH >"$work/$target.result"
  fi
}
export -f run_one
export build_dir work seconds
for target in "${targets[@]}"; do printf '%s %s\n' "$target" "${max_len[$target]}"; done |
  xargs -P "${FUZZ_JOBS:-$(nproc)}" -L 1 bash -c 'run_one "$@"' _

status=0
printf '%-20s %12s %8s %s\n' target executions seconds result
for target in "${targets[@]}"; do
  log="$work/$target.log"
  result=$(cat "$work/$target.result" 2>/dev/null || echo CRASH)
  if [[ $result != ok ]]; then
    status=1
    tail -40 "$log"
    mkdir -p build/fuzz-artifacts
    cp "$work/$target"-* build/fuzz-artifacts/ 2>/dev/null || true
  fi
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo 0)
  printf '%-20s %12s %8s %s\n' "$target" "$runs" "$seconds" "$result"
done
if [[ $status -ne 0 ]]; then
  echo "fuzz: crashing inputs were copied to build/fuzz-artifacts/"
fi
exit $status
