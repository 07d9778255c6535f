#!/usr/bin/env bash
# Times zemrik against what a user would use instead to translate a file
# through a fixed byte table, every output flushed to the disk as zemrik
# flushes its own (`&& sync OUTPUT`, an fsync):
#   - tr with the full 256-byte sets, written out as octal escapes;
#   - Python 3's bytes.translate, reading 1 MiB at a time;
#   - dd conv=ebcdic (another table, the same work);
#   - cat (no translation: the floor for anything that reads and writes);
#   - dd oflag=direct bs=16M (no translation, straight to the disk: the
#     disk's own speed, the figure the 1 GiB rows are divided by).
# Each is timed on a new 1 GiB output and on replacing an existing 1 GiB
# file, from an input held in the page cache, and on 1,000 new 4 KiB
# outputs in a row, with and without the flush (the loop without it shows
# what the flushes cost); zemrik and the direct copy also on replacing a
# 1 GiB file changed just before. Rounds interleave the commands, so that a change
# in the machine's load weighs on each alike; the first round is a warm-up
# and each figure is the median of the others. It prints one table of
# ratios, each tool's peak memory, and the machine's load.
# Needs python3, GNU time (/usr/bin/time) and dd, tr, cat, sync.
#
# Usage: bench/compare.sh [ZEMRIK_BINARY] [WORK_DIRECTORY]
# The work directory (default: a new one under $TMPDIR or /tmp, removed at
# the end) needs about 3.1 GiB free, on a disk file system that takes direct
# writes (ext4, xfs, btrfs; not tmpfs): the script checks, and says so.
#
# The Windows program under wine instead (needs wine and python3; the wine
# settings, WINEPREFIX and the like, come from the environment):
#   bench/compare.sh --windows [ZEMRIK_EXE] [WORK_DIRECTORY]
# times replacing an existing 1 GiB file, flush included, against
# `cmd /c copy /y` followed by a flush of the copy, and writing a new output
# against `cmd /c copy` to a new name followed by a flush, in interleaved
# rounds.
set -euo pipefail

# The work directory: the one given, or a new one removed at the end.
use_work_directory() {
    if [[ -n ${1:-} ]]; then
        work=$(realpath "$1")
        mkdir -p "$work"
    else
        work=$(mktemp -d "${TMPDIR:-/tmp}/zemrik-compare.XXXXXX")
        trap 'rm -rf "$work"' EXIT
    fi
}

if [[ ${1:-} == --windows ]]; then
    shift
    zemrik=$(realpath "${1:-build-windows/zemrik.exe}")
    use_work_directory "${2:-}"
    for tool in wine wineserver python3; do
        command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 1; }
    done
    runs=5
    if [[ ! -f $work/big.bin || $(stat -c %s "$work/big.bin") -ne $((1 << 30)) ]]; then
        head -c $((1 << 30)) /dev/urandom >"$work/big.bin"
    fi
    cat "$work/big.bin" >/dev/null
    # One wine server for every run, as a user's console session has: no
    # run pays for starting it.
    # (It fails where one is running already.) Neither the server nor what
    # it starts keeps this script's output open.
    wineserver -p 600 </dev/null >/dev/null 2>&1 || true
    (cd "$work" && wine cmd /c exit </dev/null >/dev/null 2>&1)
    # Wine finds OUT.BIN whatever case a command spells it in; zemrik
    # creates a new output upper-cased, copy as typed, so each preparation
    # removes both spellings.
    cd "$work"
    # Each case: NAME|PREPARATION (untimed)|COMMAND. The first four pair
    # zemrik with copy: replacing an existing output, and writing a new one.
    # The last two are Linux's own cat, for what this machine's page cache
    # and disk cost: a new file written beside a cached old one (as any
    # replacement by rename must), and the old file truncated and written
    # over (as copy /y does).
    cases=(
        "zemrik.exe -q big out (replacing)|rm -f out.bin; cat big.bin >OUT.BIN; sync|wine '$zemrik' -q big.bin out.bin"
        "copy /y big out, then sync|rm -f out.bin; cat big.bin >OUT.BIN; sync|wine cmd /c copy /y big.bin out.bin >/dev/null && sync OUT.BIN"
        "zemrik.exe -q big new (new output)|rm -f OUT.BIN out.bin; sync|wine '$zemrik' -q big.bin out.bin"
        "copy big new, then sync|rm -f OUT.BIN out.bin; sync|wine cmd /c copy big.bin out.bin >/dev/null && sync out.bin"
        "Linux cat big >new beside old; sync|rm -f out.bin; cat big.bin >OUT.BIN; rm -f NEW.BIN; sync|cat big.bin >NEW.BIN && sync NEW.BIN"
        "Linux cat big >old; sync|rm -f out.bin; cat big.bin >OUT.BIN; sync|cat big.bin >OUT.BIN && sync OUT.BIN"
    )
    # Rounds interleave the cases, so that a change in the machine's load
    # (it may be shared) weighs on every case alike; the first is a warm-up.
    : >"$work/windows.times"
    for round in $(seq 0 "$runs"); do
        for c in "${cases[@]}"; do
            IFS='|' read -r name prepare command <<<"$c"
            bash -c "$prepare"
            start=$(date +%s.%N)
            bash -c "$command" </dev/null >/dev/null 2>&1 || { echo "compare.sh: [$command] failed" >&2; exit 1; }
            end=$(date +%s.%N)
            [ "$round" = 0 ] || echo "$name|$start|$end" >>"$work/windows.times"
        done
    done
    rm -f NEW.BIN OUT.BIN out.bin
    echo "Date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs, $(uname -sr), $(wine --version)"
    echo "Load:    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 minutes)"
    echo
    python3 - "$work/windows.times" "$runs" <<'PY'
