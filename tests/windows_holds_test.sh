#!/usr/bin/env bash
# The Windows program under wine, held or killed at the steps where another
# run, or the end of this one, could cost a user's file:
#   - two runs on one file: the first held in the flush before its rename
#     while the second runs to its end; one of the two must refuse, and the
#     file must be converted once;
#   - a file with other names (hard links), the run killed while it writes
#     the recovery copy of the old content: no partial copy may stand under
#     the copy's name, nothing may stay behind, and the next run must work.
# Usage: windows_holds_test.sh ZEMRIK_EXE LINUX_ZEMRIK (the Linux build gives
# the expected bytes). Needs strace. The wine settings (WINEPREFIX,
# WINEDEBUG, ...) come from the environment.
set -u
program=$(realpath "$1")
reference=$(realpath "$2")
command -v wine >/dev/null || { echo "SKIPPED: wine is not installed"; exit 77; }
command -v strace >/dev/null || { echo "SKIPPED: strace is not installed"; exit 77; }

# One wine server for all the runs, started apart from them, and the
# prefix's services up before any run is traced, so that a trace is of that
# run alone (and does not wait on the services, which outlive it).
wineserver -p 30 </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "$case_name: $1"
    failed=1
}

# The pids of the runs of the program in $dir now (their working folder
# tells them from anybody else's).
runs_of_program() {
    local pid
    for pid in $(pgrep -f 'zemrik\.exe'); do
        [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$dir" ] && echo "$pid"
    done
}

# in_call NUMBER: whether some thread of a run stands in system call NUMBER
# (x86-64), and still does a moment later.
in_call() {
    local pid task first second
    for pid in $(runs_of_program); do
        for task in /proc/"$pid"/task/*; do
            first=$(cut -d' ' -f1 "$task/syscall" 2>/dev/null)
            [ "$first" = "$1" ] || continue
            sleep 0.2
            second=$(cut -d' ' -f1 "$task/syscall" 2>/dev/null)
            [ "$second" = "$1" ] && return 0
        done
    done
    return 1
}

# --- Two runs on one file ----------------------------------------------------
# Run A is held in its first flush (fsync, 74), which comes once the new
# content is written and before the rename; run B converts the same file
# meanwhile. Then A goes on.
case_name="two runs on one file"
dir="$work/two-runs"
mkdir "$dir"
head -c $((2 << 20)) /dev/urandom > "$dir/original"
cp "$dir/original" "$dir/f"
"$reference" -r -q "$dir/original" "$dir/once"
(cd "$dir" && exec strace -f -qq -o /dev/null -e trace=fsync -e inject=fsync:delay_enter=6000000:when=1 \
    wine "$program" -r f >"$dir/a.said" 2>&1 </dev/null) &
first=$!
held=0
for _ in $(seq 300); do
    if in_call 74; then
        held=1
        break
    fi
    sleep 0.05
done
if [ $held = 0 ]; then
    fail "run A was never seen in its flush"
else
    (cd "$dir" && timeout 60 wine "$program" -r f >"$dir/b.said" 2>&1 </dev/null)
    second_status=$?
    wait "$first"
    first_status=$?
    if [ "$first_status$second_status" != 10 ] && [ "$first_status$second_status" != 01 ]; then
        fail "A ended with $first_status, B with $second_status: one of them must refuse"
    fi
    for run in a b; do
        said=$(cat "$dir/$run.said")
        if [[ $said == *Exception* && $said != *"Exception EFCreateError"*"Cannot create file F."* ]]; then
            fail "run $run failed otherwise: $said"
        fi
    done
    cmp -s "$dir/f" "$dir/once" || fail "the file is not the original converted once"
    names=$(cd "$dir" && ls -A | tr '\n' ' ')
    [ "$names" = "a.said b.said f once original " ] || fail "the folder holds [$names]"
fi

# --- A kill while the recovery copy is written -----------------------------
# OUT has a second name; its old content (large, so that writing its copy
# takes a while) is copied beside it before the rewrite. The run is killed
# as soon as the copy's bytes start to appear, under whatever name.
for try in 1 2 3; do
    case_name="killed while writing the recovery copy, try $try"
    dir="$work/copy-$try"
    mkdir "$dir"
    head -c $((1 << 20)) /dev/urandom > "$dir/in"
    head -c $((200 << 20)) /dev/urandom > "$dir/OUT"
    ln "$dir/OUT" "$dir/LINK"
    cp "$dir/OUT" "$work/old"
    (cd "$dir" && exec wine "$program" -q in out </dev/null >/dev/null 2>&1) &
    run=$!
    killed=0
    for _ in $(seq 2000); do
        # The new content's temporary file is small; anything else growing
        # in the folder is the copy.
        if find "$dir" -maxdepth 1 -type f -size +2M ! -name OUT ! -name LINK | grep -q .; then
            for pid in $(runs_of_program); do kill -KILL "$pid" 2>/dev/null; done
            killed=1
            break
        fi
        kill -0 "$run" 2>/dev/null || break
        sleep 0.01
    done
    wait "$run" 2>/dev/null
    wine cmd /c exit </dev/null >/dev/null 2>&1  # the server has dealt with the dead program
    [ $killed = 1 ] || { fail "the run ended before its copy was seen"; continue; }
    # OUT may be half-rewritten only while its whole copy stands beside it.
    if [ -e "$dir/OUT.zemrik-backup" ]; then
        cmp -s "$dir/OUT.zemrik-backup" "$work/old" ||
            fail "a partial copy stands under the copy's name ($(stat -c %s "$dir/OUT.zemrik-backup") bytes)"
    else
        cmp -s "$dir/OUT" "$work/old" || fail "OUT changed with no whole copy beside it"
    fi
    names=$(cd "$dir" && ls -A | tr '\n' ' ')
    [[ $names == "LINK OUT in " || $names == "LINK OUT OUT.zemrik-backup in " ]] ||
        fail "the folder holds [$names]"
    if [[ $names == "LINK OUT in " ]]; then
        (cd "$dir" && timeout 120 wine "$program" -q in out </dev/null >"$work/said" 2>&1)
        status=$?
        [ $status = 0 ] || fail "the next run ended with $status: $(cat "$work/said")"
        [ "$dir/OUT" -ef "$dir/LINK" ] || fail "OUT and LINK are no longer one file"
    fi
done

[ $failed -eq 0 ] || exit 1
echo "held and killed runs kept every file whole"
