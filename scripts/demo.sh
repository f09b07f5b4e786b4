#!/usr/bin/env bash
# Runs brimcore as a service in a throw-away host root with a development PKI, drives it with
# brimctl over mutual TLS, stops it with SIGTERM and shows its log. Then runs a whole user login
# against the gateway simulator: knock, login with a token, watch the state stream, logout.
#   usage: scripts/demo.sh <build dir>
set -euo pipefail

build=${1:?usage: demo.sh <build dir>}
build=$(cd "$build" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
core=$build/daemon/main/brimcore
ctl=$build/tools/brimctl/brimctl
gwsim=$build/tools/gatewaysim/gatewaysim
for bin in "$core" "$ctl" "$gwsim"; do
  [[ -x $bin ]] || { echo "demo: $bin is missing; build first (make build)" >&2; exit 1; }
done

root=$(mktemp -d /tmp/brim-demo.XXXXXX)
pid=
gwpid=
watchpid=
cleanup() {
  local p
  for p in "$watchpid" "$pid" "$gwpid"; do
    if [[ -n $p ]] && kill -0 "$p" 2>/dev/null; then
      kill -TERM "$p" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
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

# Starts brimcore as the service (no terminal on standard input) and waits for its control API.
start_core() {
  # The gateway's TLS certificate is checked against the system trust store; point it at the
  # development CA so the simulator's certificate is accepted.
  SSL_CERT_FILE=$BRIM_CERT_DIR/ca.pem CURL_CA_BUNDLE=$BRIM_CERT_DIR/ca.pem \
    setsid "$core" -grpcPort "$port" -logPath "$root/log" </dev/null >"$root/stdout.txt" 2>&1 &
  pid=$!
  local ready=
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
}

stop_core() {
  kill -TERM "$pid"
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then echo "demo: brimcore did not stop" >&2; kill -KILL "$pid"; fi
  wait "$pid" 2>/dev/null || true
  pid=
}

export BRIMCTL_ADDR=127.0.0.1:$port
step "starting brimcore as a service (control API on 127.0.0.1:$port)"
start_core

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

# An unsigned token: the service only reads its claims.
b64url() { base64 -w0 | tr '+/' '-_' | tr -d '='; }
jwt() {
  local header payload
  header=$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | b64url)
  payload=$(printf '%s' "$1" | b64url)
  printf '%s.%s.%s' "$header" "$payload" "$(printf 'demo' | b64url)"
}

# Polls a file for a line matching a pattern, up to about $3 seconds.
wait_for_line() {
  local file=$1 pattern=$2 tries=$(( ${3:-10} * 10 ))
  for _ in $(seq 1 "$tries"); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "demo: timed out waiting for '$pattern' in $file" >&2
  return 1
}

step "gateway simulator (TLS certificate for 127.0.0.1 from the development CA)"
# The knock names a portal on a port nobody listens on: no portal runs in the demo.
cat >"$root/knock.json" <<JSON
{"portal": "https://127.0.0.1:$(free_port)/login", "vpnServerTunnelProto": "udp"}
JSON
"$gwsim" --cert "$BRIM_CERT_DIR/server.pem" --key "$BRIM_CERT_DIR/server.key" --host 127.0.0.1 \
  --knock-reply "$root/knock.json" </dev/null >"$root/gatewaysim.txt" 2>&1 &
gwpid=$!
wait_for_line "$root/gatewaysim.txt" 'knock udp' 5 || { cat "$root/gatewaysim.txt" >&2; exit 1; }
cat "$root/gatewaysim.txt"
knock_port=$(sed -n 's/.*knock udp 127\.0\.0\.1:\([0-9]*\),.*/\1/p' "$root/gatewaysim.txt")

step "user login through the gateway simulator (knock udp 127.0.0.1:$knock_port)"
run set-server-address 127.0.0.1 "$knock_port"
run auth

"$ctl" watch >"$root/watch.txt" 2>&1 &
watchpid=$!
wait_for_line "$root/log/BrimClientCoreService.log" 'Read user state streaming.' 10

exp=$(( $(date +%s) + 86400 ))
token=$(jwt "{\"user_name\":\"demo\",\"full_name\":\"Demo User\",\"mobile\":\"13800000000\",\"exp\":$exp}")
printf '$ brimctl login <token: user_name=demo, exp=+1 day> demo-refresh-token\n'
"$ctl" login "$token" demo-refresh-token || printf '(exit status %d)\n' $?
wait_for_line "$root/watch.txt" '^user state: Login$' 15
run status

run logout
wait_for_line "$root/watch.txt" '^user state: Logout$' 10
run status

step "what brimctl watch saw"
kill -TERM "$watchpid" 2>/dev/null || true
wait "$watchpid" 2>/dev/null || true
watchpid=
cat "$root/watch.txt"

step "stopping the gateway simulator (SIGTERM)"
kill -TERM "$gwpid"
for _ in $(seq 1 50); do kill -0 "$gwpid" 2>/dev/null || break; sleep 0.1; done
wait "$gwpid" 2>/dev/null || true
gwpid=
cat "$root/gatewaysim.txt"

step "stopping brimcore (SIGTERM)"
stop_core

step "log"
cat "$root/log/"*.log