import statistics, sys
times = {}
for line in open(sys.argv[1]):
    name, start, end = line.rstrip("\n").split("|")
    times.setdefault(name, []).append(float(end) - float(start))
names = list(times)
# zemrik against the copy of the same kind; cat against either.
base = {0: 1, 1: 1, 2: 3, 3: 3, 4: 3, 5: 1}
print(f"1 GiB under wine, flush included, median of {sys.argv[2]} interleaved rounds after a warm-up:")
print(f"{'command':<40}{'median':>10}{'min':>9}{'max':>9}{'ratio':>8}  to")
for i, name in enumerate(names):
    t = times[name]
    ratio = statistics.median(t) / statistics.median(times[names[base[i]]])
    print(f"{name:<40}{statistics.median(t):>9.3f}s{min(t):>8.3f}s{max(t):>8.3f}s{ratio:>8.2f}  {names[base[i]]}")
PY
    exit 0
fi

zemrik=$(realpath "${1:-build-bench/zemrik}")
use_work_directory "${2:-}"
for tool in python3 /usr/bin/time dd tr findmnt; do
    command -v "$tool" >/dev/null || { echo "compare.sh: $tool is missing" >&2; exit 1; }
done
[[ -x $zemrik ]] || { echo "compare.sh: no program at $zemrik" >&2; exit 1; }

runs=5        # timed rounds of the 1 GiB cases, after one warm-up round
small_runs=3  # timed rounds of the 1,000 small files, after one warm-up round
big=$work/big.bin
out=$work/out.bin
big_size=$((1 << 30))

# --- The work folder's file system -----------------------------------------
# The comparison is with the disk: a folder held in memory (tmpfs), or one
# that takes no direct writes, says nothing of it.
fstype=$(findmnt -n -o FSTYPE -T "$work")
device=$(findmnt -n -o SOURCE -T "$work")
case $fstype in
    tmpfs | ramfs)
        echo "compare.sh: $work is on $fstype, in memory: give a folder on a disk (ext4, xfs, btrfs)" >&2
        exit 1
        ;;
esac
if ! dd if=/dev/zero of="$work/probe.bin" bs=1M count=1 oflag=direct status=none 2>/dev/null; then
    echo "compare.sh: $work ($fstype) takes no direct writes: give a folder on ext4, xfs or btrfs" >&2
    exit 1
fi
rm -f "$work/probe.bin"

# --- Inputs -----------------------------------------------------------------
if [[ ! -f $big || $(stat -c %s "$big") -ne $big_size ]]; then
    head -c "$big_size" /dev/urandom >"$big"
fi
cat "$big" >/dev/null  # into the page cache before any warm-up

# The map every translating tool applies: zemrik's own decode table, read off
# by converting the 256 byte values in order.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)))' >"$work/all.bin"
"$zemrik" -q "$work/all.bin" "$work/map.bin"
octal='import sys; print("".join("\\%03o" % b for b in open(sys.argv[1], "rb").read()))'
tr_from=$(python3 -c "$octal" "$work/all.bin")
tr_to=$(python3 -c "$octal" "$work/map.bin")
cat >"$work/translate.py" <<'PY'
import sys
table = open(sys.argv[2], "rb").read()
with open(sys.argv[1], "rb") as source, open(sys.argv[3], "wb") as target:
    while piece := source.read(1 << 20):
        target.write(piece.translate(table))
