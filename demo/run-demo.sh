#!/bin/bash
# The demo, run where the kernel sequencer is: plays a short tune through both
# bridges and shows every message on its way.
#
#   sequencer client (aplaymidi) --> velkin_bridge --> JACK --> dornel_bridge
#       --> sequencer client (aseqdump)
#
#   demo/run-demo.sh [build-dir]
#
# VELKIN_BRIDGE and DORNEL_BRIDGE name other programs to run (installed ones,
# say) instead of those of the build. DEMO_JACK=pipewire runs it on a
# PipeWire daemon of its own, through PipeWire's JACK library, instead of
# jackd.
#
# As a test it fails unless every note arrives, or the JACK server is shown
# to have lost those that did not: by the run trace of both bridges where
# DEMO_TRACE_LIBRARY (libcycle_trace.so) and DEMO_TRACE_JUDGE (trace_judge)
# are given, the suite's rule; else by PipeWire's own note that it missed
# waking a bridge while the tune played. A bridge's line alone excuses no
# loss.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
velkin=${VELKIN_BRIDGE:-$build/velkin_bridge/velkin_bridge}
dornel=${DORNEL_BRIDGE:-$build/dornel_bridge/dornel_bridge}
tune=$build/demo/tune.mid
tune_text=$build/demo/tune.txt

