#!/usr/bin/env bash
# The tunnel executable against a real OpenVPN server, across two network namespaces:
# tapctl.exe makes the adapter, OvBrimVPNService.exe reports the tunnel's events, traffic flows
# through the tunnel, a lost gateway is reported and rejoined, and taskkill ends the executable
# together with its openvpn.
# Usage: tunnel_exe_test.sh RESOURCE_DIR HOST_TOOLS_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=netns.sh
source "$here/netns.sh"

resources=${1:?resource folder}
tools=${2:?host tools folder}
adapter="Tarnwick ZTNA Client Adapter"
tapctl="$resources/driver/tapctl.exe"
service="$resources/cli/OvBrimVPNService.exe"

netns_require openssl curl /usr/bin/python3 || exit 1
for f in "$tapctl" "$service" "$tools/taskkill" "$tools/tasklist"; do
  [[ -x $f ]] || { echo "FAIL: missing $f (build target brim_resources)" >&2; exit 1; }
done

work=$(mktemp -d /tmp/brim-tunnel-test.XXXXXX)
cleanup_work() { rm -rf "$work"; }
netns_at_exit cleanup_work

export BRIM_HOST_ROOT="$work/host"
out="$work/service.out"

dump() {
  local f
  for f in "$work"/*.out "$work"/*.err "$work"/*.log; do
    [[ -f $f ]] || continue
    echo "----- $(basename "$f") (last lines)" >&2
    tail -n 25 "$f" >&2
  done
}
fail() {
  echo "FAIL: $*" >&2
  dump
  exit 1
}
step() { echo "== $* ($(date +%T.%3N))"; }

# ---- throwaway PKI
step "PKI"
pki="$work/pki"
mkdir -p "$pki"
cat >"$pki/ext.cnf" <<'CNF'
[server]
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
[client]
basicConstraints=CA:FALSE
keyUsage=digitalSignature
extendedKeyUsage=clientAuth
CNF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" -subj /CN=brim-test-ca 2>/dev/null
for name in server client; do
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$pki/$name.key" -out "$pki/$name.csr" -subj "/CN=brim-test-$name" 2>/dev/null
  openssl x509 -req -in "$pki/$name.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -out "$pki/$name.pem" -extfile "$pki/ext.cnf" -extensions "$name" \
    2>/dev/null
done
openvpn --genkey secret "$pki/ta.key"

# ---- gateway side: OpenVPN server and an application behind it
netns_up "brimexe$$"
in_gw ip addr add 198.19.1.1/32 dev lo

cat >"$work/server.conf" <<CONF
mode server
tls-server
dev tun
topology subnet
proto udp
local 198.18.0.1
port 1194
server 198.19.0.0 255.255.255.0
push "route 198.19.1.0 255.255.255.0"
keepalive 1 4
explicit-exit-notify 1
dh none
data-ciphers AES-256-GCM
ca $pki/ca.pem
cert $pki/server.pem
key $pki/server.key
tls-auth $pki/ta.key 0
disable-dco
verb 3
CONF
server_pid=""
start_server() {
  in_gw_bg openvpn --config "$work/server.conf" >>"$work/server.log" 2>&1
  server_pid=$NETNS_BG_PID
}
start_server

mkdir -p "$work/www"
echo "hello through the tunnel" >"$work/www/hello.txt"
in_gw_bg /usr/bin/python3 -m http.server 8080 --bind 198.19.1.1 --directory "$work/www" \
  >"$work/http.log" 2>&1
http_listening() { in_gw bash -c 'exec 3<>/dev/tcp/198.19.1.1/8080' 2>/dev/null; }
netns_wait 10 http_listening || fail "the application server did not start"

# ---- client side: the adapter
step "tapctl.exe create"
in_cli "$tapctl" create --name "$adapter" --hwid wintun >"$work/tapctl.out" ||
  fail "tapctl.exe create failed"
device=$(grep -lx "$adapter" "$BRIM_HOST_ROOT"/adapters/* 2>/dev/null | head -n 1 | xargs -r basename)
[[ -n $device ]] || fail "no adapter mapping in $BRIM_HOST_ROOT/adapters"
in_cli ip link show "$device" >/dev/null 2>&1 || fail "device $device does not exist"
if in_cli "$tapctl" create --name "$adapter" --hwid wintun >"$work/tapctl2.out"; then
  fail "a second create of the same adapter succeeded"
fi
grep -q "already exists" "$work/tapctl2.out" || fail "second create did not say 'already exists'"

# The configuration exactly as the service writes it.
config="$work/BrimTunConf.ovpn"
{
  printf 'client\ndev tun\nproto udp\nwindows-driver wintun\n'
  printf 'pull-filter ignore "compress lzo"\nallow-compression no\n'
  printf 'pull-filter ignore "block-outside-dns"\npull-filter ignore "dhcp-option DNS"\n'
  printf 'route 198.19.1.0 255.255.255.0\nremote 198.18.0.1 1194\n'
  printf 'nobind\npersist-tun\npersist-key\ncipher AES-256-GCM\nverb 3\n'
  printf 'remote-cert-tls server\nkey-direction 1\n'
  printf '<ca>\n%s</ca>\n' "$(cat "$pki/ca.pem")"$'\n'
  printf '<tls-auth>\n%s</tls-auth>\n' "$(cat "$pki/ta.key")"$'\n'
  printf '<cert>\n%s</cert>\n' "$(cat "$pki/client.pem")"$'\n'
  printf '<key>\n%s</key>\n' "$(cat "$pki/client.key")"$'\n'
} >"$config"
chmod 600 "$config"

service_pid=""
start_service() { # [joined]: standard error onto standard output, as the service reads it
  : >"$out"
  if [[ ${1:-} == joined ]]; then
    # shellcheck disable=SC2016 # expanded by that shell
    in_cli_bg sh -c 'exec "$0" -w "$1" 2>&1' "$service" "$config" >"$out"
  else
    in_cli_bg "$service" -w "$config" >"$out" 2>>"$work/service.err"
  fi
  service_pid=$NETNS_BG_PID
}
count() { grep -c -- "$1" "$out" || true; }
wait_count() { # TEXT N SECONDS: until TEXT is in N lines
  local text=$1 n=$2 seconds=$3
  has_n() { (($(count "$text") >= n)); }
  netns_wait "$seconds" has_n || fail "no $n line(s) with '$text' within ${seconds}s"
}
openvpn_in_cli() { # the pids of openvpn processes in the client namespace
  local pid
  for pid in $(ip netns pids "$NETNS_CLI"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == openvpn ]] && echo "$pid"
  done
  return 0
}
no_openvpn_in_cli() { [[ -z $(openvpn_in_cli) ]]; }
gone() { ! kill -0 "$1" 2>/dev/null; }
fetch() { in_cli curl -sf --max-time 5 http://198.19.1.1:8080/hello.txt; }
check_connected_line() {
  local line
  line=$(grep -m "$1" -- "EVENT: CONNECTED" "$out" | tail -n 1)
  # The service takes the first dotted quad after the one "gw" in the line.
  local pieces=${line//gw/$'\n'}
  [[ $(printf '%s\n' "$pieces" | wc -l) -eq 2 ]] || fail "'gw' not exactly once in: $line"
  [[ $line == *"gw=[198.19.0.1/]"* ]] || fail "CONNECTED line without gw=[198.19.0.1/]: $line"
}

# ---- run 1: connect, traffic, gateway lost and back, taskkill
step "connect"
start_service
wait_count "EVENT: CONNECTED" 1 20
tap_line=$(grep -m 1 "Open TAP device " "$out") || fail "no 'Open TAP device' line"
read -r _ _ _ fourth _ <<<"$tap_line"
fourth=${fourth#\"}
fourth=${fourth%\"}
[[ $fourth == "$device" ]] || fail "Open TAP device names '$fourth', not $device: $tap_line"
grep -q "Contacting" "$out" || fail "no 'Contacting' line before CONNECTED"
check_connected_line 1
in_cli "$tools/tasklist" /FI "IMAGENAME eq OvBrimVPNService.exe" >"$work/tasklist.out"
grep -q "^OvBrimVPNService.exe  *$service_pid " "$work/tasklist.out" ||
  fail "tasklist does not list OvBrimVPNService.exe with its pid"

step "traffic through the tunnel"
[[ $(fetch) == "hello through the tunnel" ]] || fail "HTTP GET through the tunnel failed"

step "gateway lost"
kill -TERM "$server_pid"
netns_wait 10 gone "$server_pid" || fail "the server did not stop"
wait_count "EVENT: RECONNECTING" 1 15

step "gateway back"
start_server
wait_count "EVENT: CONNECTED" 2 30
check_connected_line 2
[[ $(fetch) == "hello through the tunnel" ]] || fail "HTTP GET after reconnecting failed"

step "taskkill"
in_cli "$tools/taskkill" /f /im OvBrimVPNService.exe >"$work/taskkill.out" ||
  fail "taskkill failed"
grep -q "SUCCESS: The process \"OvBrimVPNService.exe\" with PID" "$work/taskkill.out" ||
  fail "taskkill printed no SUCCESS line"
netns_wait 5 gone "$service_pid" || fail "OvBrimVPNService.exe still runs after taskkill"
netns_wait 5 no_openvpn_in_cli || fail "openvpn outlived OvBrimVPNService.exe: $(openvpn_in_cli)"
wait "$service_pid" 2>/dev/null || true
if in_cli "$tools/taskkill" /f /im OvBrimVPNService.exe >/dev/null 2>&1; then
  fail "taskkill of no process succeeded"
else
  [[ $? -eq 128 ]] || fail "taskkill of no process did not exit 128"
fi

# ---- run 2: openvpn ends on its own: the tunnel is reported down and the program fails
step "openvpn dies"
start_service
wait_count "EVENT: CONNECTED" 1 20
openvpn_pids=$(openvpn_in_cli)
[[ -n $openvpn_pids ]] || fail "no openvpn process in the client namespace"
# shellcheck disable=SC2086 # one pid per word
kill -KILL $openvpn_pids
netns_wait 10 gone "$service_pid" || fail "OvBrimVPNService.exe did not end with its openvpn"
status=0
wait "$service_pid" || status=$?
((status != 0)) || fail "OvBrimVPNService.exe exited 0 after openvpn died"
[[ $(tail -n 2 "$out" | head -n 1) == "EVENT: DISCONNECTED" ]] || fail "no DISCONNECTED at the end"
[[ $(tail -n 1 "$out") == "Thread finished" ]] || fail "'Thread finished' is not the last line"

# ---- run 3: output and errors in one pipe, as the service reads them; asked to stop (SIGTERM):
# openvpn ends first, then the closing lines
step "stop on SIGTERM"
start_service joined
wait_count "EVENT: CONNECTED" 1 20
kill -TERM "$service_pid"
netns_wait 10 gone "$service_pid" || fail "OvBrimVPNService.exe did not stop on SIGTERM"
status=0
wait "$service_pid" || status=$?
((status == 0)) || fail "OvBrimVPNService.exe exited $status when asked to stop"
[[ $(tail -n 1 "$out") == "Thread finished" ]] || fail "'Thread finished' is not the last line"
# openvpn's log holds the peer's text (names, pushed options): it must not be in this pipe.
if grep -q "Peer Connection Initiated\|PUSH_REPLY" "$out"; then
  fail "openvpn's log reached the output the service reads"
fi
no_openvpn_in_cli || fail "openvpn outlived OvBrimVPNService.exe"

# ---- the adapter goes
step "tapctl.exe delete"
in_cli "$tapctl" delete "$adapter" >"$work/tapctl3.out" || fail "tapctl.exe delete failed"
if in_cli ip link show "$device" >/dev/null 2>&1; then fail "device $device still exists"; fi
if in_cli "$tapctl" delete "$adapter" >"$work/tapctl4.out"; then
  fail "deleting a missing adapter succeeded"
fi

# ---- without an adapter the program fails at once and reports no event
step "no adapter"
status=0
in_cli "$service" -w "$config" >"$out" 2>>"$work/service.err" || status=$?
((status != 0)) || fail "OvBrimVPNService.exe without an adapter exited 0"
if grep -qE "Open TAP device |EVENT: |Thread finished|Contacting" "$out"; then
  fail "events reported without an adapter"
fi

echo "PASS"