PY
# Python over many files: one process for all of them, as a user's batch
# script would be (one start per file would cost more than the work).
cat >"$work/translate_many.py" <<'PY'
import os, sys
table = open(sys.argv[1], "rb").read()
flush = sys.argv[2] == "flush"
for name in sys.argv[3:]:
    with open(name, "rb") as source, open(name + ".out", "wb") as target:
        while piece := source.read(1 << 20):
            target.write(piece.translate(table))
        if flush:
            target.flush()
            os.fsync(target.fileno())
PY

# tr and Python must produce what zemrik does, or the comparison is void.
head -c $((3 << 20)) "$big" >"$work/check.bin"
"$zemrik" -q "$work/check.bin" "$work/check.zemrik"
tr "$tr_from" "$tr_to" <"$work/check.bin" >"$work/check.tr"
python3 "$work/translate.py" "$work/check.bin" "$work/map.bin" "$work/check.py"
cmp -s "$work/check.zemrik" "$work/check.tr" || { echo "compare.sh: tr's output differs" >&2; exit 1; }
cmp -s "$work/check.zemrik" "$work/check.py" || { echo "compare.sh: Python's output differs" >&2; exit 1; }

mkdir -p "$work/small"
for i in $(seq -w 1 1000); do
    head -c 4096 /dev/urandom >"$work/small/$i.bin"
done

# --- The tools ----------------------------------------------------------------
tools=(zemrik direct cat conv tr python)
# The command with which TOOL translates (or copies) IN into OUT, both
# already quoted for the shell, without a flush.
command_of() {
    local tool=$1 in=$2 target=$3
    case $tool in
        zemrik) echo "'$zemrik' -q $in $target" ;;
        direct) echo "dd if=$in of=$target bs=16M oflag=direct status=none" ;;
        cat) echo "cat $in >$target" ;;
        conv) echo "dd if=$in of=$target conv=ebcdic bs=1M status=none" ;;
        tr) echo "tr '$tr_from' '$tr_to' <$in >$target" ;;
        python) echo "python3 '$work/translate.py' $in '$work/map.bin' $target" ;;
    esac
}
# The same, flushed: zemrik flushes a new output itself.
flushed_command_of() {
    if [[ $1 == zemrik ]]; then
        command_of "$@"
    else
        echo "$(command_of "$@") && sync $3"
    fi
}
# The same over the 1,000 small files, into new files beside them.
small_loop() {
    if [[ $2 == python ]]; then
        local flush=no
        [[ $1 == flushed_command_of ]] && flush=flush
        echo "python3 '$work/translate_many.py' '$work/map.bin' $flush '$work'/small/*.bin"
    else
        echo "for f in '$work'/small/*.bin; do $("$1" "$2" '"$f"' '"$f.out"') || exit 1; done"
    fi
}

