# The waits of scripts/run, sourced by it (and by the test that runs them
# beside a held port): whether this install's agent listens on its session
# link's UDP port, why it does not, and the one line that says whether the
# suite is up. Nothing runs when the file is sourced.
#
# Set by the sourcing script:
#   agent           this install's agent program (its bin/ZelvaneAgentSe.exe)
#   port_holder     the udp-port-holder tool
#   agent_log       this install's agent log (logs/ZLVAgentlogs.txt)
#   stop_requested  0 until a stop (Ctrl-C, SIGTERM) comes in
# No command substitution in what the waits run: a signal may come in while
# it runs, and under `set -e` a substitution that a signal ends would end
# the script before the service is stopped.

# The pids of this install's program $1 that run now, in the array `found`.
find_running() {
  found=()
  local p
  for p in /proc/[0-9]*; do
    if [ "$p/exe" -ef "$1" ]; then found+=("${p#/proc/}"); fi
  done
  return 0
}

# Whether this install's agent holds the UDP socket that a datagram to
# 127.0.0.1 at port $1 reaches (the port its session companion sends to),
# and that socket is root's or the user's who runs this. The kernel is asked
# about that one socket (udp-port-holder: an exact lookup of its socket
# diagnostics, then the descriptors of the agent's processes), so a look
# does not grow with the sockets other users hold; a read of /proc/net/udp
# lists every UDP socket of the host, seconds of the kernel's time beside
# 100,000 of another user's.
agent_listens() {
  find_running "$agent"
  ((${#found[@]} > 0)) || return 1
  "$port_holder" "$1" "${found[@]}"
}

# Waits up to $1 seconds for the command $2... to succeed, or for a stop
# (Ctrl-C, SIGTERM); false when neither came in time.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  while ((stop_requested == 0 && SECONDS < deadline)); do
    "$@" && return 0
    sleep 0.2 & wait $! || true
  done
  return 1
}

# Where the agent log stands now (its file's inode and size), before the
# service starts the agent: what the agent writes from then on is this run's.
# An earlier run's lines (a holder named then) are not read as this run's.
mark_agent_log() {
  log_mark_inode=
  log_mark_size=0
  if [ -e "$agent_log" ]; then
    read -r log_mark_inode log_mark_size < <(stat -c '%i %s' "$agent_log" 2>/dev/null) || true
  fi
  return 0
}

# The agent's line that names whose socket holds its session link's port,
# as it writes it when its bind there fails: "Port 47802 is held by a
# datagram socket of uid 65534 (nobody)" after the line's kind and time.
held_port_line=$'\t(Port [^\t]* is held by a datagram socket of [^\r]*)'

# The latest such line the agent wrote since the mark, without its kind and
# time, in `held_note`; false when there is none. The agent moves its log
# aside (to copy_ZLVAgentlogs.txt) once it is large: the part of the old file
# written since the mark is read in its copy then.
port_held_note() {
  held_note=
  local inode= size=0
  if [ -e "$agent_log" ]; then
    read -r inode size < <(stat -c '%i %s' "$agent_log" 2>/dev/null) || true
  fi
  if [ -n "$inode" ] && [ "$inode" = "$log_mark_inode" ] && ((size >= log_mark_size)); then
    note_held_from "$agent_log" $((log_mark_size + 1))
  else
    local copy=${agent_log%/*}/copy_${agent_log##*/} copy_inode=
    if [ -n "$log_mark_inode" ] && [ -e "$copy" ]; then
      read -r copy_inode < <(stat -c '%i' "$copy" 2>/dev/null) || true
      if [ "$copy_inode" = "$log_mark_inode" ]; then note_held_from "$copy" $((log_mark_size + 1)); fi
    fi
    note_held_from "$agent_log" 1
  fi
  [ -n "$held_note" ]
}

# Sets `held_note` to the last holder's line of the file $1 from its byte $2 on.
note_held_from() {
  [ -e "$1" ] || return 0
  local line
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ $held_port_line ]]; then held_note=${BASH_REMATCH[1]}; fi
  done < <(tail -c "+$2" "$1" 2>/dev/null)
  return 0
}

agent_listens_or_port_held() { agent_listens "$1" || port_held_note; }

# Waits up to $2 seconds for this install's agent to listen on UDP port $1.
# True when it does; otherwise false, with why in `not_up`. The wait ends as
# soon as the agent names another socket as the port's holder: its bind has
# failed, and it only tries again after a pause, as long as that socket is
# there. A stop ends the wait too (`not_up` stays empty then).
wait_for_agent_port() {
  not_up=
  wait_for "$2" agent_listens_or_port_held "$1" || true
  agent_listens "$1" && return 0
  ((stop_requested == 0)) || return 1
  if port_held_note; then
    not_up="the agent does not listen on UDP port $1, its log says \"$held_note\" (it keeps trying; $agent_log)"
  else
    not_up="the agent does not listen on UDP port $1 after $2 s; see $agent_log"
  fi
  return 1
}

# The one line that says whether the suite is up: $1 is why it is not
# (empty: it is up).
say_whether_up() {
  if [ -n "$1" ]; then
    echo "the suite is not up: $1 (Ctrl-C stops the service and the agent)"
  else
    echo "the suite is up (Ctrl-C stops the service and the agent)"
  fi
}
