#!/usr/bin/env bash
# The whole system with a real tunnel, in two network namespaces made here:
#   gateway side (198.18.0.1): gatewaysim with its knock, TLS management channel, OpenVPN server
#                              and an HTTP application on 198.19.1.1:8080 behind it;
#   client side (198.18.0.2):  brimcore and brimctl; the tunnel executable and its TUN device.
# A user logs in, starts the tunnel, reaches the application only through it, survives the loss
# and return of the gateway's OpenVPN server, and logs out, which ends the tunnel.
#   usage: tunnel_e2e_test.sh <build dir>
# Needs root, /dev/net/tun, `ip netns` and openvpn; fails (never skips) without them.
set -euo pipefail

build=${1:?usage: tunnel_e2e_test.sh <build dir>}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# shellcheck source=tests/e2e/netns/netns.sh
source "$here/netns.sh"
# shellcheck source=tests/e2e/netns/system.sh
source "$here/system.sh"

netns_require curl openssl dig || exit 1

core=$build/daemon/main/brimcore
ctl_bin=$build/tools/brimctl/brimctl
gwsim=$build/tools/gatewaysim/gatewaysim
resources=$build/resources
for need in "$core" "$ctl_bin" "$gwsim" "$resources/cli/OvBrimVPNService.exe"; do
  [[ -x $need ]] || { echo "tunnel e2e: $need is missing; build first" >&2; exit 1; }
done

readonly gw_ip=198.18.0.1 app_ip=198.19.1.1 app_port=8080 knock_port=4500 tls_port=4433
readonly vpn_port=1194 scale=4
readonly app_body="brim application: hello through the tunnel"

work=$(mktemp -d /tmp/brim-tunnel-e2e.XXXXXX)
chmod 700 "$work"
core_pid=
gw_pid=
passed=

log() { printf '[tunnel e2e] %s\n' "$*"; }

