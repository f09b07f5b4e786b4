#!/usr/bin/env bash
# Tunnel connect time, in two network namespaces made here:
#   gateway side (198.18.0.1): gatewaysim with its knock, management channel and OpenVPN server;
#   client side (198.18.0.2):  brimcore; the tunnel executable and openvpn on their own.
# Measures, RUNS times each and interleaved:
#   openvpn     openvpn alone with the configuration the service wrote (and the options the
#               tunnel executable adds, without its management interface), from its start to
#               "Initialization Sequence Completed";
#   executable  the tunnel executable alone on that file, from its start to "EVENT: CONNECTED";
#   system      StartTunnel to Connected on the tunnel state stream (tunnel_start_timer): security
#               auth, adapter, configuration, tunnel executable, openvpn, output reader, stream.
# Prints every run; the median and quartiles of each and of the run-by-run ratio system/openvpn,
# and the ratio of the medians (target <= 1.2).
# Waits in the product are not scaled (no BRIM_TIME_SCALE): these are the times a user sees.
# Every run's output lines with their times are kept in $TUNNEL_BENCH_LOGS when it is set.
#   usage: tunnel_connect.sh <build dir> [RUNS]      (default 15 runs; needs root)
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(...) ends the script too

build=${1:?usage: tunnel_connect.sh <build dir> [RUNS]}
runs=${2:-15}
build=$(cd "$build" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
# shellcheck source=tests/e2e/netns/netns.sh
source "$repo/tests/e2e/netns/netns.sh"
# shellcheck source=tests/e2e/netns/system.sh
source "$repo/tests/e2e/netns/system.sh"

netns_require openssl || exit 1
[[ $runs =~ ^[1-9][0-9]?$ ]] || { echo "tunnel connect: RUNS must be 1-99" >&2; exit 2; }

core=$build/daemon/main/brimcore
ctl_bin=$build/tools/brimctl/brimctl
gwsim=$build/tools/gatewaysim/gatewaysim
timer=$build/bench/tunnel/tunnel_start_timer
line_timer=$build/bench/tunnel/line_timer
resources=$build/resources
for need in "$core" "$ctl_bin" "$gwsim" "$timer" "$line_timer" \
  "$resources/cli/OvBrimVPNService.exe"; do
  [[ -x $need ]] || { echo "tunnel connect: $need is missing; build first" >&2; exit 1; }
done
openvpn_bin=$(command -v openvpn || echo /usr/sbin/openvpn)

readonly gw_ip=198.18.0.1 app_ip=198.19.1.1 app_port=8080 knock_port=4500 tls_port=4433
readonly vpn_port=1194 connect_limit=30

work=$(mktemp -d /tmp/brim-tunnel-bench.XXXXXX)
chmod 700 "$work"
core_pid=
gw_pid=
done_ok=

log() { printf '[tunnel connect] %s\n' "$*" >&2; }

stop_pid() { system_stop_pid "$@"; }

finish() {
  if [[ -z $done_ok ]]; then
    echo "---- simulator output ----" >&2
    tail -n 30 "$work/gatewaysim.txt" >&2 2>/dev/null || true
    echo "---- brimcore log ----" >&2
    tail -n 40 "$work"/log/* >&2 2>/dev/null || true
    echo "---- last timed run ----" >&2
    tail -n 20 "$work/timed.txt" >&2 2>/dev/null || true
  fi
  stop_pid "$core_pid" TERM
  stop_pid "$gw_pid" TERM
  if [[ -n ${TUNNEL_BENCH_LOGS:-} ]]; then
    cp -r "$work/log" "$TUNNEL_BENCH_LOGS/brimcore" 2>/dev/null || true
  fi
  rm -rf "$work"
}
netns_at_exit finish

fail() {
  echo "tunnel connect: FAILED: $*" >&2
  exit 1
}

# --- PKI: the control API's development PKI, and the gateway's TLS certificate from its CA.
system_pki "$work/certs" "$gw_ip" || fail "cannot make the PKI"

netns_up "brimbench$$" || fail "cannot make the namespaces"
in_gw ip addr add "$app_ip/32" dev lo

# --- gateway side
cat >"$work/knock.json" <<JSON
{"portal": "https://$gw_ip:9/login", "vpnServerTunnelProto": "udp"}
JSON
mkdir -p "$work/gwtmp"
TMPDIR=$work/gwtmp ip netns exec "$NETNS_GW" "$gwsim" --cert "$work/certs/gw.pem" \
  --key "$work/certs/gw.key" --host "$gw_ip" --udp-port "$knock_port" --tls-port "$tls_port" \
  --knock-reply "$work/knock.json" --vpn-port "$vpn_port" --vpn-net 198.19.0.0/24 \
  --app-addr "$app_ip:$app_port" </dev/null >"$work/gatewaysim.txt" 2>&1 &
gw_pid=$!
netns_wait 20 grep -q '^gatewaysim: vpn server ready' "$work/gatewaysim.txt" ||
  fail "the simulator's VPN server did not come up"

# --- client side: brimcore, logged in
export BRIM_HOST_ROOT=$work/host BRIM_CERT_DIR=$work/certs BRIM_PING_TARGET=127.0.0.1
export SSL_CERT_FILE=$work/certs/ca.pem CURL_CA_BUNDLE=$work/certs/ca.pem
unset BRIM_TIME_SCALE
mkdir -p "$BRIM_HOST_ROOT" "$work/log"
env -C "$work" setsid ip netns exec "$NETNS_CLI" "$core" -logPath "$work/log" </dev/null \
  >"$work/core.txt" 2>&1 &
core_pid=$!

ctl() { ip netns exec "$NETNS_CLI" "$ctl_bin" "$@"; }
netns_wait 15 ctl --timeout 1 require-lock >/dev/null 2>&1 || fail "the control API did not come up"
tunnel_state() { ctl tunnel state 2>/dev/null || true; }
state_is() { [[ $(tunnel_state) == "$1" ]]; }

ctl set-client-option "$resources" >/dev/null
ctl set-server-address "$gw_ip" "$knock_port" >/dev/null
ctl auth >/dev/null || fail "auth (knock and management channel) failed"
token=$(system_token bench)
ctl login "$token" bench-refresh-token >/dev/null || fail "login call failed"
logged_in() { ctl status 2>/dev/null | grep -qx 'login state: Login'; }
netns_wait 10 logged_in || fail "the login did not complete"

tunnel_procs() {  # tunnel executables or openvpn clients left in the client namespace
  local p exe
  for p in $(ip netns pids "$NETNS_CLI" 2>/dev/null); do
    exe=$(tr '\0' '\n' <"/proc/$p/cmdline" 2>/dev/null | head -n 1) || continue
    case ${exe##*/} in
      OvBrimVPNService.exe | openvpn) echo "$p" ;;
    esac
  done
}
tun_devices() { ip -n "$NETNS_CLI" -o link show type tun 2>/dev/null | awk -F': ' '{print $2}'; }
no_tunnel_procs() { [[ -z $(tunnel_procs) ]]; }
quiet_client() { [[ -z $(tunnel_procs) && -z $(tun_devices) ]]; }

