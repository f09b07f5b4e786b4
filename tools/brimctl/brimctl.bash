# bash completion for brimctl. The commands are read from brimctl's own help, so this never
# falls behind the program.
_brimctl_commands() {
  # Lines of the "Subcommands:" section: two blanks, the name, blanks, the summary.
  "$@" --help 2>/dev/null | sed -n '/^Subcommands:/,/^$/s/^  \([a-z][a-z-]*\) .*/\1/p'
}

_brimctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
  local options="--addr --ca --cert --key --diag --json --timeout --version --help"
  case $prev in
    --ca|--cert|--key|--token|--output|--log)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return ;;
    --addr|--diag|--timeout)
      return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    return
  fi
  # The first word that is not an option (or an option's value) is the command.
  local i word command= sub=
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    case $word in
      --addr|--ca|--cert|--key|--diag|--timeout|--token|--output|--log) ((i++)) ;;
      -*) ;;
      *) if [[ -z $command ]]; then command=$word; elif [[ -z $sub ]]; then sub=$word; fi ;;
    esac
  done
  local words
  case $command in
    '') words=$(_brimctl_commands "${COMP_WORDS[0]}") ;;
    ui|help) [[ -z $sub ]] && words=$(_brimctl_commands "${COMP_WORDS[0]}" "${command/help/}") ;;
    tunnel) [[ -z $sub ]] && words="up down status start stop state watch" ;;
    net) [[ -z $sub ]] && words="inspect adapters routes info stats" ;;
    baseline) [[ -z $sub ]] && words="policy check repair watch" ;;
    dns) [[ -z $sub ]] && words="status" ;;
    set-debug-mode) words="true false" ;;
  esac
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _brimctl brimctl
