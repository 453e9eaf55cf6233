#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build for a given time each, from its seed corpus, and reports the
# crashes it finds with their inputs. Usage: fuzz.sh <build folder> [seconds per target] [target name ...]
# The seeds stay untouched: what a run adds goes to <build>/corpus/<target>, crash inputs to
# <build>/crashes/<target>, the fuzzer's output to <build>/logs/<target>.log. FUZZ_JOBS fuzzers run at once
# (3 unless set), each at low priority.
set -euo pipefail
dir=$(cd "$1" && pwd)
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
jobs=${FUZZ_JOBS:-3}
list=$dir/fuzzers.txt
[ -s "$list" ] || { echo "no fuzz targets in $dir" >&2; exit 1; }

mkdir -p "$dir/logs"
marker=$(mktemp)
. "$(dirname "$0")/fuzz_root.sh"
trap 'rm -f "$marker"; end_fuzz_root' EXIT

run_one() { # <fuzzer> <seed corpus>
    local name=$1 seeds=$2
    mkdir -p "$dir/corpus/$name" "$dir/crashes/$name"
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        nice -n 15 "$dir/bin/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$dir/crashes/$name/" "$dir/corpus/$name" "$seeds" \
        >"$dir/logs/$name.log" 2>&1 || true
}

wanted() { # <fuzzer>: named on the command line, or no names given
    [ $# -gt 0 ] || return 0
    local n
    for n in "${names[@]}"; do [[ $1 == *"$n"* ]] && return 0; done
    return 1
}
names=("$@")
targets=()
while read -r name seeds; do
    if [ ${#names[@]} -eq 0 ] || wanted "$name"; then targets+=("$name $seeds"); fi
done <"$list"

echo "== fuzzing ${#targets[@]} targets for ${seconds} s each, $jobs at a time"
for t in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    # shellcheck disable=SC2086
    run_one $t &
done
wait

found=0
for t in "${targets[@]}"; do
    name=${t%% *}
    log=$dir/logs/$name.log
    stats=$({ grep -a -E '^#[0-9]+' "$log" || true; } | tail -n 1 |
        grep -oE '^#[0-9]+|cov: [0-9]+|ft: [0-9]+|corp: [^ ]+|exec/s: [0-9]+' | tr '\n' ' ' || true)
    echo "$name: ${stats:-no run (see $log)}"
    while IFS= read -r -d '' crash; do
        # Slow inputs (over 10 s) are told but do not fail the run; crashes, leaks, time-outs and
        # memory exhaustion do.
        case $(basename "$crash") in
        slow-unit-*) echo "  slow input $crash" ;;
        *)
            found=1
            echo "  NEW CRASH $crash ($(stat -c %s "$crash") bytes); report in $log:"
            { grep -a -E '^(SUMMARY|==[0-9]+==ERROR)|runtime error|check failed' "$log" || true; } | head -n 5 |
                sed 's/^/    /'
            ;;
        esac
        od -A x -t x1z -v "$crash" | head -n 8 | sed 's/^/    /'
    done < <(find "$dir/crashes/$name" -type f -newer "$marker" -print0)
done
if [ $found -ne 0 ]; then
    echo "== crashes found: mend them and keep each input in the target's seed corpus"
    exit 1
fi
echo "== no new crashes"
