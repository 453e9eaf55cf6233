#!/usr/bin/env bash
# Line coverage of each fuzz target's parser files. Usage: fuzz_coverage.sh <coverage build> <fuzz build> [name ...]
# The coverage build holds the fuzz targets built with clang's source-based coverage and without sanitizers
# (`./run fuzz-coverage` makes it); each target replays its seed corpus and what fuzz runs added
# (<fuzz build>/corpus/<target>) once, and llvm-cov reports the lines of the files the target names as its
# parsers. Profiles go to <coverage build>/coverage/<target>.
set -euo pipefail
dir=$(cd "$1" && pwd)
fuzzdir=$2
shift 2
list=$dir/fuzzers.txt
parsers=$dir/fuzz_parsers.txt
[ -s "$list" ] || { echo "no fuzz targets in $dir" >&2; exit 1; }
names=("$@")
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/fuzz_root.sh"
trap end_fuzz_root EXIT

# Every library a target may have run code of: the program's own folder holds them all.
objects=()
for so in "$dir"/bin/*.so; do objects+=(-object "$so"); done

printf '%-44s %8s %8s %7s  %s\n' target lines missed cover "parser files"
while read -r name seeds; do
    if [ ${#names[@]} -gt 0 ]; then
        keep=0
        for n in "${names[@]}"; do [[ $name == *"$n"* ]] && keep=1; done
        [ $keep -eq 1 ] || continue
    fi
    files=$(awk -v n="$name" '$1 == n { $1 = ""; print }' "$parsers")
    [ -n "$files" ] || { echo "$name: no parser files named" >&2; continue; }
    out=$dir/coverage/$name
    rm -rf "$out"
    mkdir -p "$out/empty"
    corpora=("$seeds")
    [ -d "$fuzzdir/corpus/$name" ] && corpora+=("$fuzzdir/corpus/$name")
    # -runs=0 runs every input of the folders once and mutates nothing; the first folder given would take
    # new inputs, so it is an empty one of our own.
    LLVM_PROFILE_FILE="$out/%p-%m.profraw" "$dir/bin/$name" -runs=0 -timeout=25 -rss_limit_mb=2048 \
        "$out/empty" "${corpora[@]}" >"$out/replay.log" 2>&1 || echo "$name: replay ended with an error (see $out/replay.log)" >&2
    llvm-profdata merge -sparse "$out"/*.profraw -o "$out/merged.profdata"
    # The report names the files below the folder they share; the target's parser files are summed.
    rel=""
    for f in $files; do rel+="${f#"$top"/} "; done
    read -r lines missed cover < <(llvm-cov report "$dir/bin/$name" "${objects[@]}" \
        -instr-profile="$out/merged.profdata" 2>/dev/null | awk -v want="$rel" '
            BEGIN { n = split(want, w, " "); for (i = 1; i <= n; i++) keep[w[i]] = 1 }
            {
                for (f in keep)
                    if (!(f in seen) && ($1 == f || substr($1, length($1) - length(f)) == "/" f)) {
                        seen[f] = 1; lines += $8; missed += $9
                    }
            }
            END { printf "%d %d %s\n", lines, missed, lines ? sprintf("%.1f%%", 100 * (lines - missed) / lines) : "-" }')
    shown=$rel
    printf '%-44s %8s %8s %7s  %s\n' "$name" "$lines" "$missed" "$cover" "$shown"
done <"$list"
