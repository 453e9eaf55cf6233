#!/usr/bin/env bash
# Removes the local users and groups that tests made for a second local user ("kvt<pid>x<n>") and
# that a test process killed before its clean-up left behind: only those whose process no longer
# runs, so the users of tests running now stay. Needs root; does nothing otherwise.
set -euo pipefail
[ "$(id -u)" = 0 ] || exit 0
stale() { # <database file>: names of the kind whose process is gone
    local name pid
    while IFS=: read -r name _; do
        [[ $name =~ ^kvt([0-9]+)x[0-9]+$ ]] || continue
        pid=${BASH_REMATCH[1]}
        [ -d "/proc/$pid" ] || echo "$name"
    done <"$1"
}
removed=0
for name in $(stale /etc/passwd); do
    userdel "$name" 2>/dev/null && removed=$((removed + 1)) || true
done
# A group left alone (its user removed, the process killed before the group went).
for name in $(stale /etc/group); do
    groupdel "$name" 2>/dev/null && removed=$((removed + 1)) || true
done
[ "$removed" = 0 ] || echo "removed $removed leftover test users and groups"
