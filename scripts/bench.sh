#!/usr/bin/env bash
# Runs every benchmark of a build folder; each reports its figures against its own baseline, a figure
# over its limit on a line ending with "OVER". Ends with the list of those lines and of the benchmarks
# that failed, and exit code 1 when there is one.
set -euo pipefail
dir=$1
shift
found=0
over=()
failed=()
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for b in "$dir"/bench/*; do
    [ -f "$b" ] && [ -x "$b" ] || continue  # the folder also holds the build's own files
    found=1
    name=$(basename "$b")
    echo "== $name"
    status=0
    "$b" "$@" 2>&1 | tee "$output" || status=$?
    while IFS= read -r line; do over+=("$name: $line"); done < <(grep -E '(^|[[:space:]])OVER$' "$output" || true)
    # A benchmark with a figure over its limit ends with 1 as well: listed once, by its line.
    if [ "$status" -ne 0 ] && ! grep -qE '(^|[[:space:]])OVER$' "$output"; then failed+=("$name (exit code $status)"); fi
done
if [ $found -eq 0 ]; then
    echo "no benchmarks built yet"
    exit 0
fi
echo
if [ ${#over[@]} -eq 0 ] && [ ${#failed[@]} -eq 0 ]; then
    echo "every figure within its limit"
    exit 0
fi
if [ ${#over[@]} -gt 0 ]; then
    echo "over their limit:"
    printf '    %s\n' "${over[@]}"
fi
if [ ${#failed[@]} -gt 0 ]; then
    echo "failed without a figure over its limit:"
    printf '    %s\n' "${failed[@]}"
fi
exit 1
