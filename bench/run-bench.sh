#!/bin/sh
# make bench: every figure beside its floor, both measured in this run, and
# the ratio that the goal is about, as one table on standard output.
# Progress goes to standard error. Usage: bench/run-bench.sh BUILD_DIR
#
# Sizes can be scaled down for a quick look (the defaults are the table's):
#   BENCH_STORM_HBAS (10000)  BENCH_FLAT_SMALL (1000)  BENCH_FLAT_LARGE (30000;
#   when it equals BENCH_STORM_HBAS the boot-storm row's run is reused)
#   BENCH_VSAN_HBAS (2000)    BENCH_CHURN_SECONDS (10)   BENCH_SNMP_HBAS (10000)
#   BENCH_READ_HBAS (30000: inventory and verify at 3 switches)
#   BENCH_WEB_SWITCHES (64) BENCH_WEB_HBAS (10000: the web topology page)
#   BENCH_WEB_PAGE_HBAS (30000: a page of 100 HBAs at 3 switches)
#   BENCH_STORM_TIMEOUT (120 s: a fabric that has not converged by then is
#   reported as such, so the whole run stays well under 15 minutes)
# The fabric-limit rows (239 domains in one VSAN; 64 switches holding
# 100,000 ports) take long and run only with BENCH_LIMIT=1:
#   BENCH_LIMIT_VSAN_HBAS (2000)  BENCH_LIMIT_HBAS (25000)  BENCH_LIMIT_PORTS (4)
#   BENCH_LIMIT_TIMEOUT (900 s)
set -eu

B=${1:-build/release}
S=$B/bench/server_bench
F=$B/bench/fabric_bench
STORM_HBAS=${BENCH_STORM_HBAS:-10000}
FLAT_SMALL=${BENCH_FLAT_SMALL:-1000}
FLAT_LARGE=${BENCH_FLAT_LARGE:-30000}
VSAN_HBAS=${BENCH_VSAN_HBAS:-2000}
CHURN_SECONDS=${BENCH_CHURN_SECONDS:-10}
SNMP_HBAS=${BENCH_SNMP_HBAS:-10000}
READ_HBAS=${BENCH_READ_HBAS:-30000}
WEB_SWITCHES=${BENCH_WEB_SWITCHES:-64}
WEB_HBAS=${BENCH_WEB_HBAS:-10000}
WEB_PAGE_HBAS=${BENCH_WEB_PAGE_HBAS:-30000}
TIMEOUT=${BENCH_STORM_TIMEOUT:-120}
LIMIT=${BENCH_LIMIT:-0}
LIMIT_VSAN_HBAS=${BENCH_LIMIT_VSAN_HBAS:-2000}
LIMIT_HBAS=${BENCH_LIMIT_HBAS:-25000}
LIMIT_PORTS=${BENCH_LIMIT_PORTS:-4}
LIMIT_TIMEOUT=${BENCH_LIMIT_TIMEOUT:-900}

ROWS=$(mktemp)
trap 'rm -f "$ROWS"' EXIT
FAILED=0  # a figure that is wrong, not only slow: the run fails after the table
step() { echo "bench: $*" >&2; }
# row FIGURE VALUE FLOOR RATIO GOAL MET NOTE
row() { printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$ROWS"; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# ratio RATIO OP LIMIT: yes or NO
met() { awk "BEGIN { print ($1 $2 $3) ? \"yes\" : \"NO\" }"; }

step "store write"
"$S" store >>"$ROWS"
# The bare upsert, microseconds per record: the store floor of the fabric rows.
UPSERT_US=$(tail -n 1 "$ROWS" | cut -f 3 | cut -d ' ' -f 1)

step "registration"
"$S" register >>"$ROWS"
step "FDMI-2 registration"
"$S" register-fdmi2 >>"$ROWS"

if command -v valgrind >/dev/null 2>&1; then
  step "registration instructions (callgrind)"
  insns() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no --toggle-collect="$1" \
      "$S" insns 2>&1 >/dev/null | sed -n 's/.*Collected : *\([0-9]*\).*/\1/p'
  }
  REG=$(insns bench_insn_register)
  FLOOR=$(insns bench_insn_floor)
  R=$(calc '%.2f' "$REG / $FLOOR")
  row "one registration, instructions" "$(calc '%.0f k' "$REG / 20 / 1000")" "$(calc '%.0f k' "$FLOOR / 20 / 1000")" \
    "${R}x" "<= 1.3x" "$(met "$R" '<=' 1.3)" \
    "callgrind; 20 registrations after 200 HBAs; floor: their records as bare upserts into a copy of the store as it was, one transaction a request, at the store's settings"
