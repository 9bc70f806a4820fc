#!/usr/bin/env bash
# Runs every fuzz target of a build for a given time and prints, per target,
# the executions, the coverage and the findings (make fuzz; docs/fuzzing.md).
#   fuzz/run-fuzz.sh BUILD_DIR SECONDS [PARALLEL] [TARGET...]
# Each target works on a copy of its kept corpus in BUILD_DIR/fuzz-work/<t>;
# what it learns stays there, findings (crash-, leak-, timeout-, oom-) too.
# The server targets keep their stores in a memory-backed folder and fuzz
# without the per-input leak check (it scans the whole heap after each
# input); their final corpus is then replayed once with it.
set -u
build=$1
secs=$2
par=${3:-2}
shift 3 2>/dev/null || shift $#
src=$(cd "$(dirname "$0")" && pwd)
bin=$build/fuzz
work=$build/fuzz-work
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(seq frame msg restore attr_block wire sim_control sim_config tools_codec fdmictl)
fi
server_targets=" seq frame msg restore attr_block "
shm=$(mktemp -d "${FUZZ_STATE_PARENT:-/dev/shm}/fdmi_fuzz_run.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$shm"' EXIT

run_one() {
  local t=$1 w=$work/$1
  rm -rf "$w"; mkdir -p "$w/corpus" "$w/findings"
  local leaks=1
  [[ $server_targets == *" $t "* ]] && leaks=0
  FDMI_FUZZ_STATE_DIR=$shm "$bin/fuzz_$t" -max_total_time="$secs" -print_final_stats=1 -detect_leaks=$leaks \
    -timeout=25 -rss_limit_mb=4096 -max_len=4096 -artifact_prefix="$w/findings/" \
    "$w/corpus" "$src/corpus/$t" >"$w/log" 2>&1
  if [ $leaks = 0 ]; then
    FDMI_FUZZ_STATE_DIR=$shm "$bin/fuzz_$t" -runs=0 -detect_leaks=1 -artifact_prefix="$w/findings/" \
      "$w/corpus" "$src/corpus/$t" >"$w/replay.log" 2>&1
  fi
}

running=0
for t in "${targets[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ $running -ge "$par" ]; then wait -n; running=$((running - 1)); fi
done
wait

status=0
printf '%-12s %12s %8s %8s %8s %9s\n' target executions exec/s cov corpus findings
for t in "${targets[@]}"; do
  w=$work/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$w/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$w/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$w/log" | tail -1 | cut -d' ' -f2)
  corp=$(ls "$w/corpus" | wc -l)
  found=$(ls "$w/findings" | wc -l)
  printf '%-12s %12s %8s %8s %8s %9s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$corp" "$found"
  if [ "$found" != 0 ]; then
    status=1
    for f in "$w/findings"/*; do echo "  finding: $f"; done
    grep -m3 -E '^(==[0-9]+==ERROR|fuzz:|SUMMARY)' "$w/log" "$w/replay.log" 2>/dev/null | sed 's/^/  /'
  fi
done
exit $status