diagnostics() {
  local ns p
  for ns in "$NETNS_CLI" "$NETNS_GW"; do
    [[ -n $ns ]] || continue
    echo "---- processes in $ns ----" >&2
    for p in $(ip netns pids "$ns" 2>/dev/null); do
      echo "$p $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)" >&2
    done
  done
  echo "---- simulator output ----" >&2
  cat "$work/gatewaysim.txt" >&2 2>/dev/null || true
  echo "---- brimcore output ----" >&2
  cat "$work/core.txt" >&2 2>/dev/null || true
  local f
  for f in "$work"/log/*; do
    [[ -f $f ]] || continue
    echo "---- $f ----" >&2
    cat "$f" >&2
  done
}

stop_pid() { system_stop_pid "$@"; }

finish() {
  [[ -n $passed ]] || diagnostics
  stop_pid "$core_pid" TERM
  stop_pid "$gw_pid" TERM
  rm -rf "$work"
}
netns_at_exit finish

fail() {
  echo "tunnel e2e: FAILED: $*" >&2
  exit 1
}

# --- PKI: the control API's development PKI, and the gateway's TLS certificate for 198.18.0.1
# from the same CA (the service checks the gateway against SSL_CERT_FILE).
system_pki "$work/certs" "$gw_ip" || fail "cannot make the PKI"

netns_up "brimtun$$" || fail "cannot make the namespaces"
in_gw ip addr add "$app_ip/32" dev lo

# --- gateway side
cat >"$work/knock.json" <<JSON
{"portal": "https://$gw_ip:9/login", "vpnServerTunnelProto": "udp"}
JSON
mkdir -p "$work/gwtmp"
TMPDIR=$work/gwtmp ip netns exec "$NETNS_GW" "$gwsim" --cert "$work/certs/gw.pem" \
  --key "$work/certs/gw.key" --host "$gw_ip" --udp-port "$knock_port" --tls-port "$tls_port" \
  --knock-reply "$work/knock.json" --vpn-port "$vpn_port" --vpn-net 198.19.0.0/24 \
  --vpn-apps "${app_ip%.*}.0/24" --vpn-app-names "app.brim.test,*.corp.brim.test" \
  --dns-addr 0.0.0.0:53 \
  --app-addr "$app_ip:$app_port" </dev/null >"$work/gatewaysim.txt" 2>&1 &
gw_pid=$!
netns_wait 20 grep -q '^gatewaysim: vpn server ready' "$work/gatewaysim.txt" ||
  fail "the simulator's VPN server did not come up"
grep -q '^gatewaysim: knock udp' "$work/gatewaysim.txt" || fail "no knock/management listener"
grep -q "^gatewaysim: app http://$app_ip:$app_port/ ready" "$work/gatewaysim.txt" ||
  fail "no application server"

vpn_pid() {  # the pid of the simulator's current OpenVPN server
  sed -n 's/^gatewaysim: vpn server ready udp .* pid \([0-9]*\)$/\1/p' "$work/gatewaysim.txt" |
    tail -n 1
}

vpn_exits_reach() {  # the simulator has reported at least $1 ends of its VPN server
  (($(grep -c '^gatewaysim: vpn server exited' "$work/gatewaysim.txt") >= $1))
}

# --- client side
export BRIM_HOST_ROOT=$work/host BRIM_CERT_DIR=$work/certs BRIM_TIME_SCALE=$scale
export BRIM_PING_TARGET=127.0.0.1  # nothing reaches out to the internet
export SSL_CERT_FILE=$work/certs/ca.pem CURL_CA_BUNDLE=$work/certs/ca.pem
mkdir -p "$BRIM_HOST_ROOT" "$work/log"
# Its working directory is the throw-away folder: the service places files there.
env -C "$work" setsid ip netns exec "$NETNS_CLI" "$core" -logPath "$work/log" </dev/null \
  >"$work/core.txt" 2>&1 &
core_pid=$!

ctl() { ip netns exec "$NETNS_CLI" "$ctl_bin" "$@"; }
netns_wait 15 ctl --timeout 1 require-lock >/dev/null 2>&1 || fail "the control API did not come up"

tunnel_state() { ctl tunnel state 2>/dev/null || true; }
app_get() { ip netns exec "$NETNS_CLI" curl -s --max-time 3 "http://$app_ip:$app_port/"; }
tun_devices() { ip -n "$NETNS_CLI" -o link show type tun 2>/dev/null | awk -F': ' '{print $2}'; }

# Polls `brimctl tunnel state` until it prints $1, up to $2 seconds; the distinct states seen, in
# order, go to the variable named by $3.
wait_state() {
  local _want=$1 _seconds=$2 _out=$3 _seen="" _now _i
  for ((_i = 0; _i < _seconds * 20; _i++)); do
    _now=$(tunnel_state)
    [[ -n $_now && $_now != "${_seen##* }" ]] && _seen="$_seen $_now"
    if [[ $_now == "$_want" ]]; then
      printf -v "$_out" '%s' "${_seen# }"
      return 0
    fi
    sleep 0.05
  done
  printf -v "$_out" '%s' "${_seen# }"
  return 1
}
seen=

# Name-resolution rules live in the host root's registry tree; one foreign rule sits beside ours.
nrpt_dir=$BRIM_HOST_ROOT/registry/HKLM/SYSTEM/CurrentControlSet/Services/Dnscache/Parameters/DnsPolicyConfig
mkdir -p "$nrpt_dir/{foreign-rule}"
printf 'REG_SZ\n10.0.0.53' >"$nrpt_dir/{foreign-rule}/@GenericDNSServers"
our_rules() { find "$nrpt_dir" -mindepth 1 -maxdepth 1 -iname 'brim_nrpt*' -printf '%f\n' | LC_ALL=C sort | paste -sd' '; }
rule_server() { tail -n +2 "$nrpt_dir/$1/@GenericDNSServers" 2>/dev/null; }

log "login"
ctl set-debug-mode true >/dev/null
ctl set-client-option "$resources" >/dev/null
ctl set-server-address "$gw_ip" "$knock_port" >/dev/null
ctl auth >/dev/null || fail "auth (knock and management channel) failed"
token=$(system_token e2e)
ctl login "$token" e2e-refresh-token >/dev/null || fail "login call failed"
netns_wait 10 bash -c "ip netns exec '$NETNS_CLI' '$ctl_bin' status | grep -qx 'login state: Login'" ||
  fail "the login did not complete"

log "before the tunnel: state Disconnected, application unreachable"
[[ $(tunnel_state) == Disconnected ]] || fail "tunnel state before start: $(tunnel_state)"
if app_get >/dev/null 2>&1; then fail "the application answered without a tunnel"; fi

# The gateway's VPN server is down at first, so the tunnel is seen to stay in Connecting until
# the server is back.
log "tunnel start while the gateway's VPN server is down"
first_vpn=$(vpn_pid)
[[ -n $first_vpn ]] || fail "no pid for the VPN server"
kill -KILL "$first_vpn"
netns_wait 5 vpn_exits_reach 1 || fail "the simulator did not see its server end"
# Every state change also reaches a watching client over the control API's stream.
ctl tunnel watch >"$work/watch.txt" 2>&1 &
netns_wait 10 grep -qF 'Read tunnel state streaming.' "$work/log/BrimClientCoreService.log" ||
  fail "the tunnel state stream did not start"
ctl tunnel start >/dev/null || fail "tunnel start refused"
wait_state Connecting 5 seen || fail "no Connecting (states seen: $seen)"
sleep 1
[[ $(tunnel_state) == Connecting ]] || fail "left Connecting without a server: $(tunnel_state)"

log "VPN server up: Connected"
kill -USR1 "$gw_pid"
wait_state Connected 20 seen || fail "no Connected (states seen: $seen)"
[[ $seen == "Connecting Connected" ]] || fail "unexpected state sequence: $seen"

log "name-resolution rules point the application names at the gateway's tunnel address"
# Checks are functions, so every try looks again.
some_rules() { [[ -n $(our_rules) ]]; }
no_rules() { [[ -z $(our_rules) ]]; }
no_tunnel_procs() { [[ -z $(tunnel_procs) ]]; }
no_tun_devices() { [[ -z $(tun_devices) ]]; }
server_is() { [[ $(rule_server "$1") == "$2" ]]; }
netns_wait 5 some_rules || fail "no rules of ours under DnsPolicyConfig"
[[ $(our_rules) == "brim_nrpt.corp.brim.test brim_nrptapp.brim.test" ]] || fail "rules: $(our_rules)"
for rule in $(our_rules); do
  netns_wait 5 server_is "$rule" 198.19.0.1 ||
    fail "$rule has GenericDNSServers \"$(rule_server "$rule")\", not the gateway's 198.19.0.1"
done

ctl dns status >"$work/dns.txt" || fail "dns status failed"
grep -qx 'mode:           nrpt (Windows 10)' "$work/dns.txt" || fail "dns status: $(cat "$work/dns.txt")"
grep -qx '  .corp.brim.test -> 198.19.0.1' "$work/dns.txt" || fail "dns status: $(cat "$work/dns.txt")"

log "the gateway's resolver answers the application names through the tunnel"
answer=$(ip netns exec "$NETNS_CLI" dig @198.19.0.1 +time=2 +tries=1 +short wiki.corp.brim.test A) ||
  fail "no answer from the gateway's resolver through the tunnel"
[[ $answer == "$app_ip" ]] || fail "the gateway's resolver answered \"$answer\", not $app_ip"

log "application through the tunnel"
body=$(app_get) || fail "the application is unreachable through the tunnel"
[[ $body == "$app_body" ]] || fail "unexpected application answer: $body"
[[ -n $(tun_devices) ]] || fail "no TUN device in the client namespace while connected"

log "the gateway's OpenVPN server dies"
second_vpn=$(vpn_pid)
[[ -n $second_vpn && $second_vpn != "$first_vpn" ]] || fail "no pid for the restarted VPN server"
kill -KILL "$second_vpn"
wait_state Reconnecting 20 seen || fail "no Reconnecting after the server died (states: $seen)"
[[ $seen =~ ^(Connected )?Reconnecting$ ]] || fail "unexpected state sequence: $seen"
netns_wait 5 vpn_exits_reach 2 || fail "the simulator did not see its server end"
log "server back: Reconnected"
kill -USR1 "$gw_pid"
wait_state Reconnected 30 seen || fail "no Reconnected (states: $seen)"
[[ $seen =~ ^(Reconnecting )?Reconnected$ ]] || fail "unexpected state sequence: $seen"
body=$(app_get) || fail "the application is unreachable after the reconnection"
[[ $body == "$app_body" ]] || fail "unexpected application answer: $body"

log "tunnel down and up through brimctl; the adapter's counters grow with the traffic"
ctl tunnel down >/dev/null || fail "tunnel down failed"
wait_state Disconnected 15 seen || fail "tunnel down did not end the tunnel (states: $seen)"
ctl tunnel up >"$work/up.txt" 2>"$work/up_progress.txt" ||
  fail "tunnel up failed: $(cat "$work/up.txt" "$work/up_progress.txt")"
[[ $(paste -sd' ' "$work/up_progress.txt") == "tunnel: Connecting tunnel: Connected" ]] ||
  fail "tunnel up followed: $(paste -sd' ' "$work/up_progress.txt")"
grep -qE '^address: 198\.19\.0\.[0-9]+$' "$work/up.txt" || fail "no tunnel address: $(cat "$work/up.txt")"
grep -qx "gateway: $gw_ip" "$work/up.txt" || fail "no gateway in: $(cat "$work/up.txt")"

log "tunnel up and up when already up: successes that say so"
ctl tunnel up >"$work/again.txt" 2>"$work/again_progress.txt" ||
  fail "tunnel up when up failed: $(cat "$work/again.txt" "$work/again_progress.txt")"
grep -qx "tunnel: already up" "$work/again_progress.txt" ||
  fail "tunnel up when up said: $(cat "$work/again_progress.txt")"
grep -qE '^address: 198\.19\.0\.[0-9]+$' "$work/again.txt" || fail "no tunnel address: $(cat "$work/again.txt")"
printf '%s\n%s\n' "$token" e2e-refresh-token >"$work/token.txt"
ctl up "$gw_ip" "$knock_port" --token "$work/token.txt" >"$work/up_again.txt" 2>&1 ||
  fail "up when up failed: $(cat "$work/up_again.txt")"
grep -qx "tunnel: already up" "$work/up_again.txt" || fail "up when up said: $(cat "$work/up_again.txt")"
[[ $(tunnel_state) == Connected ]] || fail "the tunnel is $(tunnel_state) after up when up"
bytes_in() { ctl --json net stats | python3 -c 'import json,sys; print(int(json.load(sys.stdin)["bytesIn"]))'; }
before=$(bytes_in) || fail "net stats failed"
body=$(app_get) || fail "the application is unreachable after tunnel up"
[[ $body == "$app_body" ]] || fail "unexpected application answer: $body"
after=$(bytes_in) || fail "net stats failed"
((after - before >= ${#app_body})) ||
  fail "the adapter's received bytes grew by $((after - before)), less than the ${#app_body}-byte answer"
ctl --json net adapters | python3 -c '
import json, sys
names = [a["name"] for a in json.load(sys.stdin).get("adapters", [])]
sys.exit(0 if "Tarnwick ZTNA Client Adapter" in names else "adapters: %s" % names)' ||
  fail "the tunnel adapter is not in the adapter list"
ctl net routes | grep -q '^198\.19\.0\.0 ' || fail "no route to the tunnel network: $(ctl net routes)"

log "logout ends the tunnel"
ctl logout >/dev/null || fail "logout failed"
wait_state Disconnected 15 seen || fail "the tunnel did not go Disconnected (states: $seen)"
tunnel_procs() {  # tunnel executables or openvpn clients left in the client namespace
  local p exe
  for p in $(ip netns pids "$NETNS_CLI" 2>/dev/null); do
    exe=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1) || continue
    case ${exe##*/} in
      OvBrimVPNService.exe | openvpn) echo "$p ${exe##*/}" ;;
    esac
  done
}
watched() { sed -n 's/^tunnel state: //p' "$work/watch.txt" | paste -sd' '; }
netns_wait 5 bash -c "grep -q 'Disconnected' '$work/watch.txt'" ||
  fail "the watch did not see Disconnected: $(watched)"
