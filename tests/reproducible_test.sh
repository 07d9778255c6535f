#!/usr/bin/env bash
# Two `make package` runs of one commit, in two build folders, must give the
# same packages and zips byte for byte. Where they differ, diffoscope (when
# installed) tells how.
# Usage: reproducible_test.sh FIRST_PACKAGES SECOND_PACKAGES
set -euo pipefail
first=$1 second=$2
differ=0
compared=0
for file in "$first"/*.deb "$first"/*.zip "$first"/*.dsc "$first"/*.tar.*; do
    name=$(basename "$file")
    compared=$((compared + 1))
    if ! cmp -s "$file" "$second/$name"; then
        differ=1
        echo "reproducible_test: $name differs between the two builds" >&2
        if command -v diffoscope >/dev/null; then
            diffoscope --text - "$file" "$second/$name" || true
        else
            echo "reproducible_test: install diffoscope-minimal to see how" >&2
        fi
    fi
done
test "$compared" -gt 0 || { echo "reproducible_test: nothing to compare in $first" >&2; exit 1; }
test "$differ" = 0 || exit 1
echo "reproducible_test: the two builds' packages and zips are byte for byte the same"
