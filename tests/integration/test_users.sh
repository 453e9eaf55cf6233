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
