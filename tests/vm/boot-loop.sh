#!/bin/bash
# Boots the sequencer VM again and again with a command that does nothing,
# and counts the boots that did not reach our init or did not report its
# status: a rare failure to boot shows here, with where each one stopped.
#
#   tests/vm/boot-loop.sh [BOOTS]      (default 60)
#
# Takes the same VM_* variables as tests/vm/run-in-vm.sh (VM_RELEASE,
# VM_ARCH, VM_DIRECT_BOOT=0 for the packaged kernel image).
set -uo pipefail
cd "$(dirname "$0")/../.."
boots=${1:-60}
failed=0
log=$(mktemp)
for ((i = 1; i <= boots; i++)); do
  start=$SECONDS
  if VM_TIMEOUT=${VM_TIMEOUT:-120} tests/vm/run-in-vm.sh true >"$log" 2>&1; then
    echo "boot $i: up after $(sed -n 's/.*sequencer VM up after \([0-9.]*\) s.*/\1/p' "$log") s, $((SECONDS - start)) s in all"
  else
    failed=$((failed + 1))
    echo "boot $i: FAILED after $((SECONDS - start)) s:"
    sed 's/^/    /' "$log"
  fi
done
rm -f "$log"
echo "boot-loop: $failed of $boots boots failed"
[ "$failed" -eq 0 ]
