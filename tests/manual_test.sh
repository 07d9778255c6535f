#!/usr/bin/env bash
# The manual page renders without a warning, and is dated with the release
# it documents (debian/changelog's latest entry).
# Usage: manual_test.sh SOURCE_DIR
set -u
source=$1
command -v groff >/dev/null || { echo "SKIPPED: groff is not installed (groff-base)"; exit 77; }
out=$(groff -ww -man -z "$source/doc/zemrik.1" 2>&1)
[ -z "$out" ] || { echo "$out"; exit 1; }
release=$(date -u -d "$(sed -n 's/^ -- .*>  //p' "$source/debian/changelog" | head -n 1)" +%F) || exit 1
dated=$(sed -n 's/^\.TH ZEMRIK 1 \([^ ]*\) .*/\1/p' "$source/doc/zemrik.1")
[ "$dated" = "$release" ] || { echo "the manual page is dated $dated, the release $release"; exit 1; }
echo "the manual page renders cleanly and is dated $release"
