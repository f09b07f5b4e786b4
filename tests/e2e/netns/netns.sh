# shellcheck shell=bash
# Network-namespace harness for whole-system test scripts (bash; source it, do not run it).
#
# Two namespaces joined by a veth pair stand for the client machine and the gateway. Nothing is
# added to the machine's own namespace: the veth pair is created inside the namespaces, and both
# namespaces (with every process left in them) are removed when the script exits, failure
# included. Addresses come from 198.18.0.0/15 only.
#
# Functions (stable; other test scripts rely on them):
#   netns_require [CMD...]   Fails (returns 1) with a message naming each missing need: root,
#                            /dev/net/tun, `ip netns`, openvpn, and every extra CMD given.
#                            Never skips. Use: `netns_require curl openssl || exit 1`.
#   netns_up [PREFIX]        Creates namespaces "$PREFIX-cli" and "$PREFIX-gw" (PREFIX defaults
#                            to "brim$$", unique per run; an existing namespace of that name is
#                            an error), loopback up in both, veth "veth-gw" 198.18.0.1/30 in the
#                            gateway namespace and "veth-cli" 198.18.0.2/30 in the client one.
#                            Installs the clean-up trap. Sets NETNS_CLI, NETNS_GW, NETNS_GW_IP
#                            (198.18.0.1), NETNS_CLI_IP (198.18.0.2).
#   in_cli CMD...            Runs CMD in the client namespace (environment kept).
#   in_gw CMD...             Runs CMD in the gateway namespace (environment kept).
#   in_cli_bg CMD...         Starts CMD in the background in the client namespace and sets
#   in_gw_bg CMD...          NETNS_BG_PID to CMD's own pid (`in_cli CMD &` would give the pid
#                            of a subshell). Redirections on the call apply to CMD.
#   netns_at_exit CMD        Adds a shell command run at exit before the namespaces go (for
#                            temp folders etc.). Do not set an EXIT trap of your own: it would
#                            replace the harness's.
#   netns_wait SECONDS CMD...  Polls CMD every 0.1 s until it succeeds (returns 0) or SECONDS
#                            have passed (returns 1).
#   netns_down               The clean-up itself (runs from the trap; safe to call twice).

# shellcheck disable=SC2034 # read by the scripts that source this file
NETNS_CLI=""
NETNS_GW=""
NETNS_GW_IP="198.18.0.1"
NETNS_CLI_IP="198.18.0.2"
_netns_exit_cmds=()

netns_require() {
  local missing=()
  [[ $(id -u) -eq 0 ]] || missing+=("root (run as uid 0)")
  [[ -c /dev/net/tun ]] || missing+=("/dev/net/tun")
  if ! command -v ip >/dev/null 2>&1; then
    missing+=("ip (iproute2)")
  elif ! ip netns list >/dev/null 2>&1; then
    missing+=("'ip netns' support")
  fi
  command -v openvpn >/dev/null 2>&1 || [[ -x /usr/sbin/openvpn ]] || missing+=("openvpn")
  local cmd
  for cmd in "$@"; do
    command -v "$cmd" >/dev/null 2>&1 || missing+=("$cmd")
  done
  if ((${#missing[@]} > 0)); then
    local item
    for item in "${missing[@]}"; do echo "netns: missing requirement: $item" >&2; done
    return 1
  fi
  return 0
}

netns_at_exit() {
  _netns_exit_cmds+=("$1")
}

netns_wait() {
  local seconds=$1
  shift
  local tries=$((seconds * 10))
  local i
  for ((i = 0; i < tries; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  "$@"
}

in_cli() {
  ip netns exec "$NETNS_CLI" "$@"
}

in_gw() {
  ip netns exec "$NETNS_GW" "$@"
}

# shellcheck disable=SC2034 # read by the scripts that source this file
NETNS_BG_PID=""
in_cli_bg() {
  ip netns exec "$NETNS_CLI" "$@" &
  NETNS_BG_PID=$!
}

in_gw_bg() {
  ip netns exec "$NETNS_GW" "$@" &
  NETNS_BG_PID=$!
}

# Kills every process in namespace $1 and waits (bounded) until none is left.
_netns_kill_all() {
  local ns=$1 i pids
  for ((i = 0; i < 50; i++)); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [[ -z $pids ]] && return 0
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
    sleep 0.1
  done
  echo "netns: processes still in $ns: $(ip netns pids "$ns" 2>/dev/null | tr '\n' ' ')" >&2
}

netns_down() {
  local status=$?
  local cmd
  for cmd in "${_netns_exit_cmds[@]}"; do
    eval "$cmd" || true
  done
  _netns_exit_cmds=()
  local ns
  for ns in "$NETNS_CLI" "$NETNS_GW"; do
    [[ -n $ns ]] || continue
    if ip netns list 2>/dev/null | awk '{print $1}' | grep -qx -- "$ns"; then
      _netns_kill_all "$ns"
      ip netns del "$ns" 2>/dev/null || echo "netns: could not remove namespace $ns" >&2
    fi
  done
  NETNS_CLI=""
  NETNS_GW=""
  return $status
}

netns_up() {
  local prefix=${1:-brim$$}
  local cli="$prefix-cli" gw="$prefix-gw" ns
  for ns in "$cli" "$gw"; do
    if ip netns list 2>/dev/null | awk '{print $1}' | grep -qx -- "$ns"; then
      echo "netns: namespace $ns already exists" >&2
      return 1
    fi
  done
  trap netns_down EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  ip netns add "$gw" || return 1
  NETNS_GW=$gw
  ip netns add "$cli" || return 1
  NETNS_CLI=$cli
  if ! {
    ip -n "$gw" link set lo up &&
      ip -n "$cli" link set lo up &&
      ip -n "$gw" link add veth-gw type veth peer name veth-cli netns "$cli" &&
      ip -n "$gw" addr add "$NETNS_GW_IP/30" dev veth-gw &&
      ip -n "$cli" addr add "$NETNS_CLI_IP/30" dev veth-cli &&
      ip -n "$gw" link set veth-gw up &&
      ip -n "$cli" link set veth-cli up
  }; then
    echo "netns: could not set up the veth pair" >&2
    return 1
  fi
  # The link needs a moment before the first packet passes.
  if ! netns_wait 5 _netns_link_up; then
    echo "netns: the veth pair between $NETNS_CLI and $NETNS_GW did not come up" >&2
    return 1
  fi
  return 0
}

_netns_link_up() {
  ip -n "$NETNS_CLI" link show veth-cli 2>/dev/null | grep -q 'LOWER_UP' &&
    ip -n "$NETNS_GW" link show veth-gw 2>/dev/null | grep -q 'LOWER_UP'
}
