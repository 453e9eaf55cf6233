#!/usr/bin/env bash
# Shows what the system can do so far, on a fresh root of its own.
set -euo pipefail
build=$1
bin="$build/bin"
root=$(mktemp -d /tmp/kavira-demo-XXXXXX)
trap 'rm -rf "$root"' EXIT
export KAVIRA_ROOT=$root

echo "Kavira demo, on a fresh machine root: $root"
echo
echo "What runs so far: the platform base (Win32 error texts, Windows paths mapped into the root)."
echo "No reader, service or program of the suite is built yet; the tests show what there is:"
for t in "$bin"/*_test; do
    [ -x "$t" ] || continue
    printf '  %-28s %s tests\n' "$(basename "$t")" "$("$t" --gtest_list_tests | grep -c '^  ')"
done

echo
echo "The machine's registry (kvreg, the registry editor of a root):"
id -u > "$root/privileged_uids"  # the demo's user administers the demo machine
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components' /v Protocol /t REG_DWORD /d 2
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components' /v LangID /d DE
"$bin/kvreg" add 'HKCU\Software\VARNOX\Kavira Control Center' /v LastPage /t REG_DWORD /d 3
"$bin/kvreg" query 'HKLM\Software\VARNOX' /s | sed 's/^/  /'
"$bin/kvreg" export 'HKCU\Software\VARNOX' | sed 's/^/  /'
