#!/usr/bin/env bash
# Fails when a credential handed to the system shows up in what it wrote, or when a file with
# key material is readable by anyone but its owner. Secrets are looked for as is, JSON-escaped
# and percent-encoded, also inside longer text; ones shorter than 8 characters are ignored.
# Findings name the file, the line and the secret's position in the list, never the secret.
#   usage: scripts/secrets-scan.sh [-s SECRET]... [-f SECRETS_FILE]... [-k PEM_FILE]... PATH...
#     -s  one secret; -f  a file of secrets, one a line; -k  a PEM file whose base64 lines are
#     secrets (a key that must not leak, in whole or in part). PATHs are files or folders;
#     missing ones are skipped.
set -uo pipefail

secrets=()
add_pem() {
  local line
  while IFS= read -r line || [[ -n $line ]]; do
    line=${line%$'\r'}
    [[ $line == -----* || $line == *:* || ${#line} -lt 16 ]] && continue
    secrets+=("$line")
  done <"$1"
}
while getopts "s:f:k:" opt; do
  case $opt in
    s) secrets+=("$OPTARG") ;;
    f) while IFS= read -r line || [[ -n $line ]]; do secrets+=("$line"); done <"$OPTARG" ;;
    k) add_pem "$OPTARG" ;;
    *) sed -n '6,9p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $# -gt 0 ]] || { sed -n '6,9p' "$0" >&2; exit 2; }

json_escaped() {
  local s=$1
  s=${s//\\/\\\\}
  s=${s//\"/\\\"}
  s=${s//\//\\/}
  printf '%s' "$s"
}
percent_encoded() {
  local s=$1 out='' c i
  local LC_ALL=C
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  printf '%s' "$out"
}

paths=()
for p in "$@"; do [[ -e $p ]] && paths+=("$p"); done
failed=0
if ((${#paths[@]} > 0)); then
  for i in "${!secrets[@]}"; do
    secret=${secrets[$i]}
    ((${#secret} >= 8)) || continue
    declare -A seen=()
    for form in "$secret" "$(json_escaped "$secret")" "$(percent_encoded "$secret")"; do
      [[ -n ${seen[$form]:-} ]] && continue
      seen[$form]=1
      # -a: logs may hold bytes that make grep call a file binary.
      while IFS= read -r hit; do
        echo "secrets-scan: $hit: holds secret #$i" >&2
        failed=1
      done < <(grep -rnaHF -e "$form" -- "${paths[@]}" 2>/dev/null | cut -d: -f1,2 | sort -u)
    done
    unset seen
  done
  while IFS= read -r -d '' file; do
    if [[ $file == *.key ]] || grep -qaF -e 'PRIVATE KEY' -- "$file" 2>/dev/null; then
      mode=$(stat -c '%a' -- "$file")
      if (((8#$mode & 8#077) != 0)); then
        echo "secrets-scan: $file: key material with mode $mode, not owner-only" >&2
        failed=1
      fi
    fi
  done < <(find "${paths[@]}" -type f -print0 2>/dev/null)
fi
if ((failed)); then
  echo "secrets-scan: FAILED" >&2
  exit 1
fi
echo "secrets-scan: ${#secrets[@]} secrets, ${#paths[@]} paths: clean"
