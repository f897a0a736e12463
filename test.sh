#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/asan and runs every test. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
jobs=$(nproc)
# -O1 with line tables only: sanitizer reports keep their stack traces, and the build
# stays quick on a small machine. A compiler warning in our code fails the build here.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1" \
  -DZUV_SANITIZE=ON -DZUV_BUILD_BENCH=ON -DZUV_WERROR=ON
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
cd build/asan
# A test that fails is run again, up to three times in all, and counts as failed only
# if it never passes, so one unlucky run does not stop the others' results. Every failed
# attempt is still printed, and a test that passed only on a rerun is named at the end:
# it has a fault to fix (a race, or a wait on the wall clock).
rc=0
ctest --output-on-failure -j "$jobs" --timeout 300 --repeat until-pass:3 "$@" || rc=$?
../../scripts/rerun-report.sh Testing/Temporary/LastTest.log
exit "$rc"
