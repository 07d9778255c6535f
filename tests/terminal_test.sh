#!/usr/bin/env bash
# Runs the program in tmux panes and checks what the screen shows: the banner,
# the stars inside the frame with its closing bracket kept whatever the
# pane's width, what follows the frame starting on a row of its own under it
# however the run ends, file names that cannot drive the terminal, and the
# title: the program's while it runs, the user's own again once it has ended.
# A .exe runs under wine, whose console turns the Windows console calls into
# control sequences for the terminal; the wine settings (WINEPREFIX,
# WINEDEBUG, ...) come from the environment.
set -u
program=$(realpath "$1")
command -v tmux >/dev/null || { echo "SKIPPED: tmux is not installed"; exit 77; }

launch=()
windows=0
if [[ $program == *.exe ]]; then
    command -v wine >/dev/null || { echo "SKIPPED: wine is not installed"; exit 77; }
    # The pane gets the same wine as the other tests, whatever tmux's own
    # environment holds, and no display to open windows on.
    launch=(env -u DISPLAY -u WAYLAND_DISPLAY)
    for name in WINEPREFIX WINEDEBUG LC_ALL; do
        [ -n "${!name:-}" ] && launch+=("$name=${!name}")
    done
    launch+=(wine)
    windows=1
fi

work=$(mktemp -d)
socket=""
# Each pane has a tmux server of its own, ended when the next one starts.
end_server() { [ -z "$socket" ] || tmux -S "$socket" kill-server 2>/dev/null; }
trap 'end_server; rm -rf "$work"' EXIT
tmux_() { tmux -S "$socket" "$@"; }

readonly kTitle="Talvenir ZEMRIK v1.0"
failed=0
fail() {
    echo "$case_name: $1"
    echo "--- screen ---"
    echo "$screen"
    echo "--------------"
    failed=1
}

# new_case NAME: a fresh folder $dir for the case's files.
case_number=0
new_case() {
    case_name=$1
    case_number=$((case_number + 1))
    dir="$work/case$case_number"
    mkdir "$dir"
    screen=""
}

# start_pane WIDTH AT_BOTTOM ARGUMENTS: runs the program with ARGUMENTS (bash
# words, quoted as needed) in $dir, in a pane WIDTH columns wide whose title
# is "before". With AT_BOTTOM 1 the program starts on the pane's last row, so
# every row it wraps onto scrolls the screen. The pane's shell outlives a
# Ctrl+C that ends the program, and says how it ended.
start_pane() {
    local width=$1 at_bottom=$2 arguments=$3
    {
        printf 'trap : INT\n'
        printf "printf '\\\\033]0;before\\\\007'\n"
        [ "$at_bottom" = 1 ] && printf "printf '\\\\n%%.0s' {1..12}\n"
        printf '%s' "$(printf '%q ' "${launch[@]}" "$program")"
        printf '%s; echo EXIT=$?; sleep 60\n' "$arguments"
    } > "$dir.sh"
    end_server
    socket="$dir.sock"
    # Twelve rows, or as many as a narrower pane needs to show the whole
    # banner and frame at once (a console reaches no row above its screen).
    local height=$((width >= 11 ? 12 : 140))
    tmux_ -f /dev/null new-session -d -x "$width" -y "$height" -c "$dir" "bash $(printf '%q' "$dir.sh")"
}

