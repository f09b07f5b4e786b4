#!/usr/bin/env bash
# Runs brimcore as a service in a throw-away host root with a development PKI, drives it with
# brimctl over mutual TLS, stops it with SIGTERM and shows its log. Then runs a whole user login
# against the gateway simulator: knock, login with a token, watch the state stream, logout.
# Last, when run as root with network namespaces, openvpn and the built tunnel executable, a real
# tunnel: brimcore in a client namespace, the simulator with its OpenVPN server and an
# application in a gateway namespace; login, tunnel up, a request to the application through
# it, tunnel down, logout. Otherwise it says why that part is skipped.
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

# Bold headings on a terminal only, and never with NO_COLOR set.
if [[ -t 1 && -z ${NO_COLOR:-} ]]; then
  step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
else
  step() { printf '\n== %s\n' "$*"; }
fi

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
# Nothing reaches out to the internet: the ping goes to this machine.
export BRIM_PING_TARGET=127.0.0.1
mkdir -p "$BRIM_HOST_ROOT" "$root/log"

# Starts brimcore as the service (no terminal on standard input) and waits for its control API.
start_core() {
  # The gateway's TLS certificate is checked against the system trust store; point it at the
  # development CA so the simulator's certificate is accepted.
  SSL_CERT_FILE=$BRIM_CERT_DIR/ca.pem CURL_CA_BUNDLE=$BRIM_CERT_DIR/ca.pem \
    env -C "$root" setsid "$core" -grpcPort "$port" -logPath "$root/log" </dev/null \
    >"$root/stdout.txt" 2>&1 &
  pid=$!
  local ready=
  for _ in $(seq 1 100); do
    if "$ctl" --timeout 1 ui require-lock >/dev/null 2>&1; then ready=1; break; fi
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
export BRIMCTL_DIAG=127.0.0.1:$diag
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
run ui require-lock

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
banner_lines=$(wc -l <"$root/gatewaysim.txt")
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
# The simulator's login sends no baseline items: the check says so.
run baseline check

run logout
wait_for_line "$root/watch.txt" '^user state: Logout$' 10
run status

step "what brimctl watch saw"
kill -TERM "$watchpid" 2>/dev/null || true
wait "$watchpid" 2>/dev/null || true
watchpid=
cat "$root/watch.txt"

step "the same session in one command each: brimctl up, status, down"
printf '%s\n%s\n' "$token" demo-refresh-token >"$root/token.txt"
run up 127.0.0.1 "$knock_port" --token "$root/token.txt" --no-tunnel
run status
run down

step "stopping the gateway simulator (SIGTERM)"
kill -TERM "$gwpid"
for _ in $(seq 1 50); do kill -0 "$gwpid" 2>/dev/null || break; sleep 0.1; done
wait "$gwpid" 2>/dev/null || true
gwpid=
# What it saw since its banner: the frames, each named by its command.
tail -n "+$((banner_lines + 1))" "$root/gatewaysim.txt"

step "stopping brimcore (SIGTERM)"
stop_core

step "log"
cat "$root/log/"*.log

step "secrets scan: tokens and keys appear nowhere in what brimcore wrote"
bash "$repo/scripts/secrets-scan.sh" -s "$token" -s demo-refresh-token -k "$BRIM_CERT_DIR/client.key" \
  -k "$BRIM_CERT_DIR/server.key" "$root/log" "$BRIM_HOST_ROOT"

# --- a real tunnel between two network namespaces
tunnel_part() {
  local need=() reasons
  [[ -x $build/resources/cli/OvBrimVPNService.exe ]] ||
    need+=("the tunnel executable ($build/resources/cli/OvBrimVPNService.exe)")
  # shellcheck source=tests/e2e/netns/netns.sh
  source "$repo/tests/e2e/netns/netns.sh"
  if ! reasons=$(netns_require curl openssl 2>&1); then
    while IFS= read -r line; do need+=("${line#netns: missing requirement: }"); done <<<"$reasons"
  fi
  if ((${#need[@]} > 0)); then
    local list
    list=$(printf '%s; ' "${need[@]}")
    step "tunnel part skipped: it needs ${list%; }"
    tunnel_result="tunnel part skipped"
    return 0
  fi

  local gw_ip=198.18.0.1 app=198.19.1.1:8080 t=$root/tunnel
  mkdir -p "$t/host" "$t/log" "$t/gwtmp"
  step "tunnel: namespaces, and a gateway certificate for $gw_ip from the development CA"
  (
    cd "$BRIM_CERT_DIR"
    umask 077
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gw.key \
      -subj "/CN=$gw_ip" -out "$t/gw.csr" 2>/dev/null
    printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s\n' \
      "$gw_ip" >"$t/gw.ext"
    openssl x509 -req -in "$t/gw.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
      -CAserial "$t/gw.srl" -days 1 -sha256 -extfile "$t/gw.ext" -out gw.pem 2>/dev/null
  )
  # The harness takes over the EXIT trap; have it run the demo's clean-up too.
  netns_at_exit cleanup
  netns_up "brimdemo$$"
  ip -n "$NETNS_GW" addr add "${app%:*}/32" dev lo
  echo "client namespace $NETNS_CLI (198.18.0.2), gateway namespace $NETNS_GW ($gw_ip)"

  step "tunnel: gateway simulator with an OpenVPN server and an application on $app"
  cat >"$t/knock.json" <<JSON
{"portal": "https://$gw_ip:9/login", "vpnServerTunnelProto": "udp"}
JSON
  TMPDIR=$t/gwtmp ip netns exec "$NETNS_GW" "$gwsim" --cert "$BRIM_CERT_DIR/gw.pem" \
    --key "$BRIM_CERT_DIR/gw.key" --host "$gw_ip" --udp-port 4500 --knock-reply "$t/knock.json" \
    --vpn-port 1194 --vpn-net 198.19.0.0/24 --app-addr "$app" </dev/null >"$t/gatewaysim.txt" 2>&1 &
  gwpid=$!
  wait_for_line "$t/gatewaysim.txt" '^gatewaysim: vpn server ready' 20 ||
    { cat "$t/gatewaysim.txt" >&2; exit 1; }
  grep '^gatewaysim: [a-z]' "$t/gatewaysim.txt" | grep -v '^gatewaysim: openvpn:'

  step "tunnel: brimcore in the client namespace"
  SSL_CERT_FILE=$BRIM_CERT_DIR/ca.pem CURL_CA_BUNDLE=$BRIM_CERT_DIR/ca.pem \
    BRIM_HOST_ROOT=$t/host env -C "$t" setsid ip netns exec "$NETNS_CLI" "$core" -logPath "$t/log" \
    </dev/null >"$t/stdout.txt" 2>&1 &
  pid=$!
  cli() { ip netns exec "$NETNS_CLI" "$ctl" --addr 127.0.0.1:10496 "$@"; }
  crun() { printf '$ brimctl %s\n' "$*"; cli "$@" || printf '(exit status %d)\n' $?; }
  for _ in $(seq 1 100); do cli --timeout 1 require-lock >/dev/null 2>&1 && break; sleep 0.1; done
  crun set-debug-mode true
  crun set-client-option "$build/resources"
  crun set-server-address "$gw_ip" 4500
  crun auth
  printf '$ brimctl login <token: user_name=demo, exp=+1 day> demo-refresh-token\n'
  cli login "$token" demo-refresh-token || printf '(exit status %d)\n' $?
  for _ in $(seq 1 100); do cli status 2>/dev/null | grep -qx 'login state: Login' && break; sleep 0.1; done
  crun status

  step "tunnel: up"
  printf '$ curl http://%s/   (before the tunnel)\n' "$app"
  ip netns exec "$NETNS_CLI" curl -sS --max-time 3 "http://$app/" || echo "(no route: as expected)"
  crun tunnel up
  ip -n "$NETNS_CLI" -brief addr show type tun || true
  crun net stats
  printf '$ curl http://%s/   (through the tunnel)\n' "$app"
  ip netns exec "$NETNS_CLI" curl -sS --max-time 5 "http://$app/" || echo "(request failed)"
  echo "(the tunnel adapter's counters grew by the request and its answer:)"
  crun net stats
  crun net routes
  crun net info

  step "tunnel: down, then logout"
  crun tunnel down
  crun tunnel status
  crun logout
  for _ in $(seq 1 50); do cli status 2>/dev/null | grep -qx 'login state: Logout' && break; sleep 0.1; done
  crun status

  step "tunnel: connection log (key blocks left out; certificates and openvpn's own lines cut here)"
  awk '/-----BEGIN/,/-----END/ {next} /^\[openvpn connect\]:[0-9]/ {next} NF' \
    "$t/log/BrimTun.log" 2>/dev/null || echo "(no connection log)"
  stop_core
  tunnel_result="tunnel up and down through the simulator"
}
tunnel_result=
tunnel_part
echo "demo: done: brimctl calls, login and logout through the gateway simulator, up/down; ${tunnel_result}"
