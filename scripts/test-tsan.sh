#!/usr/bin/env bash
# Builds the voice library's tests with ThreadSanitizer (ZUV_TSAN) into build/tsan and runs
# them, by default those of the recipient caches, of servers made and stopped under traffic, of
# voice routing and of client and channel operations under traffic.
# Pass ctest arguments to choose others, e.g. scripts/test-tsan.sh -R Stress; TSAN_TARGETS names
# other test executables to build:
#   TSAN_TARGETS=test_zuvserver_server scripts/test-tsan.sh -R .   the game server's tests
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUV_TSAN=ON -DZUV_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target ${TSAN_TARGETS:-test_xqjserver_server_serverlib test_xqjserver_common test_xqjserver_common_sound}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd build/tsan
if [ $# -eq 0 ]; then
  set -- -R 'ChanClientsCache|CacheFixture|ManagerStress|VoiceRouteStress|OperationsStress'
fi
# Tests of executables not built here, the corpus replays (an ASan build's job) and the
# C host programs of the shared library (they check it from outside, not its threads) are left out.
ctest --output-on-failure -j "$jobs" --timeout 300 -E 'NOT_BUILT|^fuzz_corpus_|^xqjserver_c_host|^xqjserver_exported_symbols' "$@"
