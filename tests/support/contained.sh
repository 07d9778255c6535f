#!/usr/bin/env bash
# contained.sh SECONDS COMMAND...: runs a test so that it leaves nothing
# running or behind, however it ends. CTest's time limit kills only the
# process it started, so this one keeps a limit of its own, a little
# shorter, and then ends the test itself. The test runs in a process group
# of its own, with TMPDIR a fresh folder (sticky and open to all, like
# /tmp); once it has ended (or is ended), whatever is left in its process
# group or works in that folder (a tmux server and its panes, which leave
# the group) is killed, what is mounted there is unmounted, and the folder
# is removed. The exit status is the test's, or 1 if it ran out of time.
set -u
limit=$1
shift

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zemrik-test-run-XXXXXX") || exit 1
chmod 1777 "$scratch"

# Ends the tmux servers whose sockets are in the scratch folder; kills every
# process (but this one) whose working folder, or one of whose open files,
# lies there; then unmounts what is mounted
# there, deepest first, and removes it.
clean_up() {
    local pids socket
    if command -v tmux >/dev/null; then
        find "$scratch" -type s 2>/dev/null | while read -r socket; do tmux -S "$socket" kill-server 2>/dev/null; done
    fi
    for _ in 1 2 3; do
        pids=$({
            find /proc/[0-9]*/cwd -maxdepth 0 -lname "$scratch*" -printf '%h\n'
            find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -lname "$scratch*" -printf '%h\n'
        } 2>/dev/null | sed 's|^/proc/\([0-9]*\).*|\1|' | grep -vx "$$" | sort -u)
        [ -n "$pids" ] || break
        kill -KILL $pids 2>/dev/null
        sleep 0.1
    done
    awk -v root="$scratch" 'index($5, root) == 1 { print length($5), $5 }' /proc/self/mountinfo |
        sort -rn | cut -d' ' -f2- | while read -r mounted; do umount -l "$mounted" 2>/dev/null; done
    chmod -R u+rwx "$scratch" 2>/dev/null
    rm -rf "$scratch"
}

# Its own process group, and the timer's: set -m gives every job one.
set -m
TMPDIR=$scratch "$@" &
test_pid=$!
(sleep "$limit" && kill -USR1 $$ 2>/dev/null) &
timer=$!
set +m

ended_by=""
stop_test() {
    ended_by=$1
    kill -KILL -- "-$test_pid" 2>/dev/null
}
trap 'stop_test "a signal"; trap - TERM INT HUP' TERM INT HUP

trap 'stop_test "its time limit ($limit s)"' USR1

status=0
while :; do
    wait "$test_pid" 2>/dev/null
    status=$?
    # A wait cut short by a signal returns above 128 with the test still there.
    kill -0 "$test_pid" 2>/dev/null || break
done
kill -TERM -- "-$timer" 2>/dev/null
wait "$timer" 2>/dev/null

kill -KILL -- "-$test_pid" 2>/dev/null
clean_up
if [ -n "$ended_by" ]; then
    echo "contained.sh: the test was ended by $ended_by; what it left running was killed"
    exit 1
fi
exit "$status"
