# Thin wrapper around CMake: `make`, `make test`, `make demo`; also
# `make install`, `make package`, `make windows`, `make arm64`,
# `make sanitize`, `make fuzz`, `make bench`, `make web`, `make test-web`,
# `make bench-web` (doc/building.md says what each needs).
BUILD ?= build
WINDOWS_BUILD ?= build-windows
ARM64_BUILD ?= build-arm64
CMAKE_FLAGS ?=
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all configure test demo install package sanitize fuzz bench windows windows-program \
        windows-configure arm64 test-arm64 bench-arm64 web web-page package-web test-web bench-web clean

all: configure
	cmake --build $(BUILD)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)

test: all
	ctest --test-dir $(BUILD) --output-on-failure

# Decodes the bundled FF7 text and encodes it back, naming the files as the
# program does: `zemrik scene` writes the decoded text to `scene.FF7`, and
# `zemrik -r scene.FF7` writes the FF7 text to `scene` again. It builds the
# program alone: the tests are `make test`'s to build.
demo: configure
	cmake --build $(BUILD) --target zemrik
	@rm -rf $(BUILD)/demo && mkdir -p $(BUILD)/demo
	cp samples/scene $(BUILD)/demo/scene
	cd $(BUILD)/demo && ../zemrik scene && ../zemrik -r scene.FF7
	cmp samples/sample.txt $(BUILD)/demo/scene.FF7 && cmp samples/scene $(BUILD)/demo/scene && \
	    echo "Exact: scene.FF7 is samples/sample.txt, and scene is samples/scene again, byte for byte."

# Installs the program, its manual page and the library (PREFIX=/usr/local).
# It builds those alone, no test.
PREFIX ?= /usr/local
install: configure
	cmake --build $(BUILD) --target zemrik zemrik_library
	cmake --install $(BUILD) --prefix $(PREFIX)

# The Debian source package and the binary packages zemrik and libzemrik-dev
# for amd64 and arm64 (cross-built), made by dpkg-buildpackage from a copy of
# the source tree; beside them a zip of zemrik.exe and one of the page, all in
# $(PACKAGES). No test is built or run here (the nocheck profile), so no
# emulator is needed. The tree copied is what git tracks (a file not yet
# added is left out), with modes that owe nothing to the umask, and every
# time stamp is the one of debian/changelog's latest entry, so that two
# builds of one commit are byte for byte alike.
PACKAGES = $(BUILD)/packages
PACKAGE_TREE = $(BUILD)/debian-build
VERSION = $(shell dpkg-parsechangelog -SVersion 2>/dev/null)
CHANGELOG_TIME := $(shell dpkg-parsechangelog -STimestamp 2>/dev/null)
ifneq ($(CHANGELOG_TIME),)
package package-web: export SOURCE_DATE_EPOCH := $(CHANGELOG_TIME)
endif
# The Windows zip's own README, for its users: what the program does, how to
# use it, its exit status (the page's, web/README.md, is one of its files).
WINDOWS_README := doc/windows-readme.md

package: windows-program
	@test -n "$(VERSION)" || { echo "package: needs dpkg-dev (dpkg-parsechangelog)" >&2; exit 1; }
	rm -rf $(PACKAGE_TREE) $(PACKAGES) && mkdir -p $(PACKAGE_TREE)/zemrik-$(VERSION) $(PACKAGES)
	git ls-files -z | tar --null -T - -cf - | tar -xf - -C $(PACKAGE_TREE)/zemrik-$(VERSION)
	chmod -R u=rwX,go=rX $(PACKAGE_TREE)/zemrik-$(VERSION)
	cd $(PACKAGE_TREE)/zemrik-$(VERSION) && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -Pnocheck
	cd $(PACKAGE_TREE)/zemrik-$(VERSION) && DEB_BUILD_OPTIONS=nocheck dpkg-buildpackage -us -uc -B -aarm64 -Pcross,nocheck
	cd $(PACKAGE_TREE) && mv *.deb *.dsc *.tar.* *.changes *.buildinfo $(abspath $(PACKAGES))/
	rm -rf $(PACKAGES)/zemrik-windows && mkdir -p $(PACKAGES)/zemrik-windows
	cp $(WINDOWS_BUILD)/zemrik.exe $(PACKAGES)/zemrik-windows/zemrik.exe
	cp $(WINDOWS_README) $(PACKAGES)/zemrik-windows/README.md
	cp LICENSE $(PACKAGES)/zemrik-windows/LICENSE
	$(call zip,zemrik-$(VERSION)-windows.zip,zemrik-windows,zemrik.exe README.md LICENSE)
	@$(MAKE) --no-print-directory package-web

