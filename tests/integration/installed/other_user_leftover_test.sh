#!/usr/bin/env bash
# Root's kavira-setup and --remove of a root that another local user B owns, while a program that B's
# service program (its /Service in the set-up, its /UnregServer in --remove) left behind, in a session of
# its own, holds the output of the child that does the run's work as B: holding its output, holding its
# error output, holding both and writing nothing, or writing without end. Each run goes on and ends within
# a few seconds of that child (the program left behind lives far longer), with B's line shown escaped (a
# CSI in UTF-8 and as a lone byte), and the cut of the endless output told.
#
#   other_user_leftover_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup, share/kavira the set-up's list).
# Needs root (to make the user); says so and is skipped otherwise (exit 77,
# test_users.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
begin_other_user_test other-leftover "$1"
# Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes one a killed run left).
b=kvt$$x0
root=$work/root-b
system32=$root/c/Windows/System32
ran=$work/ran
watcher=
# How long what B leaves behind lives, and how long after the child a run may take: its 2 s for what is
# left in the pipes, and the rest of its work.
leftover_life=40
bound=8
as_b() { setpriv --reuid="$b" --regid="$b" --clear-groups env PATH="$prefix/bin:$PATH" KAVIRA_ROOT="$root" "$@"; }
stop_leftovers() { # by the ids they noted
    local note
    for note in "$ran"/leftover.*; do
        [ -f "$note" ] || continue
        kill "$(cat "$note")" 2>/dev/null || true
        rm -f "$note"
    done
}
remove_root() { [ -d "$root" ] && KAVIRA_ROOT=$root timeout 120 "$prefix/bin/kavira-setup" --remove >/dev/null 2>&1 || true; }
cleanup() {
    [ -z "$watcher" ] || kill -- "-$watcher" 2>/dev/null || true
    stop_leftovers
    remove_root
    stop_leftovers
    rm -rf "$work"
    userdel "$b" 2>/dev/null || true
    groupdel "$b" 2>/dev/null || true
}
trap cleanup EXIT
make_test_user "$b"
install -d -m 1777 "$ran"
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=1
}
# B's line, with a CSI in UTF-8 and as a lone 8-bit byte, and how root's run must show it.
line=$(printf 'B was here \302\233 and \233')
shown='B was here \x9B and \x9B'
# The cases: what B's program leaves behind, in a session of its own (it notes its id for the clean-up and
# lives $leftover_life s unless ended), and on which stream B's program writes his line.
names=("holds the output" "holds the error output" "holds both, writes nothing" "writes without end")
program_lines() { # <case number>
    local leave="setsid sh -c 'echo \$\$ >$ran/leftover.\$\$; exec timeout $leftover_life"
    case $1 in
    0) echo "printf '%s\n' \"\$LINE\" >&2"; echo "$leave sleep $leftover_life' 2>/dev/null &" ;;
    1) echo "printf '%s\n' \"\$LINE\""; echo "$leave sleep $leftover_life' >/dev/null &" ;;
    2) echo "printf '%s\n' \"\$LINE\""; echo "$leave sleep $leftover_life' &" ;;
    3) echo "printf '%s\n' \"\$LINE\""; echo "$leave yes \"\$LINE\"' &" ;;
    esac
}
# B's service program for a case: his line and what he leaves behind, then the service's own program
# (kept as cardsvc.real), and the time it ended.
write_program() { # <file> <case number>
    printf '#!/bin/sh\nLINE=%s\nexport LINE\n%s\n%s/cardsvc.real "$@"\ncode=$?\ndate +%%s.%%N >%s/ended\nexit $code\n' \
        "'$line'" "$(program_lines "$2")" "$system32" "$ran" >"$1"
    chmod 0755 "$1"
}
# Root's run (set-up, or --remove with "--remove"): its output in $out, its exit code in $code, how long
# after B's program ended it ended in $after (seconds).
root_run() {
    rm -f "$ran/ended"
    code=0
    out=$(HOME=/root KAVIRA_ROOT=$root timeout 120 "$prefix/bin/kavira-setup" "$@" 2>&1) || code=$?
    local now
    now=$(date +%s.%N)
    after=$( [ -f "$ran/ended" ] && awk -v a="$(cat "$ran/ended")" -v b="$now" 'BEGIN { printf "%.1f", b - a }' || echo none)
}
# Checks a run of one case: it ended soon after B's program, with $2 ("set up", "removed"), showing his
# line escaped, no raw C1 byte and, for the endless writer, the cut.
check_run() { # <case> <run> <said>
    local what="$1: root's $2" before=$failed
    failed=0
    if [ "$after" = none ]; then
        fail "$what: B's program did not run to its end (code $code): $(head -c 2000 <<<"$out")"
        return
    fi
    if ! awk -v a="$after" -v b="$bound" 'BEGIN { exit !(a <= b) }'; then
        fail "$what ended $after s after B's program (more than $bound s; what he left lives $leftover_life s)"
    fi
    [ "$code" = 0 ] && grep -q "$3" <<<"$out" || fail "$what ended with $code: $(head -c 2000 <<<"$out")"
    grep -qF "$shown" <<<"$out" || fail "$what did not show B's line escaped: $(head -c 2000 <<<"$out" | cat -v)"
    ! LC_ALL=C grep -q $'[\x80-\x9f]' <<<"$out" || fail "$what let a C1 control of B's through"
    case $1 in
    *"without end"*)
        grep -q "more output of the root's owner left out" <<<"$out" || fail "$what did not tell the cut of B's output"
        [ "${#out}" -lt 400000 ] || fail "$what showed ${#out} bytes of B's output"
        ;;
    esac
    [ "$failed" = 1 ] || echo "    $what: ended $after s after B's program (code $code)"
    [ "$before" = 0 ] || failed=1
}

for number in "${!names[@]}"; do
    name=${names[$number]}
    stop_leftovers
    remove_root
    rm -rf "$root"
    install -d -o "$b" -g "$b" -m 0755 "$root"
    as_b mkdir -p "$system32"
    write_program "$ran/cardsvc.$$" "$number"
    # Root's set-up copies the service's program into B's system folder as B; B, who holds his host's
    # start lock (taken by the set-up after its copies, before /Service), puts his program in its place.
    as_b sh -c 'umask 077; : >"$1"' sh "$root/syshost.start.lock"
    setsid setpriv --reuid="$b" --regid="$b" --clear-groups flock "$root/syshost.start.lock" sh -c '
        for try in $(seq 1200); do
            [ -f "$1" ] && [ ! -L "$1" ] && mv -f "$1" "$1.real" && cp "$2" "$1.b" && mv -f "$1.b" "$1" && exit 0
            sleep 0.05
        done
        exit 1' sh "$system32/cardsvc" "$ran/cardsvc.$$" &
    watcher=$!
    root_run
    wait "$watcher" || fail "$name: B did not get to put his program in place: $out"
    watcher=
    check_run "$name" "set-up (/Service)" "is set up from the installation"
    stop_leftovers
    # The same program of B's gives the service's /UnregServer in root's --remove.
    root_run --remove
    check_run "$name" "--remove (/UnregServer)" "removed what the set-up made"
done
[ "$failed" = 0 ] || exit 1
echo "root's set-up and --remove of another user's root: what his service program left behind on their output keeps neither waiting"
