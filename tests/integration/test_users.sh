# Sourced by the shell tests that play a second local user: makes a throw-away user (and its group) named
# as the tests' others ("kvt<pid>x<n>", which scripts/sweep_test_users.sh removes when a run is killed
# before its clean-up), trying again while the user database is locked by other suites making users.
make_test_user() { # <name>
    local try
    for try in $(seq 200); do
        useradd -r -M -U -s /usr/sbin/nologin "$1" 2>/dev/null && break
        sleep 0.2
    done
    id "$1" >/dev/null
}

# The start of a test that plays another local user: `prefix` from PREFIX, and a work folder
# /tmp/kavira-<name>-XXXXXX that every user may pass through, as `work`. Without root no user can be
# made: the test says so and ends with 0.
begin_other_user_test() { # <name> <PREFIX>
    prefix=$(cd "$2" && pwd)
    if [ "$(id -u)" != 0 ]; then
        echo "not root: no second local user can be made here, left out"
        exit 0
    fi
    work=$(mktemp -d "/tmp/kavira-$1-XXXXXX")
    chmod 0755 "$work"
}