# The page's zip alone. Its README shows the picture of the page, which the
# zip carries beside it.
package-web: web
	rm -rf $(PACKAGES)/zemrik-web && mkdir -p $(PACKAGES)/zemrik-web
	cp $(addprefix $(WEB_PAGE)/,$(WEB_PAGE_FILES)) LICENSE doc/web-page.png $(PACKAGES)/zemrik-web/
	sed -i 's|(\.\./doc/web-page\.png)|(web-page.png)|' $(PACKAGES)/zemrik-web/README.md
	$(call zip,zemrik-$(VERSION)-web.zip,zemrik-web,$(WEB_PAGE_FILES) web-page.png LICENSE)

# zip NAME,FOLDER,FILES: FOLDER's FILES, in that order, into $(PACKAGES)/NAME,
# alike from build to build: fixed modes and times, no owner (-X), no entry
# for the folder (-D), times written in UTC.
zip = cd $(PACKAGES) && rm -f $(1) && chmod -R u=rwX,go=rX $(2) && \
      touch -h -d @$(SOURCE_DATE_EPOCH) $(addprefix $(2)/,$(3)) && \
      TZ=UTC zip -q -X -D $(1) $(addprefix $(2)/,$(3))

sanitize:
	$(MAKE) test BUILD=build-sanitize CMAKE_FLAGS="-DZEMRIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# A bounded libFuzzer run over the argument handling (needs clang and
# libclang-rt-14-dev).
FUZZ_RUNS ?= 200000
fuzz:
	@test -f build-fuzz/CMakeCache.txt || CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEMRIK_TESTS=OFF -DZEMRIK_FUZZ=ON
	cmake --build build-fuzz --target command_line_fuzz
	build-fuzz/command_line_fuzz -runs=$(FUZZ_RUNS) -max_len=256

# Figures, not tests: the kernels' bytes per second, then the program against
# cat, dd, tr and Python (bench/compare.sh needs GNU time and python3).
bench:
	$(MAKE) all BUILD=build-bench CMAKE_FLAGS="-DZEMRIK_BENCHMARKS=ON -DZEMRIK_TESTS=OFF"
	build-bench/bench/kernel_bench
	bench/compare.sh build-bench/zemrik

# The Windows console program, cross-compiled with mingw-w64:
# $(WINDOWS_BUILD)/zemrik.exe, one file that needs no DLL beside it.
windows: windows-configure
	cmake --build $(WINDOWS_BUILD)

# zemrik.exe alone, no test.
windows-program: windows-configure
	cmake --build $(WINDOWS_BUILD) --target zemrik

windows-configure:
	@test -f $(WINDOWS_BUILD)/CMakeCache.txt || cmake -S . -B $(WINDOWS_BUILD) $(GENERATOR) \
	    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
	    -DZEMRIK_E2E_TESTS=$(abspath $(BUILD))/tests/e2e_tests

# Its tests under wine; the end-to-end suite is the Linux build's, so it is built too.
test-windows: all windows
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure

