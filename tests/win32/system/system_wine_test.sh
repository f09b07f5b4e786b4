#!/usr/bin/env bash
# The whole system under Wine, in the private prefix $WINEPREFIX: brimsetup.exe registers
# brimcore.exe as BrimClientCoreService through Wine's sc.exe and the service manager starts it
# through the service dispatcher; the Linux brimctl and brimctl.exe reach its control API over
# mutual TLS on 127.0.0.1; against the Linux gatewaysim on 127.0.0.1 a user logs in (the gateway
# verified through a CA in Wine's ROOT store), the baseline runs reg.exe scripts with inner
# double quotes through Wine's cmd.exe, the tunnel comes up through the stand-ins and writes its
# name-resolution rules into Wine's registry; then the watchdog after a forced kill, and sc stop.
# Wine's powershell.exe and tasklist.exe are stubs (they print nothing and return 0): what rests on
# them is reported, not asserted.
# Usage: system_wine_test.sh <brimsetup.exe> <brimcore.exe> <brimctl.exe> <vpn stand-in>
#          <tapctl stand-in> <user_roots.exe>; BRIM_LINUX_BUILD_DIR names the Linux build.
set -uo pipefail

setup_exe=$1 core_exe=$2 ctl_exe=$3 vpn_exe=$4 tapctl_exe=$5 roots_exe=$6
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../../.." && pwd)
linux_build=${BRIM_LINUX_BUILD_DIR:-$repo/build/dev}
ctl_linux=$linux_build/tools/brimctl/brimctl
gwsim=$linux_build/tools/gatewaysim/gatewaysim
for need in "$ctl_linux" "$gwsim"; do
  [[ -x $need ]] || { echo "system under Wine: $need is missing (build the Linux tree)" >&2; exit 1; }
done

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-/tmp/brim-wine-$(id -u)}
service=BrimClientCoreService
drive_c=$WINEPREFIX/drive_c
product_unix=$drive_c/brimsys
product='C:\brimsys'
res_unix=$product_unix/res
log_unix=$product_unix/log/BrimClientCoreService.log
policy='HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig'
session_env='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
work=$(mktemp -d /tmp/brim-wine-system.XXXXXX)
gw_pid=
started=$(date +%s)

failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
step() { printf '[system under Wine %3ds] %s\n' $(($(date +%s) - started)) "$*"; }
note() { printf '[system under Wine] Wine: %s\n' "$*"; }
w() { timeout 60 wine "$@" 2>/dev/null </dev/null | tr -d '\r'; }
# wait_for SECONDS COMMAND...: COMMAND succeeds within SECONDS (polled every 0.1 s).
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while ((SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_udp_port() { python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# The stand-in tunnel executable of this prefix runs (Wine shows it by its Windows path).
standin_running() { grep -qaF 'brimsys\res\cli\OvBrimVPNService.exe' /proc/[0-9]*/cmdline 2>/dev/null; }
service_state() { w sc query "$service" | sed -n 's/^ *STATE *: [0-9]* *\([A-Z_]*\).*/\1/p'; }
service_is() { [[ $(service_state) == "$1" ]]; }
rule_keys() { w reg query "$policy" | sed -n 's/.*\\DnsPolicyConfig\\//p' | LC_ALL=C sort | paste -sd' '; }
our_rules() { rule_keys | tr ' ' '\n' | grep -i '^brim_nrpt' | paste -sd' '; }
no_rules_of_ours() { [[ -z $(our_rules) ]]; }
rules_are() { [[ $(our_rules) == "$1" ]]; }

remove_service() {  # stopped and unregistered, also when an earlier run left it behind
  w sc stop "$service" >/dev/null
  wait_for 10 service_is STOPPED >/dev/null
  w sc delete "$service" >/dev/null
  w reg delete "HKLM\\System\\CurrentControlSet\\Services\\$service" /f >/dev/null
}
cleanup() {
  remove_service
  w schtasks /DELETE /TN BrimCoreServiceTaskScheduler /F >/dev/null
  [[ -f $work/pki/gwca.pem ]] && w "$roots_exe" remove "$(winepath -w "$work/pki/gwca.pem")" >/dev/null
  for name in BRIM_PING_TARGET BRIM_DIAG_PORT BRIM_PROXY_PROBE_HTTP BRIM_PROXY_PROBE_HTTPS BRIM_WEB_PROBE_URL; do
    w reg delete "$session_env" /v "$name" /f >/dev/null
  done
  w reg delete "$policy" /f >/dev/null
  if [[ -n $gw_pid ]]; then
    kill -TERM "$gw_pid" 2>/dev/null
    wait "$gw_pid" 2>/dev/null
  fi
  # The stand-in outlives a forced kill of the service under Wine (see the watchdog step).
  w taskkill /f /im OvBrimVPNService.exe >/dev/null
  # The session restarted below with our settings ends here; the next test starts its own.
  wineserver -k 2>/dev/null
  rm -rf "$product_unix" "$work"
}
trap cleanup EXIT
diagnostics() {
  echo "---- service log ----" >&2
  cat "$log_unix" >&2 2>/dev/null
  echo "---- gatewaysim ----" >&2
  cat "$work/gatewaysim.txt" >&2 2>/dev/null
}

# --- PKI: the control API's development PKI beside brimcore.exe; the gateway's certificate for
# 127.0.0.1 from a CA of its own, trusted only through Wine's ROOT store.
mkdir -p "$product_unix/log" "$product_unix/logs" "$res_unix/cli" "$res_unix/driver" "$work/pki"
bash "$repo/scripts/dev-pki.sh" "$product_unix/certs" >/dev/null || fail "no control API PKI"
(
  cd "$work/pki" && umask 077 &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -keyout gwca.key \
      -out gwca.pem -subj "/CN=Brim Wine test gateway CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign" 2>/dev/null &&
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gw.key \
      -subj "/CN=127.0.0.1" -out gw.csr 2>/dev/null &&
    printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' >gw.ext &&
    openssl x509 -req -in gw.csr -CA gwca.pem -CAkey gwca.key -CAcreateserial -days 1 -sha256 \
      -extfile gw.ext -out gw.pem 2>/dev/null
) || fail "no gateway certificate"
cp "$core_exe" "$product_unix/brimcore.exe"
cp "$tapctl_exe" "$res_unix/driver/tapctl.exe"
mkdir -p "$product_unix/src"
cp "$vpn_exe" "$product_unix/src/OvBrimVPNService.exe"

grpc_port=$(free_port)
diag_port=$(free_port)
knock_port=$(free_udp_port)
tls_port=$(free_port)
export BRIM_CERT_DIR=$product_unix/certs
ctl() { "$ctl_linux" --addr "127.0.0.1:$grpc_port" --diag "127.0.0.1:$diag_port" --timeout "${ctl_timeout:-10}" "$@"; }

# --- the prefix: the service's environment comes from the registry when the session starts, so
# nothing it does reaches beyond 127.0.0.1 (its ping target, probes and diagnostics port).
step "prefix $WINEPREFIX: settings for the service, session restarted"
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  wineboot -i >/dev/null 2>&1
  wineserver -w
fi
grep -q '"ProductName"="Microsoft Windows 10' "$WINEPREFIX/system.reg" ||
  wine winecfg -v win10 >/dev/null 2>&1
w reg add "$session_env" /v BRIM_PING_TARGET /d 127.0.0.1 /f >/dev/null
w reg add "$session_env" /v BRIM_DIAG_PORT /d "$diag_port" /f >/dev/null
for name in BRIM_PROXY_PROBE_HTTP BRIM_PROXY_PROBE_HTTPS BRIM_WEB_PROBE_URL; do
  w reg add "$session_env" /v "$name" /d "http://127.0.0.1:9/" /f >/dev/null
done
wineserver -k 2>/dev/null
wineserver -w
wineserver -p 2>/dev/null
wine cmd /c exit 0 >/dev/null 2>&1 </dev/null
remove_service
# Wine's crypt32 reads the ROOT store once per process: the CA goes in before the service starts.
# The service's environment (from the registry) has no SSL_CERT_FILE.
w "$roots_exe" add "$(winepath -w "$work/pki/gwca.pem")" || fail "gateway CA not added to the roots"
w reg add "$policy\\{foreign-rule}" /v GenericDNSServers /d 10.0.0.53 /f >/dev/null

# --- 1. brimsetup.exe create: registers and starts the service with its command line.
step "brimsetup create: service registered through sc.exe and started by the service manager"
binpath="\"$product\\brimcore.exe\" -logPath \"$product\\log\" -grpcPort $grpc_port"
json=$(python3 -c 'import json,sys; print(json.dumps({"Type": "create", "serviceName": sys.argv[1], "BRIMFILEPATH": sys.argv[2], "sourcePath": sys.argv[3], "targetPath": sys.argv[4], "copyRunWinServerBinPath": sys.argv[5]}))' \
  "$service" "$product\\" "$product\\src\\OvBrimVPNService.exe" "$product\\res\\cli\\OvBrimVPNService.exe" "$binpath")
timeout 120 wine "$setup_exe" "$(printf '%s' "$json" | base64 -w0)" >/dev/null 2>&1 </dev/null ||
  fail "brimsetup create failed: $(cat "$product_unix/logs/QorPylonVPN.log" 2>/dev/null)"
cmp -s "$vpn_exe" "$res_unix/cli/OvBrimVPNService.exe" || fail "brimsetup did not copy the tunnel executable"
reg=$(w reg query "HKLM\\System\\CurrentControlSet\\Services\\$service")
printf '%s\n' "$reg" | grep -qF "ImagePath    REG_SZ    $binpath" || fail "ImagePath not as given: $reg"
wait_for 30 service_is RUNNING || fail "the service is not running: $(service_state)"
ctl_timeout=3 wait_for 60 ctl status >"$work/status.txt" 2>&1 || fail "the control API did not come up: $(cat "$work/status.txt")"
[[ -f $log_unix ]] || fail "no log at $product\\log\\BrimClientCoreService.log"
grep -qF "Line Args flag_grpc_port -> $grpc_port" "$log_unix" || fail "the service's log lacks its options"
grep -qF "grpc service is running on : 127.0.0.1:$grpc_port" "$log_unix" || fail "log: no control API line"
grep -qF "native ExecuteScript result:CreateProcess success" "$log_unix" || fail "the watchdog was not started"
daemon_bat=$(winepath -u "$(w cmd /c echo %TEMP%)" 2>/dev/null)/BrimServiceDaemon.bat
core_pid=$(sed -n 's/.*StartDaemonProcess coreservicePid:\([0-9]*\).*/\1/p' "$log_unix" | tail -n 1)
grep -qx "set processId=$core_pid" <(tr -d '\r' <"$daemon_bat" 2>/dev/null) ||
  fail "the watchdog script does not name the service's pid $core_pid"
# Wine's ReportEventW keeps nothing: its notes reach only Wine's own debug channel, so the event
# log notes are covered by the event log backend's test.
note "the event log keeps no records (ReportEventW only traces); start and stop notes not readable"

# --- 2. the control API over mutual TLS: Linux brimctl, brimctl.exe, and no certificate.
step "control API: Linux brimctl, brimctl.exe status, a client without a certificate refused"
ctl status >"$work/status.txt" 2>&1 || fail "brimctl status: $(cat "$work/status.txt")"
certs_win=$(winepath -w "$product_unix/certs")
timeout 60 wine "$ctl_exe" --addr "127.0.0.1:$grpc_port" --ca "$certs_win\\ca.pem" \
  --cert "$certs_win\\client.pem" --key "$certs_win\\client.key" status >"$work/status_exe.txt" 2>&1 </dev/null ||
  fail "brimctl.exe status: $(cat "$work/status_exe.txt")"
grep -q 'login state: Logout' <(tr -d '\r' <"$work/status_exe.txt") || fail "brimctl.exe status: $(cat "$work/status_exe.txt")"
# A TLS client speaking HTTP/2's preface: with the client certificate the server answers; without
# one it ends the handshake (TLS 1.3 reports that at the first read).
tls_client() {  # tls_client with|without
  python3 - "$1" "127.0.0.1" "$grpc_port" "$product_unix/certs" <<'PY'
import socket, ssl, sys
mode, host, port, certs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
ctx = ssl.create_default_context(cafile=certs + "/ca.pem")
ctx.set_alpn_protocols(["h2"])
if mode == "with":
    ctx.load_cert_chain(certs + "/client.pem", certs + "/client.key")
try:
    with socket.create_connection((host, port), timeout=10) as raw:
        with ctx.wrap_socket(raw, server_hostname=host) as tls:
            tls.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
            print("answered" if tls.recv(9) else "closed")
except (ssl.SSLError, OSError) as e:
    print("refused:", e)
PY
}
[[ $(tls_client with) == answered ]] || fail "a client with the certificate: $(tls_client with)"
refused=$(tls_client without)
[[ $refused == refused:* || $refused == closed ]] || fail "a client without a certificate was answered"

# --- 3. the gateway session against the Linux gatewaysim.
step "gateway: server address, knock over UDP, TLS channel through the ROOT store, login"
cat >"$work/knock.json" <<JSON
{"portal": "https://127.0.0.1:9/login", "vpnServerTunnelProto": "udp"}
JSON
cat >"$work/token.json" <<JSON
{"config": {"clientAddress": "198.19.0.2", "gwAddress": "127.0.0.1:1194",
            "apps": "app.brim.test,*.corp.brim.test,10.10.0.0/16"},
 "baseline": [{"name": "Remote Desktop requires NLA", "group": "Network", "os": ["windows_*_*"],
               "rule_id": "200010", "repair": 1}],
 "browserPolicy": "{}"}
JSON
"$gwsim" --cert "$work/pki/gw.pem" --key "$work/pki/gw.key" --host 127.0.0.1 --udp-port "$knock_port" \
  --tls-port "$tls_port" --knock-reply "$work/knock.json" --token-reply "$work/token.json" \
  </dev/null >"$work/gatewaysim.txt" 2>&1 &
gw_pid=$!
wait_for 20 grep -q '^gatewaysim: knock udp' "$work/gatewaysim.txt" || fail "gatewaysim did not come up"
# The baseline item fails at first: Remote Desktop on and without network-level authentication.
w reg add 'HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server' /v fDenyTSConnections /t REG_DWORD /d 0 /f >/dev/null
w reg add 'HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp' /v UserAuthentication /t REG_DWORD /d 0 /f >/dev/null
ctl set-debug-mode true >/dev/null || fail "set-debug-mode"
ctl ui set-client-option "$(winepath -w "$res_unix")" >/dev/null 2>&1 || fail "set-client-option"
ctl set-server-address 127.0.0.1 "$knock_port" >/dev/null || fail "set-server-address"
ctl auth >"$work/auth.txt" 2>&1 || fail "auth (knock, TLS channel): $(cat "$work/auth.txt")"
ctl watch >"$work/watch.txt" 2>&1 &
watch_pid=$!
token=$("$gwsim" --print-token wine-user | head -n 1)
ctl login "$token" wine-refresh-token >/dev/null || fail "login call failed"
logged_in() { ctl status 2>/dev/null | grep -qx 'login state: Login'; }
wait_for 20 logged_in || fail "the login did not complete: $(ctl status 2>&1)"
wait_for 10 grep -q 'Login' "$work/watch.txt" || fail "the user state stream did not show the login"

step "baseline: reg.exe scripts with inner double quotes through cmd.exe, failed, repaired, passed"
# The check's exit status tells whether every item passed.
check_is() {
  ctl baseline check >"$work/baseline.txt" 2>&1
  local rc=$?
  [[ $1 == pass ]] && return $((rc != 0))
  ((rc != 0)) && grep -q 'FAIL  Remote Desktop requires NLA (200010)' "$work/baseline.txt"
}
wait_for 20 check_is fail || fail "the baseline check did not fail: $(cat "$work/baseline.txt")"
ctl baseline repair 200010 --yes >"$work/repair.txt" 2>&1 || fail "baseline repair: $(cat "$work/repair.txt")"
w reg query 'HKLM\SYSTEM\CurrentControlSet\Control\Terminal Server\WinStations\RDP-Tcp' /v UserAuthentication |
  grep -q 'REG_DWORD    0x1' || fail "the repair script did not reach reg.exe"
wait_for 20 check_is 'pass' || fail "the baseline check did not pass after the repair: $(cat "$work/baseline.txt")"

# --- 4. the tunnel through the stand-ins: NRPT rules in Wine's registry, a foreign key kept.
step "tunnel: Connecting, Connected, rules with six values and the server, gone at Disconnected"
ctl tunnel watch >"$work/tunnel_watch.txt" 2>&1 &
tunnel_watch_pid=$!
ctl tunnel start >"$work/tunnel.txt" 2>&1 || fail "tunnel start refused: $(cat "$work/tunnel.txt")"
connected() { [[ $(ctl tunnel state 2>/dev/null) == Connected ]]; }
wait_for 30 connected || fail "no Connected: $(ctl tunnel state 2>&1)"
wait_for 10 grep -q Connected "$work/tunnel_watch.txt" || fail "the tunnel stream did not show Connected"
grep -q Connecting "$work/tunnel_watch.txt" || fail "the tunnel stream did not show Connecting first"
standin_running || fail "the tunnel stand-in does not run"
wait_for 10 rules_are "brim_nrpt.corp.brim.test brim_nrptapp.brim.test" || fail "rules: $(rule_keys)"
server_set() { w reg query "$policy\\brim_nrptapp.brim.test" /v GenericDNSServers | grep -q 'REG_SZ    198.19.0.1'; }
wait_for 10 server_set || fail "GenericDNSServers not set"
values=$(w reg query "$policy\\brim_nrpt.corp.brim.test" | sed -n 's/^ *\([A-Za-z]*\) *\(REG_[A-Z_]*\) *\(.*\)$/\1 \2 \3/p')
for want in "Comment REG_SZ " "ConfigOptions REG_DWORD 0x8" "DisplayName REG_SZ " "IPSECCARestriction REG_SZ " \
  "Name REG_MULTI_SZ .corp.brim.test" "Version REG_DWORD 0x2" "GenericDNSServers REG_SZ 198.19.0.1"; do
  printf '%s\n' "$values" | sed 's/ *$//' | grep -qxF "${want% }" || fail "rule value missing: $want"$'\n'"$values"
done
ctl tunnel stop >/dev/null 2>&1 || ctl tunnel down >/dev/null 2>&1 || fail "tunnel stop"
disconnected() { [[ $(ctl tunnel state 2>/dev/null) == Disconnected ]]; }
wait_for 20 disconnected || fail "no Disconnected: $(ctl tunnel state 2>&1)"
wait_for 10 no_rules_of_ours || fail "rules left at Disconnected: $(rule_keys)"
[[ $(rule_keys) == *"{foreign-rule}"* ]] || fail "the foreign rule went: $(rule_keys)"
wait_for 10 bash -c "! $(declare -f standin_running); standin_running" || fail "the stand-in outlived the tunnel stop"
grep -q '^delete Tarnwick ZTNA Client Adapter$' "$res_unix/driver/tapctl-calls.txt" ||
  fail "the adapter was not deleted through tapctl.exe"
grep -q '^create Tarnwick ZTNA Client Adapter$' "$res_unix/driver/tapctl-calls.txt" ||
  fail "the adapter was not created through tapctl.exe"

step "logout"
ctl logout >/dev/null || fail "logout call failed"
logged_out() { ctl status 2>/dev/null | grep -qx 'login state: Logout'; }
wait_for 20 logged_out || fail "no Logout: $(ctl status 2>&1)"
kill "$watch_pid" "$tunnel_watch_pid" 2>/dev/null
wait "$watch_pid" "$tunnel_watch_pid" 2>/dev/null

# A session with the tunnel up, for the two ways the service ends below.
bring_up() {
  ctl ui set-client-option "$(winepath -w "$res_unix")" >/dev/null 2>&1 &&
    ctl set-server-address 127.0.0.1 "$knock_port" >/dev/null &&
    ctl auth >/dev/null 2>&1 && ctl login "$token" wine-refresh-token >/dev/null &&
    wait_for 20 logged_in && wait_for 20 check_is pass && ctl tunnel start >/dev/null 2>&1 &&
    wait_for 30 connected && wait_for 10 server_set
}
core_running() { grep -qaF 'brimsys\brimcore.exe' /proc/[0-9]*/cmdline 2>/dev/null; }
core_pid() { sed -n 's/.*StartDaemonProcess coreservicePid:\([0-9]*\).*/\1/p' "$log_unix" | tail -n 1; }

step "watchdog: the service process killed with taskkill /F while the tunnel is up"
bring_up || fail "no session with the tunnel for the watchdog: $(ctl status 2>&1)"
killed_pid=$(core_pid)
w taskkill /F /PID "$killed_pid" >/dev/null
wait_for 10 bash -c "! $(declare -f core_running); core_running" || fail "the service process outlived taskkill /F"
wait_for 10 service_is STOPPED ||
  note "the service manager still reports $(service_state) 10 s after the process was killed"
# The stand-in runs in the service's job object for its children, which ends with the process.
wait_for 10 bash -c "! $(declare -f standin_running); standin_running" ||
  note "the stand-in outlived the killed service"
# The watchdog batch file runs through Wine's cmd.exe, but each of its acting lines is a
# PowerShell command and Wine's powershell.exe is a stub: Wait-Process returned at once at
# start-up, so the script had already ended; the rules and the stand-in are left.
note "after taskkill /F: our rules \"$(our_rules)\" left (a stub powershell.exe removed nothing)"
w taskkill /f /im OvBrimVPNService.exe >/dev/null
for key in $(our_rules); do w reg delete "$policy\\$key" /f >/dev/null; done

step "sc stop with the tunnel up: stopped and the process gone within 5 s, the stand-in ended"
note "sc start after the kill: $(w sc start "$service" | grep -E 'STATE|FAILED|[Ee]rror' | paste -sd' ')"
wait_for 30 service_is RUNNING || fail "the service did not start again: $(service_state)"
ctl_timeout=3 wait_for 60 ctl status >/dev/null 2>&1 || fail "the control API did not come up again"
[[ $(core_pid) != "$killed_pid" ]] || fail "no new start in the log"
bring_up || fail "no session with the tunnel for the stop: $(ctl status 2>&1)"
stop_started=$SECONDS
w sc stop "$service" >/dev/null
stopped_and_gone() { service_is STOPPED && ! core_running; }
wait_for 5 stopped_and_gone || fail "not stopped within 5 s: $(service_state)"
note "sc stop to stopped and gone: $((SECONDS - stop_started)) s or less"
standin_running && fail "the stand-in outlived the service's stop"
grep -qF "Stopping windows ovpn tunnel process." "$log_unix" || fail "the stop did not end the tunnel"
wait_for 10 no_rules_of_ours || note "rules left after sc stop: $(our_rules)"

((failures == 0)) || diagnostics
echo "system under Wine: $([[ $failures -eq 0 ]] && echo PASS || echo "FAIL ($failures)") in $(($(date +%s) - started)) s"
exit $((failures > 0))
