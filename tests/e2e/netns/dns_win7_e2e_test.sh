#!/usr/bin/env bash
# Name resolution in Windows 7 mode, with a real tunnel in two network namespaces made here:
#   gateway side (198.18.0.1): gatewaysim (knock, management channel, OpenVPN server, the
#                              application and its resolver for application names on the tunnel
#                              address 198.19.0.1), and dnsmasq on 198.18.0.1 as the machine's
#                              ordinary DNS server for every other name;
#   client side (198.18.0.2):  brimcore (host root seeded as Windows 7, the netsh stand-in on
#                              BRIM_TOOLS_PATH) and brimctl.
# Tunnel Connected: the adapter's DNS points at the local resolver on 127.0.0.1, which answers an
# application name through the tunnel from the gateway's resolver and a public-looking name from
# the machine's own server. Logout: the resolver stops and the adapter's DNS is restored.
#   usage: dns_win7_e2e_test.sh <build dir>
# Needs root, /dev/net/tun, `ip netns`, openvpn, dig and dnsmasq; fails (never skips) without them.
set -euo pipefail

build=${1:?usage: dns_win7_e2e_test.sh <build dir>}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# shellcheck source=tests/e2e/netns/netns.sh
source "$here/netns.sh"
# shellcheck source=tests/e2e/netns/system.sh
source "$here/system.sh"

# dnsmasq lives in /usr/sbin, which a plain user PATH may lack.
[[ :$PATH: == *:/usr/sbin:* ]] || PATH=$PATH:/usr/sbin
netns_require openssl dig dnsmasq python3 || exit 1

core=$build/daemon/main/brimcore
ctl_bin=$build/tools/brimctl/brimctl
gwsim=$build/tools/gatewaysim/gatewaysim
resources=$build/resources
for need in "$core" "$ctl_bin" "$gwsim" "$resources/cli/OvBrimVPNService.exe"; do
  [[ -x $need ]] || { echo "dns win7 e2e: $need is missing; build first" >&2; exit 1; }
done

readonly gw_ip=198.18.0.1 app_ip=198.19.1.1 app_port=8080 knock_port=4500 tls_port=4433
readonly vpn_port=1194 scale=4 public_ip=198.18.0.77

work=$(mktemp -d /tmp/brim-dns7-e2e.XXXXXX)
chmod 700 "$work"
core_pid=
gw_pid=
dnsmasq_pid=
passed=

log() { printf '[dns win7 e2e] %s\n' "$*"; }

stop_pid() { system_stop_pid "$@"; }

