#!/usr/bin/env bash
# The Windows program under wine, on folders of the Linux file system, which
# tell case apart: the file named is the file converted, whatever other file
# differs from it in case only; and a file with a recovery copy beside any of
# its names is not read or written by any of them.
# Usage: windows_names_test.sh ZEMRIK_EXE LINUX_ZEMRIK (the Linux build,
# which opens names as typed, gives the expected bytes). The wine settings
# (WINEPREFIX, WINEDEBUG, ...) come from the environment.
set -u
program=$(realpath "$1")
reference=$(realpath "$2")
command -v wine >/dev/null || { echo "SKIPPED: wine is not installed"; exit 77; }

# One wine server for all the runs, rather than one started for each.
wineserver -p 10 </dev/null >/dev/null 2>&1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "$case_name: $1"
    failed=1
}

# run ARGUMENTS...: the program in $dir; its output in $said, status in $status.
# (Through a file: wine's services, started by the first run, keep the
# standard output they were given open, which a pipe would wait on.)
run() {
    (cd "$dir" && timeout 60 wine "$program" "$@" >"$work/said" 2>&1 </dev/null)
    status=$?
    said=$(cat "$work/said")
}

# encoded TEXT: what encoding TEXT gives.
encoded() {
    printf '%s' "$1" > "$work/plain"
    "$reference" -r -q "$work/plain" "$work/encoded" || exit 1
    cat "$work/encoded"
}

# decoded TEXT: what decoding TEXT gives.
decoded() {
    printf '%s' "$1" > "$work/plain"
    "$reference" -q "$work/plain" "$work/decoded" || exit 1
    cat "$work/decoded"
}

# expect_file NAME CONTENT: NAME holds exactly CONTENT.
expect_file() {
    if [ ! -f "$dir/$1" ]; then
        fail "$1 is missing"
    elif [ "$(cat "$dir/$1")" != "$2" ]; then
        fail "$1 holds [$(cat "$dir/$1")], not [$2]"
    fi
}

case_number=0
new_case() {
    case_name=$1
    case_number=$((case_number + 1))
    dir="$work/case$case_number"
    mkdir "$dir"
}

