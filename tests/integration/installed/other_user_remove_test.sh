#!/usr/bin/env bash
# Root's kavira-setup --remove of a root that another local user B set up for himself: a unit his record
# names outside the folder the run takes units from (here a root-owned one) stays where it is, and the
# root's own programs (the PC/SC service's /UnregServer, which B may have replaced) run as B, never as
# root, with a clean environment (nothing of root's, such as its HOME). The run does its work in B's root
# as B: it leaves nothing of root's there, B's own set-up and --remove after it work as after his own,
# and a link B plants at the registry's store files is not written through.
#
#   other_user_remove_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup, share/kavira the set-up's list).
# Needs root (to make the user); says so and is skipped otherwise (exit 77,
# test_users.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
begin_other_user_test other-remove "$1"
# Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes one a killed run left).
b=kvt$$x0
root=$work/root-b
reference=$work/root-ref
as_b() { setpriv --reuid="$b" --regid="$b" --clear-groups env PATH="$prefix/bin:$PATH" KAVIRA_ROOT="$root" "$@"; }
cleanup() {
    for which in "$root" "$reference"; do
        [ -d "$which" ] && as_b env KAVIRA_ROOT="$which" kavira-setup --remove >/dev/null 2>&1 || true
    done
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
# Root's --remove of $root: its output in $out, its exit code in $code. Root's environment has a HOME and a
# variable of its own that no program of B's root may see.
remove_root() {
    code=0
    out=$(HOME=/root KAVIRA_TEST_ROOTS_OWN=1 KAVIRA_ROOT=$root "$prefix/bin/kavira-setup" --remove 2>&1) || code=$?
}
not_bs() { # what in $1 is not B's (uid and group)
    find "$1" \( ! -user "$b" -o ! -group "$b" \) -printf '%u:%g %p\n' | head -5
}
# A file of root's outside B's root, where B's links point.
canary=$work/canary
echo "root's own" >"$canary"
chmod 0644 "$canary"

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
as_b sh -c 'rm -f "$1" && printf "#!/bin/sh\n{ id -u; echo \"HOME=\$HOME\"; env; } >>%s/ran/cardsvc\n" "$2" >"$1" && chmod 0755 "$1"' \
    sh "$program" "$work"

remove_root
echo "$out" | sed 's/^/    root: /'

# (a) The record's unit line is no reason to remove a file outside the folder the run takes units from.
if [ -e "$work/units/kavira-syshost.service" ]; then
    grep -qF "kept $work/units/kavira-syshost.service" <<<"$out" || fail "--remove kept the unit without saying so"
    echo "    the unit B's record names outside the units' folder: kept"
else
    fail "root's --remove of B's root removed $work/units/kavira-syshost.service, which B's record named"
fi
# (b) The root's program ran as its owner B, not as root.
notes=$(cat "$work/ran/cardsvc" 2>/dev/null || true)
ran=$(head -1 <<<"$notes")
case $ran in
"$buid") echo "    the root's cardsvc /UnregServer ran as its owner (uid $buid)" ;;
"") fail "the root's cardsvc /UnregServer did not run" ;;
*) fail "the root's cardsvc /UnregServer ran as uid $ran, not as the root's owner $buid" ;;
esac
# ... with B's HOME and nothing of root's environment.
bhome=$(getent passwd "$b" | cut -d: -f6)
if [ -z "$ran" ]; then
    :
elif [ "$(sed -n 2p <<<"$notes")" != "HOME=$bhome" ]; then
    fail "the root's cardsvc ran with $(sed -n 2p <<<"$notes"), not B's HOME=$bhome"
elif grep -q '^KAVIRA_TEST_ROOTS_OWN=' <<<"$notes"; then
    fail "the root's cardsvc ran with root's environment: $(tr '\n' ' ' <<<"$notes")"
else
    echo "    ... with B's HOME ($bhome) and nothing of root's environment"
fi
# (c) Root's --remove left nothing of root's in B's root; B's own set-up and --remove after it work, and
# leave what they leave of a root B alone set up and removed (the registry's store and the host's files).
left=$(not_bs "$root")
[ -z "$left" ] && echo "    root's --remove left nothing in B's root that is not B's" ||
    fail "root's --remove left in B's root what is not B's: $left"
as_b kavira-setup >"$work/b-setup.txt" 2>&1 || fail "B's own set-up after root's --remove: $(cat "$work/b-setup.txt")"
as_b kavira-setup --remove >"$work/b-remove.txt" 2>&1 ||
    fail "B's --remove after root's --remove: $(cat "$work/b-remove.txt")"
install -d -o "$b" -g "$b" -m 0755 "$reference"
as_b env KAVIRA_ROOT="$reference" kavira-setup >/dev/null 2>&1 || fail "B's set-up of a root of his own"
as_b env KAVIRA_ROOT="$reference" kavira-setup --remove >/dev/null 2>&1 || fail "B's --remove of a root of his own"
stays=$(cd "$root" && find . | sort)
expected=$(cd "$reference" && find . | sort)
[ "$stays" = "$expected" ] && echo "    B's own set-up and --remove after root's --remove work, and leave what they leave of a root of his own" ||
    fail "B's set-up and --remove after root's --remove left: $(tr '\n' ' ' <<<"$stays"); of a root of his own only: $(tr '\n' ' ' <<<"$expected")"

# (d) B's links at the registry's store files, pointing to a file of root's, planted after his set-up and
# before root's --remove: nothing is written through them.
for store in registry.db registry.db-wal registry.db-shm; do
    as_b kavira-setup >"$work/setup.txt" 2>&1 || { fail "B's set-up: $(cat "$work/setup.txt")"; break; }
    as_b sh -c 'rm -f "$1" && ln -s "$2" "$1"' sh "$root/$store" "$canary"
    remove_root
    if [ "$(cat "$canary")" = "root's own" ]; then
        echo "    B's link at $store: nothing written through it (--remove ended with $code)"
    else
        fail "root's --remove wrote through B's link $store (ended with $code): $out"
        echo "root's own" >"$canary"
    fi
    left=$(not_bs "$root")
    [ -z "$left" ] || fail "root's --remove (B's link at $store) left in B's root what is not B's: $left"
    as_b kavira-setup --remove >/dev/null 2>&1 || true
    as_b rm -f "$root/$store"
done
[ "$failed" = 0 ] || exit 1
echo "root's --remove of another user's root: done as him, nothing outside it removed, none of its programs run as root"
