#!/usr/bin/env bash
# kavira-setup of an installation against a second local user, in a root of its owner's alone (0755) and
# in a shared one (1777): two throw-away users, A owns the root and runs the set-up, B plants folders,
# records and links where the set-up works (as B himself where the root lets him, else left there as
# his). The set-up refuses every one of them by name and fills, follows or removes nothing of theirs; its
# own files get fixed modes whatever A's umask, so that the host honours them; --remove stops what runs
# in the root before it says so.
#
#   other_user_setup_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup, kvreg and kvsc, share/kavira the
# set-up's list). Needs root (to make the users); says so and is skipped otherwise (exit 77,
# test_users.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
begin_other_user_test other-user "$1"
# Named as the tests' other throw-away users, so that scripts/sweep_test_users.sh removes them when this
# run is killed before its clean-up.
a=kvt$$x0 b=kvt$$x1
cleanup() {
    for root in "$work"/root-*; do
        [ -d "$root" ] || continue
        setpriv --reuid="$a" --regid="$a" --clear-groups env KAVIRA_ROOT="$root" "$prefix/bin/kavira-setup" --remove \
            >/dev/null 2>&1 || true
    done
    rm -rf "$work"
    userdel "$a" 2>/dev/null || true
    userdel "$b" 2>/dev/null || true
    groupdel "$a" 2>/dev/null || true
    groupdel "$b" 2>/dev/null || true
}
trap cleanup EXIT
for user in "$a" "$b"; do
    make_test_user "$user"
