#!/usr/bin/env bash
# The suite as installed, run from the installation alone: kavira-setup makes a root (twice: the second run
# changes nothing), the programs answer --help with their usage, each program in bin/ has its manual page,
# the launcher kavira-devcenter runs the root's device manager, the menu entry is valid with its icon in the
# icon theme, the components are in its registry, a CT-API program built against the installed
# reader library runs a session with a simulated vinta, the PC/SC service (started with kvsc) serves a
# PC/SC exchange to a Linux PC/SC tool through kvpcscd, the signature API's C example built with the
# installed pkg-config file signs a document that openssl verifies, the installed PIN prompt plays its key
# sound from the root's system folder through a recording sound output, and kavira-setup --remove takes
# the root away.
#
#   installed_suite_test.sh --install BUILD SOURCES
#   installed_suite_test.sh PREFIX WORK SOURCES [TOOLS [HIDDEN...]]
#
# --install: installs the build (cmake --install) into a temporary prefix, checks that polkit's action file
# names the prefix's programs, and runs the test on it with the build and source trees hidden, then removes
# the prefix. PREFIX: the installation (cmake --install's
# prefix, or usr/ of a package unpacked with dpkg -x); WORK: an empty folder of the run's own; SOURCES: the
# source tree (the example and the CT-API program are built from it before anything is hidden); TOOLS: the
# build's program folder, for the test's PIN prompt feeder (kvpromptfeed plays the service's side of a
# prompt; it runs on the installed libraries); HIDDEN: folders (the build and the source tree) covered by
# empty ones while the installed suite runs, where user and mount namespaces are available.
set -euo pipefail

if [ "${1:-}" = --install ]; then
    build=$(cd "$2" && pwd) sources=$(cd "$3" && pwd)
    temp=$(mktemp -d /tmp/kavira-installed-XXXXXX)
    chmod 0755 "$temp" # the PIN prompt's user reads the installation
    trap 'rm -rf "$temp"' EXIT
    mkdir "$temp/work"
    "${CMAKE:-cmake}" --install "$build" --prefix "$temp/prefix" >"$temp/install.log" 2>&1 || { cat "$temp/install.log"; exit 1; }
    # polkit's action names the programs of this prefix (signed, as only a signed one starts elevated), and
    # the install says that polkit, which reads /usr's actions alone, needs the file copied there.
    policy=$temp/prefix/share/polkit-1/actions/com.varnox.kavira.policy
    grep -qF ">$temp/prefix/libexec/kavira/jvmdeploy</annotate>" "$policy" || { echo "FAILED: $policy names another jvmdeploy" >&2; exit 1; }
    [ -f "$temp/prefix/libexec/kavira/jvmdeploy.sig" ] || { echo "FAILED: the installed jvmdeploy is not signed" >&2; exit 1; }
    grep -qF "polkit reads its actions from /usr/share/polkit-1/actions only" "$temp/install.log" ||
        { echo "FAILED: the install did not say where polkit reads its actions" >&2; exit 1; }
    bash "$0" "$temp/prefix" "$temp/work" "$sources" "$build/bin" "$build" "$sources"
    exit
fi

if [ "${1:-}" = --inside ]; then
    shift
    prefix=$1 work=$2
    shift 2
    for folder in "$@"; do mount -t tmpfs -o size=1m,mode=0755 kavira-hidden "$folder"; done
