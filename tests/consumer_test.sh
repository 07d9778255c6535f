#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the README's own
# example program, my_tool.cpp, against it twice: with the README's whole
# CMakeLists.txt (find_package) and with its pkg-config command. Each build must print
# what the README says it prints.
# Usage: consumer_test.sh BUILD_DIR [LINKER_FLAGS] (flags a sanitized build's
# library needs from whatever links it).
set -euo pipefail
build=$(realpath "$1")
link_flags=${2:-}
here=$(realpath "$(dirname "$0")")
readme=$here/../README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# readme_block LANGUAGE: the blocks of that language in the README's section
# on the library.
readme_block() {
    awk -v fence="\`\`\`$1" '
        /^## / { section = ($0 == "## The library") }
        section && !inside && $0 == fence { inside = 1; next }
        inside && $0 == "```" { inside = 0; next }
        inside { print }' "$readme"
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
test -x "$work/prefix/bin/zemrik"
test -f "$work/prefix/share/man/man1/zemrik.1"

mkdir "$work/src"
readme_block cpp > "$work/src/my_tool.cpp"
readme_block cmake > "$work/src/CMakeLists.txt"
readme_block text > "$work/expected"
pkg_config_command=$(readme_block sh | grep '^c++ ')
for part in my_tool.cpp CMakeLists.txt; do
    test -s "$work/src/$part" || { echo "the README's library section lacks its $part part"; exit 1; }
done
test -s "$work/expected" && test -n "$pkg_config_command"

cmake -S "$work/src" -B "$work/build" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_EXE_LINKER_FLAGS="$link_flags" >/dev/null
cmake --build "$work/build" >/dev/null
"$work/build/my_tool" > "$work/printed.cmake"
diff -u "$work/expected" "$work/printed.cmake"

# The README's command as it stands, with the compiler and flags of this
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
echo "my_tool from the README builds both ways and prints what the README says"
