#!/usr/bin/env bash
# Root's kavira-setup (without --remove) of a root that another local user B owns does its work there as B
# (his uid and group, no other groups): what it makes, copies and writes there (the registry's store
# included) is B's, as if B had set the root up himself, so that B's own later set-up and --remove work
# and take it all away; it writes through none of the links B planted there (in his system folder, at the
# registry's store files). The root's own programs (the PC/SC service's /Service, a file B may replace
# whenever he likes: the root is his) run as B, with a clean environment (nothing of root's, such as its
# HOME). B administers his root as his own set-up would have made him, so that the service is installed
# all the same.
#
#   other_user_install_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup and kvsc, share/kavira the set-up's
# list). Needs root (to make the user); says so and is skipped otherwise (exit 77,
# test_users.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
begin_other_user_test other-install "$1"
# Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes one a killed run left).
b=kvt$$x0
root=$work/root-b
reference=$work/root-ref
watcher=
as_b() { setpriv --reuid="$b" --regid="$b" --clear-groups env PATH="$prefix/bin:$PATH" KAVIRA_ROOT="$root" "$@"; }
remove_root() { # [ROOT] root's --remove of $root (or ROOT), which stops its host and whatever runs from it
    local which=${1:-$root}
    [ -d "$which" ] && KAVIRA_ROOT=$which "$prefix/bin/kavira-setup" --remove >/dev/null 2>&1 || true
}
cleanup() {
    [ -z "$watcher" ] || kill -- "-$watcher" 2>/dev/null || true
    remove_root
    remove_root "$reference"
    rm -rf "$work"
    userdel "$b" 2>/dev/null || true
    groupdel "$b" 2>/dev/null || true
}
trap cleanup EXIT
make_test_user "$b"
buid=$(id -u "$b")
bgid=$(id -g "$b")
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
fresh_root() { # [ROOT] B's root, with the system folder already made by him (his to change)
    local which=${1:-$root}
    remove_root "$which"
    rm -rf "$which"
    install -d -o "$b" -g "$b" -m 0755 "$which"
    as_b mkdir -p "$which/c/Windows/System32"
}
# Root's set-up of $root: its output in $out, its exit code in $code. Root's environment has a HOME and a
# variable of its own that no program of B's root may see.
setup_root() {
    code=0
    out=$(HOME=/root KAVIRA_TEST_ROOTS_OWN=1 KAVIRA_ROOT=$root "$prefix/bin/kavira-setup" 2>&1) || code=$?
}
not_bs() { # what in $1 is not B's (uid and group)
    find "$1" \( ! -user "$b" -o ! -group "$b" \) -printf '%u:%g %p\n' | head -5
}
system32=$root/c/Windows/System32
# A file of root's outside B's root, where B's links point.
canary=$work/canary
echo "root's own" >"$canary"
chmod 0644 "$canary"

# (a) B's links where root's set-up copies the service and a library into his folder: replaced as names,
# nothing written where they point. The set-up installs the service (its /Service run as B, whom it makes
# the root's administrator), and all it leaves in B's root is B's. B's own set-up after it changes what it
# needs, and his --remove takes away all that the set-ups made: what stays is what stays of the same root
# B alone set up and removed (his own folders and files, the registry's store and the host's files).
fresh_root
as_b ln -s "$canary" "$system32/cardsvc"
as_b ln -s "$canary" "$system32/libplatform_base.so"
setup_root
[ "$code" = 0 ] || fail "root's set-up of B's root ended with $code: $out"
[ "$(cat "$canary")" = "root's own" ] || fail "root's set-up wrote through B's link"
for file in cardsvc libplatform_base.so; do
    [ -f "$system32/$file" ] && [ ! -L "$system32/$file" ] || fail "B's link $file was not replaced by the copy"
