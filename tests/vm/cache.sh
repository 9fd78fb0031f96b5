# The test bench's cache, one per machine and outside any checkout, so that
# every clone on the machine (a CI run's fresh one too) finds what an earlier
# run made: release roots with their kernels (roots/), this machine's kernel
# for the sequencer VM (kernels/), and the compiler's cache (ccache/).
# Sourced by the scripts that use it; sets test_cache and exports the
# compiler cache's settings.
#
# MIDI_BRIDGES_CACHE  where the cache is (default /var/cache/midi-bridges-tests
#                     as root, else ~/.cache/midi-bridges-tests); removing it
#                     clears it, and the next run makes what it needs again
if [ -n "${MIDI_BRIDGES_CACHE:-}" ]; then
  test_cache=$MIDI_BRIDGES_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  test_cache=/var/cache/midi-bridges-tests
else
  test_cache=${XDG_CACHE_HOME:-$HOME/.cache}/midi-bridges-tests
fi
mkdir -p "$test_cache"
test_cache=$(cd "$test_cache" && pwd)

# ccache keys a compilation by its command line and inputs; paths below the
# checkout are taken relative to it, so that a clone elsewhere hits too.
export CCACHE_DIR=$test_cache/ccache
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
