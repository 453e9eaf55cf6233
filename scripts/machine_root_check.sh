#!/usr/bin/env bash
# Tests never use the machine's own root: every test program runs on a root of its own. This check
# makes sure of it around a test run.
#   machine_root_check.sh save FILE    notes the machine root's state (what is in it, and its host)
#   machine_root_check.sh compare FILE fails, naming what changed, when the run touched it
# A root that is not there must still not be there; in a root that is (an installation's), nothing may
# be made, removed or written but by its own host and service: their logs and the registry's
# write-ahead files are left out of the comparison.
set -euo pipefail
machine_root=${KAVIRA_MACHINE_ROOT:-/var/lib/kavira}
state() {
    if [ ! -e "$machine_root" ]; then
        echo "absent"
        return
    fi
    find "$machine_root" -xdev \( -name '*.log' -o -name '*-wal' -o -name '*-shm' -o -name '*-journal' \) -prune \
        -o -printf '%p %y %U %m %s %T@\n' 2>/dev/null | sort
    # A host serving the machine root that the run started shows by its start time.
    local pid
    for pid in $(pgrep -f "syshost --root $machine_root( |$)" 2>/dev/null || true); do
        echo "host $pid $(ps -o lstart= -p "$pid" 2>/dev/null || true)"
    done
}
case "${1:-}" in
save) state >"$2" ;;
compare)
    if ! diff <(cat "$2") <(state) >"$2.diff"; then
        echo "the test run touched the machine's root $machine_root:" >&2
        head -n 40 "$2.diff" >&2
        exit 1
    fi
    ;;
*)
    echo "usage: machine_root_check.sh save|compare FILE" >&2
    exit 2
    ;;
esac
