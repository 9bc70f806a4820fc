#!/usr/bin/env bash
# The long run of the fault tests: the random schedule and the boot storm
# with kills, each with seeds 1 ... N, against the default (optimised)
# build. Every run is bounded by its own deadlines; a failing seed's output
# (its schedule, what each step answered, the differences) is kept below
# the log folder, and with FDMI_KEEP=1 its fabric folder too.
#
#   tests/integration/chaos-soak.sh [BUILD_DIR]
#   SOAK_SEEDS=10        seeds 1 ... N for both tests
#   SOAK_SECONDS=60      length of each random schedule
#   SOAK_STORM_HBAS=10000 SOAK_STORM_KILLS=20
#   SOAK_LOGS=DIR        where each run's output goes (default: a new temporary folder)
set -u
cd "$(dirname "$0")/../.."
build=${1:-build/default}
seeds=${SOAK_SEEDS:-10}
seconds=${SOAK_SECONDS:-60}
storm_hbas=${SOAK_STORM_HBAS:-10000}
storm_kills=${SOAK_STORM_KILLS:-20}
logs=${SOAK_LOGS:-$(mktemp -d /tmp/chaos-soak.XXXXXX)}
mkdir -p "$logs"

if [ ! -x "$build/tests/it_chaos_test" ]; then
  preset=$(basename "$build")
  cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j 6 || exit 1
fi
bin=$build/tests/it_chaos_test

failed=0 passed=0
run_one() {  # name filter seed env...
  local name=$1 filter=$2 seed=$3
  shift 3
  local out=$logs/$name-seed$seed.log
  if env FDMI_CHAOS_SEED="$seed" "$@" timeout 900 "$bin" --gtest_also_run_disabled_tests \
      --gtest_filter="$filter" >"$out" 2>&1; then
    passed=$((passed + 1))
    echo "$name seed $seed: passed $(grep -o '([0-9]* ms)' "$out" | tail -1); $(grep -m1 '^seed ' "$out")"
    rm -f "$out"
  else
    failed=$((failed + 1))
    echo "$name seed $seed: FAILED, see $out"
    grep -m1 -A4 'differences:' "$out" | sed 's/^/    /'
  fi
}

for seed in $(seq 1 "$seeds"); do
  run_one schedule '*RandomSchedule*' "$seed" FDMI_CHAOS_SECONDS="$seconds"
done
for seed in $(seq 1 "$seeds"); do
  run_one storm '*BootStorm*' "$seed" FDMI_STORM_HBAS="$storm_hbas" FDMI_STORM_KILLS="$storm_kills"
done
echo "chaos soak: $passed passed, $failed failed (logs in $logs)"
[ "$failed" -eq 0 ]
