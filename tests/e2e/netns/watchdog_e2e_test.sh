#!/usr/bin/env bash
# The host watchdog and the UI monitors, with a real tunnel in two network namespaces:
#  1. tunnel Connected with name-resolution rules in the host root's registry; brimcore is killed
#     with SIGKILL: within 2 s the watchdog script has removed every rule key of ours (a foreign
#     key beside them stays), ended the tunnel executable and openvpn and deleted the TUN device;
#  2. a UI stand-in named as -clientProcessName is seen and then killed: the service ends;
#  3. a pid handed over with `brimctl set-client-option DIR PID` ends: the service ends.
#   usage: watchdog_e2e_test.sh <build dir>
# Needs root, /dev/net/tun, `ip netns` and openvpn; fails (never skips) without them.
set -euo pipefail

build=${1:?usage: watchdog_e2e_test.sh <build dir>}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# shellcheck source=tests/e2e/netns/netns.sh
source "$here/netns.sh"
# shellcheck source=tests/e2e/netns/system.sh
source "$here/system.sh"

netns_require openssl || exit 1

core=$build/daemon/main/brimcore
ctl_bin=$build/tools/brimctl/brimctl
gwsim=$build/tools/gatewaysim/gatewaysim
resources=$build/resources
for need in "$core" "$ctl_bin" "$gwsim" "$resources/cli/OvBrimVPNService.exe"; do
  [[ -x $need ]] || { echo "watchdog e2e: $need is missing; build first" >&2; exit 1; }
done

readonly gw_ip=198.18.0.1 app_ip=198.19.1.1 app_port=8080 knock_port=4500 tls_port=4433
readonly vpn_port=1194 scale=4 ui_name=BrimE2eUi

work=$(mktemp -d /tmp/brim-watchdog-e2e.XXXXXX)
chmod 700 "$work"
core_pid=
gw_pid=
passed=

log() { printf '[watchdog e2e] %s\n' "$*"; }

diagnostics() {
  echo "---- simulator output ----" >&2
  cat "$work/gatewaysim.txt" >&2 2>/dev/null || true
  local f
  for f in "$work"/core*.txt "$work"/log/*; do
    [[ -f $f ]] || continue
    echo "---- $f ----" >&2
    tail -n 80 "$f" >&2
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
  echo "watchdog e2e: FAILED: $*" >&2
  exit 1
}

system_pki "$work/certs" "$gw_ip" || fail "cannot make the PKI"

netns_up "brimwd$$" || fail "cannot make the namespaces"
in_gw ip addr add "$app_ip/32" dev lo

cat >"$work/knock.json" <<JSON
{"portal": "https://$gw_ip:9/login", "vpnServerTunnelProto": "udp"}
JSON
mkdir -p "$work/gwtmp"
TMPDIR=$work/gwtmp ip netns exec "$NETNS_GW" "$gwsim" --cert "$work/certs/gw.pem" \
  --key "$work/certs/gw.key" --host "$gw_ip" --udp-port "$knock_port" --tls-port "$tls_port" \
  --knock-reply "$work/knock.json" --vpn-port "$vpn_port" --vpn-net 198.19.0.0/24 \
  --app-addr "$app_ip:$app_port" --vpn-app-names 'app.brim.test,*.corp.brim.test' \
  </dev/null >"$work/gatewaysim.txt" 2>&1 &
gw_pid=$!
netns_wait 20 grep -q '^gatewaysim: vpn server ready' "$work/gatewaysim.txt" ||
  fail "the simulator's VPN server did not come up"

export BRIM_HOST_ROOT=$work/host BRIM_CERT_DIR=$work/certs BRIM_TIME_SCALE=$scale
export BRIM_PING_TARGET=127.0.0.1
export SSL_CERT_FILE=$work/certs/ca.pem CURL_CA_BUNDLE=$work/certs/ca.pem
mkdir -p "$BRIM_HOST_ROOT" "$work/log"
policy=$BRIM_HOST_ROOT/registry/HKLM/SYSTEM/CurrentControlSet/Services/Dnscache/Parameters/DnsPolicyConfig

run=0
start_core() {  # starts brimcore with the given extra options
  run=$((run + 1))
  env -C "$work" setsid ip netns exec "$NETNS_CLI" "$core" -logPath "$work/log" "$@" </dev/null \
    >"$work/core$run.txt" 2>&1 &
  core_pid=$!
  netns_wait 15 ctl --timeout 1 require-lock >/dev/null 2>&1 || fail "the control API did not come up"
}
ctl() { ip netns exec "$NETNS_CLI" "$ctl_bin" "$@"; }
core_gone() { ! kill -0 "$core_pid" 2>/dev/null; }
our_rules() { find "$policy" -mindepth 1 -maxdepth 1 -iname 'brim_nrpt*' 2>/dev/null; }
tun_devices() { ip -n "$NETNS_CLI" -o link show type tun 2>/dev/null | awk -F': ' '{print $2}'; }
tunnel_procs() {
  local p exe
  for p in $(ip netns pids "$NETNS_CLI" 2>/dev/null); do
    exe=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1) || continue
    case ${exe##*/} in
      OvBrimVPNService.exe | openvpn) echo "$p ${exe##*/}" ;;
    esac
  done
}