else
  row "one registration, instructions" "-" "-" "-" "<= 1.3x" "-" "valgrind not installed"
fi

step "stateful rebuild"
"$S" rebuild >>"$ROWS"
step "memory per HBA"
"$S" memory >>"$ROWS"

# storm NAME SWITCHES HBAS TOPOLOGY GOAL-RATIO: real and null fabrics, one
# after the other; floor = the null fabric's time + the busiest switch's
# records x bare upsert (the servers write their stores side by side, each
# its own: the switch with the most records is the one the fabric waits for).
# A fabric that has not converged within TIMEOUT prints -1 and the fewest
# HBAs a switch held; without a converged null fabric there is no floor, and
# no ratio is computed.
storm() {
  step "storm: $1 (real)"
  REAL=$("$F" storm --switches "$2" --hbas "$3" --topology "$4" --timeout "$TIMEOUT")
  step "storm: $1 (null responder)"
  NULL=$("$F" storm --switches "$2" --hbas "$3" --topology "$4" --timeout "$TIMEOUT" --null)
  REAL_S=$(echo "$REAL" | cut -d ' ' -f 1)
  RECS=$(echo "$REAL" | cut -d ' ' -f 2)
  BUSIEST=$(echo "$REAL" | cut -d ' ' -f 3)
  NULL_S=$(echo "$NULL" | cut -d ' ' -f 1)
  if [ "$5" = "-" ]; then G="converges"; else G="<= ${5}x"; fi
  if [ "$NULL_S" = "-1" ]; then
    NULL_NOTE="null fabric not converged (a switch held $(echo "$NULL" | cut -d ' ' -f 3) of $3 at ${TIMEOUT} s)"
  else
    NULL_NOTE="null fabric ${NULL_S} s"
  fi
  if [ "$REAL_S" = "-1" ]; then
    row "$1" "> ${TIMEOUT} s" "-" "-" "$G" "NO" \
      "not converged: a switch held $(echo "$REAL" | cut -d ' ' -f 3) of $3 at ${TIMEOUT} s; $NULL_NOTE"
    return
  fi
  if [ "$NULL_S" = "-1" ]; then
    # Convergence alone is still judged; a ratio goal cannot be.
    if [ "$5" = "-" ]; then M="yes"; else M="-"; fi
    row "$1" "${REAL_S} s" "-" "-" "$G" "$M" "floor not measured: $NULL_NOTE"
    return
  fi
  FLOOR_S=$(calc '%.3f' "$NULL_S + $BUSIEST * $UPSERT_US / 1000000")
  R=$(calc '%.2f' "$REAL_S / $FLOOR_S")
  # Were one disk to write every switch's records in turn, the floor would
  # be higher and the ratio looser: shown for comparison.
  LOOSE=$(calc '%.2f' "$REAL_S / ($NULL_S + $RECS * $UPSERT_US / 1000000)")
  if [ "$5" = "-" ]; then M="yes"; else M=$(met "$R" '<=' "$5"); fi
  row "$1" "${REAL_S} s" "${FLOOR_S} s" "${R}x" "$G" "$M" \
    "floor: null fabric ${NULL_S} s + the busiest switch's ${BUSIEST} records x ${UPSERT_US} us; ${LOOSE}x with all ${RECS} records in turn"
}

