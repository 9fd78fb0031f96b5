#!/bin/bash
# Runs end-to-end tests of one build again and again where the kernel
# sequencer is (scripts/flakes.sh calls it, in its lane's guest), and prints
# one line per run: passed, or failed with the first lines of each failure;
# then how many passed.
#
#   tests/e2e/repeat-runs.sh RESULTS_DIR BUILD_DIR RUNS [CTEST_REGEX [GTEST_FILTER]]
#
# Each run's whole log is RESULTS_DIR/run-N.txt.
set -uo pipefail
cd "$(dirname "$0")/../.."
results=$1 build=$2 runs=$3 tests=${4:-} filter=${5:-}
mkdir -p "$results"
passed=0
for run in $(seq 1 "$runs"); do
  log=$results/run-$run.txt
  start=$(date +%s)
  GTEST_FILTER=${filter:-*} ctest --test-dir "$build" -L e2e ${tests:+-R "$tests"} \
    --output-on-failure >"$log" 2>&1
  status=$?
  took=$(($(date +%s) - start))
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "run $run: passed ($took s)"
  else
    echo "run $run: FAILED ($took s)"
    # Each failing test case, and the first lines of each of its failures.
    grep -E '^\[  FAILED  \] [A-Za-z]' "$log" | grep -v ' listed below' | sort -u | sed 's/^/    /'
    grep -A 4 -E ': Failure$|^.*Timeout|Exception|Subprocess aborted' "$log" | head -n 24 |
      cut -c 1-200 | sed 's/^/      /'
  fi
done
echo "passed $passed of $runs runs"
[ "$passed" -eq "$runs" ]
