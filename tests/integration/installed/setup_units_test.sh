#!/usr/bin/env bash
# kavira-setup's systemd units.
#
#   setup_units_test.sh PREFIX links     (any user)
#   setup_units_test.sh PREFIX systemd   (root only; a skip, code 77, otherwise)
#
# links: --remove with --units FOLDER takes away every link in FOLDER's *.wants folders that points to a
# unit it takes away (absolute, as systemctl enable and the package's install make them, or relative),
# follows no link (a .wants folder that is a link is not entered) and leaves every other link.
#
# systemd: the machine-wide root set up by root, with and without /run/systemd/system, played in a mount
# namespace of the test's own (fresh folders over /var/lib, /run and /etc/systemd/system, and a stand-in
# systemctl that notes its arguments), so that the machine's own root, units and systemd are never
# touched. Where systemd runs, the set-up reloads, enables and starts the units and names the display
# with 'systemctl edit'; where it does not, it starts nothing, says so and prints the commands that start
# the root's host and service by hand, which start them. --remove then leaves no dangling link in
# /etc/systemd/system, whether systemd runs or not.
#
# PREFIX: an installation or the build tree (bin/ holds kavira-setup and kvsc, share/kavira the set-up's
# list).
set -euo pipefail
prefix=$(cd "$1" && pwd)
mode=$2
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# kavira-setup with its arguments: its output in $out, its exit code in $code; bounded.
setup() {
    code=0
    out=$(timeout 120 "$prefix/bin/kavira-setup" "$@" 2>&1) || code=$?
}
# The links that are left pointing nowhere below $1 (none is followed).
dangling() { find "$1" -xtype l; }

case $mode in
links)
    work=$(mktemp -d /tmp/kavira-units-XXXXXX)
    chmod 0755 "$work"
    root=$work/root units=$work/units
    export KAVIRA_ROOT=$root
    trap 'timeout 120 "$prefix/bin/kavira-setup" --remove --units "$units" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
    setup --units "$units"
    [ "$code" = 0 ] || fail "the set-up ended with $code: $out"
    for unit in kavira-syshost.service kavira-cardsvc.service; do
        [ -f "$units/$unit" ] || fail "the set-up wrote no $units/$unit: $out"
    done
    # The links enabling makes, and links that are not the set-up's to take away: to a unit of another
    # name, to a file of the same name elsewhere, and a link in a .wants folder reached through a link.
    mkdir -p "$units/multi-user.target.wants" "$units/graphical.target.wants" "$work/elsewhere/x.target.wants"
    ln -s "$units/kavira-syshost.service" "$units/multi-user.target.wants/kavira-syshost.service"
    ln -s "$units/kavira-cardsvc.service" "$units/multi-user.target.wants/kavira-cardsvc.service"
    ln -s ../kavira-cardsvc.service "$units/graphical.target.wants/kavira-cardsvc.service"
    echo "[Unit]" >"$units/other.service"
    ln -s "$units/other.service" "$units/multi-user.target.wants/other.service"
    echo "[Unit]" >"$work/elsewhere/kavira-syshost.service"
    ln -s "$work/elsewhere/kavira-syshost.service" "$units/graphical.target.wants/kavira-syshost.service"
    ln -s "$units/kavira-syshost.service" "$work/elsewhere/x.target.wants/kavira-syshost.service"
    ln -s "$work/elsewhere/x.target.wants" "$units/x.target.wants"
    setup --remove --units "$units"
    [ "$code" = 0 ] || fail "--remove ended with $code: $out"
    left=$(dangling "$units")
    [ -z "$left" ] || fail "--remove left links to the units it took away: $left"
    for kept in "$units/multi-user.target.wants/other.service" "$units/graphical.target.wants/kavira-syshost.service" \
        "$work/elsewhere/x.target.wants/kavira-syshost.service" "$units/x.target.wants"; do
        [ -L "$kept" ] || fail "--remove took away $kept, which is no link to a unit it removed"
    done
    echo "--remove takes away the links to its units in *.wants (absolute and relative), follows none, keeps the others"
    ;;

systemd)
    if [ "$(id -u)" != 0 ]; then
        echo "not root: no mount namespace of the test's own can be made here, left out"
        exit 77
    fi
    if [ ! -d /etc/systemd/system ] || [ ! -x /usr/bin/systemctl ]; then
        echo "no /etc/systemd/system or /usr/bin/systemctl to stand in for here, left out"
        exit 77
    fi
    work=$(mktemp -d /tmp/kavira-systemd-XXXXXX)
    chmod 0755 "$work"
    trap 'rm -rf "$work"' EXIT
    printf '#!/bin/sh\necho "$*" >>%s/systemctl.log\n' "$work" >"$work/systemctl"
    chmod 0755 "$work/systemctl"
    for systemd in runs absent; do
        echo "== systemd $systemd"
        : >"$work/systemctl.log"
        timeout -k 5 280 unshare --mount --propagation private bash "$self" "$prefix" inside "$work" "$systemd"
    done
    ;;