# One start through the whole system; prints the milliseconds to Connected and those the
# StartTunnel call took, then stops the tunnel and waits until nothing of it is left.
system_run() {
  local out ms rpc
  out=$(ip netns exec "$NETNS_CLI" "$timer" "$connect_limit" 2>>"$work/timer.err") ||
    fail "no Connected through the system: $(tr '\n' ' ' <<<"$out")"
  ms=$(sed -n 's/^connected_ms //p' <<<"$out")
  rpc=$(sed -n 's/^rpc_ms //p' <<<"$out")
  [[ -z ${TUNNEL_BENCH_LOGS:-} ]] ||
    printf '%s\n' "$out" >"$TUNNEL_BENCH_LOGS/system-${1:-warm}.txt"
  ctl tunnel stop >/dev/null || fail "tunnel stop refused"
  netns_wait 15 state_is Disconnected || fail "no Disconnected after stop: $(tunnel_state)"
  netns_wait 15 quiet_client || fail "tunnel processes or devices left: $(tunnel_procs) $(tun_devices)"
  echo "$ms $rpc"
}

# Runs CMD... in the client namespace and prints the milliseconds from its start to its first
# output line holding TEXT (line_timer, which starts it there and reads its output as
# tunnel_start_timer reads the state stream); then ends it and waits until nothing of it is left.
# Every line with its time goes to $work/timed.txt, and to $TUNNEL_BENCH_LOGS/NAME.txt if set.
time_to_line() {
  local text=$1 name=$2 out
  shift 2
  out=$(ip netns exec "$NETNS_CLI" "$line_timer" "$connect_limit" "$text" "$work/timed.txt" "$@") ||
    fail "no '$text' from $1 within ${connect_limit}s"
  [[ -z ${TUNNEL_BENCH_LOGS:-} ]] || cp "$work/timed.txt" "$TUNNEL_BENCH_LOGS/$name.txt"
  netns_wait 15 no_tunnel_procs || fail "$1 left processes: $(tunnel_procs)"
  sed -n 's/^ms //p' <<<"$out"
}