storm "boot storm, $STORM_HBAS HBAs at 3 switches" 3 "$STORM_HBAS" line 1.3
STORM_REAL_S=$REAL_S

# The marginal time per HBA: the slope between two storm sizes, so that the
# start-up every run pays cancels out. Large: from STORM_HBAS (the boot-storm
# row's run) to FLAT_LARGE; small: from FLAT_SMALL to three times as many.
step "storm: marginal time per HBA, $FLAT_SMALL, $((FLAT_SMALL * 3)) and $FLAT_LARGE HBAs"
storm_s() { "$F" storm --switches 3 --hbas "$1" --timeout "$TIMEOUT" | cut -d ' ' -f 1; }
S1=$(storm_s "$FLAT_SMALL")
S3=$(storm_s "$((FLAT_SMALL * 3))")
if [ "$FLAT_LARGE" = "$STORM_HBAS" ]; then L2=$STORM_REAL_S; else L2=$(storm_s "$FLAT_LARGE"); fi
L1=$STORM_REAL_S
FIG="storm marginal time per HBA, $STORM_HBAS-$FLAT_LARGE vs $FLAT_SMALL-$((FLAT_SMALL * 3))"
if [ "$S1" = "-1" ] || [ "$S3" = "-1" ] || [ "$L1" = "-1" ] || [ "$L2" = "-1" ] || [ "$FLAT_LARGE" = "$STORM_HBAS" ]; then
  row "$FIG" "-" "-" "-" "<= 1.1x" "NO" \
    "not measured: ${S1} s, ${S3} s, ${L1} s, ${L2} s (-1 = not converged within ${TIMEOUT} s; the large sizes must differ)"
else
  SMALL_US=$(calc '%.1f' "($S3 - $S1) * 1000000 / ($FLAT_SMALL * 2)")
  LARGE_US=$(calc '%.1f' "($L2 - $L1) * 1000000 / ($FLAT_LARGE - $STORM_HBAS)")
  R=$(calc '%.2f' "$LARGE_US / $SMALL_US")
  row "$FIG" "${LARGE_US} us" "${SMALL_US} us" "${R}x" "<= 1.1x" "$(met "$R" '<=' 1.1)" \
    "3 switches in a line; ${S1} s, ${S3} s, ${L1} s, ${L2} s in all"
fi

storm "VSAN of 32 switches in a line, $VSAN_HBAS HBAs" 32 "$VSAN_HBAS" line -
storm "VSAN of 32 switches in a mesh, $VSAN_HBAS HBAs" 32 "$VSAN_HBAS" mesh -

# limit NAME SWITCHES HBAS PORTS TOPOLOGY: a fabric at the limits, real and
# null; converged, with no server restarted, no HBA request that went
# unanswered within its time-out and every registration accepted. The ratio
# is against the null fabric alone; the note gives the peak memory.
limit() {
  step "limit: $1 (real)"
  REAL=$("$F" storm --switches "$2" --hbas "$3" --ports "$4" --topology "$5" --timeout "$LIMIT_TIMEOUT")
  step "limit: $1 (null responder)"
  NULL=$("$F" storm --switches "$2" --hbas "$3" --ports "$4" --topology "$5" --timeout "$LIMIT_TIMEOUT" --null)
  set -- "$@" $REAL
  REAL_S=$6 LEAST=$8 RESTARTS=$9
  shift 9
  TIMED_OUT=$1 REFUSED=$2 SIM_MB=$3 SRV_MB=$4 ALL_MB=$5
  NULL_S=$(echo "$NULL" | cut -d ' ' -f 1)
  HEALTH="restarts ${RESTARTS}, HBA requests timed out ${TIMED_OUT}, registrations refused ${REFUSED}; peak MB: simulator ${SIM_MB}, largest server ${SRV_MB}, all ${ALL_MB}"
  if [ "$REAL_S" = "-1" ]; then
    row "$LIMIT_NAME" "> ${LIMIT_TIMEOUT} s" "${NULL_S} s" "-" "converges, clean" "NO" \
      "not converged: a switch held ${LEAST} of the HBAs; $HEALTH"
    return
  fi
  if [ "$NULL_S" = "-1" ]; then F_S="-"; R="-"; else F_S="${NULL_S} s"; R="$(calc '%.2f' "$REAL_S / $NULL_S")x"; fi
  if [ "$RESTARTS" = "0" ] && [ "$TIMED_OUT" = "0" ] && [ "$REFUSED" = "0" ]; then M="yes"; else M="NO"; fi
  row "$LIMIT_NAME" "${REAL_S} s" "$F_S" "$R" "converges, clean" "$M" "floor: null fabric; $HEALTH"
}

