#!/usr/bin/env bash
# Runs every benchmark of a build folder; each reports its figures against its own baseline.
set -euo pipefail
dir=$1
shift
found=0
for b in "$dir"/bench/*; do
    [ -f "$b" ] && [ -x "$b" ] || continue  # the folder also holds the build's own files
    found=1
    echo "== $(basename "$b")"
    "$b" "$@"
done
[ $found -eq 1 ] || echo "no benchmarks built yet"
