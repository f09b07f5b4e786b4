#!/usr/bin/env bash
# The Wine benchmark's tools against real peers on 127.0.0.1: the load client's figures from the
# bare server (both API styles) and from the control API's server, its refusals (a careless
# command line, a peer that never speaks, servers refusing a client of another CA or one without
# a certificate), and the servers' own ends (a taken port, the end of their standard input).
# Usage: bench_tools_test.sh <unary_load> <echo server> <control API host> <dev-pki.sh>
set -uo pipefail
load=$1
echo_server=$2
host=$3
pki=$4
root=$(mktemp -d)
piped_dir=$root
# shellcheck source=bench/wine/piped.sh
source "$(dirname "$0")/../../../bench/wine/piped.sh"
trap 'end_all; rm -rf "$root"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

bash "$pki" "$root/certs" >/dev/null
bash "$pki" "$root/other" >/dev/null
# Clients the servers must refuse: a certificate of another CA, and none at all (both trust the
# server's CA, so only the server's check refuses them).
for kind in stranger anonymous; do
  mkdir -p "$root/$kind"
  cp "$root/certs/ca.pem" "$root/$kind/"
done
cp "$root/other/client.pem" "$root/other/client.key" "$root/stranger/"
: >"$root/anonymous/client.pem"
: >"$root/anonymous/client.key"

echo_port=$(free_port)
sync_port=$(free_port)
host_port=$(free_port)
start_piped bare "$echo_server" "$root/certs" "$echo_port"
start_piped sync "$echo_server" "$root/certs" "$sync_port" sync
start_piped core "$host" "$root/certs" "$host_port" "$root/host.log"

# 1. Figures from both servers, over mutual TLS, with the reply checked.
for target in "bare $echo_port" "sync $sync_port" "core $host_port"; do
  read -r name port <<<"$target"
  if out=$("$load" "127.0.0.1:$port" "$root/certs" 50 30 2>&1); then
    [[ $out =~ ^calls=50\ p50_us=[0-9.]+\ p99_us=[0-9.]+\ calls_per_s=[0-9]+$ ]] ||
      fail "$name: not one line of figures: $out"
  else
    fail "$name: the load client failed: $out"
  fi
done
grep -q "Get server address" "$root/host.log" ||
  fail "the control API's server did not run its handler: $(tail -n 3 "$root/host.log")"

# 2. A careless command line: usage and exit code 2, no connection tried.
for args in "" "127.0.0.1:1" "127.0.0.1:1 $root/certs 0" "127.0.0.1:1 $root/certs x" \
  "127.0.0.1:1 $root/certs 99999999999" "127.0.0.1:1 $root/certs 5 0" \
  "127.0.0.1:1 $root/certs 5 5 extra"; do
  # shellcheck disable=SC2086 # the words are the arguments
  "$load" $args >/dev/null 2>"$root/usage.err"
  rc=$?
  if [[ $rc -ne 2 ]] || ! grep -q "^usage:" "$root/usage.err"; then
    fail "arguments '$args': exit $rc"
  fi
done

# 3. A peer that accepts and never speaks, and servers refusing a client of another CA or without
# a certificate: the client gives up at its wait and says so (exit 1), never hangs.
silent_port=$(free_port)
start_held silent python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(16)
held = []
while len(held) < 64:
    held.append(s.accept()[0])
' "$silent_port"
for case in "silent $silent_port $root/certs" "stranger $echo_port $root/stranger" \
  "stranger $host_port $root/stranger" "anonymous $echo_port $root/anonymous" \
  "anonymous $host_port $root/anonymous"; do
  read -r kind port dir <<<"$case"
  out=$(timeout 60 "$load" "127.0.0.1:$port" "$dir" 5 2 2>&1)
  rc=$?
  [[ $rc -eq 1 && $out == *"no connection to 127.0.0.1:$port within 2 s"* ]] ||
    fail "$kind client at $port: exit $rc: $out"
done

# 4. A port already taken: the server says so and exits 1; an API style it has not: usage.
"$echo_server" "$root/certs" 0 async </dev/null >/dev/null 2>&1
rc=$?
[[ $rc -eq 2 ]] || fail "echo server with an unknown third argument: exit $rc"
"$echo_server" "$root/certs" "$echo_port" </dev/null >"$root/taken.out" 2>&1
rc=$?
if [[ $rc -ne 1 ]] || ! grep -q "cannot listen on 127.0.0.1:$echo_port" "$root/taken.out"; then
  fail "taken port: exit $rc: $(cat "$root/taken.out")"
fi

# 5. Both servers end when their standard input does, and said they were running before.
for name in bare sync core; do
  end_piped "$name"
  wait_ended "$name" || fail "$name did not end with its standard input"
  grep -q "^grpc service is running on : 127.0.0.1:" "$root/$name.out" ||
    fail "$name: no running line: $(cat "$root/$name.out")"
done

((failures == 0)) && echo "all bench tool checks passed"
exit $((failures > 0))