done
buid=$(id -u "$b")
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
as_a() { setpriv --reuid="$a" --regid="$a" --clear-groups env PATH="$prefix/bin:$PATH" KAVIRA_ROOT="$root" "$@"; }
as_b() { setpriv --reuid="$b" --regid="$b" --clear-groups "$@"; }
setup_a() { # [umask] [--remove]: A's set-up of $root, its output in $out, its exit code in $code
    local mask=022
    case ${1:-} in 0*) mask=$1 && shift ;; esac
    code=0
    out=$(as_a sh -c 'umask "$1"; shift; exec "$@"' sh "$mask" kavira-setup "$@" 2>&1) || code=$?
}
mkdir -p "$work/a-home"
chown "$a:$a" "$work/a-home"
precious=$work/a-home/precious
fresh_root() { # mode name: a new root of A's
    root=$work/root-$2
    install -d -o "$a" -g "$a" -m "$1" "$root"
    as_a sh -c 'echo "my thesis" >"$1"; chmod 0644 "$1"' sh "$precious"
}
# plant KIND PATH [TARGET]: B's folder (dir), file (file) or link (link) at PATH: made by B where the root
# lets him (1777), else made and given to him, as one left from before.
plant() {
    local kind=$1 path=$2 target=${3:-}
    if [ "$mode" = 1777 ]; then
        case $kind in
        dir) as_b mkdir -m 0777 "$path" ;;
        file) as_b sh -c 'printf "%s\n" "$2" >"$1"; chmod 0666 "$1"' sh "$path" "$target" ;;
        link) as_b ln -s "$target" "$path" ;;
        esac
    else
        case $kind in
        dir) mkdir -m 0777 "$path" ;;
        file) printf '%s\n' "$target" >"$path" && chmod 0666 "$path" ;;
        link) ln -s "$target" "$path" ;;
        esac
        chown -h "$b:$b" "$path"
    fi
}
intact() { [ "$(cat "$precious")" = "my thesis" ] || fail "$1: A's file was changed or removed"; }
runs_in_root() { # the processes whose program lies in $root
    local pid exe
    for pid in /proc/[0-9]*; do
        exe=$(readlink "$pid/exe" 2>/dev/null) || continue
        case $exe in "$root"/*) echo "${pid#/proc/} $exe" ;; esac
    done
}

for mode in 0755 1777; do
    echo "== a root of mode $mode"

    # A folder of B's where the set-up would make the drive, or deeper, or a link of his there: refused
    # by name, nothing written into it, nothing of his followed.
    for where in c c/Windows c/Windows/System32 link; do
        fresh_root "$mode" "$mode-folder"
        case $where in
        link)
            mkdir -m 0777 "$work/root-$mode-folder-b"
            chown "$b:$b" "$work/root-$mode-folder-b"
            plant link "$root/c" "$work/root-$mode-folder-b"
            refused=$root/c why="it is a symbolic link"
            ;;
        c) plant dir "$root/c" && refused=$root/c why="it belongs to uid $buid" ;;
        *)
            install -d -o "$a" -g "$a" -m 0755 "$root/$(dirname "$where")"
            [ "$mode" = 0755 ] || chmod 1777 "$root/$(dirname "$where")" # so that B can make his folder there
            plant dir "$root/$where"
            [ "$mode" = 0755 ] || chmod 0755 "$root/$(dirname "$where")"
            refused=$root/$where why="it belongs to uid $buid"
            ;;
        esac
        setup_a
        [ "$code" = 1 ] || fail "B's $where: the set-up ended with $code: $out"
        grep -qF "refused $refused: $why" <<<"$out" || fail "B's $where: the set-up did not name it: $out"
        if [ $where = link ]; then
            [ -z "$(ls -A "$work/root-$mode-folder-b")" ] || fail "B's link: the set-up wrote where it points"
        else
            [ -z "$(ls -A "$refused")" ] || fail "B's $where: the set-up wrote into his folder"
        fi
        echo "    B's $where refused: $(grep -F refused <<<"$out")"
        setup_a --remove
        rm -rf "$root" "$work/root-$mode-folder-b"
    done

    # A record of B's (or one of A's that others may write, as an umask of 000 made it): neither the set-up
    # nor --remove uses it, and A's file it names stays.
    for record in b-record open-record; do
        fresh_root "$mode" "$mode-record"
        if [ $record = b-record ]; then
            plant file "$root/kavira-setup.record" "file $precious"
            why="it belongs to uid $buid"
        else
            as_a sh -c 'umask 000; printf "file %s\n" "$1" >"$2"' sh "$precious" "$root/kavira-setup.record"
            why="other users may write it"
        fi
        for run in set-up --remove; do
            if [ $run = set-up ]; then setup_a; else setup_a --remove; fi
            [ "$code" = 1 ] || fail "$record: $run ended with $code: $out"
            grep -qF "refused $root/kavira-setup.record: $why" <<<"$out" || fail "$record: $run did not name it: $out"
            intact "$record, $run"
        done
        echo "    $record refused by the set-up and --remove; A's file kept"
        rm -rf "$root"
    done

    # A record of A's own that names a file outside the root: --remove keeps that file.
    fresh_root "$mode" "$mode-outside"
    setup_a
    [ "$code" = 0 ] || fail "the set-up of a fresh root ended with $code: $out"
    as_a sh -c 'printf "file %s\n" "$1" >>"$2"' sh "$precious" "$root/kavira-setup.record"
    setup_a --remove
    intact "a record line outside the root"
    grep -qF "kept $precious: it lies outside the root" <<<"$out" || fail "--remove did not say it kept $precious: $out"
    echo "    a record line outside the root: kept"
    rm -rf "$root"

    # B's links where the set-up writes its record and its list of privileged users.
    fresh_root "$mode" "$mode-links"
    plant link "$root/kavira-setup.record.new" "$precious"
    plant link "$root/privileged_uids" "$precious"
    setup_a
    [ "$code" = 1 ] || fail "B's links: the set-up ended with $code: $out"
    grep -qF "refused $root/privileged_uids: it is a symbolic link" <<<"$out" || fail "B's links: $out"
    intact "B's links"
    rm -f "$root/privileged_uids"
    setup_a
    [ "$code" = 0 ] || fail "B's link at the record's old new name: the set-up ended with $code: $out"
    intact "B's link at kavira-setup.record.new"
    echo "    B's links at kavira-setup.record.new and privileged_uids: nothing written through them"
    setup_a --remove
    rm -rf "$root"

    # A's umask does not reach the set-up's own files: the host honours them and A administers his root.
    for mask in 002 000; do
        fresh_root "$mode" "$mode-umask"
        setup_a "$mask"
        [ "$code" = 0 ] || fail "umask $mask: the set-up ended with $code: $out"
        for file in privileged_uids kavira-setup.record; do
            [ "$(stat -c %a "$root/$file")" = 644 ] || fail "umask $mask: $file is $(stat -c %a "$root/$file")"
        done
        bad=$(find "$root/c" -perm /022 | head -3)
        [ -z "$bad" ] || fail "umask $mask: others may write $bad"
        as_a kvreg add 'HKLM\Software\VARNOX\Kavira Base Components' /v LangID /d EN >/dev/null ||
            fail "umask $mask: A may not write the machine's registry of his root"
        echo "    umask $mask: privileged_uids and the record 644, A writes HKLM"
        setup_a --remove
        rm -rf "$root"
    done

    # --remove stops what runs in the root (the service the host started, the info keeper, the host)
    # before it says the root is gone.
    fresh_root "$mode" "$mode-running"
    setup_a
    [ "$code" = 0 ] || fail "the set-up ended with $code: $out"
    as_a kvsc start cardsvc >/dev/null || fail "the service did not start"
    keeper=$(find "$root" -name infokeeper -type f | head -1)
    [ -n "$keeper" ] || fail "no infokeeper in the root"
    as_a sh -c 'exec "$1" "Kavira Test 1" </dev/null >/dev/null 2>&1 &' sh "$keeper"
    for try in $(seq 100); do
        running=$(runs_in_root)
        [ "$(grep -c . <<<"$running")" -ge 2 ] && break
        sleep 0.1
    done
    [ "$(grep -c . <<<"$running")" -ge 2 ] || fail "the service and the info keeper do not run: $running"
    setup_a --remove
    [ "$code" = 0 ] || fail "--remove ended with $code: $out"
    left=$(runs_in_root)
    [ -z "$left" ] || fail "--remove said '$out' while these still run: $left"
    [ ! -e "$root/c" ] || fail "the root's folders are still there"
    echo "    --remove ended $(grep -c . <<<"$running") programs of the root and its host first"
done
echo "the set-up refuses another user's folders, records and links"
