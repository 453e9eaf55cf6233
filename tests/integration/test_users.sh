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

# The exit code of a shell test that cannot run here: its CMake registration sets it as the test's
# SKIP_RETURN_CODE, so that ctest counts it as skipped, never as passed.
skip_code=77

# Ends a test that needs root, when not run as root: it says why and is skipped.
skip_unless_root() { # <what it cannot do without root>
    if [ "$(id -u)" != 0 ]; then
        echo "not root: $1, skipped"
        exit $skip_code
    fi
}

# The start of a test that plays another local user: `prefix` from PREFIX, and a work folder
# /tmp/kavira-<name>-XXXXXX that every user may pass through, as `work`. Without root no user can be
# made: the test is skipped.
begin_other_user_test() { # <name> <PREFIX>
    prefix=$(cd "$2" && pwd)
    skip_unless_root "no second local user can be made here"
    work=$(mktemp -d "/tmp/kavira-$1-XXXXXX")
    chmod 0755 "$work"
}