log "1. tunnel up with rules, then SIGKILL of brimcore"
start_core
# The UI is never started in this run: the client-flavour service keeps running regardless.
ctl set-client-option "$resources" >/dev/null
ctl set-server-address "$gw_ip" "$knock_port" >/dev/null
ctl auth >/dev/null || fail "auth failed"
token=$(system_token e2e)
ctl login "$token" e2e-refresh-token >/dev/null || fail "login call failed"
netns_wait 10 bash -c "ip netns exec '$NETNS_CLI' '$ctl_bin' status | grep -qx 'login state: Login'" ||
  fail "the login did not complete"
script=$BRIM_HOST_ROOT/tmp/BrimServiceDaemon.bat
[[ -x $script && $(stat -c %a "$script") == 700 ]] || fail "no owner-only watchdog script at $script"
[[ $(stat -c %a "$BRIM_HOST_ROOT/tmp/BrimCleanNRPT.bat") == 700 ]] || fail "no clean-up script"
ctl tunnel start >/dev/null || fail "tunnel start refused"
netns_wait 30 bash -c "[[ \$(ip netns exec '$NETNS_CLI' '$ctl_bin' tunnel state) == Connected ]]" ||
  fail "the tunnel did not connect"
netns_wait 5 bash -c "(( \$(find '$policy' -mindepth 1 -maxdepth 1 -iname 'brim_nrpt*' | wc -l) == 2 ))" ||
  fail "the rules did not appear: $(our_rules)"
grep -qx 'REG_SZ' <(head -n 1 "$policy/brim_nrptapp.brim.test/@GenericDNSServers") ||
  fail "the rule has no server"
mkdir -p "$policy/{foreign-rule}"
printf 'REG_SZ\nkeep me' >"$policy/{foreign-rule}/@Comment"
[[ -n $(tunnel_procs) && -n $(tun_devices) ]] || fail "no tunnel processes or device while connected"

kill -KILL "$core_pid"
wait "$core_pid" 2>/dev/null || true
# Each check is a function, so every try looks again.
no_rules() { [[ -z $(our_rules) ]]; }
no_tunnel_procs() { [[ -z $(tunnel_procs) ]]; }
no_tun_devices() { [[ -z $(tun_devices) ]]; }
netns_wait 2 no_rules || fail "rules left 2 s after the kill: $(our_rules)"
[[ -f "$policy/{foreign-rule}/@Comment" ]] || fail "the foreign rule was removed"
netns_wait 2 no_tunnel_procs || fail "tunnel processes left: $(tunnel_procs)"
netns_wait 2 no_tun_devices || fail "TUN devices left: $(tun_devices)"

log "2. the UI stand-in is seen, then ends: the service ends"
cp "$(command -v sleep)" "$work/$ui_name"
start_core -clientProcessName "$ui_name"
ip netns exec "$NETNS_CLI" "$work/$ui_name" 300 &
ui_pid=$!
netns_wait 5 grep -qF 'Pylon GUI Process is running!' "$work/log/BrimClientCoreService.log" ||
  fail "the UI stand-in was not seen"
kill -KILL "$ui_pid"
wait "$ui_pid" 2>/dev/null || true
netns_wait 4 core_gone || fail "the service outlived its UI"
grep -qF 'Pylon GUI Process is not running! Perform logout action.' \
  "$work/log/BrimClientCoreService.log" || fail "no logout line"

log "3. the handed-over pid ends: the service ends after the clean-up"
start_core
ip netns exec "$NETNS_CLI" sleep 300 &
waited=$!
ctl set-client-option "$resources" "$waited" >/dev/null || fail "set-client-option refused"
sleep 0.5
core_gone && fail "the service ended while the handed-over process lived"
kill -KILL "$waited"
wait "$waited" 2>/dev/null || true
netns_wait 5 core_gone || fail "the service outlived the handed-over process"
grep -qF "Client process $waited exit, stop windows service~" "$work/log/BrimClientCoreService.log" ||
  fail "no waiter line"

bash "$repo/scripts/secrets-scan.sh" -s "$token" -s e2e-refresh-token "$work/log" "$BRIM_HOST_ROOT" || fail "a credential or a loosely kept key in what brimcore wrote"
passed=1
log "PASS"
