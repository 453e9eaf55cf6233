#!/usr/bin/env bash
# Prints how many tests of a ctest run were skipped, and their names, from the run's JUnit file
# (ctest --output-junit FILE). A test that cannot run here (one that needs root, run by another user)
# is skipped and said, never counted as passed.
#
#   skipped_tests.sh FILE
set -euo pipefail
junit=$1
if [ ! -f "$junit" ]; then
    echo "no test results in $junit"
    exit 0
fi
# ctest writes each test as <testcase name="..." ...>, a skipped one with a <skipped .../> inside.
mapfile -t skipped < <(awk -F'"' '/<testcase / { name = $2 } /<skipped / { print name }' "$junit")
if [ ${#skipped[@]} -eq 0 ]; then
    echo "0 tests skipped"
    exit 0
fi
echo "${#skipped[@]} tests skipped:"
printf '    %s\n' "${skipped[@]}"
