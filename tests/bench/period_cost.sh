#!/bin/bash
# What each bridge costs per JACK period, counted, while a steady stream goes
# through both: jack_midiseq -> dornel_bridge -> the sequencer ->
# velkin_bridge -> jack_midi_dump, on jackd2 in real-time mode, once per
# period size. Two runs each, so that neither measurement disturbs the other:
#
# - timing: each bridge's process callback traced (tests/stress/cycle_trace.cpp):
#   how long it runs, how late it starts in its period, and the periods it
#   was not run in;
# - counting: the system calls of each thread of each bridge (strace -c on
#   each thread). A traced thread stops at each system call for strace, so
#   its periods run late in this run; the counts per period hold all the same.
#
# Runs where the sequencer is (the VM or user-mode Linux):
#
#   tests/bench/period_cost.sh BUILD_DIR [PERIOD ...]   (default 64 128 256)
#
# PERIOD_COST_SECONDS  how long each run is measured (default 10)
# PERIOD_COST_RATE     messages a second (default 1000: a note-on and a
#                      note-off every 2 ms)
set -euo pipefail

build=$(cd "$1" && pwd)
shift
periods=(64 128 256)
[ $# -eq 0 ] || periods=("$@")
seconds=${PERIOD_COST_SECONDS:-10}
rate=${PERIOD_COST_RATE:-1000}
rate_hz=48000
work=$(mktemp -d)
export JACK_DEFAULT_SERVER=period_cost JACK_NO_START_SERVER=1

pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  pids=()
}
trap 'stop_all; rm -rf "$work"' EXIT

wait_for() { # seconds command...
  local until=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $until ] || { echo "period_cost: gave up waiting for: $*"; return 1; }
    sleep 0.1
  done
}

# The server, both bridges (with PRELOAD, if any) and the stream, connected
# and flowing.
start_chain() { # period preload
  jackd -R -n period_cost -d dummy -r "$rate_hz" -p "$1" >"$work/jackd.log" 2>&1 &
  pids=($!)
  wait_for 10 jack_lsp || { echo "jackd did not start"; cat "$work/jackd.log"; exit 1; }
  for bridge in velkin dornel; do
    LD_PRELOAD=$2 CYCLE_TRACE_DIR=$work/trace \
      "$build/${bridge}_bridge/${bridge}_bridge" >"$work/$bridge.log" 2>&1 &
    pids+=($!)
    eval "${bridge}_pid=$!"
  done
  # A loop of LOOP frames with a note that lasts half of it: two messages a
  # loop.
  local loop=$((rate_hz * 2 / rate))
  jack_midiseq feeder "$loop" 0 60 $((loop / 2)) >/dev/null 2>&1 &
  pids+=($!)
  jack_midi_dump >/dev/null 2>&1 &
  pids+=($!)
  wait_for 10 jack_connect feeder:out dornel_bridge:playback
  wait_for 10 aconnect dornel_bridge:capture velkin_bridge:playback
  wait_for 10 jack_connect velkin_bridge:capture midi-monitor:input
  sleep 2
}

# Both bridges stopped as a user stops them, then the rest.
stop_chain() {
  kill -TERM "$velkin_pid" "$dornel_pid"
  wait "$velkin_pid" "$dornel_pid" 2>/dev/null || true
  stop_all
}

# The threads of a process, with their scheduling policy (0 other, 1 FIFO,
# 2 round robin): "tid policy" per line.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    echo "${t##*/} $(awk '{ sub(/.*\) /, ""); print $39 }' "$t/stat")"
  done
}

# Median, 99th percentile and highest of the numbers on stdin.
spread() {
  sort -n | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    printf "%s / %s / %s", v[int((NR + 1) / 2)], v[int(NR * 0.99 + 0.999)], v[NR] }'
}

# What each bridge said, each line once with its count.
said() {
  sort "$work/$1.log" | uniq -c | sed 's/^ *\([0-9]*\) \(.*\)/  said \1 times: \2/'
}

printf 'Both bridges, %s messages a second, %s s a run (jackd2 -R, dummy driver, %s Hz)\n' \
  "$rate" "$seconds" "$rate_hz"
for period in "${periods[@]}"; do
  period_us=$((period * 1000000 / rate_hz))
  printf '\n== %s frames (%s us)\n' "$period" "$period_us"

  # Timing. One line per run of the callback:
  # run N frame F nframes P next_us T start_us T end_us T current_us T ...
  rm -rf "${work:?}"/*
  mkdir -p "$work/trace"
  start_chain "$period" "$build/tests/libcycle_trace.so"
  sleep "$seconds"
  stop_chain
  for bridge in velkin dornel; do
    trace=$(ls "$work/trace/${bridge}_bridge"-*.txt 2>/dev/null | head -n 1)
    [ -n "$trace" ] || continue
    echo "${bridge}_bridge, timing run:"
    # current_us is when the period run for began, next_us when the next one
    # begins.
    awk -v period="$period" '
      { runs++; frame = $4; start = $10; next_us = $8
        if (runs > 1 && frame - last > period) missed += (frame - last) / period - 1
        if (runs > 1 && frame == last) again++
        if (start > next_us) late++
        last = frame }
      END { printf "  %d runs, %d periods without a run, %d second runs of a period, %d runs begun after their period ended\n",
            runs, missed, again, late }' "$trace"
    printf '  process callback, median / p99 / highest: runs %s us, begins %s us into its period\n' \
      "$(awk '{ print $12 - $10 }' "$trace" | spread)" \
      "$(awk '{ print $10 - $14 }' "$trace" | spread)"
    said "$bridge"
  done

  # Counting.
  rm -rf "${work:?}"/*
  start_chain "$period" ""
  tracers=()
  for bridge in velkin dornel; do
    pid_var=${bridge}_pid
    threads "${!pid_var}" >"$work/threads"
    while read -r tid policy; do
      strace -c -q -o "$work/$bridge-$tid-$policy.strace" -p "$tid" &
      tracers+=($!)
    done <"$work/threads"
  done
  start_us=$(($(date +%s%N) / 1000))
  sleep "$seconds"
  kill -INT "${tracers[@]}" 2>/dev/null || true
  wait "${tracers[@]}" 2>/dev/null || true
  end_us=$(($(date +%s%N) / 1000))
  stop_chain
  periods_run=$(((end_us - start_us) / period_us))
  for bridge in velkin dornel; do
    echo "${bridge}_bridge, counting run ($periods_run periods):"
    for f in "$work/$bridge"-*.strace; do
      name=${f##*/}
      policy=${name%.strace}
      policy=${policy##*-}
      kind="other thread"
      [ "$policy" = 0 ] || kind="real-time thread"
      # strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall".
      calls=$(awk '$NF == "total" { print $4 }' "$f")
      [ "${calls:-0}" != 0 ] || continue
      printf '  %s: %s a period:' "$kind" \
        "$(awk -v c="$calls" -v n="$periods_run" 'BEGIN { printf "%.2f", c / n }')"
      awk -v n="$periods_run" '$1 ~ /^[0-9.]+$/ && $NF != "total" {
             printf " %s %.2f", $NF, $4 / n }' "$f"
      echo
    done
  done
done
