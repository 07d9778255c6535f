#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the library page's own
# example program (doc/library.md), my_tool.cpp, against it twice: with the
# page's whole CMakeLists.txt (find_package) and with its pkg-config
# command. Each build must print what the page says it prints.
# Usage: consumer_test.sh BUILD_DIR [LINKER_FLAGS] (flags a sanitized build's
# library needs from whatever links it).
set -euo pipefail
build=$(realpath "$1")
link_flags=${2:-}
here=$(realpath "$(dirname "$0")")
page=$here/../doc/library.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# page_block LANGUAGE: the blocks of that language on the page.
page_block() {
    awk -v fence="\`\`\`$1" '
        !inside && $0 == fence { inside = 1; next }
        inside && $0 == "```" { inside = 0; next }
        inside { print }' "$page"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/zemrik"
test -f "$work/prefix/share/man/man1/zemrik.1"

mkdir "$work/src"
page_block cpp > "$work/src/my_tool.cpp"
page_block cmake > "$work/src/CMakeLists.txt"
page_block text > "$work/expected"
pkg_config_command=$(page_block sh | grep '^c++ ')
for part in my_tool.cpp CMakeLists.txt; do
    test -s "$work/src/$part" || { echo "doc/library.md lacks its $part part"; exit 1; }
done
test -s "$work/expected" && test -n "$pkg_config_command"

cmake -S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/my_tool" > "$work/printed.cmake"
diff -u "$work/expected" "$work/printed.cmake"

# The page's command as it stands, with the compiler and flags of this
# build; pkg-config finds the library beside the CMake package, and nothing
# else.
pc=$(find "$work/prefix" -name zemrik.pc)
test -f "$(dirname "$pc")/../cmake/zemrik/zemrikConfig.cmake"
(
    cd "$work/src"
    export PKG_CONFIG_LIBDIR=$(dirname "$pc") PKG_CONFIG_PATH=''
    eval "${CXX:-c++} ${pkg_config_command#c++ } $link_flags"
    ./my_tool > "$work/printed.pkg-config"
)
diff -u "$work/expected" "$work/printed.pkg-config"
echo "my_tool from doc/library.md builds both ways and prints what the page says"
