#!/usr/bin/env bash
# Shows what the system can do so far, on a fresh machine root of its own.
set -euo pipefail
build=$1
bin="$build/bin"
root=$(mktemp -d /tmp/kavira-demo-XXXXXX)
export KAVIRA_ROOT=$root
# The PIN prompt and the device manager draw on an offscreen desktop and keep their screens here (the host hands both on to
# the service, which hands them on to the programs it starts as the console user).
export QT_QPA_PLATFORM=offscreen
export KAVIRA_SCREENSHOT_DIR=$build/demo-screenshots
rm -rf "$KAVIRA_SCREENSHOT_DIR"
install -d -m 1777 "$KAVIRA_SCREENSHOT_DIR"
# A system host started for this root ends by itself once its root folder is gone.
trap 'rm -rf "$root"' EXIT
id -u >"$root/privileged_uids" # the demo's user administers the demo machine

section() { printf '\n== %s\n' "$1"; }
indent() { sed 's/^/    /'; }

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
timeout 60 "$bin/rdrlink_session_helper" session 50 "$kb" | indent || echo "    (the session ended with an error)"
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
    wait "$session" || echo "    (the session ended with an error)"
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
timeout 180 "$bin/cardsvc_demo_helper" "$reader" | indent || echo "    (the service step failed)"

section "The PIN prompt: a PIN entry on a pinpad with a display, through the service, digit by digit"
pad=$(kvsim plug pinpad-a | cut -d' ' -f1)
kvsim insert "$pad" processor
echo "    plug pinpad-a: reader $pad (USB port 53), a processor card inserted (PIN 1234). The service starts"
echo "    the PIN prompt as the console user (here: nobody) with a pipe of its own; kvsim types the PIN:"
timeout 180 "$bin/cardsvc_prompt_demo_helper" "$pad" "$(id -u nobody)" 1234 "$root/prompt-report" cardprompt 53 | indent ||
    echo "    (the prompt step failed)"
echo "    the prompt's screens, kept after each word (offscreen desktop):"
ls "$KAVIRA_SCREENSHOT_DIR" | grep '^cardprompt_' | sed "s|^|      $KAVIRA_SCREENSHOT_DIR/|"
kvsim unplug "$pad"

section "Control requests through ctcore32: the full reader list and the system configuration"
timeout 180 "$bin/cardsvc_info_demo" | indent || echo "    (the control-request step failed)"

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
    echo "    (the signature step failed)"
fi
echo "    C:\\zka\\zka_sig.conf as readerpick wrote it:"
indent <"$sig/zka_sig.conf"
echo "    (the demo then set API_LOG_LEVEL=1 for the signature)"
echo "    the run's API log (C:\\zka\\quillet.log), last lines:"
tail -n 12 "$root/c/zka/quillet.log" | cut -c1-150 | indent
echo "    the PIN in the API log and the service's logs: $(cat "$root/c/zka/quillet.log" "$root"/c/logs/*.log | grep -ac 123456) lines"
kvsim remove "$reader"
kvsim insert "$reader" processor

section "Linux PC/SC tools on the vinta: pcscd with the bridge (kvpcscd), pcsc_scan, opensc-tool, scriptor, pyscard"
timeout 180 "$bin/bridge_demo_helper" "$reader" | indent || echo "    (the bridge step failed, or no private pcscd here)"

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
timeout 180 "$bin/cardsvc_box_demo" | indent || echo "    (the box reader step failed)"

section "The port assignment dialog (ConfigurePorts of rdrlink32, offscreen)"
# The language files and the prompt's wave files are in System32 since the set-up; one USB reader installed.
"$bin/kvreg" add 'HKLM\Software\VARNOX\Kavira Base Components\Reader\Kavira USB' /v MaxCount /t REG_DWORD /d 1
ports='HKLM\Software\VARNOX\Kavira Base Components\Ports'
echo "    Port1 before:"
"$bin/kvreg" query "$ports" /v Port1 2>&1 | indent | indent || true
echo "    ConfigurePorts (a CT-API program that loads rdrlink32 by name; one reader: the dialog stores"
echo "    the assignment and closes by itself):"
QT_QPA_PLATFORM=offscreen timeout 30 "$bin/port_dialog_worker" run 2>/dev/null && result=0 || result=$?
echo "        result $result"
echo "    Port1 after:"
"$bin/kvreg" query "$ports" /v Port1 2>&1 | indent | indent || true

section "The device manager (devcenter, offscreen): one job per run, its main window, the reader test and a picture of each page"
# The set-up's device manager: the program, signed, with the page templates, the pages' logos and (in System32)
# the language files the set-up installed.
dc() { QT_QPA_PLATFORM=offscreen timeout 30 "$install_dir/devcenter" "$@" 2>/dev/null; }
dc /MS -o 'C:\modstore.bin' -v 3.1.4 -s 2 && echo "    devcenter /MS -o C:\modstore.bin -v 3.1.4 -s 2: the module-store info block:" &&
    head -c 64 "$root/c/modstore.bin" | od -A d -t x1 | indent
dc /TRFREG /S && echo "    devcenter /TRFREG /S: transfer files open with" &&
    "$bin/kvreg" query 'HKLM\Software\Classes\VRNX_FILE\shell\open\command' 2>&1 | indent
dc /TEST && echo "    devcenter /TEST ended at once (exit 0)"
# The PC/SC service is started first and its reader awaited (the system host logs each reader the smart-card
# resource manager takes up): a tree built while the service still opens its reader device would show that
# reader without its PC/SC device, and the tree is rebuilt only when the readers change.
readers_up() { grep -c 'smart card: reader .* at ' "$root/log/syshost.log" 2>/dev/null || true; }
before=$(readers_up)
"$bin/kvsc" start cardsvc --wait 30 >/dev/null
for _ in $(seq 1 300); do [ "$(readers_up)" -gt "$before" ] && break; sleep 0.1; done
echo "    The PC/SC service started and its reader taken up by the smart-card resource manager first."
echo "    A normal start, a user's stand-in closing each notice, opening each page by its tab and then closing the window:"
QT_QPA_PLATFORM=offscreen timeout 60 "$bin/devcenter_demo_helper" "$KAVIRA_SCREENSHOT_DIR/devcenter_main_window.png" \
    2>/dev/null | indent | indent || echo "    (the device manager step failed)"
"$bin/kvsc" stop cardsvc --wait 60 >/dev/null && echo "    The PC/SC service stopped again."

section "An update of a component from a local web server (nginx, HTTPS with a test authority): the list, the signed package, its script, and the reuse of the download"
timeout 120 "$bin/devcenter_online_test" --gtest_brief=1 --gtest_filter='OfferDownloadTest.ANewer*' 2>/dev/null |
    grep -E '^(update list|installed|second run):' | sed 's/^/    /' || echo "    (the update step failed)"

section "A firmware update of a vinta: a signed package through the reader's loader, with the PC/SC service suspended around it"
# A root of its own with the installed service and a simulated vinta; the simulator's clock is moved
# past the reader's restart instead of waiting for it.
timeout 180 "$bin/devcenter_firmware_update_integration_test" --gtest_brief=1 --gtest_filter='*TrfAuto*' 2>/dev/null |
    grep -E '^(firmware before|update|firmware after):' | sed 's/^/    /' || echo "    (the firmware step failed)"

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
