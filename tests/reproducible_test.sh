#!/usr/bin/env bash
# Two `make package` runs of one commit, in two build folders, must give the
# same packages and zips byte for byte. Where they differ, diffoscope (when
# installed) tells how.
# Usage: reproducible_test.sh FIRST_PACKAGES SECOND_PACKAGES
set -euo pipefail
first=$1 second=$2
shopt -s nullglob
names() {
    local file
    for file in "$1"/*.deb "$1"/*.zip "$1"/*.dsc "$1"/*.tar.*; do
        basename "$file"
    done
}
files=$(names "$first")
test -n "$files" || { echo "reproducible_test: no package or zip in $first" >&2; exit 1; }
if [ "$files" != "$(names "$second")" ]; then
    echo "reproducible_test: the two builds made different files:" >&2
    diff <(echo "$files") <(names "$second") >&2 || true
    exit 1
fi
differ=0
for name in $files; do
    if ! cmp -s "$first/$name" "$second/$name"; then
        differ=1
        echo "reproducible_test: $name differs between the two builds" >&2
        if command -v diffoscope >/dev/null; then
            diffoscope --text - "$first/$name" "$second/$name" || true
        else
            echo "reproducible_test: install diffoscope-minimal to see how" >&2
        fi
    fi
done
test "$differ" = 0 || exit 1
echo "reproducible_test: the two builds' packages and zips are byte for byte the same"
