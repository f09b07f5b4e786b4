#!/usr/bin/env bash
# Faults of the tunnel and of the local resolver, with a real tunnel in two network namespaces
# made here (gateway side: gatewaysim with its OpenVPN server; client side: brimcore, brimctl,
# the tunnel executable and its TUN device). One row after the other:
#  1. the tunnel executable crashes (SIGSEGV) while Connected, first the executable itself, then
#     the openvpn it runs: the tunnel goes Disconnected, nothing of it is left running, and a new
#     tunnel comes up;
#  2. the tunnel executable hangs (SIGSTOP) before it reports Connected: the connect time-out
#     sets Failed, kills it and deletes the adapter;
#  3. the gateway's OpenVPN server is gone: the tunnel stays Connecting until the time-out sets
#     Failed and kills the executable;
#  4. Windows 7 mode with UDP 127.0.0.1:53 taken by another program, (a) before start-up: the
#     local resolver stays off for the life of the process, (b) only when the tunnel comes up:
#     the resolver cannot bind and stays off. Either way the tunnel stays up and the adapter's
#     DNS is left alone.
# After each row brimcore still answers, and at the end nothing it wrote holds a credential.
#   usage: tunnel_faults_e2e_test.sh <build dir>
# Needs root, /dev/net/tun, `ip netns` and openvpn; fails (never skips) without them.
set -euo pipefail

build=${1:?usage: tunnel_faults_e2e_test.sh <build dir>}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
# shellcheck source=tests/e2e/netns/netns.sh
source "$here/netns.sh"
# shellcheck source=tests/e2e/netns/system.sh
source "$here/system.sh"

netns_require curl openssl python3 || exit 1

core=$build/daemon/main/brimcore
ctl_bin=$build/tools/brimctl/brimctl
gwsim=$build/tools/gatewaysim/gatewaysim
resources=$build/resources
for need in "$core" "$ctl_bin" "$gwsim" "$resources/cli/OvBrimVPNService.exe"; do
  [[ -x $need ]] || { echo "tunnel faults e2e: $need is missing; build first" >&2; exit 1; }
done

readonly gw_ip=198.18.0.1 app_ip=198.19.1.1 app_port=8080 knock_port=4500 tls_port=4433
readonly vpn_port=1194 scale=8
readonly app_body="brim application: hello through the tunnel"
# The connect time-out: 60 checks one second apart, shrunk by the scale.
readonly connect_timeout=$((60 / scale))

work=$(mktemp -d /tmp/brim-tunnel-faults.XXXXXX)
chmod 700 "$work"
core_pid=
gw_pid=
blocker_pid=
passed=
# The run's log folder and host root (row 4 has its own).
logdir=$work/log
host=$work/host

log() { printf '[tunnel faults e2e] %s\n' "$*"; }

