# Bash completion of zarnctl. Source it, or install it as
# /usr/share/bash-completion/completions/zarnctl.

_zarnctl_commands="send watch flash flash-board cancel status ports connect disconnect reconnect
baud devices attach detach role device-baud key type release-all net monitor guard"
_zarnctl_rates="115200 230400 460800 921600 1000000 1500000 2000000 3000000 4000000"

# The driver's serial ports, when it runs; nothing otherwise (and never a wait of more than
# two seconds).
_zarnctl_ports() {
  local out
  out=$(timeout 2 "${COMP_WORDS[0]}" ${_zarnctl_pipe:+--pipe "$_zarnctl_pipe"} ports 2>/dev/null) ||
    return 0
  [[ $out == "no serial ports" ]] && return 0
  printf '%s\n' "$out"
}

# The device settings' commands and their words come from zarnctl, which reads them from the
# driver's table of settings: `--complete-setting` lists the commands, `--complete-setting
# COMMAND WORD...` the words to offer after WORD... (the last one being completed).
_zarnctl_setting() {
  "${COMP_WORDS[0]}" --complete-setting "$@" 2>/dev/null
}

_zarnctl_words() {
  COMPREPLY=($(compgen -W "$1" -- "$2"))
}

_zarnctl_files() {
  compopt -o filenames 2>/dev/null
  COMPREPLY=($(compgen -f -- "$1"))
}

_zarnctl() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()

  # The global options and the command, skipping the values of options.
  local i=1 cmd= cmd_at=0 _zarnctl_pipe=
  while ((i < COMP_CWORD)); do
    case ${COMP_WORDS[i]} in
      --pipe) _zarnctl_pipe=${COMP_WORDS[i + 1]}; ((i += 2)); continue ;;
      --quiet) ((i += 2)); continue ;;
      --json) ;;
      -*) ;;
      *) if [[ -z $cmd ]]; then cmd=${COMP_WORDS[i]}; cmd_at=$i; fi ;;
    esac
    ((i++))
  done

  case $prev in
    --pipe) _zarnctl_files "$cur"; return 0 ;;
    --quiet|--count|--seconds|--duration) return 0 ;;
    --axis) _zarnctl_words "x y" "$cur"; return 0 ;;
    --baud)
      if [[ $cmd == connect || $cmd == attach || $cmd == flash ]]; then
        _zarnctl_words "0 $_zarnctl_rates" "$cur"
      else
        _zarnctl_words "$_zarnctl_rates" "$cur"
      fi
      return 0 ;;
    --role) _zarnctl_words "mouse kbd" "$cur"; return 0 ;;
    --port)
      # net start takes a UDP port number, the others a serial port.
      [[ $cmd == net ]] || _zarnctl_words "$(_zarnctl_ports)" "$cur"
      return 0 ;;
  esac

  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then
      _zarnctl_words "--pipe --quiet --json --help" "$cur"
    else
      _zarnctl_words "$_zarnctl_commands $(_zarnctl_setting)" "$cur"
    fi
    return 0
  fi

  local words
  if words=$(_zarnctl_setting "$cmd" "${COMP_WORDS[@]:cmd_at+1:COMP_CWORD-cmd_at}"); then
    _zarnctl_words "$words" "$cur"
    return 0
  fi

  # The command's arguments so far, without options and their values.
  local args=() w
  for ((i = cmd_at + 1; i < COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    case $w in
      --baud|--role|--port|--pipe|--quiet|--count|--seconds|--axis|--duration)
        ((i++)) ;;
      -*) ;;
      *) args+=("$w") ;;
    esac
  done
  local n=${#args[@]}

  if [[ $cur == -* ]]; then
    local opts="--help --json"
    case $cmd in
      connect) opts+=" --baud" ;;
      attach) opts+=" --baud --role" ;;
      flash) opts+=" --port --baud" ;;
      flash-board) opts+=" --port" ;;
      cancel) opts+=" --board" ;;
      net) [[ ${args[0]} == start ]] && opts+=" --port" ;;
      monitor) opts+=" --count --seconds" ;;
      guard) [[ ${args[0]} == run ]] && opts+=" --axis --duration" ;;
    esac
    _zarnctl_words "$opts" "$cur"
    return 0
  fi

  case $cmd in
    connect) ((n == 0)) && _zarnctl_words "$(_zarnctl_ports)" "$cur" ;;
    reconnect) ((n == 0)) && _zarnctl_words "on off" "$cur" ;;
    baud) ((n == 0)) && _zarnctl_words "$_zarnctl_rates" "$cur" ;;
    attach)
      case $n in
        0) _zarnctl_words "0 1" "$cur" ;;
        1) _zarnctl_words "$(_zarnctl_ports)" "$cur" ;;
      esac ;;
    detach) ((n == 0)) && _zarnctl_words "0 1" "$cur" ;;
    role)
      case $n in
        0) _zarnctl_words "0 1" "$cur" ;;
        1) _zarnctl_words "mouse kbd auto" "$cur" ;;
      esac ;;
    device-baud)
      case $n in
        0) _zarnctl_words "0 1" "$cur" ;;
        1) _zarnctl_words "$_zarnctl_rates" "$cur" ;;
      esac ;;
    key) ((n == 1)) && _zarnctl_words "up down" "$cur" ;;
    net) ((n == 0)) && _zarnctl_words "start stop stats" "$cur" ;;
    guard) ((n == 0)) && _zarnctl_words "run status" "$cur" ;;
    flash|flash-board) ((n == 0)) && _zarnctl_files "$cur" ;;
  esac
  return 0
}

complete -F _zarnctl zarnctl
