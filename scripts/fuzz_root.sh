# Sourced by the scripts that run fuzz targets: the targets run on a root of their own (KAVIRA_ROOT),
# never on the machine's; end_fuzz_root stops whatever a target started there and removes it.
fuzz_root=$(mktemp -d /tmp/kavira-fuzz-root-XXXXXX)
export KAVIRA_ROOT=$fuzz_root
end_fuzz_root() {
    pkill -KILL -f -- "--root $fuzz_root( |$)" 2>/dev/null || true
    rm -rf "$fuzz_root"
}
