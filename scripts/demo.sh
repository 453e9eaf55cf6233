#!/usr/bin/env bash
# Shows what the system can do so far, on a fresh machine root of its own. Every step runs; the demo
# ends with 1 when one of them failed or a picture it names was not kept (./run test runs it so).
set -euo pipefail
# In full: the system host works from "/", and the programs it starts keep their screens where this names.
build=$(cd "$1" && pwd)
bin="$build/bin"
started=$(date +%s)
root=$(mktemp -d /tmp/kavira-demo-XXXXXX)
export KAVIRA_ROOT=$root
# The PIN prompt and the device manager draw on an offscreen desktop and keep their screens here (the host hands both on to
# the service, which hands them on to the programs it starts as the console user, who may be another user).
export QT_QPA_PLATFORM=offscreen
export KAVIRA_SCREENSHOT_DIR=$build/demo-screenshots
shots=$KAVIRA_SCREENSHOT_DIR
rm -rf "$shots"
install -d -m 1777 "$shots"
# The end takes the root away as a user would: the set-up's --remove stops the service, the system host and
# every program of the root, each within a bound; a host of a root the set-up never reached ends by itself
# once its root folder is gone. Nothing the demo started outlives it.
cleanup() {
    "$bin/kavira-setup" --remove --root "$root" >/dev/null 2>&1 </dev/null || true
    rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
id -u >"$root/privileged_uids" # the demo's user administers the demo machine

section() { printf '\n== %s\n' "$1"; }
indent() { sed 's/^/    /'; }
# A step that failed is said where it failed and again at the end, and fails the demo.
failures=()
failed() {
    echo "    ($1 failed)"
    failures+=("$1")
}

echo "Kavira demo, on a fresh machine root: $root"

section "Programs and libraries built, with their version stamps"
for f in "$bin"/*; do
    [ -f "$f" ] && [ -x "$f" ] || continue
    case "$(basename "$f")" in *_test | *_helper | *_worker | libfake*) continue ;; esac
    stamp=$(objcopy -O binary --only-section=.note.kavira.version "$f" /dev/stdout 2>/dev/null |
        tail -c +37 | tr '\0' '\n' | paste -d= - - |
        awk -F= '$1=="FileDescription"{d=$2} $1=="FileVersion"{v=$2} $1=="CompanyName"{c=$2}
                 END{if(v!="") printf "%s %s, %s", c, v, d}')
    printf '    %-16s %s\n' "$(basename "$f")" "${stamp:-(no stamp)}"
done

section "The machine root made as an installation makes it (kavira-setup, here from the build)"
"$bin/kavira-setup" --root "$root" | indent
# Where the set-up put the suite's programs (its "InstallDir").
install_dir="$root/c/Program Files/VARNOX/Kavira Base Components"
record="$root/kavira-setup.record"
echo "    what it made ($(basename "$record")): $(grep -c '^file ' "$record") files in the system and install folders," \
    "$(grep -c '^value ' "$record") registry values, the PC/SC service ($(grep -c '^service ' "$record"))"
echo "    the components the device manager lists, and the service as kvsc shows it:"
"$bin/kvreg" query 'HKLM\Software\VARNOX\Kavira Control Center' | indent | indent
"$bin/kvsc" qc cardsvc | indent | indent

section "The machine's registry, edited with kvreg"
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components' /v Protocol /t REG_DWORD /d 2
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components' /v LangID /d DE
"$bin/kvreg" add 'HKCU\Software\VARNOX\Kavira Control Center' /v LastPage /t REG_DWORD /d 3
"$bin/kvreg" query 'HKLM\Software\VARNOX' /s | indent
"$bin/kvreg" export 'HKCU\Software\VARNOX' | indent

section "bankini registers the USB reader as an active CT-API terminal (bankini /KV-USB /A-USB /32)"
mkdir -p "$root/c/Windows"
QT_QPA_PLATFORM=offscreen timeout 20 "$bin/bankini" /KV-USB /A-USB /32 2>/dev/null
echo "    C:\\Windows\\hbcikrnl.ini now reads:"
tr -d '\r' <"$root/c/Windows/hbcikrnl.ini" | indent
echo "    ... and bankini /D /KV-USB removes the entry again:"
QT_QPA_PLATFORM=offscreen timeout 20 "$bin/bankini" /D /KV-USB 2>/dev/null
tr -d '\r' <"$root/c/Windows/hbcikrnl.ini" | indent

section "A simulated USB reader in the machine's system host (kvsim)"
kvsim() { timeout 30 "$bin/kvsim" "$@"; }
echo "    The models the simulator knows (name, vendor:product id, model class, product text):"
kvsim models | sed 's/^/      /'
reader=$(kvsim plug vinta | cut -d' ' -f1)
echo "    plug vinta: reader $reader on the root hub"
kvsim insert "$reader" processor
echo "    a processor card inserted (PIN 1234); two digits and OK pressed on the keypad"
kvsim keys "$reader" 12o
echo "    the reader list (number, model, hub port, serial number, card, protocol state):"
kvsim list | sed 's/^/      /'
echo "    the display:"
kvsim display "$reader" | sed 's/^/      | /'
echo "    the reader's log (seconds on the machine's clock):"
kvsim log "$reader" | sed 's/^ */      /'
kvsim remove "$reader"
kvsim insert "$reader" signature sigs=3 keyflag=0
echo "    a signature card instead (PIN 123456, CSA password 12345, reset code 0 12345678, three signatures"
echo "    per PIN entry, deciphering with the authentication key); what the card shows of its state:"
kvsim card "$reader" | sed 's/^/      /'
kvsim unplug "$reader"
echo "    unplugged; readers left: $(kvsim list | wc -l)"

section "The keyboard reader and a parallel-port reader (kvsim plug kb, plug lpt-vinta)"
kb=$(kvsim plug kb | cut -d' ' -f1)
lpt=$(kvsim plug lpt-vinta | cut -d' ' -f1)
kvsim insert "$kb" processor
echo "    reader $kb on the keyboard line (<root>/dev/KBRDR), reader $lpt on LPT1 (<root>/dev/LPT1);"
echo "    a card in the keyboard reader, the printer on the parallel port switched off:"
kvsim power "$lpt" printer off
kvsim list | sed 's/^/      /'
kvsim unplug "$lpt"
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components\Reader\Kavira KB' /v Installed /t REG_DWORD /d 1
echo "    A CT-API program runs a session with the keyboard reader on port 50 (rdrlink32 -> kbcore -> the"
echo "    keyboard line); the PIN is typed on the keyboard:"
timeout 60 "$bin/rdrlink_session_helper" session 50 "$kb" | indent || failed "the keyboard reader's session"
kvsim unplug "$kb"

# A session of one CT-API program on port $1 with simulated reader $2 while a second program asks
# for the reader, and once more after the first closed.
shared_session() {
    local hold="$root/demo-hold-$1"
    "$bin/rdrlink_session_helper" session "$1" "$2" "$hold" "$root/session-$1.txt" &
    local session=$!
    for _ in $(seq 1 400); do [ -e "$hold.open" ] && break; sleep 0.05; done
    "$bin/rdrlink_session_helper" try "$1" | sed 's/^/    second program: /'
    touch "$hold.release"
    wait "$session" || failed "the session on port $1"
    indent <"$root/session-$1.txt"
    "$bin/rdrlink_session_helper" try "$1" | sed 's/^/    second program, after the first closed: /'
}

section "A simulated USB reader, the USB reader driver and a CT-API program that loads rdrlink32"
# The USB reader driver and its devices were registered by the set-up.
reader=$(kvsim plug vinta | cut -d' ' -f1)
kvsim insert "$reader" processor
echo "    plug vinta: reader $reader, a processor card inserted (PIN 1234)"
# The driver takes the reader up on its own; the first reader_init that finds it opens it.
for _ in $(seq 1 200); do
    "$bin/rdrlink_session_helper" try 52 | grep -q 'result 0$' && break
    sleep 0.05
done
echo "    A CT-API program (its own process) runs a session on port 52; meanwhile a second one asks:"
shared_session 52 "$reader"
echo "    The simulated reader's own log, last lines:"
kvsim log "$reader" 12 | sed 's/^ */      /'

# The machine trusts the build's signing anchor (the set-up wrote it and signed the device manager it installed,
# which the service checks before it calls home through it); the demo's user sits at the console.
id -u >"$root/console_uid"

section "The PC/SC service installed with \"/Service\" and started: its log, its serial channel, calling home (the device manager asks a local web server, nginx with a test authority, for its page and shows it), the vinta on port 52 registered in its groups, a PC/SC exchange, a CT-API program taking it, the stop"
timeout 180 "$bin/cardsvc_demo_helper" "$reader" | indent || failed "the service step"

section "The PIN prompt: a PIN entry on a pinpad with a display, through the service, digit by digit"
pad=$(kvsim plug pinpad-a | cut -d' ' -f1)
kvsim insert "$pad" processor
# The prompt never runs as root: a demo run by root has nobody at the console.
console=$(id -u)
[ "$console" != 0 ] || console=$(id -u nobody)
echo "    plug pinpad-a: reader $pad (USB port 53), a processor card inserted (PIN 1234). The service starts"
echo "    the PIN prompt as the console user (here: uid $console) with a pipe of its own; kvsim types the PIN:"
timeout 180 "$bin/cardsvc_prompt_demo_helper" "$pad" "$console" 1234 "$root/prompt-report" cardprompt 53 | indent ||
    failed "the prompt step"
echo "    the prompt's screens, kept after each word (offscreen desktop):"
prompt_shots=$(cd "$shots" && ls cardprompt_*.png 2>/dev/null || true)
if [ -n "$prompt_shots" ]; then
    printf '%s\n' $prompt_shots | sed "s|^|      $shots/|"
else
    failed "the prompt's screens"
fi
kvsim unplug "$pad"

section "Control requests through ctcore32: the full reader list and the system configuration"
timeout 180 "$bin/cardsvc_info_demo" | indent || failed "the control-request step"

section "A signature through the PC/SC service: readerpick names the vinta, quillet signs, the PIN on the keypad"
kvsim remove "$reader"
kvsim insert "$reader" signature
echo "    a signature card in the vinta (PIN 123456); the service started, the signing program run:"
sig="$root/signature"
mkdir -p "$sig"
timeout 200 "$bin/quillet_demo_helper" "$sig" >"$sig/run.txt" 2>&1 &
helper=$!
# The PIN prompt on the reader's display, however long the way there takes.
for _ in $(seq 1 1200); do
    kvsim display "$reader" | grep -q Signatur && break
    kill -0 "$helper" 2>/dev/null || break
    sleep 0.1
done
echo "    the vinta's display (kvsim display $reader):"
kvsim display "$reader" | sed 's/^/      | /'
echo "    kvsim pin $reader 123456"
kvsim pin "$reader" 123456
status=0
wait "$helper" || status=$?
indent <"$sig/run.txt"
if [ "$status" = 0 ]; then
    echo "    the certificate read from the card (openssl x509 -subject):"
    openssl x509 -inform DER -in "$sig/certificate.der" -noout -subject | indent
    openssl x509 -inform DER -in "$sig/certificate.der" -noout -pubkey >"$sig/key.pem"
    echo "    openssl dgst -sha256 -verify <the certificate's key> -signature document.sig document.txt:"
    openssl dgst -sha256 -verify "$sig/key.pem" -signature "$sig/document.sig" "$sig/document.txt" | indent
else
    failed "the signature step"
fi
if [ -f "$sig/zka_sig.conf" ]; then
    echo "    C:\\zka\\zka_sig.conf as readerpick wrote it:"
    indent <"$sig/zka_sig.conf"
    echo "    (the demo then set API_LOG_LEVEL=1 for the signature)"
fi
if [ -f "$root/c/zka/quillet.log" ]; then
    echo "    the run's API log (C:\\zka\\quillet.log), last lines:"
    tail -n 12 "$root/c/zka/quillet.log" | cut -c1-150 | indent
    echo "    the PIN in the API log and the service's logs: $(cat "$root/c/zka/quillet.log" "$root"/c/logs/*.log | grep -ac 123456 || true) lines"
fi
notice_shots=$(cd "$shots" && ls cardprompt_*.png 2>/dev/null | grep -vxF -f <(printf '%s\n' $prompt_shots) || true)
if [ -n "$notice_shots" ]; then
    set -- $notice_shots
    echo "    meanwhile the service's notice on the console user's screen (the PIN is typed on the reader):"
    echo "      $shots/$1$([ $# -lt 2 ] || echo " (and $(($# - 1)) more, kept after each word)")"
fi
kvsim remove "$reader"
kvsim insert "$reader" processor

section "Linux PC/SC tools on the vinta: pcscd with the bridge (kvpcscd), pcsc_scan, opensc-tool, scriptor, pyscard"
timeout 180 "$bin/bridge_demo_helper" "$reader" | indent || failed "the bridge step"

section "The parallel-port reader: the driver kvlpt, a simulated reader on LPT1 and rdrlink32 on port 51"
"$bin/kvreg" add 'HKLM\SYSTEM\CurrentControlSet\Services\kvlpt' /v ImagePath /d 'System32\drivers\kvlpt.sys'
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components\Reader\Kavira LPT' /v Installed /t REG_DWORD /d 1
"$bin/rdrlink_session_helper" load-driver kvlpt | indent
lpt=$(kvsim plug lpt-vinta | cut -d' ' -f1)
kvsim insert "$lpt" processor
echo "    plug lpt-vinta: reader $lpt on LPT1, a processor card inserted (PIN 1234)"
echo "    A CT-API program runs a session on port 51 (rdrlink32 -> \\\\.\\KVRDEV -> LPT1); meanwhile a second one asks:"
shared_session 51 "$lpt"
echo "    The simulated reader's own log, last lines (the blocks on the port):"
kvsim log "$lpt" 8 | sed 's/^ */      /'
kvsim unplug "$lpt"

section "A virtual reader device on the bus enumerator (devplug, port 84)"
"$bin/kvreg" add 'HKLM\SYSTEM\CurrentControlSet\Services\kvbusenum' /v ImagePath /d 'System32\drivers\kvbusenum.sys'
"$bin/kvreg" add 'HKLM\SYSTEM\CurrentControlSet\Services\vrnx_dev' /v ImagePath /d 'System32\drivers\vrnx_dev.sys'
"$bin/kvreg" add 'HKLM\SYSTEM\CurrentControlSet\Enum\VARNOX PC/SC\PC/SC Device' /v Service /d vrnx_dev
"$bin/kvreg" add 'HKLM\SYSTEM\CurrentControlSet\Enum\Root\KVBUSENUM\0000' /v HardwareID /t REG_MULTI_SZ /d 'root\kvbusenum'
"$bin/kvreg" add 'HKLM\SYSTEM\CurrentControlSet\Enum\Root\KVBUSENUM\0000' /v Service /d kvbusenum
devplug() { timeout 30 "$bin/devplug_worker" "$@" || true; }
devplug bus >/dev/null
echo "    PlugDevice (84), the callback's lines with their level:"
devplug plug 84 | indent | indent
echo "    IsDevicePlugged (84, up to 10 seconds):"
devplug probe 84 10 | grep 'Port <' | indent | indent
echo "    UnPlugDevice (84):"
devplug unplug 84 | grep -v -e '^\[1\] -*$' -e 'OS:' -e 'Version:' -e 'PnP DLL:' -e 'Date:' | indent | indent
for _ in $(seq 1 100); do
    devplug probe 84 | grep -q 'NICHT verbunden' && break
    sleep 0.05
done
echo "    and probed again:"
devplug probe 84 | grep 'Port <' | indent | indent

section "The box reader on the PC/SC service: two slots on one serial connection, next to the USB reader"
timeout 180 "$bin/cardsvc_box_demo" | indent || failed "the box reader step"

section "The port assignment dialog (ConfigurePorts of rdrlink32, offscreen)"
# The language files and the prompt's wave files are in System32 since the set-up; the keyboard, the
# parallel-port, one USB and the box reader are installed by now.
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components\Reader\Kavira USB' /v MaxCount /t REG_DWORD /d 1
ports='HKLM\Software\VARNOX\Kavira Base Components\Ports'
# The dialog's four ports as the registry holds them (Port1 to Port4: the reader's number, or none).
show_ports() {
    for n in 1 2 3 4; do
        value=$("$bin/kvreg" query "$ports" /v "Port$n" 2>/dev/null | awk -v v="Port$n" '$1 == v {print $3}' || true)
        printf ' Port%s=%s' "$n" "${value:-(none)}"
    done
    echo
}
echo "    the ports before:$(show_ports)"
echo "    ConfigurePorts (a CT-API program that loads rdrlink32 by name): with four readers installed the dialog"
echo "    assigns them and lists them in each port's box; a user's stand-in keeps its picture and presses OK:"
QT_QPA_PLATFORM=offscreen timeout 30 "$bin/port_dialog_worker" ok "$shots/port_dialog.png" 2>/dev/null | indent | indent &&
    result=0 || result=$?
# The export's result: 1 when the dialog closed with OK and the assignment was stored.
[ "$result" = 1 ] && [ -f "$shots/port_dialog.png" ] && echo "        its picture: $shots/port_dialog.png" ||
    failed "the port dialog (exit code $result)"
echo "    the ports after (the stored assignment):$(show_ports)"

section "The device manager (devcenter, offscreen): one job per run, its main window, the reader test and a picture of each page"
# The set-up's device manager: the program, signed, with the page templates, the pages' logos and (in System32)
# the language files the set-up installed.
dc() { QT_QPA_PLATFORM=offscreen timeout 30 "$install_dir/devcenter" "$@" 2>/dev/null; }
if dc /MS -o 'C:\modstore.bin' -v 3.1.4 -s 2; then
    echo "    devcenter /MS -o C:\modstore.bin -v 3.1.4 -s 2: the module-store info block:"
    head -c 64 "$root/c/modstore.bin" | od -A d -t x1 | indent
else
    failed "devcenter /MS"
fi
if dc /TRFREG /S; then
    echo "    devcenter /TRFREG /S: transfer files open with"
    "$bin/kvreg" query 'HKLM\Software\Classes\VRNX_FILE\shell\open\command' 2>&1 | indent
else
    failed "devcenter /TRFREG /S"
fi
dc /TEST && echo "    devcenter /TEST ended at once (exit 0)" || failed "devcenter /TEST"
# The PC/SC service is started first and its reader awaited (the system host logs each reader the smart-card
# resource manager takes up): a tree built while the service still opens its reader device would show that
# reader without its PC/SC device, and the tree is rebuilt only when the readers change.
readers_up() { grep -c 'smart card: reader .* at ' "$root/log/syshost.log" 2>/dev/null || true; }
before=$(readers_up)
"$bin/kvsc" start cardsvc --wait 30 >/dev/null || failed "the service's start"
for _ in $(seq 1 300); do [ "$(readers_up)" -gt "$before" ] && break; sleep 0.1; done
echo "    The PC/SC service started and its reader taken up by the smart-card resource manager first."
echo "    A normal start, a user's stand-in closing each notice, opening each page by its tab and then closing the window:"
QT_QPA_PLATFORM=offscreen timeout 60 "$bin/devcenter_demo_helper" "$shots/devcenter_main_window.png" \
    2>/dev/null | indent | indent || failed "the device manager step"
"$bin/kvsc" stop cardsvc --wait 60 >/dev/null && echo "    The PC/SC service stopped again." || failed "the service's stop"

section "An update of a component from a local web server (nginx, HTTPS with a test authority): the list, the signed package, its script, and the reuse of the download"
timeout 120 "$bin/devcenter_online_test" --gtest_brief=1 --gtest_filter='OfferDownloadTest.ANewer*' 2>/dev/null |
    grep -E '^(update list|installed|second run):' | sed 's/^/    /' || failed "the update step"

section "A firmware update of a vinta: a signed package through the reader's loader, with the PC/SC service suspended around it"
# A root of its own with the installed service and a simulated vinta; the simulator's clock is moved
# past the reader's restart instead of waiting for it.
timeout 180 "$bin/devcenter_firmware_update_integration_test" --gtest_brief=1 --gtest_filter='*TrfAuto*' 2>/dev/null |
    grep -E '^(firmware before|update|firmware after):' | sed 's/^/    /' || failed "the firmware step"

section "What runs under the tests (./run test)"
echo "    the system host with named events, mutexes, file mappings, pipes and services across processes;"
echo "    the common runtime (byte blocks, TLV, APDUs, AES/SHA-1, XML, ini files, logs, language files,"
echo "    CT-API and smart-card library bindings against scripted fakes, reader configuration);"
echo "    the simulated readers, their faults, keypad and display, through the kernel's USB stack"
echo "    and the USB reader driver's raw channel; the reader library over them (block protocol, USB"
echo "    readers, exports) with CT-API programs in several processes; the PnP library and the bus"
echo "    enumerator; the PC/SC service (its threads, control requests, groups, suspend and resume, the"
echo "    PIN prompt it starts, another local user kept out); the device manager (every command-line job,"
echo "    each page and its dialogs, the online update, firmware and module stores); the signature API"
echo "    with readerpick and the info keeper; bankini and jvmdeploy; the pcscd bridge; the installed suite."

section "The pictures the demo kept ($shots)"
count=0
for f in "$shots"/*.png; do
    [ -s "$f" ] || continue
    count=$((count + 1))
    echo "    $(basename "$f")"
done
# One of each screen the steps name: the prompt's, calling home's, the port dialog's, the device manager's
# window and each of its pages.
for kind in cardprompt_ devcenter_calling_home_ port_dialog devcenter_main_window devcenter_page_; do
    compgen -G "$shots/$kind*.png" >/dev/null || failed "a picture $kind*.png"
done
echo
echo "The demo took $(($(date +%s) - started)) s and kept $count screenshots in $shots."
if [ ${#failures[@]} -gt 0 ]; then
    echo "It failed at ${#failures[@]} step(s):" >&2
    printf '    %s\n' "${failures[@]}" >&2
    exit 1
fi
