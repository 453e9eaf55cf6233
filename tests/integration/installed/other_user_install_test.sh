#!/usr/bin/env bash
# Root's kavira-setup (without --remove) of a root that another local user B owns: the root's own
# programs (the PC/SC service's /Service, a file B may replace whenever he likes: the root is his) run as
# B, with his group and no other, never as root. B administers his root as his own set-up would have made
# him, so that the service is installed all the same. What root writes into B's root goes around the
# links B planted there, and none of root's files in it is writable by anybody but root.
#
#   other_user_install_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup and kvsc, share/kavira the set-up's
# list). Needs root (to make the user); says so and ends with 0 otherwise.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
prefix=$(cd "$1" && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "not root: no second local user can be made here, left out"
    exit 0
fi
work=$(mktemp -d /tmp/kavira-other-install-XXXXXX)
chmod 0755 "$work"
# Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes one a killed run left).
b=kvt$$x0
root=$work/root-b
watcher=
as_b() { setpriv --reuid="$b" --regid="$b" --clear-groups env PATH="$prefix/bin:$PATH" KAVIRA_ROOT="$root" "$@"; }
remove_root() { # root's --remove of $root, which stops its host and whatever runs from it
    [ -d "$root" ] && KAVIRA_ROOT=$root "$prefix/bin/kavira-setup" --remove >/dev/null 2>&1 || true
}
cleanup() {
    [ -z "$watcher" ] || kill -- "-$watcher" 2>/dev/null || true
    remove_root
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
fresh_root() { # B's root, with the system folder already made by him (his to change)
    remove_root
    rm -rf "$root"
    install -d -o "$b" -g "$b" -m 0755 "$root"
    as_b mkdir -p "$root/c/Windows/System32"
}
setup_root() { # root's set-up of $root: its output in $out, its exit code in $code
    code=0
    out=$(KAVIRA_ROOT=$root "$prefix/bin/kavira-setup" 2>&1) || code=$?
}
system32=$root/c/Windows/System32
# A file of root's outside B's root, where B's links point.
canary=$work/canary
echo "root's own" >"$canary"
chmod 0644 "$canary"

# (a) B's links where root's set-up copies the service and a library into his folder: replaced as names,
# nothing written where they point. The set-up installs the service (its /Service run as B, whom it makes
# the root's administrator), and none of the files root left in B's root may be written by anybody else.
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
open=$(find "$root" -user root -perm /022 | head -3)
[ -z "$open" ] || fail "files of root's that others may write: $open"
echo "    no file of root's in B's root that anybody else may write"

# (b) B replaces the service's program after root's set-up copied it, before the set-up starts it. He
# holds the start lock of his root's host, which the set-up takes before it asks whether the service is
# installed (after all its copies), and lets go of it once his program stands at System32/cardsvc.
fresh_root
install -d -m 1777 "$work/ran"
install -d -o "$b" -g "$b" -m 0755 "$work/b"
as_b sh -c 'printf "#!/bin/sh\n{ echo \"\$*\"; id -u; id -g; id -G; } >%s/ran/cardsvc.\$\$\n" "$2" >"$1" && chmod 0755 "$1"' \
    sh "$work/b/cardsvc" "$work"
as_b sh -c 'umask 077; : >"$1"' sh "$root/syshost.start.lock"
# In a session of its own, so that the clean-up ends flock and its shell together.
setsid setpriv --reuid="$b" --regid="$b" --clear-groups flock "$root/syshost.start.lock" sh -c '
    for try in $(seq 600); do
        [ "$(stat -c %u "$1" 2>/dev/null)" = 0 ] && cp "$2" "$1.b" && mv -f "$1.b" "$1" && exit 0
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
echo "root's set-up of another user's root: none of its programs run as root, nothing written through his links"
