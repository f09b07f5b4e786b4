# Helpers shared by the whole-system scripts (tests and the tunnel benchmark), sourced after
# netns.sh.
#   system_stop_pid PID SIGNAL       signals PID and waits (bounded) for it to end, then KILLs it
#   system_pki DIR GW_IP             the control API's development PKI in DIR, and gw.pem/gw.key
#                                    for GW_IP issued by the same CA
#   system_token USER                a portal-style token for USER that expires in a day

system_stop_pid() {
  local p=$1 sig=$2
  [[ -n $p ]] && kill -0 "$p" 2>/dev/null || return 0
  kill "-$sig" "$p" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

system_pki() {
  local dir=$1 ip=$2
  bash "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/dev-pki.sh" "$dir" >/dev/null || return 1
  (
    cd "$dir" || exit 1
    umask 077
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gw.key \
      -subj "/CN=$ip" -out gw.csr 2>/dev/null &&
      printf 'basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:%s\n' \
        "$ip" >gw.ext &&
      openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -CAserial gw.srl \
        -days 1 -sha256 -extfile gw.ext -out gw.pem 2>/dev/null
  )
}

system_token() {
  local b64url='base64 -w0 | tr "+/" "-_" | tr -d "="'
  local exp=$(($(date +%s) + 86400))
  printf '%s.%s.%s' \
    "$(printf '%s' '{"alg":"HS256","typ":"JWT"}' | eval "$b64url")" \
    "$(printf '{"user_name":"%s","exp":%d}' "$1" "$exp" | eval "$b64url")" \
    "$(printf 'sig' | eval "$b64url")"
}
