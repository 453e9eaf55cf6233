#!/usr/bin/env bash
# Root's kavira-setup --remove of a root that another local user B set up for himself: a unit his record
# names outside the folder the run takes units from (here a root-owned one) stays where it is, and the
# root's own programs (the PC/SC service's /UnregServer, which B may have replaced) run as B, never as
# root.
#
#   other_user_remove_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup, share/kavira the set-up's list).
# Needs root (to make the user); says so and ends with 0 otherwise.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
prefix=$(cd "$1" && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "not root: no second local user can be made here, left out"
    exit 0
fi
work=$(mktemp -d /tmp/kavira-other-remove-XXXXXX)
chmod 0755 "$work"
# Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes one a killed run left).
b=kvt$$x0
root=$work/root-b
as_b() { setpriv --reuid="$b" --regid="$b" --clear-groups env PATH="$prefix/bin:$PATH" KAVIRA_ROOT="$root" "$@"; }
cleanup() {
    [ -d "$root" ] && as_b kavira-setup --remove >/dev/null 2>&1 || true
    rm -rf "$work"
    userdel "$b" 2>/dev/null || true
    groupdel "$b" 2>/dev/null || true
}
trap cleanup EXIT
make_test_user "$b"
buid=$(id -u "$b")
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}

# B's root, set up by B: his record lists the PC/SC service it installed.
install -d -o "$b" -g "$b" -m 0755 "$root"
as_b kavira-setup >"$work/setup.txt" 2>&1 || { cat "$work/setup.txt"; echo "FAILED: B's set-up" >&2; exit 1; }
grep -qx "service cardsvc" "$root/kavira-setup.record" || { echo "FAILED: B's record lists no service" >&2; exit 1; }

# A unit of root's, outside B's root, named in B's record.
install -d -m 0755 "$work/units"
echo "root's own unit" >"$work/units/kavira-syshost.service"
as_b sh -c 'printf "unit %s\n" "$1" >>"$2"' sh "$work/units/kavira-syshost.service" "$root/kavira-setup.record"
# B's program where the service's program lies: it notes who runs it.
install -d -m 1777 "$work/ran"
program=$root/c/Windows/System32/cardsvc
as_b sh -c 'rm -f "$1" && printf "#!/bin/sh\nid -u >>%s/ran/cardsvc\n" "$2" >"$1" && chmod 0755 "$1"' sh "$program" "$work"

code=0
out=$(KAVIRA_ROOT=$root "$prefix/bin/kavira-setup" --remove 2>&1) || code=$?
echo "$out" | sed 's/^/    root: /'

# (a) The record's unit line is no reason to remove a file outside the folder the run takes units from.
if [ -e "$work/units/kavira-syshost.service" ]; then
    grep -qF "kept $work/units/kavira-syshost.service" <<<"$out" || fail "--remove kept the unit without saying so"
    echo "    the unit B's record names outside the units' folder: kept"
else
    fail "root's --remove of B's root removed $work/units/kavira-syshost.service, which B's record named"
fi
# (b) The root's program ran as its owner B, not as root.
ran=$(cat "$work/ran/cardsvc" 2>/dev/null || true)
case $ran in
"$buid") echo "    the root's cardsvc /UnregServer ran as its owner (uid $buid)" ;;
"") fail "the root's cardsvc /UnregServer did not run" ;;
*) fail "the root's cardsvc /UnregServer ran as uid $ran, not as the root's owner $buid" ;;
esac
[ "$failed" = 0 ] || exit 1
echo "root's --remove of another user's root: nothing outside it removed, none of its programs run as root"