# wait_for TEXT: waits until the pane (with its history) shows TEXT; a
# minute or so at most, which only a hang takes.
wait_for() {
    for _ in $(seq 600); do
        screen=$(tmux_ capture-pane -p -S - 2>&1) || break
        # (A pane one column wide shows TEXT a character a row.)
        [[ $screen == *"$1"* || ${screen//$'\n'/} == *"$1"* ]] && return 0
        sleep 0.1
    done
    fail "never showed [$1]"
    return 1
}

title() { tmux_ display-message -p '#{pane_title}'; }

# The title is the user's again once the program has ended. Wine cannot read
# the terminal's title, so under wine it is enough that the program's own is
# gone.
expect_title_restored() {
    local now
    now=$(title)
    if [ $windows = 1 ]; then
        [ "$now" != "$kTitle" ] || fail "the program's title stayed"
    else
        [ "$now" = before ] || fail "title is [$now], not the one the pane had"
    fi
}

# The rows a line of text takes in a pane WIDTH columns wide, as
# capture-pane shows them (trailing spaces dropped).
rows() { fold -w "$1" <<<"$2" | sed 's/ *$//'; }

# A conversion in panes of several widths: the frame as wide as the pane (62
# columns, and 31: the cursor stays in the last column after the bracket),
# the last star in the last column (61), narrower panes down to one column,
# and panes that scroll as the frame wraps. Each case: WIDTH AT_BOTTOM SIZE
# STARS.
stars_cases=(
    "100 0 1500 34"
    "62 1 1000 0"
    "61 0 1024 50"
    "40 1 1500 34"
    "31 1 1500 34"
    "31 0 2048 50"
    "20 0 1000 0"
    "11 1 3000 34"
    "1 0 1500 34"
)
for c in "${stars_cases[@]}"; do
    read -r width at_bottom size stars <<<"$c"
    new_case "width $width, $stars stars"
    head -c "$size" /dev/urandom > "$dir/scene.ff7"
    start_pane "$width" "$at_bottom" "scene.ff7"
    wait_for "EXIT=" || continue
    frame="Progress: [$(printf '%*s' "$stars" '' | tr ' ' '*')$(printf '%*s' $((50 - stars)) '')]"
    expected="$(rows "$width" "$kTitle SCENE.FF7 -> SCENE.FF7.FF7")
$(rows "$width" "$frame")
$(rows "$width" "EXIT=0")"
    [[ $screen == *"$expected"* ]] || fail "expected the rows
$expected"
    expect_title_restored
done

# While the program waits for its input (a FIFO), the title is the program's
# and the cursor stands on the frame's first cell, one row up in a pane of 31
# columns. Wine's files are no FIFOs.
if [ $windows = 0 ]; then
    new_case "waiting for its input"
    mkfifo "$dir/scene.ff7"
    start_pane 31 0 "scene.ff7"
    if wait_for "Progress: ["; then
        # The title comes before the banner; tmux may take a moment to show it.
        for _ in $(seq 50); do
            now=$(title)
            [ "$now" = "$kTitle" ] && break
            sleep 0.1
        done
        [ "$now" = "$kTitle" ] || fail "title while it runs is [$now]"
        # The banner takes rows 0 and 1, the frame rows 2 and 3.
        cursor=$(tmux_ display-message -p '#{cursor_x},#{cursor_y}')
        [ "$cursor" = "11,2" ] || fail "cursor at $cursor, not on the first cell (11,2)"
    fi
    timeout 10 bash -c 'head -c 1024 /dev/urandom > "$0"' "$dir/scene.ff7"
    wait_for "EXIT=0" && expect_title_restored
fi

# The screen's rows from the banner of a run in a pane WIDTH columns wide
# that shows the names NAMES ("IN -> OUT"): $frame_text gets the frame's rows
# joined back into one line, $after the rows that follow it.
split_screen() {
    local width=$1 names=$2 lines i start=-1 count first
    first=$(rows "$width" "$kTitle $names" | head -n 1)
    mapfile -t lines <<<"$screen"
    for i in "${!lines[@]}"; do
        [ "${lines[$i]}" = "$first" ] && { start=$i; break; }
    done
    frame_text="" after=""
    [ $start -ge 0 ] || return 0
    start=$((start + $(rows "$width" "$kTitle $names" | wc -l)))
    count=$(((62 + width - 1) / width))
    for ((i = 0; i < count; i++)); do
        if ((i < count - 1)); then
            frame_text+=$(printf "%-${width}s" "${lines[start + i]:-}")
        else
            frame_text+=${lines[start + i]:-}
        fi
    done
    after=$(printf '%s\n' "${lines[@]:start+count}")
}

# A run ended by a signal part-way through the stars: by Ctrl+C, which the
# terminal echoes as ^C where the cursor stands in the frame, or by a kill.
# Whatever the width, the frame keeps its rows and its bracket, and the
# shell's next words start on a row of their own under it. A sparse file,
# converted into /dev/null, is caught at its first stars: a small one first,
# so that a slow build (the sanitizers') soon shows a star; where the run
# was over before the signal came, it is tried again with a larger file.
# Each case: WIDTH AT_BOTTOM SIGNAL (see start_pane). Linux only: wine
# passes neither signals nor Ctrl+C to the program as Windows would.
if [ $windows = 0 ]; then
    for c in "100 0 INT" "62 1 INT" "31 0 INT" "31 1 INT" "20 0 INT" "11 1 INT" "31 0 TERM" "20 1 TERM"; do
        read -r width at_bottom signal <<<"$c"
        for size in 1G 8G 64G; do
            new_case "width $width$([ "$at_bottom" = 1 ] && echo ' at the bottom'), SIG$signal during the stars of $size"
            truncate -s "$size" "$dir/big.ff7"
            start_pane "$width" "$at_bottom" "big.ff7 /dev/null"
            wait_for "*" || continue 2
            if [ "$signal" = INT ]; then
                tmux_ send-keys C-c
                status=130
            else
                kill -TERM "$(pgrep -P "$(tmux_ display-message -p '#{pane_pid}')")"
                status=143
            fi
            wait_for "EXIT=" || continue 2
            [[ $screen == *EXIT=0* ]] || break
            echo "$case_name: the run was over before the signal came; again with a larger file"
        done
        split_screen "$width" "BIG.FF7 -> /DEV/NULL"
        [[ ${#frame_text} = 62 && $frame_text =~ ^Progress:\ \[\*+(\^C\**)?\ *\]$ ]] ||
            fail "the frame's rows read [$frame_text]"
        grep -qxF "EXIT=$status" <<<"$after" || fail "no row [EXIT=$status] under the frame"
        expect_title_restored
    done
fi

# The same on Windows, by Ctrl+C, which the console hands to a handler in a
# thread of its own while the stars go on being drawn: no star may land
# after the line is ended (after or over the bracket, or on the shell's row).
# A sparse file converted into NUL draws its stars quickly. Each case: WIDTH
# AT_BOTTOM. Tried several times, as a stray star depends on timing.
if [ $windows = 1 ]; then
    for c in "100 0" "62 1" "31 0" "20 1" "100 0" "31 1"; do
        read -r width at_bottom <<<"$c"
        new_case "width $width$([ "$at_bottom" = 1 ] && echo ' at the bottom'), Ctrl+C during the stars"
        truncate -s 4G "$dir/big.ff7"
        start_pane "$width" "$at_bottom" "big.ff7 NUL"
        wait_for "*" || continue
        tmux_ send-keys C-c
        wait_for "EXIT=" || continue
        split_screen "$width" "BIG.FF7 -> NUL"
        [[ ${#frame_text} = 62 && $frame_text =~ ^Progress:\ \[\*+(\^C\**)?\ *\]$ ]] ||
            fail "the frame's rows read [$frame_text]"
        [[ $(head -n 1 <<<"$after") =~ ^EXIT=[0-9]+$ ]] || fail "the row under the frame is not the shell's [EXIT=...]"
        expect_title_restored
    done
fi

# A run that fails once the frame is shown, before the first star or after
# all that were due: the report starts on a row of its own under the frame,
# and standard error's line with the cause follows it. Each case: WIDTH|SIZE
# OF THE INPUT (- for none)|STARS|ARGUMENTS|REPORT'S FIRST LINE|ITS
# SECOND|THE CAUSE (after "zemrik: ") ON LINUX|ON WINDOWS (wine's words).
failure_cases=(
    "31|1500|34|scene.ff7 missing/out|Exception EFCreateError in module zemrik at 00402C38.|Cannot create file MISSING/OUT.|missing/out: open: No such file or directory|missing/out: CreateFileW: Path not found."
    "62|2048|50|scene.ff7 missing/out|Exception EFCreateError in module zemrik at 00402C38.|Cannot create file MISSING/OUT.|missing/out: open: No such file or directory|missing/out: CreateFileW: Path not found."
    "20|-|0|nope.ff7|Exception EFOpenError in module zemrik at 00402B24.|Cannot open file NOPE.FF7.|nope.ff7: open: No such file or directory|nope.ff7: CreateFileW: File not found."
)
for c in "${failure_cases[@]}"; do
    IFS='|' read -r width size stars arguments report message linux_cause windows_cause <<<"$c"
    report=${report/module zemrik /module $(basename "$program") }
    cause="$(basename "$program"): $([ $windows = 1 ] && echo "$windows_cause" || echo "$linux_cause")"
    new_case "width $width, a failure after $stars stars"
    [ "$size" = - ] || head -c "$size" /dev/urandom > "$dir/scene.ff7"
    start_pane "$width" 0 "$arguments"
    wait_for "EXIT=" || continue
    read -r in out <<<"${arguments^^}"
    frame="Progress: [$(printf '%*s' "$stars" '' | tr ' ' '*')$(printf '%*s' $((50 - stars)) '')]"
    expected="$(rows "$width" "$kTitle $in -> ${out:-$in.FF7}")
$(rows "$width" "$frame")
$(rows "$width" "$report")
$(rows "$width" "$message")
$(rows "$width" "$cause")
EXIT=1"
    [[ $screen == *"$expected"* ]] || fail "expected the rows
$expected"
    expect_title_restored
done

# Ctrl+C while the program waits for its input (the console itself): the
# title is given back, and the output's temporary file is gone.
if [ $windows = 1 ]; then
    new_case "Ctrl+C"
    start_pane 100 0 "CON out"
    if wait_for "Progress: ["; then
        sleep 0.5
        tmux_ send-keys C-c
        wait_for "EXIT=" && expect_title_restored
        left=$(ls -A "$dir")
        [ -z "$left" ] || fail "the run left [$left] behind"
    fi
fi

# A name made to retitle and clear the terminal, of a missing file: the
# banner and the failure report show its control characters as '?', and the
# line above is still on the screen. Windows names hold no control characters.
if [ $windows = 0 ]; then
    new_case "hostile name"
    start_pane 100 0 "\$'\\e]0;PWNED\\a\\e[2J'"
    if wait_for "EXIT="; then
        screen=$(tmux_ capture-pane -p)  # the screen only: a clear keeps no line
        for line in "$kTitle ?]0;PWNED??[2J -> ?]0;PWNED??[2J.FF7" "EXIT=1"; do
            grep -qxF -- "$line" <<<"$screen" || fail "screen lacks the line [$line]"
        done
        [[ $screen == *"Cannot open file ?]0;PWNED??[2J."* ]] || fail "the report does not show the name with '?'"
        [[ $screen == *"$(basename "$program"): ?]0;PWNED??[2J: open: No such file or directory"* ]] ||
            fail "the cause does not show the name with '?'"
    fi
fi

# Every other way the run ends gives the title back too: the usage text, no
# input file, a quiet run, a failure.
for arguments in "" "-r" "-q scene.ff7" "-q missing"; do
    new_case "arguments [$arguments]"
    head -c 1500 /dev/urandom > "$dir/scene.ff7"
    start_pane 100 0 "$arguments"
    wait_for "EXIT=" && expect_title_restored
done

[ $failed -eq 0 ] || exit 1
echo "terminal display as expected"