finish() {
  if [[ -z $passed ]]; then
    echo "---- simulator output ----" >&2
    cat "$work/gatewaysim.txt" >&2 2>/dev/null || true
    local f
    for f in "$work"/log/* "$work/host/netsh/changes.log"; do
      [[ -f $f ]] || continue
      echo "---- $f ----" >&2
      tail -n 120 "$f" >&2
    done
  fi
  stop_pid "$core_pid" TERM
  stop_pid "$gw_pid" TERM
  stop_pid "$dnsmasq_pid" TERM
  rm -rf "$work"
}
netns_at_exit finish

fail() {
  echo "dns win7 e2e: FAILED: $*" >&2
  exit 1
}

system_pki "$work/certs" "$gw_ip" || fail "cannot make the PKI"

netns_up "brimd7$$" || fail "cannot make the namespaces"
in_gw ip addr add "$app_ip/32" dev lo

# --- gateway side: the machine's ordinary DNS server, and the gateway
ip netns exec "$NETNS_GW" dnsmasq -k --no-resolv --no-hosts --conf-file=/dev/null \
  --listen-address="$gw_ip" --bind-interfaces --port=53 --user=root \
  --address="/public.example/$public_ip" --pid-file="$work/dnsmasq.pid" \
  >"$work/dnsmasq.txt" 2>&1 &
dnsmasq_pid=$!
cat >"$work/knock.json" <<JSON
{"portal": "https://$gw_ip:9/login", "vpnServerTunnelProto": "udp"}
JSON
mkdir -p "$work/gwtmp"
TMPDIR=$work/gwtmp ip netns exec "$NETNS_GW" "$gwsim" --cert "$work/certs/gw.pem" \
  --key "$work/certs/gw.key" --host "$gw_ip" --udp-port "$knock_port" --tls-port "$tls_port" \
  --knock-reply "$work/knock.json" --vpn-port "$vpn_port" --vpn-net 198.19.0.0/24 \
  --vpn-apps "${app_ip%.*}.0/24" --vpn-app-names "app.brim.test,*.corp.brim.test" \
  --dns-addr 0.0.0.0:53 --app-addr "$app_ip:$app_port" </dev/null >"$work/gatewaysim.txt" 2>&1 &
gw_pid=$!
netns_wait 20 grep -q '^gatewaysim: vpn server ready' "$work/gatewaysim.txt" ||
  fail "the simulator's VPN server did not come up"
public_answer() { ip netns exec "$NETNS_CLI" dig "@$gw_ip" +time=1 +tries=1 +short www.public.example A; }
netns_wait 5 public_answer >/dev/null || fail "dnsmasq does not answer: $(cat "$work/dnsmasq.txt")"

# --- client side: a Windows 7 host root whose one adapter takes its DNS server statically
export BRIM_HOST_ROOT=$work/host BRIM_CERT_DIR=$work/certs BRIM_TIME_SCALE=$scale
export BRIM_PING_TARGET=127.0.0.1 BRIM_TOOLS_PATH=$repo/tests/e2e/tools BRIM_LOCAL_DNS_PORT=53
export SSL_CERT_FILE=$work/certs/ca.pem CURL_CA_BUNDLE=$work/certs/ca.pem
version=$BRIM_HOST_ROOT/registry/HKLM/SOFTWARE/Microsoft/Windows\ NT/CurrentVersion
mkdir -p "$version" "$BRIM_HOST_ROOT/netsh/dns" "$work/log"
printf 'REG_SZ\nWindows 7 Professional' >"$version/@ProductName"
printf 'REG_SZ\n7601' >"$version/@CurrentBuildNumber"
printf '\nIdx     Met         MTU          State                Name\n%s\n%s\n%s\n\n' \
  '---  ----------  ----------  ------------  ---------------------------' \
  '  1          50  4294967295  connected     Loopback Pseudo-Interface 1' \
  ' 11          20        1500  connected     Local Area Connection' \
  >"$BRIM_HOST_ROOT/netsh/interfaces.txt"
readonly adapter_dns="name=Local Area Connection
source=static
dhcp=
static=$gw_ip"
printf '%s\n' "$adapter_dns" >"$BRIM_HOST_ROOT/netsh/dns/11"

env -C "$work" setsid ip netns exec "$NETNS_CLI" "$core" -logPath "$work/log" </dev/null \
  >"$work/core.txt" 2>&1 &
core_pid=$!
ctl() { ip netns exec "$NETNS_CLI" "$ctl_bin" "$@"; }
netns_wait 15 ctl --timeout 1 require-lock >/dev/null 2>&1 || fail "the control API did not come up"

log "login and tunnel"
ctl set-client-option "$resources" >/dev/null
ctl set-server-address "$gw_ip" "$knock_port" >/dev/null
ctl auth >/dev/null || fail "auth failed"
token=$(system_token e2e)
ctl login "$token" e2e-refresh-token >/dev/null || fail "login call failed"
netns_wait 10 bash -c "ip netns exec '$NETNS_CLI' '$ctl_bin' status | grep -qx 'login state: Login'" ||
  fail "the login did not complete"
ctl tunnel up >"$work/up.txt" 2>&1 || fail "tunnel up failed: $(cat "$work/up.txt")"

log "the adapter's DNS points at the local resolver"
adapter_is() { grep -qx "$1" "$BRIM_HOST_ROOT/netsh/dns/11"; }
netns_wait 5 adapter_is 'static=127.0.0.1' ||
  fail "adapter DNS: $(cat "$BRIM_HOST_ROOT/netsh/dns/11")"
ctl dns status >"$work/dns.txt" || fail "dns status failed"
grep -qx 'mode:           local resolver (Windows 7)' "$work/dns.txt" ||
  fail "dns status: $(cat "$work/dns.txt")"
grep -qx 'local resolver: running on 127.0.0.1:53' "$work/dns.txt" ||
  fail "dns status: $(cat "$work/dns.txt")"

log "an application name resolves through the tunnel at the gateway's resolver"
local_dig() { ip netns exec "$NETNS_CLI" dig @127.0.0.1 +time=2 +tries=1 +short "$1" A; }
answer=$(local_dig wiki.corp.brim.test) || fail "no answer for the application name"
[[ $answer == "$app_ip" ]] || fail "application name answered \"$answer\", not $app_ip"
answer=$(local_dig app.brim.test) || fail "no answer for the application name"
[[ $answer == "$app_ip" ]] || fail "application name answered \"$answer\", not $app_ip"

log "a public-looking name goes to the machine's own server"
answer=$(local_dig www.public.example) || fail "no answer for the public name"
[[ $answer == "$public_ip" ]] || fail "public name answered \"$answer\", not $public_ip"

log "logout: the resolver stops and the adapter's DNS is restored"
ctl logout >/dev/null || fail "logout failed"
netns_wait 15 adapter_is "static=$gw_ip" ||
  fail "adapter DNS not restored: $(cat "$BRIM_HOST_ROOT/netsh/dns/11")"
resolver_down() { ! ip netns exec "$NETNS_CLI" dig @127.0.0.1 +time=1 +tries=1 +short app.brim.test A >/dev/null; }
netns_wait 10 resolver_down || fail "the local resolver still answers after logout"

bash "$repo/scripts/secrets-scan.sh" -s "$token" -s e2e-refresh-token "$work/log" "$BRIM_HOST_ROOT" || fail "a credential or a loosely kept key in what brimcore wrote"
passed=1
log "PASS"
