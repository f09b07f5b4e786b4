# shellcheck shell=bash
# Background programs for the Wine benchmark and its test (sourced). A server of bench/wine
# serves until its standard input ends: start_piped gives it a pipe this shell holds, and
# end_piped closes it. Every program started here is kept from the other servers' pipes, since a
# pipe held open by another process never ends.
# Needs piped_dir (a folder for the pipes and the programs' output); fills pids and fds by name.
# shellcheck disable=SC2154 # piped_dir is the caller's
declare -A pids fds

others_closed() {
  local fd text=
  for fd in "${fds[@]}"; do text+=" $fd>&-"; done
  echo "$text"
}

# A port on 127.0.0.1 that is free now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# start_held <name> <command...>: in the background, standard input from /dev/null.
start_held() {
  local name=$1
  shift
  eval "\"\$@\" </dev/null >\"\$piped_dir/\$name.out\" 2>&1 $(others_closed) &"
  pids[$name]=$!
}

# start_piped <name> <command...>: in the background, standard input on a pipe of its own.
start_piped() {
  local name=$1 fd
  shift
  mkfifo "$piped_dir/$name.in"
  eval "\"\$@\" <\"\$piped_dir/\$name.in\" >\"\$piped_dir/\$name.out\" 2>&1 $(others_closed) &"
  pids[$name]=$!
  exec {fd}<>"$piped_dir/$name.in"
  fds[$name]=$fd
}

end_piped() {
  [[ -n ${fds[$1]:-} ]] || return 0
  eval "exec ${fds[$1]}>&-"
  unset "fds[$1]"
}

# wait_ended <name>: true once the program has ended, within 20 s.
wait_ended() {
  timeout 20 tail --pid="${pids[$1]}" -f /dev/null
}

# Every pipe closed, every program still running ended.
end_all() {
  local name
  for name in "${!fds[@]}"; do end_piped "$name"; done
  for name in "${!pids[@]}"; do kill "${pids[$name]}" 2>/dev/null; done
  return 0
}
