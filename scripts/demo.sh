#!/usr/bin/env bash
# Shows what the system can do so far, on a fresh machine root of its own.
set -euo pipefail
build=$1
bin="$build/bin"
root=$(mktemp -d /tmp/kavira-demo-XXXXXX)
export KAVIRA_ROOT=$root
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

section "What runs under the tests (./run test)"
echo "    the system host with named events, mutexes, file mappings, pipes and services across processes;"
echo "    the common runtime (byte blocks, TLV, APDUs, AES/SHA-1, XML, ini files, logs, language files,"
echo "    CT-API and smart-card library bindings against scripted fakes, reader configuration)."
echo "    No reader, reader library, driver or PC/SC service exists yet."