# time_rounds CASE ROUNDS PREPARE TOOL|COMMAND...: each command after an
# untimed PREPARE, round after round, the first one a warm-up; the times go
# to $work/times as CASE|TOOL|SECONDS.
time_rounds() {
    local case=$1 rounds=$2 prepare=$3
    shift 3
    for round in $(seq 0 "$rounds"); do
        for entry in "$@"; do
            local tool=${entry%%|*} command=${entry#*|}
            bash -c "$prepare"
            local start end
            start=$(date +%s.%N)
            bash -c "$command" </dev/null >/dev/null 2>&1 || { echo "compare.sh: [$command] failed" >&2; exit 1; }
            end=$(date +%s.%N)
            [[ $round == 0 ]] || echo "$case|$tool|$(python3 -c "print($end - $start)")" >>"$work/times"
        done
    done
}

: >"$work/times"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# --- 1 GiB ------------------------------------------------------------------
entries=()
for tool in "${tools[@]}"; do
    entries+=("$tool|$(flushed_command_of "$tool" "'$big'" "'$out'")")
done
# A new output: none is there, and nothing of earlier runs is left to write.
time_rounds new "$runs" "rm -f '$out'; sync" "${entries[@]}"
# Replacing an existing output, there and flushed before each run, and
# last changed over two seconds before it, as a file a user replaces
# usually is.
time_rounds replace "$runs" "rm -f '$out'; cat '$big' >'$out'; sync; sleep 2" "${entries[@]}"
# The same output changed just before the run, as a script that writes a
# file and converts over it at once has it: zemrik lets the file's times
# settle (or reads it, where that is cheaper) so that no change made in the
# same tick of the file system's clock goes unseen. Only the disk to weigh
# it against: the other tools do nothing of the kind.
time_rounds replace-recent "$runs" "rm -f '$out'; cat '$big' >'$out'; sync" "${entries[@]:0:2}"

# Peak memory: one more run of each under GNU time.
for tool in "${tools[@]}"; do
    rm -f "$out"
    /usr/bin/time -v -o "$work/memory.$tool" sh -c "$(flushed_command_of "$tool" "'$big'" "'$out'")"
done
rm -f "$out"
# And zemrik's on a file far larger than the others.
truncate -s 8G "$work/sparse.bin"
/usr/bin/time -v -o "$work/memory.sparse" "$zemrik" -q "$work/sparse.bin" /dev/null
rm -f "$work/sparse.bin"

# --- 1,000 small files --------------------------------------------------------
entries=()
for tool in "${tools[@]}"; do
    entries+=("$tool|$(small_loop flushed_command_of "$tool")")
done
for tool in "${tools[@]}"; do
    [[ $tool == zemrik ]] || entries+=("$tool|$(small_loop command_of "$tool")")
done
# Each loop's flushed and unflushed runs share the tool's name: the case
# tells them apart.
time_rounds small "$small_runs" "rm -f '$work'/small/*.out; sync" "${entries[@]:0:${#tools[@]}}"
time_rounds small-unflushed "$small_runs" "rm -f '$work'/small/*.out; sync" "${entries[@]:${#tools[@]}}"
rm -f "$work"/small/*.out

# --- Report -------------------------------------------------------------------
echo "Date:    $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs, $(uname -sr)"
echo "Folder:  $work, $fstype on $device ($(findmnt -n -o OPTIONS -T "$work"))"
echo "Load:    $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end (1, 5, 15 minutes)"
echo
python3 - "$work" "$runs" "$small_runs" <<'PY'
import re, statistics, sys

work, runs, small_runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
times = {}
for line in open(f"{work}/times"):
    case, tool, seconds = line.rstrip("\n").split("|")
    times.setdefault((case, tool), []).append(float(seconds))

def median(case, tool):
    return statistics.median(times[(case, tool)]) if (case, tool) in times else None

def peak_mib(name):
    text = open(f"{work}/memory.{name}").read()
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1)) / 1024

names = {
    "zemrik": "zemrik -q",
    "direct": "dd oflag=direct (the disk)",
    "cat": "cat (the floor)",
    "conv": "dd conv=ebcdic bs=1M",
    "tr": "tr (256-byte sets)",
    "python": "Python bytes.translate*",
}
print(f"Medians of {runs} rounds (1 GiB) and {small_runs} rounds (1,000 files) after a warm-up round;")
print("every output flushed (`&& sync OUTPUT`; zemrik flushes its own) except in the last column.")
print("x disk: to dd oflag=direct's time; x cat+sync: to 1,000 runs of `cat f >g && sync g`.")
print()
header = (f"{'command':<28}{'new 1 GiB':>10}{'x disk':>8}{'replaced':>10}{'x disk':>8}"
          f"{'1,000 x 4 KiB':>15}{'x cat+sync':>11}{'no flush':>10}{'peak MiB':>10}")
print(header)
print("-" * len(header))
for tool, name in names.items():
    new, replace = median("new", tool), median("replace", tool)
    small, bare = median("small", tool), median("small-unflushed", tool)
    bare_text = f"{bare:>9.2f}s" if bare is not None else f"{'-':>10}"
    print(f"{name:<28}{new:>9.3f}s{new / median('new', 'direct'):>8.2f}{replace:>9.3f}s"
          f"{replace / median('replace', 'direct'):>8.2f}{small:>14.2f}s{small / median('small', 'cat'):>11.2f}"
          f"{bare_text}{peak_mib(tool):>10.1f}")
print()
print("* over the 1,000 files, one Python process converts them all, each flushed with os.fsync.")
recent, direct = median("replace-recent", "zemrik"), median("replace-recent", "direct")
print(f"Replacing a 1 GiB output changed just before: zemrik -q {recent:.3f}s, "
      f"dd oflag=direct {direct:.3f}s, x disk {recent / direct:.2f}")
print(f"zemrik's peak memory on a sparse 8 GiB file: {peak_mib('sparse'):.1f} MiB")
# Rounds interleave the commands: zemrik's time over the disk's in the same
# round shows how the two compare when the machine's load shifts between rounds.
for case in ("new", "replace", "replace-recent"):
    pairs = [z / d for z, d in zip(times[(case, "zemrik")], times[(case, "direct")])]
    print(f"zemrik over dd oflag=direct round by round, {case}: median {statistics.median(pairs):.2f}, "
          f"{min(pairs):.2f}-{max(pairs):.2f}")
spread = ", ".join(f"{case} {min(times[(case, 'zemrik')]):.3f}-{max(times[(case, 'zemrik')]):.3f} s"
                   for case in ("new", "replace", "small"))
print(f"zemrik's spread (fastest-slowest round): {spread}")
PY