# The Linux program for 64-bit ARM, cross-compiled with Debian's
# g++-aarch64-linux-gnu: $(ARM64_BUILD)/zemrik, linked statically.
ARM64_CMAKE_FLAGS ?= -DZEMRIK_E2E_TESTS=$(abspath $(BUILD))/tests/e2e_tests \
                     -DZEMRIK_SAFETY_TESTS=$(abspath $(BUILD))/tests/safety_tests
arm64:
	@test -f $(ARM64_BUILD)/CMakeCache.txt || cmake -S . -B $(ARM64_BUILD) $(GENERATOR) \
	    -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake $(ARM64_CMAKE_FLAGS)
	cmake --build $(ARM64_BUILD)

# Its tests under qemu-aarch64; the end-to-end and safety suites are the
# Linux build's, run against the AArch64 program, so that build is made too.
test-arm64: all arm64
	ctest --test-dir $(ARM64_BUILD) --output-on-failure

# The kernel benchmark built for AArch64 (needs Debian's libbenchmark-dev:arm64).
# Run under qemu it only shows that it starts and lists the kernels: timings
# of an emulator say nothing of an ARM processor.
bench-arm64:
	$(MAKE) arm64 ARM64_BUILD=build-arm64-bench ARM64_CMAKE_FLAGS="-DZEMRIK_BENCHMARKS=ON -DZEMRIK_TESTS=OFF"
	qemu-aarch64 -L /usr/aarch64-linux-gnu build-arm64-bench/bench/kernel_bench --benchmark_list_tests

# The page: the library compiled to WebAssembly with Debian's emscripten,
# beside the page's own files, in $(WEB_PAGE), ready for any static web
# server. The library is built by its own CMake target, so the page gets
# exactly its sources; web/exports.cpp gives JavaScript its C names.
# emcc needs NODE_PATH to find acorn under the system's node.
WEB_BUILD ?= build-web
WEB_PAGE := $(WEB_BUILD)/page
WEB_PAGE_FILES := index.html page.css start.js sw.js manifest.webmanifest page.mjs worker.mjs writer.mjs downloads.mjs zemrik.mjs favicon.svg README.md \
                  zemrik-kernel.mjs zemrik-kernel.wasm
EMSCRIPTEN_ENV := NODE_PATH=/usr/share/nodejs$${NODE_PATH:+:$$NODE_PATH}
WEB_LIBRARY_EXPORTS := _zemrik_staging,_zemrik_staging_size,_zemrik_convert_staging,_zemrik_encode_table,_zemrik_decode_table
WEB_RULE_EXPORTS := _zemrik_output_name,_zemrik_shown_name,_zemrik_banner,_zemrik_frame,_zemrik_cells,_zemrik_stars,_zemrik_longest_name
WEB_KERNEL_EXPORTS := $(WEB_LIBRARY_EXPORTS),$(WEB_RULE_EXPORTS)
# The program's rules the page shows too, compiled into its module beside the
# library: the program's own sources, not a copy.
WEB_PROGRAM_RULES := src/app/command_line.cpp src/system/names.cpp
WEB_PROGRAM_HEADERS := src/app/command_line.h src/app/progress.h src/app/progress_rule.h src/system/names.h src/system/named_file.h
# The page's title and its manifest's name are the program's title.
PROGRAM_TITLE = $(shell sed -n 's/^inline constexpr std::string_view kProgramTitle = "\(.*\)";$$/\1/p' src/app/progress.h)

web:
	@test -f $(WEB_BUILD)/library/CMakeCache.txt || $(EMSCRIPTEN_ENV) emcmake cmake -S . -B $(WEB_BUILD)/library \
	    $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DZEMRIK_TESTS=OFF
	$(EMSCRIPTEN_ENV) cmake --build $(WEB_BUILD)/library --target zemrik_library
	@$(MAKE) --no-print-directory web-page

web-page: $(addprefix $(WEB_PAGE)/,$(WEB_PAGE_FILES))