[[ $(watched) =~ ^Connecting\ Connected\ (Connected\ )?Reconnecting\ Reconnected\ .*Disconnected$ ]] ||
  fail "unexpected states on the stream: $(watched)"
netns_wait 10 no_tunnel_procs || fail "tunnel processes left: $(tunnel_procs)"
netns_wait 10 no_tun_devices || fail "TUN devices left: $(tun_devices)"
if app_get >/dev/null 2>&1; then fail "the application still answers after logout"; fi
netns_wait 5 no_rules || fail "rules left after logout: $(our_rules)"
[[ $(rule_server '{foreign-rule}') == 10.0.0.53 ]] || fail "the foreign rule was touched"

log "logs and secrets"
grep -rqF '[openvpn connect]:' "$work/log" || fail "no [openvpn connect]: lines in the log"
conf=$(find "$BRIM_HOST_ROOT" -name BrimTunConf.ovpn -type f | head -n 1)
[[ -n $conf ]] || fail "no tunnel configuration file under the host root"
[[ $(stat -c %a "$conf") == 600 ]] || fail "$conf has mode $(stat -c %a "$conf"), not 600"
# The secret lines: the client key and the TLS-auth key, as the configuration file holds them.
awk '/^<key>$/,/^<\/key>$/' "$conf" | grep -v '^<' | grep -v '^-----' >"$work/secrets"
awk '/^<tls-auth>$/,/^<\/tls-auth>$/' "$conf" | grep -E '^[0-9a-f]{32}$' >>"$work/secrets"
grep -q 'BEGIN PRIVATE KEY' "$conf" || fail "the configuration file holds no client key"
[[ $(grep -cE '^[0-9a-f]{32}$' "$work/secrets") -eq 16 ]] ||
  fail "the configuration file holds no TLS-auth key"
leaks=$( {
  grep -rlF -f "$work/secrets" "$BRIM_HOST_ROOT" "$work/log" "$work/core.txt" || true
  grep -rl 'BEGIN PRIVATE KEY\|OpenVPN Static key' "$BRIM_HOST_ROOT" "$work/log" \
    "$work/core.txt" || true
} | { grep -vxF "$conf" || true; } | sort -u)
[[ -z $leaks ]] || fail "key material outside the tunnel configuration: $leaks"

log "the simulator's OpenVPN server does not outlive it"
server_vpn=$(vpn_pid)
kill -KILL "$gw_pid"
wait "$gw_pid" 2>/dev/null || true
gw_pid=
gone() { [[ ! -e /proc/$1 ]] || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
netns_wait 5 gone "$server_vpn" ||
  fail "the VPN server $server_vpn outlived the simulator"

# Under the sanitizer builds, brimcore reports faults on its error output.
if grep -qE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' "$work/core.txt"; then
  fail "brimcore reported a sanitizer error"
fi

bash "$repo/scripts/secrets-scan.sh" -s "$token" -s e2e-refresh-token "$work/log" "$BRIM_HOST_ROOT" || fail "a credential or a loosely kept key in what brimcore wrote"
passed=1
log "PASS"