done
echo "    B's links at System32/cardsvc and libplatform_base.so: replaced, nothing written through them"
[ "$(tr -d ' \n' <"$root/privileged_uids")" = "$buid" ] || fail "privileged_uids: $(cat "$root/privileged_uids")"
grep -qx "service cardsvc" "$root/kavira-setup.record" || fail "the record lists no service"
as_b kvsc query cardsvc | grep -q "SERVICE_NAME: cardsvc" || fail "B's root has no service cardsvc"
echo "    the service is installed, B is the root's administrator (privileged_uids: $buid)"
left=$(not_bs "$root")
[ -z "$left" ] || fail "root's set-up left in B's root what is not B's: $left"
echo "    all that root's set-up left in B's root is B's (uid $buid, gid $bgid)"
as_b kavira-setup >"$work/b-setup.txt" 2>&1 || fail "B's own set-up after root's: $(cat "$work/b-setup.txt")"
as_b kavira-setup --remove >"$work/b-remove.txt" 2>&1 || fail "B's --remove after root's set-up: $(cat "$work/b-remove.txt")"
fresh_root "$reference"
as_b ln -s "$canary" "$reference/c/Windows/System32/cardsvc"
as_b ln -s "$canary" "$reference/c/Windows/System32/libplatform_base.so"
as_b env KAVIRA_ROOT="$reference" kavira-setup >/dev/null 2>&1 || fail "B's set-up of a root of his own"
as_b env KAVIRA_ROOT="$reference" kavira-setup --remove >/dev/null 2>&1 || fail "B's --remove of a root of his own"
stays=$(cd "$root" && find . | sort)
[ "$stays" = "$(cd "$reference" && find . | sort)" ] ||
    fail "B's --remove after root's set-up left: $(tr '\n' ' ' <<<"$stays"); of a root of his own only: $(cd "$reference" && find . | sort | tr '\n' ' ')"
echo "    B's own set-up and --remove after root's set-up work, and leave what they leave of a root of his own"

# (b) B replaces the service's program after root's set-up copied it, before the set-up starts it. He
# holds the start lock of his root's host, which the set-up takes before it asks whether the service is
# installed (after all its copies), and lets go of it once his program stands at System32/cardsvc. His
# program runs as B, and sees B's HOME and nothing of root's environment.
fresh_root
install -d -m 1777 "$work/ran"
install -d -o "$b" -g "$b" -m 0755 "$work/b"
as_b sh -c 'printf "#!/bin/sh\n{ echo \"\$*\"; id -u; id -g; id -G; echo \"HOME=\$HOME\"; env; } >%s/ran/cardsvc.\$\$\n" "$2" >"$1" && chmod 0755 "$1"' \
    sh "$work/b/cardsvc" "$work"
as_b sh -c 'umask 077; : >"$1"' sh "$root/syshost.start.lock"
# In a session of its own, so that the clean-up ends flock and its shell together.
setsid setpriv --reuid="$b" --regid="$b" --clear-groups flock "$root/syshost.start.lock" sh -c '
    for try in $(seq 600); do
        [ -f "$1" ] && [ ! -L "$1" ] && cp "$2" "$1.b" && mv -f "$1.b" "$1" && exit 0
        sleep 0.05
    done
    exit 1' sh "$system32/cardsvc" "$work/b/cardsvc" &
watcher=$!
setup_root
wait "$watcher" || fail "B did not get to replace cardsvc: $out"
watcher=
echo "$out" | sed 's/^/    root: /'
notes=$(cat "$work"/ran/cardsvc.* 2>/dev/null || true)
[ -n "$notes" ] || fail "B's cardsvc did not run: $out"
[ "$(head -1 <<<"$notes")" = "/Service" ] || fail "B's cardsvc ran with: $notes"
ran=$(sed -n 2,4p <<<"$notes" | tr '\n' ' ')
[ "$ran" = "$buid $bgid $bgid " ] ||
    fail "the root's cardsvc /Service ran as uid, gid, groups: $ran; not as its owner B: $buid $bgid $bgid"
echo "    the root's cardsvc /Service ran as its owner (uid $buid, gid $bgid, no other groups)"
bhome=$(getent passwd "$b" | cut -d: -f6)
[ "$(sed -n 5p <<<"$notes")" = "HOME=$bhome" ] || fail "the root's cardsvc ran with $(sed -n 5p <<<"$notes"), not B's HOME=$bhome"
! grep -q '^KAVIRA_TEST_ROOTS_OWN=' <<<"$notes" || fail "the root's cardsvc ran with root's environment: $notes"
echo "    ... with B's HOME ($bhome) and nothing of root's environment"

# (c) B's links at the registry's store files, pointing to a file of root's, planted before root's set-up:
# nothing is written through them, and nothing of root's is left in B's root.
for store in registry.db registry.db-wal registry.db-shm; do
    fresh_root
    as_b ln -s "$canary" "$root/$store"
    setup_root
    [ "$(cat "$canary")" = "root's own" ] || fail "root's set-up wrote through B's link $store (ended with $code): $out"
    left=$(not_bs "$root")
    [ -z "$left" ] || fail "root's set-up (B's link at $store) left in B's root what is not B's: $left"
    echo "    B's link at $store: nothing written through it (the set-up ended with $code)"
done
echo "root's set-up of another user's root: done as him, none of its programs run as root, nothing written through his links"
