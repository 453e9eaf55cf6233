#!/usr/bin/env bash
# Runs every libFuzzer program of a fuzz build once over each file of its seed corpus, mutating nothing, and
# fails when one crashes, leaks, hangs (25 s an input) or does not exist. CI runs it after the tests, so that
# a target that no longer builds or falls over on its own seeds fails there. Usage: fuzz_replay.sh <build folder>
# FUZZ_JOBS programs run at once (the processor count unless set); each one's output goes to
# <build>/replay/<target>.log.
set -euo pipefail
dir=$(cd "$1" && pwd)
list=$dir/fuzzers.txt
[ -s "$list" ] || { echo "no fuzz targets in $dir" >&2; exit 1; }
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
rm -rf "$dir/replay"
mkdir -p "$dir/replay"
. "$(dirname "$0")/fuzz_root.sh"
trap end_fuzz_root EXIT

replay_one() { # <fuzzer> <seed corpus>: the files as arguments run each once and write nothing
    local name=$1 seeds=$2 files
    mapfile -t files < <(find "$seeds" -maxdepth 1 -type f | sort)
    if [ ${#files[@]} -eq 0 ]; then
        echo "no seeds in $seeds" >"$dir/replay/$name.log"  # (no arguments would start fuzzing)
        return 0
    elif [ ! -x "$dir/bin/$name" ]; then
        echo "no program $dir/bin/$name" >"$dir/replay/$name.log"
    elif ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "$dir/bin/$name" -timeout=25 -rss_limit_mb=2048 "${files[@]}" >"$dir/replay/$name.log" 2>&1; then
        return 0
    fi
    touch "$dir/replay/$name.failed"
}

count=0
while read -r name seeds; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
    replay_one "$name" "$seeds" &
    count=$((count + 1))
done <"$list"
wait

failed=0
for mark in "$dir"/replay/*.failed; do
    [ -e "$mark" ] || continue
    failed=$((failed + 1))
    name=$(basename "$mark" .failed)
    echo "FAILED $name on its seeds (log $dir/replay/$name.log):"
    { grep -a -E '^(SUMMARY|==[0-9]+==ERROR)|runtime error|check failed|Running: |^no program' \
        "$dir/replay/$name.log" || true; } | tail -n 8 | sed 's/^/    /'
done
if [ $failed -ne 0 ]; then
    echo "== $failed of $count fuzz targets failed on their seeds"
    exit 1
fi
echo "== $count fuzz targets ran clean over their seeds"