# The loader is an ES module for browsers (page and worker); Node is handed
# the .wasm by web/zemrik.mjs. Its memory stays at its first size.
$(WEB_PAGE)/zemrik-kernel.mjs: web/exports.cpp include/zemrik/zemrik.h $(WEB_PROGRAM_RULES) $(WEB_PROGRAM_HEADERS) \
                               $(WEB_BUILD)/library/libzemrik.a
	@mkdir -p $(WEB_PAGE)
	$(EMSCRIPTEN_ENV) em++ -std=c++20 -O3 -Wall -Wextra -Iinclude -Isrc web/exports.cpp $(WEB_PROGRAM_RULES) \
	    $(WEB_BUILD)/library/libzemrik.a \
	    -o $@ -sMODULARIZE -sEXPORT_ES6 -sEXPORT_NAME=loadZemrikKernel -sENVIRONMENT=web,worker \
	    -sEXPORTED_FUNCTIONS=$(WEB_KERNEL_EXPORTS) -sFILESYSTEM=0 -sTOTAL_STACK=64KB -sINITIAL_MEMORY=2MB

$(WEB_PAGE)/zemrik-kernel.wasm: $(WEB_PAGE)/zemrik-kernel.mjs

$(WEB_PAGE)/%: web/%
	@mkdir -p $(WEB_PAGE)
	cp $< $@

$(WEB_PAGE)/index.html $(WEB_PAGE)/manifest.webmanifest: $(WEB_PAGE)/%: web/% src/app/progress.h
	@mkdir -p $(WEB_PAGE)
	@test -n '$(PROGRAM_TITLE)' || { echo 'web: no kProgramTitle found in src/app/progress.h' >&2; exit 1; }
	sed 's|@PROGRAM_TITLE@|$(PROGRAM_TITLE)|g' $< >$@

# The module and the worker under Node (against $(BUILD)/zemrik), then the
# page in headless Chromium and Firefox (ZEMRIK_BROWSERS=chrome or =firefox
# for one). Needs `npm ci --prefix web` once for puppeteer-core and axe-core.
# Each run has a time limit, and ends once its tests have: a test that hangs
# or leaves a server open fails instead of waiting. Each browser's page tests
# run in a process of their own, so one's leftovers never meet the other.
comma := ,
ZEMRIK_BROWSERS ?= chrome,firefox
test-web: all web
	@test -d web/node_modules/puppeteer-core || { echo "test-web: run 'npm ci --prefix web' first" >&2; exit 1; }
	ZEMRIK_WEB_PAGE=$(abspath $(WEB_PAGE)) ZEMRIK_PROGRAM=$(abspath $(BUILD))/zemrik \
	    timeout -k 30 900 node --test --test-force-exit web/test/module.test.mjs web/test/worker.test.mjs
	for browser in $(subst $(comma), ,$(ZEMRIK_BROWSERS)); do \
	    ZEMRIK_BROWSERS=$$browser ZEMRIK_WEB_PAGE=$(abspath $(WEB_PAGE)) ZEMRIK_PROGRAM=$(abspath $(BUILD))/zemrik \
	    ZEMRIK_WEB_OUT=$(abspath $(WEB_BUILD)) timeout -k 30 1200 node --test --test-force-exit web/test/page.test.mjs \
	    || exit 1; done

# Figures, not tests: the kernel's speed under Node and in headless Chromium
# and Firefox, and files of 300 MiB and 1 GiB through the page in each, with
# the browser's peak memory.
bench-web: web
	@test -d web/node_modules/puppeteer-core || { echo "bench-web: run 'npm ci --prefix web' first" >&2; exit 1; }
	ZEMRIK_WEB_PAGE=$(abspath $(WEB_PAGE)) ZEMRIK_PROGRAM=$(abspath $(BUILD))/zemrik nice node bench/web_bench.mjs

# Every build folder (build, build-*), the packages' too.
clean:
	rm -rf build build-* $(WINDOWS_BUILD) $(ARM64_BUILD) $(WEB_BUILD)