inside)
    # In the test's own mount namespace: $3 the work folder, $4 whether systemd runs.
    work=$3 systemd=$4
    # The root takes the installation's copies: a folder on disk of the test's own, not memory.
    install -d -m 0755 "$work/var-lib"
    mount --bind "$work/var-lib" /var/lib
    mount -t tmpfs -o size=1m,mode=0755 kavira-test /run
    mount -t tmpfs -o size=1m,mode=0755 kavira-test /etc/systemd/system
    mount --bind "$work/systemctl" /usr/bin/systemctl
    if [ -e /bin/systemctl ] && [ ! /bin/systemctl -ef /usr/bin/systemctl ]; then
        mount --bind "$work/systemctl" /bin/systemctl
    fi
    [ "$systemd" = absent ] || mkdir -p /run/systemd/system
    unset KAVIRA_ROOT
    root=/var/lib/kavira units=/etc/systemd/system
    lock=$root/syshost.lock
    # What this test started in its namespace ends with it: the root's programs first by --remove, then
    # whatever of the installation still runs here.
    cleanup() {
        timeout 120 "$prefix/bin/kavira-setup" --remove >/dev/null 2>&1 || true
        local ours pid
        ours=$(readlink /proc/self/ns/mnt)
        for pid in /proc/[0-9]*; do
            [ "$(readlink "$pid/ns/mnt" 2>/dev/null)" = "$ours" ] || continue
            case $(readlink "$pid/exe" 2>/dev/null) in "$prefix"/* | "$root"/*) kill -9 "${pid#/proc/}" 2>/dev/null || true ;; esac
        done
    }
    trap cleanup EXIT
    host_runs() { [ -e "$lock" ] && ! flock -n "$lock" true 2>/dev/null; }
    setup
    [ "$code" = 0 ] || fail "the set-up ended with $code: $out"
    echo "$out" | sed 's/^/    set-up: /'
    for unit in kavira-syshost.service kavira-cardsvc.service; do
        [ -f "$units/$unit" ] || fail "no $units/$unit: $out"
    done
    if [ "$systemd" = runs ]; then
        grep -qx "daemon-reload" "$work/systemctl.log" &&
            grep -qx "enable --now kavira-syshost.service kavira-cardsvc.service" "$work/systemctl.log" ||
            fail "systemctl was not asked to reload and enable the units: $(cat "$work/systemctl.log")"
        grep -qF "'systemctl edit kavira-syshost.service' with Environment=DISPLAY=:0" <<<"$out" ||
            fail "no advice to name the display in the host's unit: $out"
        ! grep -qF "systemd does not run" <<<"$out" && ! grep -qF "by hand" <<<"$out" ||
            fail "the set-up said systemd does not run where it does: $out"
    else
        [ ! -s "$work/systemctl.log" ] || fail "systemctl was run where systemd does not: $(cat "$work/systemctl.log")"
        grep -qF "systemd does not run here (no /run/systemd/system): the units are written to $units, nothing is started" <<<"$out" ||
            fail "the set-up did not say that systemd does not run: $out"
        ! grep -qF "systemctl" <<<"$out" || fail "the set-up advised systemctl where systemd does not run: $out"
        ! host_runs || fail "the root's host runs after a set-up where systemd does not"
        # The commands printed to start the host and the service by hand: the indented lines after the
        # line that names them.
        commands=$(sed -n '/by hand/,/^[^ ]/p' <<<"$out" | sed -n 's/^    //p')
        [ "$(grep -c . <<<"$commands")" = 1 ] && grep -q "^DISPLAY=:0 KAVIRA_ROOT=$root .*kvsc start cardsvc --wait 30$" <<<"$commands" ||
            fail "no commands that start the host and the service by hand: $out"
        while IFS= read -r command; do
            timeout 60 sh -c "$command" || fail "'$command' ended with $?"
        done <<<"$commands"
        query=$(timeout 30 "$prefix/bin/kvsc" query cardsvc 2>&1) || true
        grep -q "STATE *: 4  RUNNING" <<<"$query" && host_runs ||
            fail "the commands printed did not start the host and the service: $query"
        echo "    the commands printed started the host and the service"
    fi
    # The links enabling the units (systemctl enable's, or the package's install's where systemd does
    # not run): --remove takes them away with the units, whether systemd runs or not.
    mkdir -p "$units/multi-user.target.wants"
    for unit in kavira-syshost.service kavira-cardsvc.service; do
        ln -s "$units/$unit" "$units/multi-user.target.wants/$unit"
    done
    : >"$work/systemctl.log"
    setup --remove
    [ "$code" = 0 ] || fail "--remove ended with $code: $out"
    left=$(dangling "$units")
    [ -z "$left" ] || fail "--remove left links pointing nowhere: $left"
    [ ! -e "$root" ] && ! host_runs || fail "--remove left the root or its host: $out"
    if [ "$systemd" = runs ]; then
        grep -qxE "disable --now (kavira-syshost.service kavira-cardsvc.service|kavira-cardsvc.service kavira-syshost.service)" \
            "$work/systemctl.log" ||
            fail "systemctl was not asked to disable the units: $(cat "$work/systemctl.log")"
    else
        [ ! -s "$work/systemctl.log" ] || fail "--remove ran systemctl where systemd does not run: $(cat "$work/systemctl.log")"
    fi
    echo "    --remove: no link left pointing nowhere, the root and its host gone"
    ;;
*)
    echo "usage: setup_units_test.sh PREFIX links|systemd" >&2
    exit 2
    ;;
esac
