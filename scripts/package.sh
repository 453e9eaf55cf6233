#!/usr/bin/env bash
# ./run package: the Debian package of the build (cpack), checked by lintian (no errors), and its contents,
# unpacked with dpkg -x into a temporary folder, run through the installed-suite test (which also checks
# the systemd units with systemd-analyze where it exists).
set -euo pipefail
build=$(cd "$1" && pwd)
sources=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build/package"
rm -f "$build"/package/kavira_*.deb
(cd "$build" && cpack -G DEB >"$build/package/cpack.log" 2>&1) || { tail -n 30 "$build/package/cpack.log"; exit 1; }
deb=$(ls "$build"/package/kavira_*.deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Suggests\|Installed-Size\):/    \1:/p'
# The device manager's links need the desktop's opener.
dpkg-deb --field "$deb" Depends | grep -qw 'xdg-utils' || { echo "the package does not depend on xdg-utils"; exit 1; }
echo "== lintian"
lintian --fail-on error "$deb" >"$build/package/lintian.log" || { cat "$build/package/lintian.log"; exit 1; }
echo "    no errors; warnings and notes by tag (all in $build/package/lintian.log):"
awk '{print $1, $3}' "$build/package/lintian.log" | sort | uniq -c | sed 's/^/    /'
temp=$(mktemp -d /tmp/kavira-package-XXXXXX)
chmod 0755 "$temp" # the PIN prompt's user reads the unpacked installation
trap 'rm -rf "$temp"' EXIT
dpkg -x "$deb" "$temp/unpacked"
echo "== desktop-file-validate"
for entry in "$temp"/unpacked/usr/share/applications/*.desktop; do
    desktop-file-validate "$entry"
    echo "    ${entry#"$temp/unpacked"}: valid"
done
mkdir "$temp/work"
echo "== the unpacked package, run by the installed-suite test"
bash "$sources/tests/integration/installed/installed_suite_test.sh" "$temp/unpacked/usr" "$temp/work" "$sources" \
    "$build/bin" "$build" "$sources"
echo "package: $deb"
