#!/bin/bash
# The Debian package as a user and a distribution would try it: installed
# with apt-get, tested by autopkgtest (debian/tests/: the programs without a
# sequencer, the installed files, the demo's tune on jackd2 and on PipeWire's
# JACK, the user units), then removed with apt-get, which must leave none of
# its files behind. Runs where it may change the installed packages and has
# the kernel sequencer: the sequencer VM of a release, its root writable.
#
#   tests/package/test-package.sh CHANGES    the .changes of scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() { echo "test-package: FAILED: $*" >&2; exit 1; }
changes=${1:?usage: test-package.sh CHANGES}
[ "$(id -u)" -eq 0 ] || fail "needs root, to install the package"
dpkg-query -W -f='${Status}' midi-bridges 2>/dev/null | grep -q 'install ok installed' &&
  fail "midi-bridges is installed already; remove it first"
dir=$(dirname "$changes")
deb=$(ls "$dir"/midi-bridges_*_"$(dpkg --print-architecture)".deb)
dsc=$(ls "$dir"/midi-bridges_*.dsc)

echo "test-package: installing $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb" >/tmp/test-package.apt 2>&1 ||
  { cat /tmp/test-package.apt; fail "apt-get install $deb failed"; }
installed=1
trap '[ -n "${installed:-}" ] && apt-get remove -y -q midi-bridges >/dev/null' EXIT
files=$(dpkg -L midi-bridges)

# The package's own tests, on the package as installed. autopkgtest's null
# runner runs them on this machine, which is what their isolation-machine
# restriction asks for: the VM is there for them alone and ends with them.
results=/tmp/test-package.autopkgtest
rm -rf "$results"
status=0
autopkgtest --no-built-binaries --ignore-restrictions=isolation-machine --output-dir "$results" \
  "$dsc" -- null >/tmp/test-package.log 2>&1 || status=$?
# When each test began and ended, then autopkgtest's summary.
grep -E 'test [a-z-]+: (\[-|-+\])' "$results/log" 2>/dev/null |
  sed 's/^/test-package: /' || true
sed 's/^/test-package: autopkgtest: /' "$results/summary" 2>/dev/null || true
# A failed test's standard error (autopkgtest fails a test for any line
# there) and the end of its standard output, each line marked with the
# test's name, so that a log cut to its failures still says why.
failed_tests() {
  local test
  awk '$2 == "FAIL" { print $1 }' "$results/summary" 2>/dev/null | while read -r test; do
    [ ! -s "$results/$test-stderr" ] || sed "s/^/test-package: FAIL $test stderr: /" "$results/$test-stderr"
    tail -n 40 "$results/$test-stdout" 2>/dev/null | sed "s/^/test-package: FAIL $test stdout: /"
  done
}
[ "$status" -eq 0 ] || { cat /tmp/test-package.log; failed_tests; fail "autopkgtest exited with status $status"; }

DEBIAN_FRONTEND=noninteractive apt-get remove -y -q midi-bridges >/tmp/test-package.apt 2>&1 ||
  { cat /tmp/test-package.apt; fail "apt-get remove failed"; }
installed=
status=$(dpkg-query -W -f='${Status}' midi-bridges 2>/dev/null || true)
case "$status" in
  "" | *not-installed) ;;
  *) fail "after apt-get remove the package's state is: $status" ;;
esac
for f in $files; do
  [ -d "$f" ] || [ ! -e "$f" ] || fail "$f is left after apt-get remove"
done
echo "test-package: apt-get remove leaves none of its files behind"
echo "test-package: passed"