# --- Names that differ only in case -----------------------------------------
# Each case: the arguments, then NAME=CONTENT for every file the folder
# holds afterwards (in the order ls gives), a content "enc:TEXT" being
# TEXT encoded. The folder starts with x.txt ("lower-file") and X.TXT
# ("UPPER-FILE").
case_cases=(
    "-r -q x.txt|X.TXT=UPPER-FILE x.txt=enc:lower-file"
    "-r -q X.TXT|X.TXT=enc:UPPER-FILE x.txt=lower-file"
    "-r -q x.txt out|OUT=enc:lower-file X.TXT=UPPER-FILE x.txt=lower-file"
    "-r -q X.TXT x.txt|X.TXT=UPPER-FILE x.txt=enc:UPPER-FILE"
    "-r -q x.txt x.TXT|X.TXT=enc:lower-file x.txt=lower-file"
)
for c in "${case_cases[@]}"; do
    arguments=${c%%|*}
    new_case "zemrik $arguments"
    printf 'lower-file' > "$dir/x.txt"
    printf 'UPPER-FILE' > "$dir/X.TXT"
    # shellcheck disable=SC2086
    run $arguments
    [ "$status" = 0 ] || fail "exit $status: $said"
    expected_names=""
    for entry in ${c#*|}; do
        name=${entry%%=*}
        content=${entry#*=}
        [[ $content == enc:* ]] && content=$(encoded "${content#enc:}")
        expect_file "$name" "$content"
        expected_names+="$name "
    done
    names="$(cd "$dir" && LC_ALL=C ls | tr '\n' ' ')"
    [ "$names" = "$expected_names" ] || fail "the folder holds [$names], not [$expected_names]"
done

# Where no file has the typed spelling, the upper-cased one is used: an
# existing file of another case is found, and a new output is upper-cased.
new_case "only x.txt, typed X.txt"
printf 'lower-file' > "$dir/x.txt"
run -r -q X.txt
[ "$status" = 0 ] || fail "exit $status: $said"
expect_file x.txt "$(encoded lower-file)"
[ "$(ls "$dir")" = x.txt ] || fail "the folder holds [$(ls "$dir")]"

new_case "decoding x beside X: the new output is X.FF7"
printf 'lower-file' > "$dir/x"
printf 'UPPER-FILE' > "$dir/X"
run -q x
[ "$status" = 0 ] || fail "exit $status: $said"
"$reference" -q "$dir/x" "$work/decoded"
expect_file X.FF7 "$(cat "$work/decoded")"

# --- Folders are used as typed ---------------------------------------------
# Only the file's own name falls back to its upper-cased spelling, never a
# folder's. The folder dir holds x.txt; beside it DIR holds X.TXT and Y.TXT.
# Each case: the arguments|the exit status|then PATH=CONTENT for every file
# afterwards (sorted), as in the cases above.
folder_cases=(
    "-r -q dir/y.txt|1|DIR/X.TXT=UPPER-FILE DIR/Y.TXT=UPPER-Y dir/x.txt=lower-file"
    "-r -q dir/x.txt dir/out|0|DIR/X.TXT=UPPER-FILE DIR/Y.TXT=UPPER-Y dir/OUT=enc:lower-file dir/x.txt=lower-file"
    "-q dir/x.txt|0|DIR/X.TXT=UPPER-FILE DIR/Y.TXT=UPPER-Y dir/X.TXT.FF7=dec:lower-file dir/x.txt=lower-file"
    "-r -q DIR/y.txt|0|DIR/X.TXT=UPPER-FILE DIR/Y.TXT=enc:UPPER-Y dir/x.txt=lower-file"
)
for c in "${folder_cases[@]}"; do
    IFS='|' read -r arguments expected_status files <<<"$c"
    new_case "zemrik $arguments"
    mkdir "$dir/dir" "$dir/DIR"
    printf 'lower-file' > "$dir/dir/x.txt"
    printf 'UPPER-FILE' > "$dir/DIR/X.TXT"
    printf 'UPPER-Y' > "$dir/DIR/Y.TXT"
    # shellcheck disable=SC2086
    run $arguments
    [ "$status" = "$expected_status" ] || fail "exit $status, not $expected_status: $said"
    if [ "$expected_status" = 1 ]; then
        [[ $said == *"EFOpenError"*"Cannot open file DIR/Y.TXT."* ]] || fail "no EFOpenError: $said"
    fi
    expected_names=""
    for entry in $files; do
        name=${entry%%=*}
        content=${entry#*=}
        [[ $content == enc:* ]] && content=$(encoded "${content#enc:}")
        [[ $content == dec:* ]] && content=$(decoded "${content#dec:}")
        expect_file "$name" "$content"
        expected_names+="$name "
    done
    names="$(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ')"
    [ "$names" = "$expected_names" ] || fail "the folders hold [$names], not [$expected_names]"
done

# --- Long names --------------------------------------------------------------
# The temporary file and the recovery copy of a long name get names that fit
# (255 bytes under wine, whose files are the Linux file system's): the
# name's first characters, "~" and a checksum of the whole name. Each case:
# the name|whether it has a second name (a hard link, so that it is
# rewritten with a recovery copy).
long=$(printf 'a%.0s' {1..250})
cjk=$(printf '\xe6\x97\xa5%.0s' {1..80})  # 80 characters, 240 bytes
long_cases=("$long|0" "$long|1" "$cjk|0" "$cjk|1")
for c in "${long_cases[@]}"; do
    IFS='|' read -r name linked <<<"$c"
    new_case "a name of ${#name} characters$([ "$linked" = 1 ] && echo ', hard-linked')"
    printf 'long-named' > "$dir/$name"
    [ "$linked" = 0 ] || ln "$dir/$name" "$dir/second"
    expected_names="$(cd "$dir" && ls -A | LC_ALL=C sort | tr '\n' ' ')"
    run -r -q "$name"
    [ "$status" = 0 ] || fail "exit $status: $said"
    expect_file "$name" "$(encoded long-named)"
    [ "$linked" = 0 ] || [ "$dir/$name" -ef "$dir/second" ] || fail "the two names are no longer one file"
    names="$(cd "$dir" && ls -A | LC_ALL=C sort | tr '\n' ' ')"
    [ "$names" = "$expected_names" ] || fail "the folder holds [$names], not [$expected_names]"
done

# fnv1a TEXT: the 32-bit FNV-1a checksum of TEXT's bytes, in hexadecimal.
fnv1a() {
    local hash=2166136261 byte
    while read -r byte; do
        hash=$(((hash ^ byte) * 16777619 & 0xFFFFFFFF))
    done < <(printf '%s' "$1" | od -An -v -tu1 | tr -s ' ' '\n' | sed '/^$/d')
    printf '%08x' "$hash"
}

# A copy left beside the long name, found from the file's other name too.
new_case "the copy of a long name, the run by its other name"
printf 'half-rewritten' > "$dir/$long"
ln "$dir/$long" "$dir/second"
copy="${long:0:232}~$(fnv1a "$long").zemrik-backup"
printf 'old content' > "$dir/$copy"
run -r -q second
[ "$status" = 1 ] || fail "exit $status, not 1: $said"
[[ $said == *EFCreateError* && $said == *"$copy"* ]] || fail "no EFCreateError naming the copy: $said"
expect_file second half-rewritten

# --- Recovery copies ---------------------------------------------------------
# x.txt and its hard link y.txt; a copy left beside one of the names by a
# run that was killed. Every run on the file, by either name, as input or as
# output, refuses with EFCreateError naming the copy, and changes nothing.
recovery_cases=(
    "x.txt|-r -q y.txt"
    "x.txt|-r -q x.txt"
    "x.txt|-q y.txt other"
    "x.txt|-q other y.txt"
    "y.txt|-r -q x.txt"
)
for c in "${recovery_cases[@]}"; do
    copy_of=${c%%|*}
    arguments=${c#*|}
    new_case "copy beside $copy_of, zemrik $arguments"
    printf 'half-rewritten' > "$dir/x.txt"
    ln "$dir/x.txt" "$dir/y.txt"
    printf 'old content' > "$dir/$copy_of.zemrik-backup"
    printf 'other file' > "$dir/other"
    # shellcheck disable=SC2086
    run $arguments
    [ "$status" = 1 ] || fail "exit $status, not 1: $said"
    [[ $said == *EFCreateError* && $said == *"$copy_of.zemrik-backup"* ]] ||
        fail "no EFCreateError naming the copy: $said"
    expect_file x.txt half-rewritten
    expect_file other "other file"
    expect_file "$copy_of.zemrik-backup" "old content"
    [ "$dir/x.txt" -ef "$dir/y.txt" ] || fail "x.txt and y.txt are no longer one file"
done

# Without a copy, a hard-linked file is rewritten for both names, and no
# copy is left.
new_case "hard link, no copy"
printf 'plain' > "$dir/x.txt"
ln "$dir/x.txt" "$dir/y.txt"
run -r -q y.txt
[ "$status" = 0 ] || fail "exit $status: $said"
expect_file x.txt "$(encoded plain)"
[ "$dir/x.txt" -ef "$dir/y.txt" ] || fail "x.txt and y.txt are no longer one file"
[ "$(ls "$dir" | tr '\n' ' ')" = "x.txt y.txt " ] || fail "the folder holds [$(ls "$dir")]"

# A copy of another file (a name that is not a link of this one) counts for
# nothing.
new_case "a copy beside another file"
printf 'plain' > "$dir/x.txt"
ln "$dir/x.txt" "$dir/y.txt"
printf 'unrelated' > "$dir/z.txt"
printf 'old z' > "$dir/z.txt.zemrik-backup"
run -r -q y.txt
[ "$status" = 0 ] || fail "exit $status: $said"
expect_file x.txt "$(encoded plain)"

[ $failed -eq 0 ] || exit 1
echo "names and recovery copies as expected"
