#!/usr/bin/env bash
# Root's kavira-setup and --remove of a root that another local user B owns, while B works against them:
# (a) a root that is a link of B's is refused, by the set-up and by --remove, and nothing is done where it
# points; (b) B's programs that the run starts (the service's /UnregServer) get no terminal of root's (no
# controlling terminal, their input from /dev/null) and no descriptor root had open; (c) names from B's
# record are shown with their control characters escaped; (d) a FIFO B puts where the run looks for the
# host's lock keeps --remove waiting no longer than its bounds; (e) B swapping his root for a link to a
# root of root's while --remove runs (from his /UnregServer) does not turn the run to that root: its host
# keeps running and nothing more is done by the root's name; (f) a root of root's in a folder tree of B's
# is refused (B named, the name escaped), one under a folder with the sticky bit is not; (g) B swapping
# his root for such a link while root's set-up of it runs makes nothing where the link points and leaves
# no unit that no record names.
#
#   other_user_root_tricks_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup and syshost, share/kavira the set-up's
# list). Needs root (to make the user); says so and is skipped otherwise (exit 77,
# test_users.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
begin_other_user_test other-tricks "$1"
# Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes one a killed run left).
b=kvt$$x0
# B's own folder, which holds his root: he may rename his root and put anything in its place.
home=$work/b
root=$home/root-b
# A root of root's, with a host running as root, where B's links point.
theirs=$work/root-x
host=
as_b() { setpriv --reuid="$b" --regid="$b" --clear-groups env PATH="$prefix/bin:$PATH" KAVIRA_ROOT="$root" "$@"; }
cleanup() {
    [ -z "$host" ] || kill "$host" 2>/dev/null || true
    for which in "$root" "$root.real" "$home"/root-*; do
        [ -d "$which" ] && [ ! -L "$which" ] && as_b env KAVIRA_ROOT="$which" kavira-setup --remove >/dev/null 2>&1 || true
    done
    [ ! -d "$work/shared/mroot" ] || HOME=/root KAVIRA_ROOT=$work/shared/mroot timeout 120 "$prefix/bin/kavira-setup" --remove >/dev/null 2>&1 || true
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
# Root's run (set-up, or --remove with "--remove") on KAVIRA_ROOT=$1: its output in $out, its exit code
# in $code; bounded, so that a run that waits on what B left is told as such (code 124).
as_root() {
    local which=$1
    shift
    code=0
    out=$(HOME=/root KAVIRA_ROOT=$which timeout 120 "$prefix/bin/kavira-setup" "$@" 2>&1) || code=$?
}
install -d -o "$b" -g "$b" -m 0755 "$home"
install -d -m 0755 "$theirs"

# (a) B's root is a link to a root of root's, which holds a record of root's naming a file there.
as_b ln -s "$theirs" "$home/root-link"
echo "file $home/root-link/keep" >"$theirs/kavira-setup.record"
echo "root's own" >"$theirs/keep"
before=$(cd "$theirs" && find . | sort)
as_root "$home/root-link"
[ "$code" = 1 ] && grep -q "is a link" <<<"$out" || fail "root's set-up of B's link to a root of root's ended with $code: $out"
as_root "$home/root-link" --remove
[ "$code" = 1 ] && grep -q "is a link" <<<"$out" || fail "root's --remove of B's link to a root of root's ended with $code: $out"
[ "$(cd "$theirs" && find . | sort)" = "$before" ] && [ -f "$theirs/keep" ] ||
    fail "root's runs on B's link changed the root it points to: $(cd "$theirs" && find . | sort | tr '\n' ' ')"
[ "$failed" = 0 ] && echo "    B's root as a link: refused by the set-up and by --remove, nothing done where it points"
rm -f "$theirs/kavira-setup.record" "$theirs/keep"

# B's root, set up by B: his record lists the PC/SC service, whose program B replaces with his own (the
# part of each step below). After each of root's --remove runs B plants his record and program again.
install -d -o "$b" -g "$b" -m 0755 "$root"
as_b kavira-setup >"$work/setup.txt" 2>&1 || { cat "$work/setup.txt"; echo "FAILED: B's set-up" >&2; exit 1; }
grep -qx "service cardsvc" "$root/kavira-setup.record" || { echo "FAILED: B's record lists no service" >&2; exit 1; }
cp "$root/kavira-setup.record" "$work/record"
chmod 0644 "$work/record"
install -d -m 1777 "$work/ran"
plant() { # <what B's cardsvc does> [<extra record lines>]: B's record and program in his root again
    as_b mkdir -p "$root/c/Windows/System32"
    as_b sh -c 'cat "$1" >"$2.new" && printf "%s" "$3" >>"$2.new" && mv -f "$2.new" "$2"' sh \
        "$work/record" "$root/kavira-setup.record" "${2:-}"
    as_b sh -c 'printf "#!/bin/sh\n%s\n" "$2" >"$1.new" && chmod 0755 "$1.new" && mv -f "$1.new" "$1"' sh \
        "$root/c/Windows/System32/cardsvc" "$1"
}

# (b) Root runs --remove from a terminal, with a file of its own open for writing as descriptor 7. B's
# /UnregServer notes its controlling terminal (the tty field of its status), whether /dev/tty opens, its
# standard input, and where each of its descriptors leads; and writes into descriptor 7.
echo "root's own" >"$work/roots-file"
plant "{ echo \"tty \$(cut -d' ' -f7 /proc/\$\$/stat)\"; if (exec </dev/tty); then echo 'dev-tty opens'; fi; echo \"stdin \$(readlink /proc/\$\$/fd/0)\"; for fd in /proc/\$\$/fd/*; do echo \"fd \$(readlink \$fd)\"; done; echo B >&7; } >$work/ran/terminal 2>/dev/null"
code=0
out=$(timeout 120 script -qec "exec 7>>'$work/roots-file'; HOME=/root KAVIRA_ROOT='$root' '$prefix/bin/kavira-setup' --remove" /dev/null 2>&1) ||
    code=$?
notes=$(cat "$work/ran/terminal" 2>/dev/null || true)
if [ -z "$notes" ]; then
    fail "B's cardsvc /UnregServer did not run (root's --remove from a terminal ended with $code): $out"
else
    grep -qx "tty 0" <<<"$notes" && ! grep -q "dev-tty opens" <<<"$notes" ||
        fail "B's program has a controlling terminal: $(tr '\n' ' ' <<<"$notes")"
    grep -qx "stdin /dev/null" <<<"$notes" || fail "B's program's standard input: $(grep stdin <<<"$notes")"
    ! grep -q "roots-file" <<<"$notes" && [ "$(cat "$work/roots-file")" = "root's own" ] ||
        fail "B's program got root's descriptor 7: $(tr '\n' ' ' <<<"$notes"); root's file: $(cat "$work/roots-file")"
    [ "$failed" = 0 ] &&
        echo "    B's /UnregServer run from root's terminal: no controlling terminal, input from /dev/null, no descriptor of root's"
fi

# (c) B's record names files outside his root with escape sequences (a terminal title, a cleared screen):
# root's --remove names them with the control characters escaped.
plant "exit 0" "$(printf 'file /nowhere/\033]0;kvt-title\007x\nunit /elsewhere/kavira-\033[2J.service\n')"
as_root "$root" --remove
if grep -q "$(printf '[\033\007]')" <<<"$out"; then
    fail "root's --remove printed B's control characters raw: $(cat -v <<<"$out")"
elif grep -qF 'kept /nowhere/\x1B]0;kvt-title\x07x' <<<"$out" && grep -qF 'kavira-\x1B[2J.service' <<<"$out"; then
    echo "    names from B's record: shown with their control characters escaped"
else
    fail "root's --remove did not name B's files escaped: $(cat -v <<<"$out")"
fi

# (d) A FIFO of B's where the run looks for the host's lock (his host is not running): --remove ends
# within its bounds.
plant "exit 0"
as_b sh -c 'rm -f "$1" && mkfifo "$1"' sh "$root/syshost.lock"
as_root "$root" --remove
[ "$code" != 124 ] && echo "    a FIFO of B's at the host's lock: --remove ended (with $code)" ||
    fail "root's --remove waited on B's FIFO at the host's lock past 120 s: $out"
as_b rm -f "$root/syshost.lock"

# (e) B's /UnregServer swaps his root for a link to the root of root's whose host runs (as root).
"$prefix/bin/syshost" --root "$theirs" --idle-ms -1 </dev/null >/dev/null 2>&1 &
host=$!
# Waited for by its socket: a look at its lock (flock) while it starts would make it find the lock held
# and end.
for try in $(seq 200); do
    [ -S "$theirs/syshost.sock" ] && kill -0 "$host" 2>/dev/null && break
    sleep 0.05
done
plant "mv '$root' '$root.real' && ln -s '$theirs' '$root'"
as_root "$root" --remove
echo "$out" | sed 's/^/    root: /'
[ -L "$root" ] || fail "B's /UnregServer did not swap his root for a link: $out"
if ! kill -0 "$host" 2>/dev/null || flock -n "$theirs/syshost.lock" true 2>/dev/null; then
    fail "root's --remove of B's root, swapped for a link, stopped the host of the root it points to: $out"
elif [ "$code" = 0 ]; then
    fail "root's --remove of B's root, swapped for a link while it ran, said it removed it: $out"
else
    echo "    B's root swapped for a link during --remove: the host where it points runs on, the run ended with $code"
fi

# (f) Roots of root's inside a folder tree of B's, below folders of root's: B could rename root's folder
# away and put a root of his at the name root's units and users go by. Root's set-up of a root it would
# make there (a folder of root's in B's folder on the way), and of one it made there before, is refused
# with B's folder and B named and the names escaped, and nothing is made in his folder; a root of root's
# in a folder every user may write with the sticky bit (B's own folder beside it) is set up and removed.
tree=$home/tree$'\033'[7m
shown=$home/tree'\x1B[7m'
for made in new old; do
    [ $made = new ] || install -d -m 0755 "$tree" "$tree/mroot"
    as_root "$tree/mroot"
    if [ "$code" != 1 ] || grep -q $'\033' <<<"$out"; then
        fail "root's set-up of a root ($made) in B's tree ended with $code: $(cat -v <<<"$out")"
    elif ! grep -qF "refused $shown/mroot: the folder $home on its path belongs to $b (uid $buid)" <<<"$out"; then
        fail "root's set-up of a root ($made) in B's tree did not name B's folder: $out"
    elif [ $made = new ] && [ -e "$tree" ]; then
        fail "root's set-up made a folder in B's folder"
    else
        echo "    a root of root's in B's tree ($made): $out"
    fi
done
rm -rf "$tree"
install -d -m 1777 "$work/shared"
as_b mkdir "$work/shared/b-own"
as_root "$work/shared/mroot"
[ "$code" = 0 ] || fail "root's set-up of a root in a folder with the sticky bit ended with $code: $out"
as_root "$work/shared/mroot" --remove
[ "$code" = 0 ] && [ ! -e "$work/shared/mroot" ] ||
    fail "root's --remove of a root in a folder with the sticky bit ended with $code: $out"
[ "$failed" = 0 ] && echo "    a root of root's under a folder with the sticky bit: set up and removed"

# (g) B swaps his root for a link to the root of root's whose host runs while root's set-up of his root
# runs, with units written to a folder of root's: once the set-up's record appears in his root (its work
# there half done), and once root's units appear (its work in his root done, the record still to name
# the units). Nothing is made where the link points (no service, no folder), its host runs on, and every
# unit left in the units' folder is one a record names, so that --remove takes it away.
theirs_before=$(cd "$theirs" && find . -path ./log -prune -o -print | sort)
for moment in record units; do
    mine=$home/root-$moment units=$work/units-$moment
    install -d -o "$b" -g "$b" -m 0755 "$mine"
    # B's watcher: swaps at once when the moment comes (perl, so that the swap is one quick step).
    setpriv --reuid="$b" --regid="$b" --clear-groups perl -e '
        my ($root, $theirs, $watch) = @ARGV;
        for (1 .. 200000) { last if -e $watch; select(undef, undef, undef, 0.0005); }
        rename($root, "$root.real") and symlink($theirs, $root);' \
        "$mine" "$theirs" "$([ $moment = record ] && echo "$mine/kavira-setup.record" || echo "$units/kavira-syshost.service")" &
    watcher=$!
    as_root "$mine" --units "$units"
    wait "$watcher" || true
    echo "$out" | sed "s/^/    root ($moment): /"
    [ -L "$mine" ] || fail "B did not swap his root ($moment): $out"
    [ "$(cd "$theirs" && find . -path ./log -prune -o -print | sort)" = "$theirs_before" ] ||
        fail "root's set-up of B's root, swapped at the $moment, changed the root it points to: $(cd "$theirs" && find . | sort | tr '\n' ' ')"
    ! KAVIRA_ROOT=$theirs "$prefix/bin/kvsc" query cardsvc >/dev/null 2>&1 ||
        fail "root's set-up of B's root, swapped at the $moment, made a service where it points"
    kill -0 "$host" 2>/dev/null && ! flock -n "$theirs/syshost.lock" true 2>/dev/null ||
        fail "the host of the root B's link points to ended ($moment)"
    for unit in "$units"/*.service; do
        [ -e "$unit" ] || continue
        grep -qxF "unit $unit" "$mine.real/kavira-setup.record" 2>/dev/null ||
            fail "root's set-up of B's root, swapped at the $moment, left $unit, which no record names: $out"
    done
    [ "$code" = 0 ] && ! grep -qxF "unit $units/kavira-syshost.service" "$mine.real/kavira-setup.record" &&
        fail "root's set-up said it set up B's root, swapped at the $moment, whose record names no unit: $out"
    as_b rm -f "$mine"
    as_b mv "$mine.real" "$mine"
    as_root "$mine" --remove --units "$units"
done
[ "$failed" = 0 ] && echo "    B's root swapped for a link during root's set-up: nothing made where it points, no unit left unrecorded"
[ "$failed" = 0 ] || exit 1
echo "root's runs on another user's root: his links, terminal tricks, descriptors, escapes, FIFOs and folders change nothing of root's"