else
    prefix=$(cd "$1" && pwd) work=$(cd "$2" && pwd) sources=$3 tools=${4:-}
    shift 3
    [ $# -gt 0 ] && shift
    mkdir -p "$work/tools"
    # Built before the trees are hidden, against the installation only.
    cc -std=c11 -Wall -Wextra -Werror "$sources/tests/integration/installed/ctapi_session.c" -o "$work/tools/ctapi_session" \
        -L"$prefix/lib" -lrdrlink32 -Wl,-rpath,"$prefix/lib"
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" sh -c 'cc -std=c11 -Wall -Wextra -Werror "$1" -o "$2" $(pkg-config --cflags --libs quillet libcrypto) -Wl,-rpath,"$3"' \
        sh "$prefix/share/doc/kavira/quillet/examples/sign_file.c" "$work/tools/sign_file" "$prefix/lib"
    [ -z "$tools" ] || cp "$tools/kvpromptfeed" "$work/tools/"
    cp "$0" "$work/tools/installed_suite_test.sh"
    # A mount namespace of the run's own (root needs no user namespace for it, and keeps its rights there).
    namespace=(unshare --mount)
    [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-current-user --mount)
    if [ $# -gt 0 ] && "${namespace[@]}" true 2>/dev/null; then
        echo "the build and source trees are hidden while the installed suite runs"
        exec "${namespace[@]}" bash "$work/tools/installed_suite_test.sh" --inside "$prefix" "$work" "$@"
    fi
    [ $# -eq 0 ] || echo "no user namespaces here: the build and source trees stay visible"
fi

export KAVIRA_ROOT=$work/root PATH="$prefix/bin:$PATH"
unset DISPLAY WAYLAND_DISPLAY KAVIRA_SYSHOST LD_LIBRARY_PATH
export QT_QPA_PLATFORM=offscreen
root=$KAVIRA_ROOT
fail() {
    echo "FAILED: $*" >&2
    for log in "$root"/c/logs/*.log "$root/log/syshost.log"; do
        [ -f "$log" ] && { echo "== $log (last lines)"; tail -n 25 "$log"; } >&2
    done
    exit 1
}
# Whatever happens, the root's service and host end with the run: the set-up made the root, --remove
# takes it away whole and stops its host.
trap 'kvsc stop cardsvc >/dev/null 2>&1 || true; kavira-setup --remove --units "$work/units" >/dev/null 2>&1 || true' EXIT
retry() { # seconds command...: runs the command until it succeeds, at most that long
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $end ] || return 1
        sleep 0.2
    done
}

echo "== kavira-setup from $prefix (with the systemd units of the root in a folder of the run's own)"
kavira-setup --units "$work/units" || fail "kavira-setup"
record=$(md5sum <"$root/kavira-setup.record")
kavira-setup --units "$work/units" >/dev/null || fail "kavira-setup, second run"
[ "$(md5sum <"$root/kavira-setup.record")" = "$record" ] || fail "the second run changed the record"
cmp -s "$root/c/Windows/System32/vrnx_key.wav" "$prefix/share/kavira/vrnx_key.wav" || fail "vrnx_key.wav not installed in the root"

if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$work/units/kavira-syshost.service" "$work/units/kavira-cardsvc.service" ||
        fail "systemd-analyze verify"
    echo "    systemd-analyze verify: $(ls "$work/units" | tr '\n' ' ')"
fi

echo "== the programs' usage asked for, the device manager through its launcher"
for program in kavira-setup kvsc kvsim bankini jvmdeploy; do
    "$program" --help >"$work/help.txt" 2>&1 || fail "$program --help: $(cat "$work/help.txt")"
    grep -q "^usage: $program" "$work/help.txt" || fail "$program --help printed no usage"
done
# /TEST ends at once: the launcher found and ran the root's device manager, with its libraries.
timeout 60 kavira-devcenter /TEST >"$work/devcenter.txt" 2>&1 || fail "kavira-devcenter /TEST: $(cat "$work/devcenter.txt")"
echo "    kavira-setup, kvsc, kvsim, bankini, jvmdeploy --help: usage, exit 0; kavira-devcenter /TEST: exit 0"
for program in "$prefix"/bin/*; do
    # A signature lies beside the program it signs in the private folder, which bin/ links to.
    [[ $program == *.sig ]] && fail "bin/$(basename "$program"): a signature in bin/, where every file is a program"
    [ -f "$prefix/share/man/man1/$(basename "$program").1.gz" ] || fail "no manual page for bin/$(basename "$program")"
done
[ "$(readlink -f "$prefix/bin/jvmdeploy")" = "$(readlink -f "$prefix/libexec/kavira/jvmdeploy")" ] &&
    [ -f "$prefix/libexec/kavira/jvmdeploy.sig" ] || fail "bin/jvmdeploy is no link to the signed libexec/kavira/jvmdeploy"
echo "    a manual page for each program in bin/, no signature among them (jvmdeploy's beside it in libexec/kavira)"
if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$prefix/share/applications/kavira-devcenter.desktop" || fail "desktop-file-validate"
    echo "    desktop-file-validate: share/applications/kavira-devcenter.desktop"
fi
# The entry's icon is in the icon theme, a PNG of its folder's size in each.
icon=$(sed -n 's/^Icon=//p' "$prefix/share/applications/kavira-devcenter.desktop")
[ -n "$icon" ] || fail "the menu entry names no icon"
for size in 16 32; do
    png="$prefix/share/icons/hicolor/${size}x$size/apps/$icon.png"
    [ -f "$png" ] || fail "no icon $icon in share/icons/hicolor/${size}x$size/apps"
    [ "$(od -An -tx1 -j16 -N8 "$png" | tr -d ' \n')" = "$(printf '%08x%08x' "$size" "$size")" ] ||
        fail "share/icons/hicolor/${size}x$size/apps/$icon.png is no PNG of $size pixels"
done
echo "    the menu entry's icon $icon: share/icons/hicolor/{16x16,32x32}/apps"

echo "== the components in the registry"
components=$(kvreg query 'HKLM\Software\VARNOX' /s)
echo "$components" | grep -E 'Version|HttpName' | sed 's/^/    /'
for text in 'Kavira Base Components' 'Kavira Control Center' 'Quillet signature API' 'HttpName    REG_SZ    BASE' \
    'HttpName    REG_SZ    DEVCENTER' 'HttpName    REG_SZ    QUILLET' 'Version    REG_SZ    1.0.0.0'; do
    grep -q "$text" <<<"$components" || fail "no $text among the components"
done

echo "== a CT-API session with a simulated vinta"
reader=$(kvsim plug vinta | cut -d' ' -f1)
kvsim insert "$reader" processor
session() { "$work/tools/ctapi_session" 52 >"$work/ctapi.txt" 2>&1; }
retry 30 session || { cat "$work/ctapi.txt"; fail "the CT-API session"; }
sed 's/^/    /' "$work/ctapi.txt"

echo "== the PC/SC service started with kvsc, a PC/SC exchange through kvpcscd"
kvsc start cardsvc | sed 's/^/    /'
kvsc query | grep -q '^SERVICE_NAME: cardsvc$' || fail "kvsc query lists no cardsvc"
apdu='00 A4 04 0C 08 D2 76 00 01 99 4B 56 01'
status=0
exchange() {
    status=0
    kvpcscd --reader 0 -- opensc-tool -r 0 -s "$apdu" >"$work/pcsc.txt" 2>&1 || status=$?
    [ $status = 125 ] || grep -q 'SW1=0x90, SW2=0x00' "$work/pcsc.txt"
}
retry 60 exchange || { cat "$work/pcsc.txt"; fail "the PC/SC exchange"; }
if [ $status = 125 ]; then
    echo "    no private pcscd can run here (kvpcscd: 125): the PC/SC exchange is left out"
else
    grep -E 'Sending|Received' "$work/pcsc.txt" | sed 's/^/    /'
fi

echo "== a signature with the signature API's example, verified by openssl"
kvsim remove "$reader"
kvsim insert "$reader" signature
mkdir -m 0755 "$root/c/zka"
echo "Auftrag 4711: 1.250,00 EUR an Muster GmbH" >"$work/document.txt"
before=$(kvsim log "$reader" 60 | grep -c 'on the keypad' || true)
# As an application without a desktop: the PIN on the reader is the consent.
ZKA_SIG_HOME="$root/c/zka" QT_QPA_PLATFORM= timeout 120 "$work/tools/sign_file" "$work/document.txt" "$work/document.sig" \
    "$work/certificate.der" >"$work/sign.txt" 2>&1 &
signer=$!
prompted() { [ "$(kvsim log "$reader" 60 | grep -c 'on the keypad' || true)" -gt "$before" ]; }
retry 90 prompted || { kill "$signer" 2>/dev/null; cat "$work/sign.txt"; fail "no PIN entry on the vinta"; }
kvsim pin "$reader" 123456
wait "$signer" || { cat "$work/sign.txt"; fail "the signature"; }
sed 's/^/    /' "$work/sign.txt"
openssl x509 -inform DER -in "$work/certificate.der" -noout -pubkey >"$work/key.pem"
verdict=$(openssl dgst -sha256 -verify "$work/key.pem" -signature "$work/document.sig" "$work/document.txt")
echo "    openssl: $verdict"
[ "$verdict" = "Verified OK" ] || fail "openssl does not verify the signature"

if [ -x "$work/tools/kvpromptfeed" ]; then
    echo "== the PIN prompt's key sound from the root's system folder (a recording sound output)"
    kvreg add 'HKLM\Software\VARNOX\Kavira Base Components' /v BeepOnSecurePin /t REG_DWORD /d 1 >/dev/null
    # The prompt runs as the console user, never as root: as root, the test's console user is nobody.
    as=() console=$(id -u)
    if [ "$console" = 0 ]; then
        console=$(id -u nobody)
        as=(setpriv --reuid="$console" --regid="$(id -g nobody)" --clear-groups)
    fi
    echo "$console" >"$root/console_uid"
    mkdir -m 1777 "$work/sound"
    printf 'pcm.!default {\n  type file\n  slave.pcm { type null }\n  file "%s"\n  format "wav"\n  truncate false\n}\n' \
        "$work/sound/heard.wav" >"$work/sound/alsa.conf"
    LD_LIBRARY_PATH="$prefix/lib/kavira" "$work/tools/kvpromptfeed" --uid "$console" --name-file "$work/pipe_name" \
        --wait-ms 20000 20010000:41040300000080011e 10200007 sleep:500 stop:20020000:9000 >"$work/feed.txt" 2>&1 &
    feeder=$!
    retry 20 test -s "$work/pipe_name" || { kill "$feeder"; fail "the prompt's pipe was not made"; }
    ALSA_CONFIG_PATH="$work/sound/alsa.conf" timeout 60 "${as[@]}" "$root/c/Windows/System32/cardprompt" \
        -p "$(cat "$work/pipe_name")" -r "Pinpad Reader 53" >"$work/prompt.txt" 2>&1 ||
        fail "the prompt: $(cat "$work/prompt.txt")"
    wait "$feeder" || fail "the feeder: $(cat "$work/feed.txt")"
    [ -s "$work/sound/heard.wav" ] || fail "the prompt played nothing"
    # The sound heard is the installed file's: its samples after the 44-byte header. The prompt's end
    # cuts a sound still playing (on a loaded machine the play may not be through half a second after
    # the key), so what was heard is the file's samples from their start, as far as it got.
    heard=$(($(stat -c %s "$work/sound/heard.wav") - 44))
    [ "$heard" -gt 0 ] || fail "the prompt played no samples"
    cmp -s -n "$heard" <(tail -c +45 "$work/sound/heard.wav") <(tail -c +45 "$prefix/share/kavira/vrnx_key.wav") ||
        fail "the sound heard is not the installed vrnx_key.wav"
    echo "    heard $heard bytes of samples, those of $prefix/share/kavira/vrnx_key.wav ($(($(stat -c %s "$prefix/share/kavira/vrnx_key.wav") - 44)))"
fi

echo "== kvsc stop, kavira-setup --remove"
stopped=$SECONDS
kvsc stop cardsvc --wait 120 >"$work/stop.txt" || { cat "$work/stop.txt"; fail "the service did not stop"; }
echo "    $(grep STATE "$work/stop.txt" | tr -s ' ') after $((SECONDS - stopped)) s"
trap - EXIT
kavira-setup --remove --units "$work/units"
[ ! -e "$root" ] || fail "the root is still there after --remove"
[ ! -e "$work/units" ] || [ -z "$(ls -A "$work/units")" ] || fail "units left after --remove"
echo "== a root that was there before: the set-up keeps what it found, --remove takes only what it made"
own=$work/own
mkdir -m 0755 "$own"
echo "mine" >"$own/notes.txt"
KAVIRA_ROOT=$own kvreg add 'HKLM\Software\VARNOX\Kavira Base Components' /v InstallDir /d 'D:\Kavira' >/dev/null
KAVIRA_ROOT=$own kvreg add 'HKLM\Software\VARNOX\Kavira Base Components' /v LangID /d EN >/dev/null
KAVIRA_ROOT=$own kavira-setup >/dev/null || fail "kavira-setup on a root that was there"
[ "$(KAVIRA_ROOT=$own kvreg query 'HKLM\Software\VARNOX\Kavira Base Components' /v InstallDir | grep -c 'D:\\Kavira')" = 1 ] ||
    fail "the set-up replaced the administrator's InstallDir"
KAVIRA_ROOT=$own kavira-setup --remove >/dev/null || fail "kavira-setup --remove on a root that was there"
[ "$(cat "$own/notes.txt")" = mine ] || fail "--remove took a file it did not make"
left=$(KAVIRA_ROOT=$own kvreg query 'HKLM\Software\VARNOX' /s)
grep -q 'InstallDir.*D:\\Kavira' <<<"$left" && grep -q 'LangID.*EN' <<<"$left" || fail "--remove took values it did not make: $left"
! grep -qE 'Version|HttpName|TrustAnchor|Kavira Control Center' <<<"$left" || fail "--remove left values it made: $left"
[ ! -e "$own/c" ] && [ ! -e "$own/kavira-setup.record" ] || fail "--remove left folders it made"
KAVIRA_ROOT=$own kvsc query cardsvc >/dev/null 2>&1 && fail "--remove left the service"
echo "    kept: notes.txt, InstallDir D:\Kavira, LangID EN; gone: the system folders, the components, the service"
rm -rf "$own" # its host ends with its folder

echo "the installed suite works"