diagnostics() {
  local ns p f
  for ns in "$NETNS_CLI" "$NETNS_GW"; do
    [[ -n $ns ]] || continue
    echo "---- processes in $ns ----" >&2
    for p in $(ip netns pids "$ns" 2>/dev/null); do
      echo "$p $(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")" >&2
    done
  done
  for f in "$work/gatewaysim.txt" "$work"/core*.txt "$work"/log*/* "$work/host7/netsh/changes.log"; do
    [[ -f $f ]] || continue
    echo "---- $f ----" >&2
    tail -n 150 "$f" >&2
  done
}

stop_pid() { system_stop_pid "$@"; }

finish() {
  [[ -n $passed ]] || diagnostics
  stop_pid "$core_pid" TERM
  stop_pid "$gw_pid" TERM
  stop_pid "$blocker_pid" KILL
  rm -rf "$work"
}
netns_at_exit finish

fail() {
  echo "tunnel faults e2e: FAILED: $*" >&2
  exit 1
}

system_pki "$work/certs" "$gw_ip" || fail "cannot make the PKI"

netns_up "brimtf$$" || fail "cannot make the namespaces"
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
  --app-addr "$app_ip:$app_port" </dev/null >"$work/gatewaysim.txt" 2>&1 &
gw_pid=$!
netns_wait 20 grep -q '^gatewaysim: vpn server ready' "$work/gatewaysim.txt" ||
  fail "the simulator's VPN server did not come up"

vpn_pid() {  # the pid of the simulator's current OpenVPN server
  sed -n 's/^gatewaysim: vpn server ready udp .* pid \([0-9]*\)$/\1/p' "$work/gatewaysim.txt" |
    tail -n 1
}
vpn_readies() { grep -c '^gatewaysim: vpn server ready' "$work/gatewaysim.txt" || true; }
vpn_exits() { grep -c '^gatewaysim: vpn server exited' "$work/gatewaysim.txt" || true; }
vpn_exits_reach() { (($(vpn_exits) >= $1)); }
vpn_readies_reach() { (($(vpn_readies) >= $1)); }

# Takes the gateway's OpenVPN server away (the simulator starts it again only on SIGUSR1).
vpn_server_down() {
  local pid exits
  pid=$(vpn_pid)
  exits=$(vpn_exits)
  [[ -n $pid ]] || fail "no pid for the VPN server"
  kill -KILL "$pid"
  netns_wait 5 vpn_exits_reach $((exits + 1)) || fail "the simulator did not see its server end"
}
vpn_server_up() {
  local readies
  readies=$(vpn_readies)
  kill -USR1 "$gw_pid"
  netns_wait 10 vpn_readies_reach $((readies + 1)) || fail "the VPN server did not come back"
}

# --- client side
export BRIM_CERT_DIR=$work/certs BRIM_TIME_SCALE=$scale
export BRIM_PING_TARGET=127.0.0.1  # nothing reaches out to the internet
export SSL_CERT_FILE=$work/certs/ca.pem CURL_CA_BUNDLE=$work/certs/ca.pem

# The crashes below leave no core files (they would hold the tunnel's keys).
ulimit -c 0
run=0
# Starts brimcore with the host root $host and the log folder $logdir; extra arguments are
# VAR=VALUE settings for it alone.
start_core() {
  run=$((run + 1))
  mkdir -p "$host" "$logdir"
  # Its working directory is the throw-away folder: the service places files there.
  env -C "$work" BRIM_HOST_ROOT="$host" "$@" setsid ip netns exec "$NETNS_CLI" "$core" \
    -logPath "$logdir" </dev/null >"$work/core$run.txt" 2>&1 &
  core_pid=$!
  netns_wait 15 ctl --timeout 1 require-lock >/dev/null 2>&1 || fail "the control API did not come up"
}
ctl() { ip netns exec "$NETNS_CLI" "$ctl_bin" "$@"; }
core_log() { cat "$logdir"/*.log 2>/dev/null || true; }
logged() { core_log | grep -qF -- "$1"; }
log_count() { core_log | grep -cF -- "$1" || true; }
logged_at_least() { (($(log_count "$2") >= $1)); }
app_get() { ip netns exec "$NETNS_CLI" curl -s --max-time 3 "http://$app_ip:$app_port/"; }
tun_devices() { ip -n "$NETNS_CLI" -o link show type tun 2>/dev/null | awk -F': ' '{print $2}'; }
policy() {
  printf '%s' "$host/registry/HKLM/SYSTEM/CurrentControlSet/Services/Dnscache/Parameters/DnsPolicyConfig"
}
our_rules() { find "$(policy)" -mindepth 1 -maxdepth 1 -iname 'brim_nrpt*' -printf '%f\n' 2>/dev/null | LC_ALL=C sort | paste -sd' '; }

# The tunnel state as `brimctl status --json` shows it; empty when brimcore does not answer.
tunnel_state() {
  ctl --timeout 2 --json status 2>/dev/null |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["tunnel"]["state"])' 2>/dev/null || true
}
# Polls the tunnel state until it is $1, up to $2 seconds; the distinct states seen, in order, go
# to the variable named by $3.
wait_state() {
  local _want=$1 _seconds=$2 _out=$3 _seen="" _now _end
  _end=$((SECONDS + _seconds))
  while ((SECONDS <= _end)); do
    _now=$(tunnel_state)
    [[ -n $_now && $_now != "${_seen##* }" ]] && _seen="$_seen $_now"
    if [[ $_now == "$_want" ]]; then
      printf -v "$_out" '%s' "${_seen# }"
      return 0
    fi
    sleep 0.1
  done
  printf -v "$_out" '%s' "${_seen# }"
  return 1
}
seen=
timeouts_before=0
stops_before=0
failed_before=0

# "PID NAME parent PPID" of every tunnel executable and openvpn in the client namespace.
tunnel_procs() {
  local p exe
  for p in $(ip netns pids "$NETNS_CLI" 2>/dev/null); do
    # A process may end between the listing and this read.
    exe=$(tr '\0' '\n' 2>/dev/null <"/proc/$p/cmdline" | head -n 1) || continue
    case ${exe##*/} in
      OvBrimVPNService.exe | openvpn)
        echo "$p ${exe##*/} parent $(awk '/^PPid:/ {print $2}' "/proc/$p/status" 2>/dev/null)"
        ;;
    esac
  done
}
# The pid of the tunnel executable that brimcore (found by its parent) runs.
tunnel_exe_pid() {
  tunnel_procs | awk -v core="$1" '$2 == "OvBrimVPNService.exe" && $4 == core {print $1}' | head -n 1
}
# The pid of the openvpn that tunnel executable $1 runs.
openvpn_pid() { tunnel_procs | awk -v exe="$1" '$2 == "openvpn" && $4 == exe {print $1}' | head -n 1; }
# brimcore's own pid (setsid and `ip netns exec` exec into it, so it is $core_pid).
core_alive() { kill -0 "$core_pid" 2>/dev/null; }
# Ended and reaped; `ended` also takes a zombie.
gone() { [[ ! -e /proc/$1 ]]; }
ended() { gone "$1" || grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
# Checks are functions, so every try looks again.
no_tunnel_procs() { [[ -z $(tunnel_procs) ]]; }
no_tun_devices() { [[ -z $(tun_devices) ]]; }
no_rules() { [[ -z $(our_rules) ]]; }
answers() { ctl --timeout 3 status >/dev/null 2>&1; }

serving() {
  core_alive || fail "$1: brimcore has ended"
  answers || fail "$1: brimcore does not answer brimctl status"
}
# A row's common end: brimcore alive and answering, no tunnel executable or openvpn left.
row_end() {
  serving "$1"
  netns_wait 10 no_tunnel_procs || fail "$1: tunnel processes left: $(tunnel_procs)"
}

# Brings the tunnel up and checks the application answers through it.
tunnel_up() {
  ctl --timeout 60 tunnel up >"$work/up.txt" 2>&1 || fail "$1: tunnel up failed: $(cat "$work/up.txt")"
  [[ $(tunnel_state) == Connected ]] || fail "$1: tunnel up left the state $(tunnel_state)"
  local body
  body=$(app_get) || fail "$1: the application is unreachable through the tunnel"
  [[ $body == "$app_body" ]] || fail "$1: unexpected application answer: $body"
  # The adapter is made anew for each start: one device, whatever the run before left.
  [[ $(tun_devices | wc -l) -eq 1 ]] || fail "$1: TUN devices while Connected: $(tun_devices | paste -sd' ')"
}

log "login"
start_core
ctl set-debug-mode true >/dev/null
ctl set-client-option "$resources" >/dev/null
ctl set-server-address "$gw_ip" "$knock_port" >/dev/null
ctl auth >/dev/null || fail "auth (knock and management channel) failed"
token=$(system_token e2e)
ctl login "$token" e2e-refresh-token >/dev/null || fail "login call failed"
netns_wait 10 bash -c "ip netns exec '$NETNS_CLI' '$ctl_bin' status | grep -qx 'login state: Login'" ||
  fail "the login did not complete"

# --- 1. the tunnel executable crashes while Connected
log "1a. the tunnel executable itself crashes"
tunnel_up "1a"
exe=$(tunnel_exe_pid "$core_pid")
[[ -n $exe ]] || fail "1a: no tunnel executable started by brimcore: $(tunnel_procs)"
ovpn=$(openvpn_pid "$exe")
[[ -n $ovpn ]] || fail "1a: no openvpn under the tunnel executable: $(tunnel_procs)"
netns_wait 5 bash -c "[[ -n \$(find '$(policy)' -mindepth 1 -maxdepth 1 -iname 'brim_nrpt*') ]]" ||
  fail "1a: no name-resolution rules while Connected"
kill -SEGV "$exe"
# Its output ends while Connected.
wait_state Disconnected 10 seen || fail "1a: no Disconnected after the crash (states: $seen)"
[[ $seen =~ ^(Connected )?Disconnected$ ]] || fail "1a: unexpected state sequence: $seen"
netns_wait 5 logged "VPN tunnel connected -> disconnected ~" ||
  fail "1a: no \"VPN tunnel connected -> disconnected ~\" in the log"
netns_wait 5 gone "$exe" || fail "1a: the crashed tunnel executable $exe is still there"
netns_wait 5 gone "$ovpn" || fail "1a: openvpn $ovpn outlived its tunnel executable"
netns_wait 5 no_rules || fail "1a: name-resolution rules left after Disconnected: $(our_rules)"
row_end "1a"
# A later check must not see the same state again by chance.
sleep 0.5
[[ $(tunnel_state) == Disconnected ]] || fail "1a: the tunnel left Disconnected on its own: $(tunnel_state)"
log "1a. a new tunnel comes up"
tunnel_up "1a, again"

log "1b. the openvpn inside the tunnel executable crashes"
exe=$(tunnel_exe_pid "$core_pid")
ovpn=$(openvpn_pid "$exe")
[[ -n $exe && -n $ovpn ]] || fail "1b: no tunnel executable with its openvpn: $(tunnel_procs)"
kill -SEGV "$ovpn"
# The executable reports the tunnel down and ends.
wait_state Disconnected 10 seen || fail "1b: no Disconnected after the crash (states: $seen)"
[[ $seen =~ ^(Connected )?Disconnected$ ]] || fail "1b: unexpected state sequence: $seen"
netns_wait 5 logged "[openvpn connect]:EVENT: DISCONNECTED" ||
  fail "1b: the tunnel executable's \"EVENT: DISCONNECTED\" is not in the log"
netns_wait 5 ended "$exe" || fail "1b: the tunnel executable $exe did not end after its openvpn"
netns_wait 5 no_rules || fail "1b: name-resolution rules left after Disconnected: $(our_rules)"
row_end "1b"
log "1b. a new tunnel comes up"
tunnel_up "1b, again"
# The reader stopped at "Thread finished"; by the next start the old executable is reaped.
netns_wait 5 gone "$exe" || fail "1b: the ended tunnel executable $exe is still a zombie"
ctl tunnel down >/dev/null || fail "1b: tunnel down failed"
wait_state Disconnected 10 seen || fail "1b: tunnel down did not end the tunnel (states: $seen)"
row_end "1b, down"
netns_wait 10 no_tun_devices || fail "1b: the adapter was not deleted by tunnel down: $(tun_devices)"

# Counts of the log lines of a time-out, taken before a start.
mark_logs() {
  timeouts_before=$(log_count "Openvpn process has been stopped due to connecting time out!")
  stops_before=$(log_count "Stopping windows ovpn tunnel process.")
  failed_before=$(log_count "VPN state changed: Failed")
}
# Waits until the connect time-out has ended a start made at $2 (seconds since the script began),
# for row $1: Failed, not before the time-out, with the log lines, the executable and openvpn
# ($3 and $4) gone and the adapter deleted.
timed_out() {
  local row=$1 started=$2 exe=$3 ovpn=$4
  wait_state Failed $((connect_timeout + 15)) seen || fail "$row: no Failed (states: $seen)"
  [[ $seen =~ ^(Connecting )?Failed$ ]] || fail "$row: unexpected state sequence: $seen"
  ((SECONDS - started >= connect_timeout - 1)) ||
    fail "$row: Failed after $((SECONDS - started)) s, before the ${connect_timeout}-s time-out"
  netns_wait 5 logged_at_least $((timeouts_before + 1)) "Openvpn process has been stopped due to connecting time out!" ||
    fail "$row: no \"Openvpn process has been stopped due to connecting time out!\" in the log"
  logged_at_least $((stops_before + 1)) "Stopping windows ovpn tunnel process." ||
    fail "$row: no \"Stopping windows ovpn tunnel process.\" for the time-out"
  logged_at_least $((failed_before + 1)) "VPN state changed: Failed" ||
    fail "$row: no \"VPN state changed: Failed\" in the log"
  netns_wait 5 gone "$exe" || fail "$row: the tunnel executable $exe was not killed"
  netns_wait 5 gone "$ovpn" || fail "$row: openvpn $ovpn outlived its tunnel executable"
  netns_wait 10 no_tun_devices || fail "$row: the adapter was not deleted: $(tun_devices)"
  # After Failed the prepared rules stay, without a server, until the next run.
  [[ $(our_rules) == "brim_nrpt.corp.brim.test brim_nrptapp.brim.test" ]] ||
    fail "$row: prepared rules after Failed: \"$(our_rules)\""
  local rule
  for rule in $(our_rules); do
    [[ ! -e $(policy)/$rule/@GenericDNSServers ]] || fail "$row: $rule got a server while the tunnel failed"
  done
  row_end "$row"
  sleep 0.5
  [[ $(tunnel_state) == Failed ]] || fail "$row: the tunnel left Failed on its own: $(tunnel_state)"
}

# --- 2. the tunnel executable hangs before it reports Connected. The gateway's server is away
# while the hang is set up, so it cannot connect first; it is back before the time-out, so only
# the hang keeps the tunnel from coming up.
log "2. the tunnel executable hangs before Connected"
vpn_server_down
mark_logs
started=$SECONDS
ctl tunnel start >/dev/null || fail "2: tunnel start refused"
exe_started() { [[ -n $(tunnel_exe_pid "$core_pid") ]]; }
netns_wait 5 exe_started || fail "2: no tunnel executable started: $(tunnel_procs)"
exe=$(tunnel_exe_pid "$core_pid")
ovpn_started() { [[ -n $(openvpn_pid "$exe") ]]; }
netns_wait 5 ovpn_started || fail "2: no openvpn under the tunnel executable: $(tunnel_procs)"
ovpn=$(openvpn_pid "$exe")
# Both stand still: no output, no connection, no exit.
kill -STOP "$exe" "$ovpn"
[[ $(tunnel_state) == Connecting ]] || fail "2: the state is $(tunnel_state), not Connecting"
vpn_server_up
timed_out "2" "$started" "$exe" "$ovpn"

# --- 3. the gateway's OpenVPN server is not there: the executable runs but never connects.
log "3. the gateway's OpenVPN server is gone: the tunnel never connects"
vpn_server_down
mark_logs
started=$SECONDS
ctl tunnel start >/dev/null || fail "3: tunnel start refused"
netns_wait 5 exe_started || fail "3: no tunnel executable started: $(tunnel_procs)"
exe=$(tunnel_exe_pid "$core_pid")
netns_wait 5 ovpn_started || fail "3: no openvpn under the tunnel executable: $(tunnel_procs)"
ovpn=$(openvpn_pid "$exe")
wait_state Connecting 5 seen || fail "3: no Connecting (states: $seen)"
netns_wait 5 logged "[openvpn connect]: VPN connecting remote information: -> Contacting" ||
  fail "3: the executable's \"Contacting\" line is not in the log"
sleep 2
[[ $(tunnel_state) == Connecting ]] || fail "3: left Connecting without a server: $(tunnel_state)"
timed_out "3" "$started" "$exe" "$ovpn"

log "3. the server is back: a new tunnel comes up, logout ends it"
vpn_server_up
tunnel_up "3, again"
ctl logout >/dev/null || fail "3: logout failed"
wait_state Disconnected 15 seen || fail "3: logout did not end the tunnel (states: $seen)"
row_end "3, logout"
netns_wait 10 no_tun_devices || fail "3: the adapter was not deleted at logout: $(tun_devices)"
netns_wait 5 no_rules || fail "3: rules left after logout: $(our_rules)"

# A service stop ends the tunnel executable; nothing of the first run may remain.
stop_pid "$core_pid" TERM
core_pid=

# --- 4. Windows 7 mode: the local resolver cannot bind its port
host=$work/host7
version=$host/registry/HKLM/SOFTWARE/Microsoft/Windows\ NT/CurrentVersion
mkdir -p "$version" "$host/netsh/dns"
printf 'REG_SZ\nWindows 7 Professional' >"$version/@ProductName"
printf 'REG_SZ\n7601' >"$version/@CurrentBuildNumber"
printf '\nIdx     Met         MTU          State                Name\n%s\n%s\n%s\n\n' \
  '---  ----------  ----------  ------------  ---------------------------' \
  '  1          50  4294967295  connected     Loopback Pseudo-Interface 1' \
  ' 11          20        1500  connected     Local Area Connection' \
  >"$host/netsh/interfaces.txt"
readonly adapter_dns="name=Local Area Connection
source=static
dhcp=
static=$gw_ip"
printf '%s\n' "$adapter_dns" >"$host/netsh/dns/11"
adapter_untouched() { [[ $(cat "$host/netsh/dns/11") == "$adapter_dns" ]]; }

# Another program takes UDP 127.0.0.1:53 (no SO_REUSEADDR, so nobody can share it).
take_port() {
  in_cli_bg python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for _ in range(50):
    try:
        s.bind(("127.0.0.1", 53))
        break
    except OSError:
        time.sleep(0.1)
else:
    raise SystemExit("port 53 stays taken")
print("bound", flush=True)
time.sleep(300)' >"$work/blocker.txt" 2>&1
  blocker_pid=$NETNS_BG_PID
  netns_wait 5 grep -qx bound "$work/blocker.txt" ||
    fail "4: cannot take UDP 127.0.0.1:53: $(cat "$work/blocker.txt")"
}
free_port() {
  stop_pid "$blocker_pid" KILL
  blocker_pid=
}
start_win7_core() {
  start_core BRIM_TOOLS_PATH="$repo/tests/e2e/tools" BRIM_LOCAL_DNS_PORT=53
  ctl set-client-option "$resources" >/dev/null
  ctl set-server-address "$gw_ip" "$knock_port" >/dev/null
  ctl auth >/dev/null || fail "$1: auth failed"
  ctl login "$token" e2e-refresh-token >/dev/null || fail "$1: login call failed"
  netns_wait 10 bash -c "ip netns exec '$NETNS_CLI' '$ctl_bin' status | grep -qx 'login state: Login'" ||
    fail "$1: the login did not complete"
}
resolver_state() {
  ctl --json dns status | python3 -c 'import json,sys; print(json.load(sys.stdin)["localResolver"]["state"])'
}
# With the tunnel up and no resolver: resolver state 0, adapter's DNS as it was, tunnel and
# application still there.
no_resolver_tunnel_up() {
  [[ $(resolver_state) == Unavailable ]] || fail "$1: local resolver state $(resolver_state), not Unavailable"
  logged "local dns服务启动成功" && fail "$1: the resolver claims to have started"
  sleep 1
  adapter_untouched || fail "$1: the adapter's DNS changed without a resolver: $(cat "$host/netsh/dns/11")"
  [[ $(tunnel_state) == Connected ]] || fail "$1: the tunnel did not stay up: $(tunnel_state)"
  local body
  body=$(app_get) || fail "$1: the application is unreachable through the tunnel"
  [[ $body == "$app_body" ]] || fail "$1: unexpected application answer: $body"
  serving "$1"
}
# The tunnel goes down with nothing of the Windows 7 steering to undo ($2: the how-manyth time
# this brimcore does so).
no_resolver_tunnel_down() {
  wait_state Disconnected 15 seen || fail "$1: the tunnel did not end (states: $seen)"
  netns_wait 5 logged_at_least "$2" "win7未修改dns配置，不执行还原操作。" ||
    fail "$1: no \"win7未修改dns配置，不执行还原操作。\""
  netns_wait 5 logged_at_least "$2" "local dns服务没有启动，不执行停止操作。" ||
    fail "$1: no \"local dns服务没有启动，不执行停止操作。\""
  adapter_untouched || fail "$1: the adapter's DNS changed: $(cat "$host/netsh/dns/11")"
}

log "4a. Windows 7: UDP 127.0.0.1:53 is busy before brimcore starts"
logdir=$work/log7
take_port
start_win7_core "4a"
netns_wait 10 logged "本机的53端口尝试监听失败，可能是被占用，错误信息：" ||
  fail "4a: no \"本机的53端口尝试监听失败，可能是被占用，错误信息：\" at start-up"
logged "本机的53端口尝试监听成功" && fail "4a: the start-up check claims the busy port was free"
tunnel_up "4a"
netns_wait 5 logged "local dns服务启动失败，当前local dns服务状态为：0" ||
  fail "4a: no \"local dns服务启动失败，当前local dns服务状态为：0\" after Connected"
no_resolver_tunnel_up "4a"
kill -0 "$blocker_pid" 2>/dev/null || fail "4a: the program holding the port has ended"

log "4a. the port is free again: the resolver stays off for the life of this process"
free_port
ctl tunnel down >/dev/null || fail "4a: tunnel down failed"
no_resolver_tunnel_down "4a" 1
tunnel_up "4a, again"
netns_wait 5 logged_at_least 2 "local dns服务启动失败，当前local dns服务状态为：0" ||
  fail "4a: the second tunnel did not find the resolver unavailable"
no_resolver_tunnel_up "4a, again"
ctl logout >/dev/null || fail "4a: logout failed"
no_resolver_tunnel_down "4a, logout" 2
row_end "4a, logout"
netns_wait 10 no_tun_devices || fail "4a: the adapter was not deleted at logout: $(tun_devices)"
stop_pid "$core_pid" TERM
core_pid=

log "4b. Windows 7: the port is free at start-up but busy when the tunnel comes up"
logdir=$work/log7b
start_win7_core "4b"
netns_wait 10 logged "本机的53端口尝试监听成功，可以启动local dns服务。" ||
  fail "4b: no \"本机的53端口尝试监听成功，可以启动local dns服务。\" at start-up"
# The start-up check lets the port go again.
take_port
tunnel_up "4b"
netns_wait 5 logged "dns服务启动失败，错误信息：" ||
  fail "4b: no \"dns服务启动失败，错误信息：\" when the resolver could not bind"
no_resolver_tunnel_up "4b"
ctl logout >/dev/null || fail "4b: logout failed"
no_resolver_tunnel_down "4b" 1
row_end "4b"
netns_wait 10 no_tun_devices || fail "4b: the adapter was not deleted at logout: $(tun_devices)"
free_port

# Under the sanitizer builds, brimcore reports faults on its error output.
if grep -qE 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:' "$work"/core*.txt; then
  fail "brimcore reported a sanitizer error"
fi

bash "$repo/scripts/secrets-scan.sh" -s "$token" -s e2e-refresh-token "$work/log" "$work/log7" \
  "$work/log7b" "$work/host" "$work/host7" || fail "a credential or a loosely kept key in what brimcore wrote"
passed=1
log "PASS"