# openvpn alone on the service's configuration, with the options the tunnel executable adds
# apart from its management interface; to "Initialization Sequence Completed".
openvpn_run() {
  local ms
  ms=$(time_to_line "Initialization Sequence Completed" "openvpn-$1" "$openvpn_bin" \
    --connect-retry 1 5 --ignore-unknown-option windows-driver block-outside-dns register-dns \
    --config "$work/client.ovpn" --dev brimbench0 --dev-type tun --disable-dco \
    --script-security 1)
  netns_wait 15 quiet_client || fail "openvpn left its device: $(tun_devices)"
  echo "$ms"
}

# The tunnel executable alone on the same file, its adapter made first as the service does; to
# its "EVENT: CONNECTED" line. Separates its share from the service's.
readonly adapter="Tarnwick ZTNA Client Adapter"
executable_run() {
  local ms
  in_cli "$resources/driver/tapctl.exe" create --name "$adapter" --hwid wintun >/dev/null ||
    fail "tapctl.exe create failed"
  ms=$(time_to_line "EVENT: CONNECTED" "executable-$1" "$resources/cli/OvBrimVPNService.exe" \
    -w "$work/client.ovpn")
  in_cli "$resources/driver/tapctl.exe" delete "$adapter" >/dev/null || fail "tapctl.exe delete failed"
  netns_wait 15 quiet_client || fail "the adapter was left: $(tun_devices)"
  echo "$ms"
}

# median, p25, p75, min and max of the numbers given (quartiles interpolated between runs)
summary() {
  printf '%s\n' "$@" | sort -g | awk '
    function q(p, h, lo) {
      h = (NR - 1) * p + 1; lo = int(h)
      return lo < NR ? v[lo] + (h - lo) * (v[lo + 1] - v[lo]) : v[NR]
    }
    { v[NR] = $1 }
    END { printf "%.2f %.2f %.2f %.2f %.2f", q(0.5), q(0.25), q(0.75), v[1], v[NR] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

log "first start (warm-up, not counted): it also writes the configuration the others use"
out=$(system_run)
read -r warm _ <<<"$out"
conf=$(find "$BRIM_HOST_ROOT" -name BrimTunConf.ovpn -type f | head -n 1)
[[ -n $conf ]] || fail "no tunnel configuration file under the host root"
install -m 600 "$conf" "$work/client.ovpn"
warm_openvpn=$(openvpn_run warm)
warm_executable=$(executable_run warm)

openvpn_ms=()
executable_ms=()
system_ms=()
rpc_ms=()
ratio_runs=()
# Interleaved run by run, the order turned round every other run, so that a drift of the machine
# (the other work on it) weighs on the anchor as on the system.
for ((i = 1; i <= runs; i++)); do
  order="openvpn executable system"
  ((i % 2)) || order="system executable openvpn"
  for what in $order; do
    case $what in
      openvpn) o=$(openvpn_run "$i") ;;
      executable) e=$(executable_run "$i") ;;
      system) read -r s r <<<"$(system_run "$i")" ;;
    esac
  done
  openvpn_ms+=("$o")
  executable_ms+=("$e")
  system_ms+=("$s")
  rpc_ms+=("$r")
  ratio_runs+=("$(ratio "$s" "$o")")
  log "run $i: openvpn $o ms, executable $e ms, system $s ms (StartTunnel call $r ms)," \
    "system/openvpn ${ratio_runs[-1]}"
done

row() {  # name numbers...
  local name=$1 med p25 p75 min max
  shift
  read -r med p25 p75 min max <<<"$(summary "$@")"
  printf '%-22s %8s %8s %8s %8s %8s   %s\n' "$name" "$med" "$p25" "$p75" "$min" "$max" "$*"
}
median() { read -r m _ <<<"$(summary "$@")"; echo "$m"; }
printf '\n== tunnel connect (%d runs; warm-up: openvpn %s ms, executable %s ms, system %s ms)\n' \
  "$runs" "$warm_openvpn" "$warm_executable" "$warm"
printf '%-22s %8s %8s %8s %8s %8s   %s\n' what median p25 p75 min max runs
row "openvpn ms" "${openvpn_ms[@]}"
row "executable ms" "${executable_ms[@]}"
row "system ms" "${system_ms[@]}"
row "  StartTunnel call ms" "${rpc_ms[@]}"
row "system/openvpn" "${ratio_runs[@]}"
o=$(median "${openvpn_ms[@]}")
printf 'ratio of the medians: system/openvpn %s (target <= 1.2); executable/openvpn %s\n' \
  "$(ratio "$(median "${system_ms[@]}")" "$o")" "$(ratio "$(median "${executable_ms[@]}")" "$o")"
done_ok=1
