#!/usr/bin/env bash
# What `make package` made, checked as a user and as Debian check them:
# lintian on the source and every binary package; zemrik and libzemrik-dev
# installed as a user would and checked as the autopkgtest checks them
# (debian/tests/installed: the program used from the PATH and its manual
# page found, a program built against the library with pkg-config and CMake), the
# arm64 library installed beside the amd64 one, and everything removed again
# with nothing left; the arm64 program checked by its contents and run under
# qemu-aarch64; the zips' contents. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
packages=${1:-build/packages}
version=$(dpkg-parsechangelog -SVersion)
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "package_test: $*" >&2
    exit 1
}

# No error and no warning from lintian. Informational tags are shown.
lintian --fail-on error,warning --info --display-info --pedantic \
    "$packages/zemrik_${version}_$arch.changes" "$packages/zemrik_${version}_arm64.changes"
echo "package_test: lintian reports no error and no warning"
# dpkg-source declares the autopkgtest (debian/tests/control) in the .dsc;
# written into debian/control as well, lintian would warn.
grep -qx 'Testsuite: autopkgtest' "$packages/zemrik_$version.dsc" || fail "the .dsc declares no autopkgtest"

for package in zemrik libzemrik-dev; do
    for a in "$arch" arm64; do
        test -f "$packages/${package}_${version}_$a.deb" || fail "${package}_${version}_$a.deb is missing"
    done
done

apt-get install -y -q "./$packages/zemrik_${version}_$arch.deb" "./$packages/libzemrik-dev_${version}_$arch.deb"
# What the autopkgtest checks (debian/tests): the program, its manual page,
# the licence, the library through pkg-config and CMake.
bash debian/tests/installed

# Both architectures' library side by side (where dpkg knows arm64).
if dpkg --print-foreign-architectures | grep -qx arm64; then
    apt-get install -y -q "./$packages/libzemrik-dev_${version}_arm64.deb"
    test -f /usr/lib/aarch64-linux-gnu/libzemrik.a && test -f "/usr/lib/$triplet/libzemrik.a" ||
        fail "libzemrik-dev for $arch and arm64 are not installed side by side"
    apt-get remove -y -q libzemrik-dev:arm64
else
    echo "package_test: dpkg has no arm64 architecture: libzemrik-dev:arm64 not installed beside $arch"
fi

apt-get remove -y -q zemrik libzemrik-dev
for path in /usr/bin/zemrik /usr/share/man/man1/zemrik.1.gz /usr/include/zemrik "/usr/lib/$triplet/libzemrik.a" \
            "/usr/lib/$triplet/cmake/zemrik" "/usr/lib/$triplet/pkgconfig/zemrik.pc"; do
    test ! -e "$path" || fail "$path is left after the packages were removed"
done
echo "package_test: installed, used and removed cleanly"

# The arm64 packages, which this machine cannot run natively.
arm_deb=$packages/zemrik_${version}_arm64.deb
arm_dev=$packages/libzemrik-dev_${version}_arm64.deb
# The ELF header's class (byte 4: 2 for 64-bit) and machine (bytes 18-19,
# little-endian: 183 for AArch64).
is_aarch64_elf() {
    [ "$(od -An -t u1 -j 4 -N 1 "$1" | tr -d ' ')" = 2 ] &&
        [ "$(od -An -t u2 -j 18 -N 2 "$1" | tr -d ' ')" = 183 ]
}
listing=$(dpkg-deb -c "$arm_deb"; dpkg-deb -c "$arm_dev")
for path in ./usr/bin/zemrik ./usr/share/man/man1/zemrik.1.gz ./usr/share/doc/zemrik/copyright \
            ./usr/lib/aarch64-linux-gnu/libzemrik.a ./usr/include/zemrik/zemrik.h \
            ./usr/lib/aarch64-linux-gnu/cmake/zemrik/zemrikConfig.cmake \
            ./usr/lib/aarch64-linux-gnu/pkgconfig/zemrik.pc ./usr/share/doc/libzemrik-dev/copyright; do
    grep -q " $path\$" <<<"$listing" || fail "$path is missing from the arm64 packages"
done
dpkg-deb -x "$arm_deb" "$work/arm64"
dpkg-deb -x "$arm_dev" "$work/arm64"
is_aarch64_elf "$work/arm64/usr/bin/zemrik" || fail "usr/bin/zemrik is not an AArch64 program"
mkdir "$work/objects"
(cd "$work/objects" && ar x "$work/arm64/usr/lib/aarch64-linux-gnu/libzemrik.a")
for object in "$work"/objects/*; do
    is_aarch64_elf "$object" || fail "libzemrik.a holds $(basename "$object"), which is not AArch64 code"
done
# The program loads Debian's shared C and C++ libraries, which the cross
# toolchain's folder holds for AArch64.
arm() { qemu-aarch64 -L /usr/aarch64-linux-gnu "$work/arm64/usr/bin/zemrik" "$@"; }
# What this machine's package makes of the sample, to hold the arm64
# program's result against.
dpkg-deb -x "$packages/zemrik_${version}_$arch.deb" "$work/native"
cp samples/sample.txt "$work/sample.FF7"
(cd "$work" && ./native/usr/bin/zemrik -r -q sample.FF7) || fail "this machine's program does not encode the sample"
cp samples/sample.txt "$work/arm.FF7"
(cd "$work" && arm -r -q arm.FF7 && arm -q arm) || fail "its program does not run under qemu-aarch64"
cmp "$work/sample" "$work/arm" || fail "its program encodes differently from this machine's"
cmp samples/sample.txt "$work/arm.FF7" || fail "its program does not decode the sample back"
echo "package_test: the arm64 packages hold the AArch64 program, its manual page and library"

# The zips: each file in its folder, with the licence, and every picture
# their READMEs show.
zip_has() {
    local zip=$packages/$1 folder=$2
    shift 2
    local zip_listing picture
    zip_listing=$(cmake -E tar tf "$zip")
    for file in "$@" LICENSE; do
        grep -qx "$folder/$file" <<<"$zip_listing" || fail "$zip: $file is missing"
    done
    mkdir -p "$work/zips" && (cd "$work/zips" && cmake -E tar xf "$OLDPWD/$zip" "$folder/README.md")
    for picture in $(sed -n 's/.*!\[[^]]*\](\([^)]*\)).*/\1/p' "$work/zips/$folder/README.md"); do
        grep -qx "$folder/$picture" <<<"$zip_listing" || fail "$zip: its README shows $picture, which it lacks"
    done
    echo "package_test: $zip holds $* LICENSE"
}
zip_has "zemrik-$version-windows.zip" zemrik-windows zemrik.exe README.md
zip_has "zemrik-$version-web.zip" zemrik-web index.html start.js page.mjs worker.mjs writer.mjs downloads.mjs zemrik.mjs \
    favicon.svg README.md zemrik-kernel.mjs zemrik-kernel.wasm web-page.png
