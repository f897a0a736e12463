#!/usr/bin/env bash
# Names every test that failed at least once in a ctest run with --repeat until-pass and
# then passed: such a test hides a race or a wall-clock wait. Reads ctest's LastTest.log.
set -euo pipefail
log=${1:-Testing/Temporary/LastTest.log}
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
  /^Test Failed\.?/ { if (name != "") failed[name]++; next }
  /^Test Passed\.?/ { if (name != "" && failed[name] > 0) rerun[name] = failed[name]; next }
  END {
    n = 0
    for (t in rerun) names[++n] = t
    if (n == 0) { print "Passed only on a rerun: none."; exit }
    print "Passed only on a rerun (a fault to fix):"
    for (i = 1; i <= n; i++) printf "  %s (failed %d time%s first)\n", names[i], rerun[names[i]], rerun[names[i]] == 1 ? "" : "s"
  }' "$log"
