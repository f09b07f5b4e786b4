#!/usr/bin/env bash
# The control API's unary call under Wine beside a bare gRPC server with the same credentials,
# and the same natively, in one run. The call is GetServerAddress: its handler only reads two
# settings (and logs a line), so the figures compare transport. One Linux client drives each
# server in turn: CALLS calls one after another on one connection, ROUNDS rounds in a rotating
# order; each figure is the median over the rounds, each ratio is against the bare server of the
# same side and run.
#   Usage: bench/wine/wine_unary.sh <Linux build dir> <Windows build dir>
#   env:   CALLS (default 2000), ROUNDS (default 3),
#          BRIM_WINEPREFIX (default /tmp/brim-wine-bench-<uid>; its wineserver is ended at exit)
# Servers, each on a port of its own:
#   echo       the bare server (server.exe under Wine), answering through gRPC's callback API:
#              the anchor
#   sync       the same through the synchronous API, which the control API's ClientService uses
#   brimcore   brimcore.exe registered and started as the Windows service; natively brimcore
#   host       brimcore's control API server without the service host around it (measured
#              always, so a brimcore.exe that cannot serve under Wine still leaves a figure)
set -euo pipefail

linux=$(cd "${1:?usage: wine_unary.sh <Linux build dir> <Windows build dir>}" && pwd)
windows=$(cd "${2:?usage: wine_unary.sh <Linux build dir> <Windows build dir>}" && pwd)
repo=$(cd "$(dirname "$0")/../.." && pwd)
calls=${CALLS:-2000}
rounds=${ROUNDS:-3}
[[ $calls =~ ^[0-9]+$ && $calls -ge 1 && $rounds =~ ^[0-9]+$ && $rounds -ge 1 && $rounds -le 50 ]] || {
  echo "wine_unary: CALLS must be a positive number and ROUNDS one from 1 to 50" >&2
  exit 2
}
load=$linux/bench/wine/unary_load
for program in "$load" "$linux/bench/wine/wine_echo_server" "$linux/bench/wine/control_api_host" \
  "$linux/daemon/main/brimcore" "$windows/bench/wine/server.exe" \
  "$windows/bench/wine/control_api_host.exe" "$windows/daemon/main/brimcore.exe"; do
  [[ -x $program || -f $program ]] || {
    echo "wine_unary: $program is missing (make bench-wine builds it)" >&2
    exit 2
  }
done

export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${BRIM_WINEPREFIX:-/tmp/brim-wine-bench-$(id -u)}
# One run per prefix: a second one would end the first one's Wine server and service. The lock
# of a run that died without its clean-up is taken over.
lock=${WINEPREFIX%/}.bench-lock
if ! mkdir "$lock" 2>/dev/null; then
  holder=$(cat "$lock/pid" 2>/dev/null || true)
  if [[ -n $holder ]] && kill -0 "$holder" 2>/dev/null; then
    echo "wine_unary: another run (pid $holder) uses $WINEPREFIX" >&2
    exit 1
  fi
fi
echo $$ >"$lock/pid"
service=BrimClientCoreService
system_env='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
root=$(mktemp -d /tmp/brim-wine-unary-XXXXXX)
# The Windows side's folder, on drive C of the prefix: the programs, certs\ beside brimcore.exe
# (its default certificate folder) and the logs.
win_name=brim-unary-$$
win_dir=$WINEPREFIX/drive_c/$win_name
win_path="C:\\$win_name"

piped_dir=$root
# shellcheck source=bench/wine/piped.sh
source "$repo/bench/wine/piped.sh"
cleanup() {
  set +e
  if [[ -f $WINEPREFIX/system.reg ]]; then
    wine sc stop "$service" >/dev/null 2>&1
    wine sc delete "$service" >/dev/null 2>&1
    wine reg delete "$system_env" /v BRIM_DIAG_PORT /f >/dev/null 2>&1
  fi
  end_all
  wineserver -k 2>/dev/null
  rm -rf "$root" "$win_dir" "$lock"
}
trap cleanup EXIT

