#!/usr/bin/env bash
# An elevated start through the real pkexec and polkit daemon: a second local user asks (kvelevate, as
# the suite's programs do) to start the root's device manager, driver installer and Java bridge set-up,
# whose actions come from the package's action file. polkit's rules let him start the device manager
# (it runs as root with his arguments), refuse him the driver installer, and leave the Java bridge
# set-up to an administrator's password with no agent to ask for it: both refused starts say why and
# run nothing.
#
#   polkit_elevated_start_test.sh BUILD SOURCES
#
# polkit reads its actions and rules, and pkexec finds the system bus, only at fixed places: a mount
# namespace of the test's own puts its action file, its rules and a private system bus (dbus-daemon
# with a configuration of the test's) there, seen by nothing outside it; the bus and polkitd end with
# the test, the mounts with the namespace. Needs root (to make the user and the namespace); says so and
# is skipped otherwise (test_users.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
build=$(cd "$1" && pwd) sources=$(cd "$2" && pwd)
if [ "${3:-}" != --inside ]; then
    skip_unless_root "no second local user or mount namespace can be made here"
    for tool in /usr/bin/pkexec /usr/lib/polkit-1/polkitd /usr/bin/dbus-daemon; do
        [ -x "$tool" ] || { echo "FAILED: $tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
    done
    [ -u /usr/bin/pkexec ] || { echo "FAILED: /usr/bin/pkexec is not setuid root" >&2; exit 1; }
    work=$(mktemp -d /tmp/kavira-elevation-XXXXXX)
    chmod 0755 "$work" # the user and the elevated programs pass through it
    # Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes a leftover one).
    user=kvt$$x0
    cleanup() {
        rm -rf "$work"
        userdel "$user" 2>/dev/null || true
        groupdel "$user" 2>/dev/null || true
    }
    trap cleanup EXIT
    make_test_user "$user"
    code=0
    USER_NAME=$user WORK=$work unshare --mount --propagation private bash "$0" "$build" "$sources" --inside || code=$?
    exit $code
fi

fail() {
    echo "FAILED: $*" >&2
    for log in "$WORK"/dbus.log "$WORK"/polkitd.log; do
        [ -s "$log" ] && { echo "== $log"; tail -n 20 "$log"; } >&2
    done
    exit 1
}
work=$WORK user=$USER_NAME
root=$work/root
install="$root/c/Program Files/VARNOX/Kavira Base Components"
mkdir -p "$install" "$work/bin" "$work/actions" "$work/rules" "$work/bus"
export KAVIRA_ROOT=$root

# The root's trust anchor and its programs, signed as the build signs the suite's: each writes who it
# runs as and its arguments.
"$build/bin/kvcodesign" trust "$build/signing/anchor.pub" >/dev/null || fail "the root's anchor cannot be set"
for program in "$install/devcenter" "$install/dpinst" "$work/bin/jvmdeploy"; do
    printf '#!/bin/sh\n{ id -u; for a in "$@"; do printf "%%s\\n" "$a"; done; } >"%s.ran"\n' "$work/$(basename "$program")" \
        >"$program"
    chmod 0755 "$program"
    "$build/bin/kvcodesign" sign "$build/signing/signer.cred" "$program" >/dev/null || fail "cannot sign $program"
done

# The package's action file for this root and programs folder, and the rules that decide for the user.
sed -e "s|@KAVIRA_ELEVATED_INSTALL_FOLDER@|$install|" -e "s|@KAVIRA_ELEVATED_HELPERDIR@|$work/bin|" \
    "$sources/platform/client/processes/com.varnox.kavira.policy.in" >"$work/actions/com.varnox.kavira.policy"
cat >"$work/rules/50-kavira-test.rules" <<RULES
polkit.addRule(function(action, subject) {
    if (subject.user != "$user") return polkit.Result.NOT_HANDLED;
    if (action.id == "com.varnox.kavira.elevate.devcenter") return polkit.Result.YES;
    if (action.id == "com.varnox.kavira.elevate.dpinst") return polkit.Result.NO;
    return polkit.Result.NOT_HANDLED;
});
RULES
cat >"$work/bus.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
CONF
mount --bind "$work/actions" /usr/share/polkit-1/actions
mount --bind "$work/rules" /etc/polkit-1/rules.d
mount --bind "$work/bus" /run/dbus

daemons=()
stop_daemons() {
    for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_daemons EXIT
# Each daemon ends with this shell however it ends (killed by a timeout included).
setpriv --pdeathsig KILL dbus-daemon --config-file="$work/bus.conf" --nofork --nopidfile </dev/null >"$work/dbus.log" 2>&1 &
daemons+=($!)
for try in $(seq 100); do [ -S /run/dbus/system_bus_socket ] && break; sleep 0.1; done
[ -S /run/dbus/system_bus_socket ] || fail "the private system bus did not start"
setpriv --pdeathsig KILL /usr/lib/polkit-1/polkitd --no-debug </dev/null >"$work/polkitd.log" 2>&1 &
daemons+=($!)
owned() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
        string:org.freedesktop.PolicyKit1 2>/dev/null | grep -q true
}
for try in $(seq 100); do owned && break; sleep 0.1; done
owned || fail "polkitd did not take its name on the private bus"

# The user's start, without a terminal (no agent of pkexec's own): its output in $out, its code in $code.
ask() {
    code=0
    out=$(setsid setpriv --reuid="$user" --regid="$user" --clear-groups env KAVIRA_ROOT="$root" \
        "$build/bin/kvelevate" "$@" </dev/null 2>&1) || code=$?
}
ran() { # name [seconds]: the program ran (it may still be starting when kvelevate returns)
    for try in $(seq $((${2:-10} * 10))); do [ -s "$work/$1.ran" ] && return 0; sleep 0.1; done
    return 1
}

ask 'C:\Program Files\VARNOX\Kavira Base Components\devcenter.exe' '/FIRMUPDATE "C:\fw 1.vrnx" /PORT 3'
[ "$code" = 0 ] && [ "$out" = started ] || fail "the device manager did not start elevated ($code): $out"
ran devcenter || fail "the device manager did not run"
[ "$(cat "$work/devcenter.ran")" = "$(printf '0\n/FIRMUPDATE\nC:\\fw 1.vrnx\n/PORT\n3')" ] ||
    fail "the device manager ran as another user or with other arguments: $(cat "$work/devcenter.ran")"
echo "    the device manager started as root with the user's arguments"

ask dpinst.exe '/PATH "C:\drivers"'
[ "$code" = 1 ] || fail "the refused driver installer was taken as started: $out"
grep -qF "kavira: elevated start of dpinst.exe refused: polkit did not authorize it" <<<"$out" &&
    grep -qF "Not authorized" <<<"$out" || fail "the refusal did not say why: $out"
echo "    the driver installer, refused by polkit's rules: $(grep kavira: <<<"$out")"

ask jvmdeploy /s
[ "$code" = 1 ] || fail "the Java bridge set-up without an agent was taken as started: $out"
grep -qF "kavira: elevated start of jvmdeploy refused: polkit did not authorize it" <<<"$out" &&
    grep -qE "No authentication agent found|Error creating textual authentication agent" <<<"$out" ||
    fail "the refusal did not say why: $out"
echo "    the Java bridge set-up, with no agent to ask the password: $(grep kavira: <<<"$out")"
! ran dpinst 1 && ! ran jvmdeploy 1 || fail "a refused program ran"
echo "polkit elevated start: passed"
