#!/usr/bin/env bash
# Hunts tests that fail now and then: runs the sanitizer suite (unit tests, as ./run test does) and the
# release suite (all tests) at the same time, round after round, each with more jobs than cores, and
# reports every test that failed at least once with the output of each failure.
#
# Usage: scripts/stress.sh [-n ROUNDS] [-j JOBS] [--cpus LIST] [--only asan|rel] [ctest args...]
#   -n ROUNDS    rounds of both suites (default 5)
#   -j JOBS      ctest jobs per suite (default twice the cores it may use)
#   --cpus LIST  runs everything on these cores only (taskset), e.g. "0,1" for a two-core machine
#   --only SUITE runs one suite alone
#   further arguments go to ctest, e.g. -R Readerpick to hunt in a few tests
# The builds must exist (./run test --stress builds them first). Logs stay in build/stress/.
# Exit status 1 when any test failed; a test that skips itself (it says why) is not a failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

rounds=5
jobs=""
cpus=""
suites=(asan rel)
extra=()
while [ $# -gt 0 ]; do
    case "$1" in
    -n) rounds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --only) suites=("$2"); shift 2 ;;
    *) extra+=("$1"); shift ;;
    esac
done

pin=()
if [ -n "$cpus" ]; then
    pin=(taskset -c "$cpus")
    cores=$("${pin[@]}" nproc)
else
    cores=$(nproc 2>/dev/null || echo 2)
fi
[ -n "$jobs" ] || jobs=$((cores * 2))

for suite in "${suites[@]}"; do
    [ -f "build/$suite/CTestTestfile.cmake" ] || { echo "stress: build/$suite is not built (./run test builds it)" >&2; exit 2; }
done

scripts/sweep_test_users.sh
logs=build/stress
rm -rf "$logs"
mkdir -p "$logs"

run_suite() { # <suite> <round>
    local suite=$1 round=$2 label=()
    [ "$suite" = asan ] && label=(-L unit)
    # A hung test is reported as a time-out instead of stopping the hunt.
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "${pin[@]}" ctest --test-dir "build/$suite" "${label[@]}" --output-on-failure --timeout 600 \
        -j "$jobs" "${extra[@]}" >"$logs/$suite.$round.log" 2>&1 || true
}

echo "stress: $rounds rounds of ${suites[*]}, $jobs jobs each, on $cores cores${cpus:+ ($cpus)}; logs in $logs/"
for round in $(seq 1 "$rounds"); do
    pids=()
    for suite in "${suites[@]}"; do
        run_suite "$suite" "$round" &
        pids+=($!)
    done
    wait "${pids[@]}"
    failed=$(cat "$logs"/*."$round".log | grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*' | grep -vc '\*\*\*Skipped' || true)
    echo "stress: round $round of $rounds done, $failed failed"
done

# Each failure, with the output ctest printed for it: from its result line to the next result or start.
extract() { # <log>
    awk '
        /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { show = /\*\*\*/ && !/\*\*\*Skipped/ }
        /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { show = 0 }
        show { print }
    ' "$1"
}
report=$logs/failures.txt
: >"$report"
for log in "$logs"/*.log; do
    out=$(extract "$log")
    if [ -n "$out" ]; then printf '=== %s\n%s\n\n' "$(basename "$log" .log)" "$out" >>"$report"; fi
done

# One line per failed test: how often and how (Failed, Timeout, Exception).
failures_of() { # <suite>
    grep -hE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*' "$logs/$1".*.log | grep -v '\*\*\*Skipped' |
        sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*([A-Za-z]+).*/\1 (\2)/' | sort | uniq -c | sort -rn
}
if [ ! -s "$report" ]; then
    echo "stress: no test failed in $rounds rounds"
    exit 0
fi
cat "$report"
echo "stress: tests that failed at least once (times, how), their output above and in $report:"
for suite in "${suites[@]}"; do
    s=$(failures_of "$suite" || true)
    [ -z "$s" ] || printf '  %s:\n%s\n' "$suite" "$(sed 's/^/  /' <<<"$s")"
done
exit 1
