# Times the steps of a test run, for the table that scripts/test.sh prints at
# its end, so that every run's log shows where its time went. Sourced.
#
#   step NAME command [args...]
#       runs the command (its output also kept, to find the tests CTest ran
#       in it), and adds to $STEP_TIMES a row: the lane ($STEP_LANE), NAME,
#       the seconds it took and its status; then a row for each test that
#       CTest reports in the output, with its own seconds. Returns the
#       command's status.
#   print_step_times
#       the table of every row in $STEP_TIMES, with each lane's total.

: "${STEP_LANE:=$(. /etc/os-release && echo "$VERSION_CODENAME") $(dpkg --print-architecture)}"

step() {
  local name=$1 start=$SECONDS status=0 output
  shift
  [ -n "${STEP_TIMES:-}" ] || { "$@"; return; }
  output=$(mktemp)
  { "$@" 2>&1 || echo $? >"$output.status"; } | tee "$output"
  [ ! -f "$output.status" ] || status=$(cat "$output.status")
  printf '%s\t%s\t%s\t%s\n' "$STEP_LANE" "$name" "$((SECONDS - start))" "$status" >>"$STEP_TIMES"
  # CTest's result lines: " 3/12 Test  #3: e2e_dornel .......   Passed   41.27 sec"
  sed -n -E 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) [ .*]*([A-Za-z*][^0-9]*[^ ]) +([0-9.]+) sec.*/\1\t\3\t\2/p' "$output" |
    while IFS=$'\t' read -r test seconds result; do
      printf '%s\t%s\t%.0f\t%s\n' "$STEP_LANE" "  $test" "$seconds" "$result" >>"$STEP_TIMES"
    done
  rm -f "$output" "$output.status"
  return "$status"
}

print_step_times() {
  [ -s "${STEP_TIMES:-}" ] || return 0
  echo
  echo "== where the time went (seconds; the indented rows are tests within the step above them)"
  awk -F'\t' '
    { lanes[$1] = 1; if (!($1 in order)) { order[$1] = ++n; name[n] = $1 }
      rows[$1] = rows[$1] sprintf("  %-44s %6d  %s\n", $2, $3, ($4 == "0" || $4 == "Passed") ? "" : ($4 ~ /^[0-9]+$/ ? "FAILED, status " $4 : $4))
      if (substr($2, 1, 2) != "  ") total[$1] += $3 }
    END {
      for (i = 1; i <= n; i++) {
        l = name[i]
        printf "%s\n%s  %-44s %6d\n", l, rows[l], "(lane in all)", total[l]
      }
    }' "$STEP_TIMES"
}