# A private JACK server, so the demo never disturbs one that is running.
export JACK_DEFAULT_SERVER=bridges_demo JACK_NO_START_SERVER=1
work=$(mktemp -d)
pids=()
cleanup() {
  # Last started, first stopped, each waited for: the JACK clients end while
  # their server still runs. jack_midi_dump (jack-example-tools 4, Debian 13)
  # takes SIGTERM as a request and ends at its next process cycle; with its
  # server stopped at the same moment, that cycle never comes.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }
# Polls a command until it succeeds, for at most 30 s in all (a try that
# hangs counts against them).
wait_for() {
  local end=$((SECONDS + 30))
  while [ "$SECONDS" -lt "$end" ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
# Where each thread of the JACK server and of the bridges waits, for a
# failure's account.
threads() {
  local pid t
  for pid in $(pgrep -x jackd) $(pgrep -f pipewire) "$velkin_pid" "$dornel_pid"; do
    for t in /proc/$pid/task/*; do
      echo "    $(cat /proc/$pid/comm 2>/dev/null) $t $(cut -d' ' -f1 "$t/syscall" 2>/dev/null) $(cat "$t/wchan" 2>/dev/null)"
    done
  done
}

if [ "${DEMO_JACK:-jackd2}" = pipewire ]; then
  step "Starting PipeWire (48000 Hz, 1024 frames a period), for its JACK library"
  # A daemon of its own: its name, its runtime directory and its settings.
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  mkdir -p "$work/config/pipewire/pipewire.conf.d"
  printf 'context.properties = {\n  core.name = bridges_demo\n  default.clock.rate = 48000\n  default.clock.quantum = 1024\n  default.clock.min-quantum = 1024\n  default.clock.max-quantum = 1024\n}\n' \
    >"$work/config/pipewire/pipewire.conf.d/demo.conf"
  XDG_CONFIG_HOME=$work/config PIPEWIRE_LATENCY=1024/48000 pipewire >"$work/jackd.log" 2>&1 &
  pids+=($!)
  # Every JACK client from here on, the bridges too, runs on PipeWire's JACK
  # library and finds the daemon by its name, as pw-jack has it.
  # shellcheck disable=SC2016 # ${LIB} is for ld.so to expand
  export PIPEWIRE_REMOTE=bridges_demo LD_LIBRARY_PATH='/usr/${LIB}/pipewire-0.3/jack'
  # The library's own notes on each bridge's periods go to a file each:
  # "missed N wakeups" when the server signalled the client more than once
  # before it woke, and ran it once for several periods.
  library_log() { echo "PIPEWIRE_DEBUG=3 PIPEWIRE_LOG=$work/$1-pipewire.log"; }
else
  library_log() { :; }
  step "Starting a JACK server (dummy driver: 48000 Hz, 1024 frames a period)"
  # --sync: the server waits for a client that is late in its period. Run as
  # by default, on a loaded machine a late period of velkin_bridge reaches
  # dornel_bridge twice, or not at all (the server's handling of an xrun).
  jackd -n bridges_demo --no-realtime --sync -d dummy -r 48000 -p 1024 >"$work/jackd.log" 2>&1 &
  pids+=($!)
fi
jack_wait -w -t 30 >/dev/null 2>&1 || fail "the JACK server did not start: $(cat "$work/jackd.log")"
echo "JACK server running."

# jack_evmon shows the server's events. The server announces a client's
# ports once it has the client in its graph, after its jack_activate. On
# jackd2 a port may be connected before then, and a server in sync mode
# then waits in every period, ten client timeouts long, for a client it
# does not run; so each port here is connected once it has been announced.
stdbuf -oL jack_evmon >"$work/events.txt" 2>&1 &
pids+=($!)
# Up once it tells of another client coming (each try's jack_lsp is one).
evmon_up() {
  jack_lsp >/dev/null 2>&1
  grep -q '^Client ' "$work/events.txt"
}
wait_for evmon_up || fail "jack_evmon did not come up: $(cat "$work/events.txt")"
ports_announced() { grep -c '^Port [0-9]* registered$' "$work/events.txt" || true; }
# Whether N more ports than `before` have been announced.
announced() { [ "$(ports_announced)" -ge $(($1 + before)) ]; }

step "Starting the two bridges: $velkin and $dornel"
# Each bridge's JACK runs traced, where the test asks for it (a bridge built
# with AddressSanitizer takes the library behind its runtime).
trace() {
  [ -z "${DEMO_TRACE_LIBRARY:-}" ] ||
    echo "LD_PRELOAD=$DEMO_TRACE_LIBRARY CYCLE_TRACE_FILE=$work/$1.trace ASAN_OPTIONS=verify_asan_link_order=0"
}
before=$(ports_announced)
# shellcheck disable=SC2046 # library_log and trace give variable assignments for env
env $(library_log velkin) $(trace velkin_bridge) "$velkin" >"$work/velkin.log" 2>&1 &
velkin_pid=$!
pids+=($velkin_pid)
# shellcheck disable=SC2046
env $(library_log dornel) $(trace dornel_bridge) "$dornel" >"$work/dornel.log" 2>&1 &
dornel_pid=$!
pids+=($dornel_pid)
# Each try is bounded: a JACK client that the server does not answer would
# wait forever.
{ wait_for announced 2 && wait_for timeout 10 jack_connect velkin_bridge:capture dornel_bridge:playback; } ||
  fail "the bridges did not come up: $(cat "$work/velkin.log" "$work/dornel.log")
jack_evmon said: $(cat "$work/events.txt")"
echo "Sequencer clients (aconnect -l):"
aconnect -l | grep -A1 -E "'(velkin|dornel)_bridge'" | sed 's/^/    /'
echo "JACK ports (jack_lsp):"
jack_lsp | grep -E '^(velkin|dornel)_bridge:' | sed 's/^/    /'
echo "Connected in JACK: velkin_bridge:capture -> dornel_bridge:playback"

step "Listening on both sides"
before=$(ports_announced)
stdbuf -oL jack_midi_dump >"$work/jack.txt" 2>&1 &
pids+=($!)
{ wait_for announced 1 && wait_for timeout 10 jack_connect velkin_bridge:capture midi-monitor:input; } ||
  fail "jack_midi_dump did not come up; the server said: $(cat "$work/jackd.log")
jack_midi_dump said: $(cat "$work/jack.txt")
jack_evmon said: $(cat "$work/events.txt")
the threads:
$(threads)"
echo "jack_midi_dump listens to velkin_bridge:capture (JACK)."
stdbuf -oL aseqdump -p dornel_bridge:0 >"$work/seq.txt" 2>&1 &
pids+=($!)
wait_for grep -q Source "$work/seq.txt" || fail "aseqdump did not come up"
echo "aseqdump listens to dornel_bridge:capture (sequencer)."

step "Playing $(basename "$tune") into velkin_bridge:playback with aplaymidi"
notes=$(( $(od -An -tx1 -v "$tune" | tr ' ' '\n' | grep -c -E '^(80|90)$') ))
# Where the library logs stand when the tune starts.
for log in velkin dornel; do
  touch "$work/$log-pipewire.log"
  wc -l <"$work/$log-pipewire.log" >"$work/$log-pipewire.before"
done
aplaymidi -p velkin_bridge:0 "$tune"
# Wait until aseqdump has shown every note-on and note-off of the tune.
# If not, what the sequencer and JACK hold then goes to the output too, where
# a test run's log keeps it: the connections, the sequencer's clients (their
# pools) and queues, and where each of dornel_bridge's threads waits.
all_notes_arrived() { [ "$(grep -c -E 'Note (on|off)' "$work/seq.txt")" -ge "$notes" ]; }
if ! wait_for all_notes_arrived; then
  # Said on standard output: whether it fails the demo is judged at the end
  # (autopkgtest takes anything on standard error for a failure).
  echo "demo: not every note arrived (see below)"
  {
    echo "== Not every note arrived: the state then"
    aconnect -l
    jack_lsp -c
    cat /proc/asound/seq/clients /proc/asound/seq/queues 2>/dev/null
    for t in /proc/$dornel_pid/task/*; do
      echo "$t $(cut -d' ' -f1 "$t/syscall") $(cat "$t/wchan" 2>/dev/null)"
    done
  } 2>&1 | sed 's/^/    /' || true
fi
arrived=$(grep -c -E 'Note (on|off)' "$work/seq.txt" || true)

step "What left velkin_bridge's JACK port \"capture\" (jack_midi_dump: frame within the period, bytes)"
grep -v -E '^\s*$' "$work/jack.txt" | sed 's/^/    /'

step "What arrived from dornel_bridge's sequencer port \"capture\", client $(aconnect -l | sed -n "s/^client \([0-9]*\): 'dornel_bridge'.*/\1/p") (aseqdump)"
sed 's/^/    /' "$work/seq.txt"

step "Stopping the bridges with SIGTERM"
kill -TERM "$velkin_pid" "$dornel_pid"
wait "$velkin_pid" && echo "velkin_bridge exited with status 0." || fail "velkin_bridge failed"
wait "$dornel_pid" && echo "dornel_bridge exited with status 0." || fail "dornel_bridge failed"
for log in velkin dornel; do
  if [ -s "$work/$log.log" ]; then
    echo "${log}_bridge said:"
    sed 's/^/    /' "$work/$log.log"
  fi
done
echo
echo "The tune went sequencer -> JACK -> sequencer: $notes note messages in, $arrived out."
[ "$arrived" -eq "$notes" ] && exit 0
# Not every note. A bridge's line excuses nothing by itself: the loss must be
# shown to be the server's, by the run trace of both bridges where the test
# traces them, else by PipeWire's own note that it missed waking a bridge.
if [ -n "${DEMO_TRACE_JUDGE:-}" ] && [ -f "$work/velkin_bridge.trace" ] && [ -f "$tune_text" ]; then
  "$DEMO_TRACE_JUDGE" "$tune_text" "$work/seq.txt" "$work/velkin_bridge.trace" capture \
    "$work/dornel_bridge.trace" playback || fail "notes were lost, not by the server's doing"
  echo "Notes were lost to the JACK server's scheduling, as the run trace shows (above)."
  exit 0
fi
missed_wakeups=$(for log in velkin dornel; do
  tail -n +"$(($(cat "$work/$log-pipewire.before") + 1))" "$work/$log-pipewire.log" |
    grep -o 'missed [0-9]* wakeups' | sed "s/^/${log}_bridge: /"
done || true)
if [ -n "$missed_wakeups" ]; then
  echo "PipeWire's JACK library noted while the tune played:"
  echo "$missed_wakeups" | sort | uniq -c | sed 's/^/    /'
fi
[ -n "$missed_wakeups" ] || fail "notes were lost, and the server did not say it missed a period"
echo "Notes were lost, and PipeWire said that it missed waking a bridge (above)."
