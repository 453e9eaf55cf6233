#!/usr/bin/env bash
# The launcher kavira-devcenter against a second local user: A starts the device manager of his shared
# root (1777) while a folder on its path is B's (a `c` B made first, a link of his in its place, to his
# folder or to root's, a root below a folder of his) or one others may change: nothing is started, and
# the launcher names the folder or link, and B. The device manager of a root of A's alone starts (a copy of `id` stands in for it).
#
#   other_user_launcher_test.sh PREFIX
#
# PREFIX: an installation or the build tree (bin/ holds kavira-devcenter). Needs root (to make the users);
# says so and is skipped otherwise (exit 77,
# test_users.sh).
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../test_users.sh"
begin_other_user_test other-launcher "$1"
# Named as the tests' other throw-away users (scripts/sweep_test_users.sh removes those a killed run left).
a=kvt$$x0 b=kvt$$x1
cleanup() {
    rm -rf "$work"
    for user in "$a" "$b"; do
        userdel "$user" 2>/dev/null || true
        groupdel "$user" 2>/dev/null || true
    done
}
trap cleanup EXIT
for user in "$a" "$b"; do
    make_test_user "$user"
done
auid=$(id -u "$a") buid=$(id -u "$b")
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
install_folder="c/Program Files/VARNOX/Kavira Base Components"
# A root of A's at $1 (mode 1777) with the device manager in its install folder, all of it A's.
make_root() {
    install -d -o "$a" -g "$a" -m 1777 "$1"
    install -d -o "$a" -g "$a" -m 0755 "$1/$install_folder"
    local folder=$1
    for part in c "Program Files" VARNOX; do
        folder=$folder/$part
        chown "$a:$a" "$folder"
    done
    install -o "$a" -g "$a" -m 0755 "$(command -v id)" "$1/$install_folder/devcenter"
}
launch() { # root: A's kavira-devcenter -u, its output in $out, its exit code in $code
    code=0
    out=$(setpriv --reuid="$a" --regid="$a" --clear-groups env KAVIRA_ROOT="$1" "$prefix/bin/kavira-devcenter" -u 2>&1) ||
        code=$?
}
refused() { # what root why
    [ "$code" = 1 ] || fail "$1: the launcher ended with $code: $out"
    [ "$out" != "$auid" ] || fail "$1: the device manager was started"
    grep -qF "$3" <<<"$out" || fail "$1: the launcher did not say '$3': $out"
    echo "    $1: not started ($(sed 's/.*not started: //' <<<"$out"))"
}

root=$work/own
make_root "$root"
launch "$root"
[ "$code" = 0 ] && [ "$out" = "$auid" ] || fail "A's own root: the device manager did not run as A: $code $out"
echo "    A's own root: the device manager ran as A"

# B made `c` first in A's shared root; A's files below it.
root=$work/b-c
make_root "$root"
chown "$b:$b" "$root/c"
launch "$root"
refused "B's c" "$root" "$root/c: it belongs to uid $buid"

# B's link where `c` is, to a folder of his with A's files.
root=$work/b-link
make_root "$root"
mv "$root/c" "$work/b-link-target"
chown "$b:$b" "$work/b-link-target"
ln -s "$work/b-link-target" "$root/c"
chown -h "$b:$b" "$root/c"
launch "$root"
refused "B's link at c" "$root" "$root/c: it is a symbolic link of uid $buid"

# B made his link where `c` is in A's shared root before A's set-up, to a tree of root's with a program
# of root's at the device manager's place: his link is not followed, though all it leads to is root's.
# The root's name holds an escape sequence: the refusal shows it escaped.
install -d -m 0755 "$work/roots/c/Program Files/VARNOX/Kavira Base Components"
install -m 0755 "$(command -v id)" "$work/roots/c/Program Files/VARNOX/Kavira Base Components/devcenter"
root=$work/b-folder-link$'\e[31m'
install -d -o "$a" -g "$a" -m 1777 "$root"
setpriv --reuid="$b" --regid="$b" --clear-groups ln -s "$work/roots/c" "$root/c"
launch "$root"
refused "B's link at a folder, to root's program" "$root" \
    "$work/b-folder-link\x1B[31m/c: it is a symbolic link of uid $buid"
[[ $out != *$'\e'* ]] || fail "the refusal wrote the escape sequence of the root's name: $out"

# A folder of A's on the way that others may change (no sticky bit).
root=$work/open
make_root "$root"
chmod 0777 "$root/c/Program Files"
launch "$root"
refused "a folder others may write" "$root" "$root/c/Program Files: other users may write it"

# B made the install folder first in A's shared root, with a link named `devcenter` to a program of
# root's: the walk reaches B's folder, not the linked program, and refuses it.
root=$work/b-install
install -d -o "$a" -g "$a" -m 1777 "$root"
setpriv --reuid="$b" --regid="$b" --clear-groups mkdir -p "$root/$install_folder"
setpriv --reuid="$b" --regid="$b" --clear-groups ln -s /usr/bin/id "$root/$install_folder/devcenter"
launch "$root"
refused "B's install folder with his link" "$root" "$root/c: it belongs to uid $buid"

# A's install folder open to all with the sticky bit, and B's link at the program's name in it.
root=$work/b-program-link
make_root "$root"
rm "$root/$install_folder/devcenter"
chmod 1777 "$root/$install_folder"
setpriv --reuid="$b" --regid="$b" --clear-groups ln -s /usr/bin/id "$root/$install_folder/devcenter"
launch "$root"
refused "B's link at the program's name" "$root" "$root/$install_folder/devcenter: it is a symbolic link of uid $buid"

# A's root below a folder of B's, who could swap the root itself.
install -d -o "$b" -g "$b" -m 0755 "$work/b-home"
root=$work/b-home/root
make_root "$root"
launch "$root"
refused "a root below B's folder" "$root" "$work/b-home: it belongs to uid $buid"
echo "the launcher starts no device manager on a path another user may change"
