#!/usr/bin/env bash
# The Windows program under wine, killed at each step of replacing an
# existing output: the output's name must hold the old or the new content
# afterwards, never nothing and never a mix. The same for an output with a
# second name (a hard link), which is rewritten in place after its old
# content was copied beside it: there the output may be half-rewritten only
# while that copy stands whole under its name.
#
# Wine carries out every change to a name (a rename, a delete, a change of
# attributes) in its server process. The sweep stalls the server at the
# first of those calls, then the second, and so on, kills the program while
# the call is stalled, lets the server go on, and looks at the name. It ends
# with a run in which no call was left to stall.
# Usage: windows_kill_test.sh ZEMRIK_EXE. Needs strace, and may trace the
# wine server (root, or ptrace allowed). The wine settings (WINEPREFIX,
# WINEDEBUG, ...) come from the environment.
set -u
program=$(realpath "$1")
command -v wine >/dev/null || { echo "SKIPPED: wine is not installed"; exit 77; }
command -v strace >/dev/null || { echo "SKIPPED: strace is not installed"; exit 77; }

work=$(mktemp -d)
server=""
tracer=""
cleanup() {
    [ -z "$tracer" ] || kill "$tracer" 2>/dev/null
    # The server with the prefix's services, which ending the server alone
    # would leave behind.
    [ -z "$server" ] || wineserver -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A wine server of this test's own, to trace: any server of the prefix is
# ended first (the tests run one after another), and this one, with all it
# started, at the end.
wineserver -k 2>/dev/null
wineserver -f -p 120 </dev/null >/dev/null 2>&1 &
server=$!
sleep 0.5
wine cmd /c exit </dev/null >/dev/null 2>&1  # the prefix's services are up before any stall

# The system call the server stands in now, by number (x86-64), if it has
# stood in it for a while: one of the calls stalled.
stalled_numbers=" 82 264 316 87 263 91 268 190 188 199 197 77 76 74 75 280 "
in_stalled_call() {
    local first second
    first=$(cut -d' ' -f1 "/proc/$server/syscall" 2>/dev/null)
    [[ $stalled_numbers == *" $first "* ]] || return 1
    sleep 0.3
    second=$(cut -d' ' -f1 "/proc/$server/syscall" 2>/dev/null)
    [ "$first" = "$second" ]
}

calls=rename,renameat,renameat2,unlink,unlinkat,fchmod,fchmodat,fsetxattr,setxattr,fremovexattr,removexattr,ftruncate,truncate,fsync,fdatasync,utimensat
head -c $((3 << 20)) /dev/urandom > "$work/big"
head -c $((1 << 20)) /dev/urandom > "$work/old"
(cd "$work" && wine "$program" -q big new) || { echo "the plain conversion failed"; exit 1; }
cp "$work/NEW" "$work/expected-new"

failed=0
for mode in replace rewrite; do
stalled_any=0
for step in $(seq 1 200); do
    rm -f "$work"/OUT "$work"/LINK "$work"/OUT.zemrik-backup "$work"/.OUT.* "$work/trace"
    cp "$work/old" "$work/OUT"
    [ $mode = replace ] || ln "$work/OUT" "$work/LINK"
    strace -qq -f -p "$server" -o "$work/trace" -e trace="$calls" \
        -e inject="$calls":delay_enter=2000000:when="$step" &
    tracer=$!
    attached=0
    for _ in $(seq 100); do
        if grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$server/status"; then
            attached=1
            break
        fi
        sleep 0.05
    done
    if [ $attached = 0 ]; then
        echo "SKIPPED: strace cannot trace the wine server here"
        exit 77
    fi
    (cd "$work" && exec wine "$program" -q big out) &
    run=$!
    # The stall shows as the server standing in one of those calls (strace
    # writes its line only once the call is done).
    stalled=0
    for _ in $(seq 200); do
        if in_stalled_call; then
            stalled=1
            break
        fi
        kill -0 "$run" 2>/dev/null || break
        sleep 0.05
    done
    if [ $stalled = 1 ]; then
        number=$(cut -d' ' -f1 "/proc/$server/syscall" 2>/dev/null)
        kill -KILL "$run" 2>/dev/null
    fi
    wait "$run" 2>/dev/null
    # Detached, the server finishes the stalled call and cleans up after
    # the program.
    kill "$tracer" 2>/dev/null
    wait "$tracer" 2>/dev/null
    tracer=""
    sleep 0.3
    wine cmd /c exit 2>/dev/null  # the server has dealt with the dead program

    call="$mode, system call $number, step $step"
    if [ -e "$work/OUT.zemrik-backup" ]; then
        # A copy under its name is whole, whatever the file holds.
        cmp -s "$work/OUT.zemrik-backup" "$work/old" || {
            echo "killed while the server stalled in [$call]: the recovery copy is not the whole old content"
            failed=1
        }
    elif [ ! -f "$work/OUT" ]; then
        echo "killed while the server stalled in [$call]: OUT is gone"
        ls -la "$work"
        failed=1
    elif ! cmp -s "$work/OUT" "$work/old" && ! cmp -s "$work/OUT" "$work/expected-new"; then
        echo "killed while the server stalled in [$call]: OUT holds neither the old nor the new content"
        failed=1
    fi
    if [ $mode = rewrite ] && ! [ "$work/OUT" -ef "$work/LINK" ]; then
        echo "killed while the server stalled in [$call]: OUT and LINK are no longer one file"
        failed=1
    fi
    if [ $stalled = 0 ]; then
        cmp -s "$work/OUT" "$work/expected-new" || { echo "$mode: the run that was not stalled left the old content"; failed=1; }
        [ -e "$work/OUT.zemrik-backup" ] && { echo "$mode: the run that was not stalled left its copy"; failed=1; }
        break
    fi
    stalled_any=1
done

if [ $stalled_any = 0 ]; then
    echo "$mode: no call of the server was ever stalled: nothing was tested"
    exit 1
fi
echo "$mode: $((step - 1)) calls stalled"
done
[ $failed -eq 0 ] || exit 1
echo "the output's name held the old or the new content, or its copy the whole old one, at every step"