if [ "$LIMIT" = "1" ]; then
  for T in line mesh; do
    LIMIT_NAME="239 domains in one VSAN ($T), $LIMIT_VSAN_HBAS HBAs"
    limit "$LIMIT_NAME" 239 "$LIMIT_VSAN_HBAS" 1 "$T"
  done
  for T in line mesh; do
    LIMIT_NAME="64 switches ($T), $LIMIT_HBAS HBAs x $LIMIT_PORTS ports"
    limit "$LIMIT_NAME" 64 "$LIMIT_HBAS" "$LIMIT_PORTS" "$T"
  done
fi

step "churn, all peers up"
UP=$("$F" churn --seconds "$CHURN_SECONDS")
step "churn, one peer gone"
GONE=$("$F" churn --seconds "$CHURN_SECONDS" --gone)
R=$(calc '%.2f' "$GONE / $UP")
row "churn at sw1 with sw3 gone, pairs/s" "$GONE" "$UP" "${R}x" ">= 0.8x" "$(met "$R" '>=' 0.8)" \
  "RHBA+DHBA from sw1's management port, ${CHURN_SECONDS} s each; floor: all three up"

# Every row of the walk once, in index order, or the run fails.
step "SNMP walks, $SNMP_HBAS HBAs at one switch"
if ! "$B/bench/snmp_bench" --hbas "$SNMP_HBAS" >>"$ROWS"; then
  FAILED=1
  grep -q '^SNMP GETNEXT' "$ROWS" ||
    row "SNMP walks, $SNMP_HBAS HBAs at one switch" "-" "-" "-" "every row, in order" "NO" "snmp_bench failed (see above)"
fi

# inventory and verify beside the raw record pages of the same switches.
step "reads: inventory and verify, $READ_HBAS HBAs at 3 switches"
if ! "$B/bench/read_bench" --switches 3 --hbas "$READ_HBAS" >>"$ROWS"; then
  FAILED=1
  grep -q '^verify, ' "$ROWS" ||
    row "inventory and verify, $READ_HBAS HBAs at 3 switches" "-" "-" "-" "<= 1.5x" "NO" "read_bench failed (see above)"
fi

# The simulator itself: the null fabric's own rate (frames read from the
# switches' sockets per CPU second of fabricsim) beside a bare datagram echo of
# the same mean size and batching, and its memory per HBA in a boot storm
# (peak RSS / HBAs) beside one server's (every server holds every HBA).
step "simulator: null fabric rate, 32 switches in a mesh, $VSAN_HBAS HBAs"
SIM=$("$F" sim --switches 32 --hbas "$VSAN_HBAS" --topology mesh --null --timeout "$TIMEOUT")
FRAMES=$(echo "$SIM" | cut -d ' ' -f 2)
if [ "$(echo "$SIM" | cut -d ' ' -f 1)" = "-1" ] || [ "$FRAMES" = "0" ]; then
  row "simulator rate (null fabric), frames per CPU s" "-" "-" "-" "-" "-" "null fabric not converged within ${TIMEOUT} s"
