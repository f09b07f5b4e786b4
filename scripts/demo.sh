#!/usr/bin/env bash
# Runs brimcore as a service in a throw-away host root with a development PKI, drives it with
# brimctl over mutual TLS, stops it with SIGTERM and shows its log.
#   usage: scripts/demo.sh <build dir>
set -euo pipefail

build=${1:?usage: demo.sh <build dir>}
build=$(cd "$build" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
core=$build/daemon/main/brimcore
ctl=$build/tools/brimctl/brimctl
for bin in "$core" "$ctl"; do
  [[ -x $bin ]] || { echo "demo: $bin is missing; build first (make build)" >&2; exit 1; }
done

root=$(mktemp -d /tmp/brim-demo.XXXXXX)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

step "development PKI in $root/certs"
bash "$repo/scripts/dev-pki.sh" "$root/certs"

port=$(free_port)
diag=$(free_port)
export BRIM_HOST_ROOT=$root/host
export BRIM_CERT_DIR=$root/certs
export BRIM_DIAG_PORT=$diag
mkdir -p "$BRIM_HOST_ROOT" "$root/log"

step "starting brimcore as a service (control API on 127.0.0.1:$port)"
# No terminal on standard input: brimcore runs as the service, not as a console start.
setsid "$core" -grpcPort "$port" -logPath "$root/log" </dev/null >"$root/stdout.txt" 2>&1 &
pid=$!

export BRIMCTL_ADDR=127.0.0.1:$port
ready=
for _ in $(seq 1 100); do
  if "$ctl" --timeout 1 require-lock >/dev/null 2>&1; then ready=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $ready ]]; then
  echo "demo: the control API did not come up; output and log follow" >&2
  cat "$root/stdout.txt" >&2 || true
  cat "$root/log/"*.log >&2 2>/dev/null || true
  exit 1
fi

run() { printf '$ brimctl %s\n' "$*"; "$ctl" "$@" || printf '(exit status %d)\n' $?; }

step "brimctl calls"
run set-server-address gw.example.test 4433
run get-server-address
run --json get-server-address
run set-server-address "" 4433
run set-debug-mode true
# The device information is refreshed at start-up after a 3-second CPU measurement.
for _ in $(seq 1 50); do
  "$ctl" --json get-device-info 2>/dev/null | grep -q '"deviceId":"[^"]' && break
  sleep 0.2
done
run get-device-info
run require-lock

step "a certificate not issued for client use is refused at the handshake"
BRIMCTL_CERT=$BRIM_CERT_DIR/server.pem BRIMCTL_KEY=$BRIM_CERT_DIR/server.key \
  run get-server-address

step "diagnostics: http://127.0.0.1:$diag/debug/requests"
curl -s "http://127.0.0.1:$diag/debug/requests" || true

step "stopping brimcore (SIGTERM)"
kill -TERM "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "demo: brimcore did not stop" >&2; kill -KILL "$pid"; fi
wait "$pid" 2>/dev/null || true
pid=

step "log"
cat "$root/log/"*.log