# measure <side> <name> <port>: one round against one server, its line appended to the side's
# results.
measure() {
  local line
  if ! line=$("$load" "127.0.0.1:$3" "$root/certs" "$calls" 90 2>"$root/load.err"); then
    echo "wine_unary: $1 $2: $(cat "$root/load.err")" >&2
    return 1
  fi
  echo "$2 $line" >>"$root/$1.results"
}

# run_rounds <side> <name=port>...: ROUNDS rounds, the order rotated by one each round.
run_rounds() {
  local side=$1 r i n
  shift
  local targets=("$@")
  n=${#targets[@]}
  for ((r = 0; r < rounds; r++)); do
    for ((i = 0; i < n; i++)); do
      local target=${targets[$(((i + r) % n))]}
      measure "$side" "${target%%=*}" "${target#*=}"
    done
  done
}

bash "$repo/scripts/dev-pki.sh" "$root/certs" >/dev/null

# --- under Wine ----------------------------------------------------------------------------
wineserver -k 2>/dev/null || true
if [[ ! -f $WINEPREFIX/system.reg ]]; then
  echo "wine_unary: creating the Wine prefix $WINEPREFIX (once)" >&2
  wineboot -i >/dev/null 2>&1
  wineserver -w # services started before a new prefix has settled fail to start
fi
# The service's diagnostics listener off the fixed port other runs may hold. Wine's service
# manager gives a service the system environment of the registry, read when it starts, not ours.
wine reg add "$system_env" /v BRIM_DIAG_PORT /d "$(free_port)" /f >/dev/null 2>&1
wineserver -k 2>/dev/null || true
wineserver -p 2>/dev/null || true
# Wine's background processes away from our pipes.
wine cmd /c exit 0 >/dev/null 2>&1 </dev/null || true

mkdir -p "$win_dir/certs" "$win_dir/logs"
cp "$windows/daemon/main/brimcore.exe" "$windows/bench/wine/server.exe" \
  "$windows/bench/wine/control_api_host.exe" "$win_dir/"
cp "$root/certs/ca.pem" "$root/certs/server.pem" "$root/certs/server.key" "$win_dir/certs/"

wine_echo=$(free_port)
wine_sync=$(free_port)
wine_host=$(free_port)
wine_core=$(free_port)
# The two console programs also keep an ordinary Wine process running, without which Wine stops
# the service.
start_piped wine_echo wine "$win_dir/server.exe" "$win_path\\certs" "$wine_echo"
start_piped wine_sync wine "$win_dir/server.exe" "$win_path\\certs" "$wine_sync" sync
start_piped wine_host wine "$win_dir/control_api_host.exe" "$win_path\\certs" "$wine_host" \
  "$win_path\\logs\\host.log"
wine sc delete "$service" >/dev/null 2>&1 || true
wine sc create "$service" binPath= "$win_path\\brimcore.exe -grpcPort $wine_core -logPath $win_path\\logs" \
  >"$root/sc.out" 2>&1 || {
  echo "wine_unary: sc create failed: $(cat "$root/sc.out")" >&2
  exit 1
}
wine sc start "$service" >"$root/sc.out" 2>&1 || true

# The service is up once it is RUNNING; STOPPED (or no answer within 60 s) is reported with the
# end of its log.
core_state=
for _ in $(seq 1 120); do
  core_state=$(wine sc query "$service" 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }')
  [[ $core_state == RUNNING || $core_state == STOPPED ]] && break
  sleep 0.5
done
wine_targets=("echo=$wine_echo" "sync=$wine_sync" "host=$wine_host")
if [[ $core_state == RUNNING ]]; then
  wine_targets+=("brimcore=$wine_core")
  core_note="brimcore.exe ran as the Windows service $service"
else
  core_note="brimcore.exe did not serve as a service under Wine (state ${core_state:-unknown})"
  {
    echo "wine_unary: $core_note"
    [[ -s $root/sc.out ]] && sed 's/^/  sc start: /' "$root/sc.out"
    echo "wine_unary: the end of its log:"
    tail -n 5 "$win_dir/logs/$service.log" 2>/dev/null | sed 's/^/  | /'
  } >&2
fi
run_rounds wine "${wine_targets[@]}"

# Wine's servers end before the native ones start, so the two sides do not share the processors.
wine sc stop "$service" >/dev/null 2>&1 || true
for name in wine_echo wine_sync wine_host; do end_piped "$name"; done
wineserver -k 2>/dev/null || true

# --- natively -----------------------------------------------------------------------------
native_echo=$(free_port)
native_sync=$(free_port)
native_host=$(free_port)
native_core=$(free_port)
mkdir -p "$root/host" "$root/log"
# Without a terminal on its standard input brimcore runs as the service until SIGTERM.
BRIM_HOST_ROOT=$root/host BRIM_CERT_DIR=$root/certs BRIM_DIAG_PORT=$(free_port) \
  BRIM_PING_TARGET=127.0.0.1 start_held native_core "$linux/daemon/main/brimcore" \
  -grpcPort "$native_core" -logPath "$root/log"
start_piped native_echo "$linux/bench/wine/wine_echo_server" "$root/certs" "$native_echo"
start_piped native_sync "$linux/bench/wine/wine_echo_server" "$root/certs" "$native_sync" sync
start_piped native_host "$linux/bench/wine/control_api_host" "$root/certs" "$native_host" \
  "$root/log/host.log"
run_rounds native "echo=$native_echo" "sync=$native_sync" "host=$native_host" \
  "brimcore=$native_core"
kill -TERM "${pids[native_core]}" 2>/dev/null || true

# --- the figures --------------------------------------------------------------------------
echo "unary GetServerAddress: 1 client, $calls calls a round, median of $rounds rounds"
echo "$core_note"
RESULTS=$root python3 - <<'PY'
import os, statistics

root = os.environ["RESULTS"]
sides = {}
for side in ("wine", "native"):
    runs = {}
    with open(os.path.join(root, side + ".results")) as f:
        for line in f:
            name, *pairs = line.split()
            values = dict(p.split("=") for p in pairs)
            runs.setdefault(name, []).append(values)
    sides[side] = {
        name: {k: statistics.median(float(v[k]) for v in vs)
               for k in ("p50_us", "p99_us", "calls_per_s")}
        for name, vs in runs.items()
    }

print(f"{'':8} {'server':10} {'p50 us':>9} {'p99 us':>9} {'calls/s':>9}   p50 vs echo  calls/s vs echo")
for side in ("wine", "native"):
    figures = sides[side]
    echo = figures["echo"]
    for name in ("echo", "sync", "host", "brimcore"):
        if name not in figures:
            print(f"{side:8} {name:10} {'-':>9} {'-':>9} {'-':>9}   (did not serve)")
            continue
        f = figures[name]
        ratio = "anchor" if name == "echo" else (
            f"{f['p50_us'] / echo['p50_us']:.2f}x{'':7}"
            f"{f['calls_per_s'] / echo['calls_per_s']:.2f}x")
        print(f"{side:8} {name:10} {f['p50_us']:9.1f} {f['p99_us']:9.1f} {f['calls_per_s']:9.0f}   {ratio}")
print("target: p50 of brimcore (or its host) at most 1.2x the echo server's on the same side")
wine, native = sides["wine"], sides["native"]
for name in ("echo", "sync", "host", "brimcore"):
    if name in wine and name in native:
        print(f"wine vs native, {name}: p50 {wine[name]['p50_us'] / native[name]['p50_us']:.2f}x, "
              f"calls/s {wine[name]['calls_per_s'] / native[name]['calls_per_s']:.2f}x")
PY