else
  SIZE=$(calc '%.0f' "$(echo "$SIM" | cut -d ' ' -f 3) / $FRAMES")
  RATE=$(calc '%.0f' "$FRAMES / $(echo "$SIM" | cut -d ' ' -f 4)")
  step "simulator: bare datagram echo, $SIZE bytes"
  ECHO=$("$F" echo --size "$SIZE" --count 1000000 | cut -d ' ' -f 1)
  row "simulator rate (null fabric), frames per CPU s" "$RATE" "$ECHO" "$(calc '%.2f' "$RATE / $ECHO")x" "-" "-" \
    "$FRAMES frames of $SIZE bytes on average; floor: AF_UNIX echo of 10^6 datagrams, recvmmsg/sendmmsg 64 at a time"
fi
step "simulator: memory per HBA, boot storm of $STORM_HBAS HBAs at 3 switches"
SIM=$("$F" sim --switches 3 --hbas "$STORM_HBAS" --timeout "$TIMEOUT")
if [ "$(echo "$SIM" | cut -d ' ' -f 1)" = "-1" ]; then
  row "simulator memory per HBA in a storm" "-" "-" "-" "<= 1x" "NO" "not converged within ${TIMEOUT} s"
else
  SIM_B=$(calc '%.0f' "$(echo "$SIM" | cut -d ' ' -f 5) * 1024 / $STORM_HBAS")
  SRV_B=$(calc '%.0f' "$(echo "$SIM" | cut -d ' ' -f 6) * 1024 / $STORM_HBAS")
  R=$(calc '%.2f' "$SIM_B / $SRV_B")
  row "simulator memory per HBA in a storm" "$SIM_B B" "$SRV_B B" "${R}x" "<= 1x" "$(met "$R" '<=' 1)" \
    "peak RSS of fabricsim / HBAs; floor: the largest server's peak RSS / HBAs"
fi

# The web view in headless Chromium, beside fdmictl --json in the same run.
if command -v chromium >/dev/null 2>&1 && command -v chromedriver >/dev/null 2>&1; then
  step "web: topology, $WEB_SWITCHES switches, $WEB_HBAS HBAs"
  if ! "$B/bench/web_bench" topology --switches "$WEB_SWITCHES" --hbas "$WEB_HBAS" >>"$ROWS"; then
    FAILED=1
    row "web topology ready, $WEB_SWITCHES switches" "-" "-" "-" "<= 2 s" "NO" "web_bench failed (see above)"
  fi
  step "web: a page of 100 HBAs of $WEB_PAGE_HBAS"
  if ! "$B/bench/web_bench" page --switches 3 --hbas "$WEB_PAGE_HBAS" >>"$ROWS"; then
    FAILED=1
    row "web page of 100 HBAs of $WEB_PAGE_HBAS" "-" "-" "-" "<= 1x" "NO" "web_bench failed (see above)"
  fi
else
  row "web topology ready, $WEB_SWITCHES switches" "-" "-" "-" "<= 2 s" "-" "chromium or chromedriver not installed (make deps)"
  row "web page of 100 HBAs of $WEB_PAGE_HBAS" "-" "-" "-" "<= 1x" "-" "chromium or chromedriver not installed (make deps)"
fi

# One aligned table.
awk -F '\t' '
  BEGIN { split("figure\tvalue\tfloor\tratio\tgoal\tmet?\tnotes", h, "\t"); n = 0 }
  { n++; for (i = 1; i <= 7; i++) c[n, i] = $i }
  END {
    for (i = 1; i <= 7; i++) { w[i] = length(h[i]); for (r = 1; r <= n; r++) if (length(c[r, i]) > w[i]) w[i] = length(c[r, i]) }
    line = ""; sep = ""
    for (i = 1; i <= 7; i++) { line = line sprintf("| %-" w[i] "s ", h[i]); sep = sep "|" sprintf("%" (w[i] + 2) "s", "") }
    gsub(/ /, "-", sep)
    print line "|"; print sep "|"
    for (r = 1; r <= n; r++) { line = ""; for (i = 1; i <= 7; i++) line = line sprintf("| %-" w[i] "s ", c[r, i]); print line "|" }
  }' "$ROWS"
exit "$FAILED"
