#!/usr/bin/env bash
# What `make demo` runs: the default fabric in a temporary folder, its HBAs
# registering, each switch's view of the database, a link going down and up
# again (the learned HBAs leave, then come back by FETCH), a switchover on
# the two-supervisor switch (its database the same before and after), and
# the stop with each server's exit status. Everything it starts is stopped on exit.
#
#   tools/demo/run-demo.sh [BUILD_DIR]        (default build/default)
#   DEMO_CAPTURE=file.pcapng  keep a capture of the run
#   DEMO_KEEP=1             keep the fabric folder (logs, stores)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build/default}
case $build in /*) ;; *) build="$root/$build" ;; esac
ctl="$build/tools/fdmictl/fdmictl"
sim="$build/tools/fabricsim/fabricsim"
fdmi="$build/fdmi"
config="$root/tools/fabricsim/default-fabric.toml"
for f in "$ctl" "$sim" "$fdmi"; do
  [[ -x $f ]] || { echo "run-demo: $f not built (make build)" >&2; exit 1; }
done

# Short folder: Unix socket paths stay under 108 bytes.
dir=$(mktemp -d /tmp/fdmi-demo.XXXXXX)
started=0
cleanup() {
  local rc=$?
  if [[ $started == 1 ]]; then
    "$ctl" --dir "$dir" stop >/dev/null 2>&1 || true
    # Last resort: the daemon's servers die with it (parent-death signal).
    if [[ -f $dir/fabricsim.pid ]]; then
      pid=$(cat "$dir/fabricsim.pid")
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  if [[ ${DEMO_KEEP:-0} == 1 ]]; then echo "fabric folder kept: $dir"; else rm -rf "$dir"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fc() { "$ctl" --dir "$dir" "$@"; }
step() { printf '\n== %s\n' "$*"; }
t0=$(date +%s)
elapsed() { echo "$(( $(date +%s) - t0 )) s"; }

# Views of one VSAN ($1, then show's options) at every member, one line per switch with the switch
# name taken off its header, so that identical databases print identically.
normalized() {
  fc show --vsan "$@" | awk '/^[^ ]/ { sw = $1; sub(/^[^ ]+ /, "") } { v[sw] = v[sw] $0 "|" }
                             END { for (s in v) print v[s] }'
}
agree() { [[ $(normalized "$@" | sort -u | wc -l) -le 1 ]]; }
count_at() { fc show "$1" --vsan "$2" | awk 'NR == 1 { print $4 }'; }

# Polls a condition (a shell function and its arguments) until it holds, at
# most $1 seconds.
wait_for() {
  local limit=$1; shift
  local deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    (( $(date +%s) < deadline )) || return 1
    sleep 0.2
  done
}

step "Starting the default fabric in $dir"
fc start --config "$config" --fabricsim "$sim" --fdmi "$fdmi" --wait up --timeout 30
started=1
fc capture start demo.pcapng >/dev/null
fc list

step "Waiting for the HBAs' login registrations"
fc wait --registered --timeout 30
fc list | grep '^  port' || true

vsans=$(fc list | awk '$1 == "VSAN" { print $2 }')
step "Each switch's view of the database (after $(elapsed))"
for v in $vsans; do
  wait_for 20 agree "$v" || { echo "run-demo: the switches do not agree on VSAN $v" >&2; fc show --vsan "$v"; exit 1; }
  fc show --vsan "$v"
  echo "  -> every member of VSAN $v holds the same $(count_at sw1 "$v") HBAs"
done
step "One switch in detail: sw1, VSAN 1"
fc show sw1 --vsan 1 --detail

# The default fabric is a line, sw1 - sw2 - sw3: cutting sw2 - sw3 leaves sw3
# alone in VSAN 1.
before=$(count_at sw1 1)
step "Taking the link sw2 - sw3 down"
fc link-down sw2 sw3
dropped() { [[ $(count_at sw1 1) -lt $before ]]; }
wait_for 20 dropped || { echo "run-demo: sw1 still holds sw3's HBAs" >&2; exit 1; }
echo "sw1 and sw2 forgot the HBAs managed by sw3; sw3 forgot theirs:"
fc show --vsan 1

step "Bringing it back up: the HBAs return by FETCH at the first timer expiry (5 s)"
fc link-up sw2 sw3
t_up=$(date +%s)
# Back means the attributes too, which follow the FETCH by GHAT and GPAT.
back() { [[ $(count_at sw1 1) -eq $before && $(count_at sw3 1) -eq $before ]] && agree 1 --detail; }
wait_for 40 back || { echo "run-demo: the HBAs did not come back" >&2; fc show --vsan 1; exit 1; }
echo "back after $(( $(date +%s) - t_up )) s:"
fc show --vsan 1

# sw2 has two supervisors: the standby's stores follow the active's; on a
# switchover it rebuilds the database from them and serves the switch.
step "A switchover on sw2: its standby card takes over"
sw2_sync() { fc status | grep -q 'standby  standby ready'; }
wait_for 30 sw2_sync || { echo "run-demo: sw2's standby is not in sync" >&2; fc status; exit 1; }
fc status | sed -n '/^  sw2 /,/card 2/p'
sw2_before=$(fc show sw2 --detail)
echo "sw2's database before:"
echo "$sw2_before"
fc switchover sw2
sw2_after=$(fc show sw2 --detail)
echo "sw2's database after, served by card 2:"
echo "$sw2_after"
[[ $sw2_after == "$sw2_before" ]] || { echo "run-demo: sw2's database changed in the switchover" >&2; exit 1; }
wait_for 20 agree 1 --detail || { echo "run-demo: the switches disagree after the switchover" >&2; exit 1; }
echo "  -> the same database, and every member of VSAN 1 still agrees"
wait_for 30 sw2_sync || { echo "run-demo: card 1 did not come back as the standby" >&2; fc status; exit 1; }
echo "card 1 came back as the standby and synchronised again:"
fc status | sed -n '/^  sw2 /,/card 1/p'

# The capture's path is named only where it stays: the folder goes at exit.
frames=$(fc --json capture stop | sed -n 's/.*"frames":\([0-9]*\).*/\1/p')
if [[ -n ${DEMO_CAPTURE:-} ]]; then
  cp "$dir/demo.pcapng" "$DEMO_CAPTURE"
  echo "capture of $frames frames kept in $DEMO_CAPTURE (tshark -r $DEMO_CAPTURE -X lua_script:$root/tools/wireshark/fdmi.lua)"
elif [[ ${DEMO_KEEP:-0} == 1 ]]; then
  echo "capture of $frames frames in $dir/demo.pcapng"
else
  echo "captured $frames frames (DEMO_CAPTURE=file.pcapng keeps them)"
fi

step "Stopping the fabric"
exits=$(fc stop)
started=0
echo "$exits"
if grep -qv 'exit status 4$' <<<"$exits"; then
  echo "run-demo: a server did not exit with status 4" >&2
  exit 1
fi
step "Done in $(elapsed): every server exited with status 4, nothing left running"
