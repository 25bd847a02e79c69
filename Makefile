# One entry point for building, testing and running ipcblocks.
#   make demo        install what is missing, build the tool and run its demo
#   make test        install what is missing (the Windows toolchains and Wine too), build and run
#                    every test: Linux, and the 32- and 64-bit Windows builds under Wine
#   make test-linux  the Linux tests alone (no Windows toolchain or Wine needed), run beside a
#                    user's objects in an exported IPCBLOCKS_SHM_ROOT that must come out intact
#   make test-bitness  32-bit and 64-bit processes sharing every block: Linux (a -m32 peer) and
#                    Windows (both DLLs under one 64-bit Wine prefix); part of make test
#   make asan tsan   the Linux tests under AddressSanitizer+UBSan / ThreadSanitizer
#   make bench       build and run the benchmarks and print one summary (BENCH_CPUS=A,B: the CPUs)
#   make package     a release build packed as a .deb (cpack -G DEB)
#   make install-check  install into a temporary prefix and unpack the .deb, and build clients
#                    against each
#   make format      format every C++ file with clang-format (.clang-format); format-check only checks
#   make fuzz        build the libFuzzer targets with clang and run each for FUZZ_SECONDS
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Evaluated when a build is configured (after set-up), and only for a new build folder.
GENERATOR = $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
WINE_ENV := WINEDEBUG=-all WINEPREFIX=$(abspath $(BUILD))/wineprefix WINEDLLOVERRIDES="mscoree,mshtml="
# The 64-bit build has a prefix (and so a wine server) of its own, made 64-bit whatever Wine made
# the other (a 32-bit prefix cannot start a PE32+ program); the two runs never share object names.
WINE64_ENV := WINEDEBUG=-all WINEARCH=win64 WINEPREFIX=$(abspath $(BUILD))/wineprefix64 WINEDLLOVERRIDES="mscoree,mshtml="
# Set-up is skipped with SETUP=no (e.g. on a machine without apt, packages installed by hand).
SETUP ?= yes

.PHONY: all setup setup-windows setup-bitness setup-fuzz setup-format format format-check demo test test-linux test-windows test-windows64 test-bitness test-bitness-linux test-bitness-windows asan tsan bench release package install-check fuzz clean

all: test

# Two makes on one build folder at once (two `make demo` in a fresh checkout) would configure
# and build it over each other: each holds the folder's lock (flock, util-linux) meanwhile.
# $(4): the targets to build; all when empty.
LOCK = $(if $(shell command -v flock 2>/dev/null),flock $(BUILD)/.$(1).lock,)
define configure
	@mkdir -p $(BUILD)
	$(call LOCK,$(1)) sh -c 'cmake -S . -B $(BUILD)/$(1) $(if $(wildcard $(BUILD)/$(1)/CMakeCache.txt),,$(GENERATOR)) -DCMAKE_BUILD_TYPE=$(2) -DIPCBLOCKS_WERROR=ON $(3) $(CMAKE_FLAGS) && cmake --build $(BUILD)/$(1) -j $(JOBS) $(if $(4),--target $(4),)'
endef

setup:
ifeq ($(SETUP),yes)
	@bash scripts/setup.sh
endif

setup-windows:
ifeq ($(SETUP),yes)
	@bash scripts/setup.sh --windows
endif

setup-bitness:
ifeq ($(SETUP),yes)
	@bash scripts/setup.sh --windows --multilib
endif

setup-format:
ifeq ($(SETUP),yes)
	@bash scripts/setup.sh --format
endif

# Every C++ file of ours that git knows, with Debian 12's clang-format (14).
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h' '*.hpp' '*.c')
format: setup-format
	clang-format -i $(FORMAT_FILES)
format-check: setup-format
	clang-format --dry-run -Werror $(FORMAT_FILES)

setup-fuzz:
ifeq ($(SETUP),yes)
	@bash scripts/setup.sh --fuzz
endif

# Builds the tool alone, not the tests and benchmarks the folder may also be configured for.
demo: setup
	$(call configure,linux,RelWithDebInfo,,ipcblocks_tool)
	$(BUILD)/linux/bin/ipcblocks demo

WINDOWS_TOOLS = i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine
test: setup-windows setup-bitness
	@missing=""; for t in $(WINDOWS_TOOLS); do command -v $$t >/dev/null 2>&1 || missing="$$missing $$t"; done; \
	if [ -n "$$missing" ]; then \
	  echo "make test runs the Windows builds under Wine too and needs:$$missing"; \
	  echo "  install them: bash scripts/setup.sh --windows (as root), or make test without SETUP=no"; \
	  echo "  Linux alone:  make test-linux SETUP=no"; exit 1; fi
	$(MAKE) test-linux test-windows test-windows64 test-bitness

# Beside a user's objects in an exported IPCBLOCKS_SHM_ROOT, which must come out intact.
test-linux:
	$(call configure,linux,RelWithDebInfo,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON)
	bash scripts/ctest-beside-user-objects.sh $(BUILD)/linux --output-on-failure -j $(JOBS)

test-windows:
	@if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1; then \
	  echo "test-windows: needs i686-w64-mingw32-g++-posix and wine (scripts/setup.sh --windows); the Linux tests alone: make test-linux"; exit 1; fi
	$(call configure,windows,RelWithDebInfo,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake)
	$(WINE_ENV) wineboot -i >/dev/null 2>&1 || true
	cd $(BUILD)/windows && $(WINE_ENV) ctest --output-on-failure -j $(JOBS)

test-windows64:
	@if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1; then \
	  echo "test-windows64: needs x86_64-w64-mingw32-g++-posix and wine (scripts/setup.sh --windows); the Linux tests alone: make test-linux"; exit 1; fi
	$(call configure,windows64,RelWithDebInfo,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake)
	$(WINE64_ENV) wineboot -i >/dev/null 2>&1 || true
	cd $(BUILD)/windows64 && $(WINE64_ENV) ctest --output-on-failure -j $(JOBS)

# Mixed bitness (tests/bitness/): each test program shares every block with the peer program of
# the other bitness, named by IPCBLOCKS_BITNESS_PEER. Linux: the 64-bit suite against a peer-only
# -m32 tree (no GoogleTest for -m32), both in a private namespace root. Windows: the two trees of
# test-windows and test-windows64, each test program against the other tree's peer, all under
# the 64-bit prefix (it runs PE32 programs through WoW64), so both meet in one wine server.
BITNESS_SHM := $(abspath $(BUILD))/bitness-shm
test-bitness: test-bitness-windows test-bitness-linux

test-bitness-linux:
	@if ! echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null >/dev/null 2>&1; then \
	  echo "test-bitness-linux: needs g++ -m32 (g++-multilib; scripts/setup.sh --multilib)"; exit 1; fi
	$(call configure,linux,RelWithDebInfo,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON)
	cmake -S tests/bitness/peer -B $(BUILD)/linux32 $(if $(wildcard $(BUILD)/linux32/CMakeCache.txt),,$(GENERATOR)) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/linux-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPCBLOCKS_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/linux32 -j $(JOBS)
	rm -rf $(BITNESS_SHM) && mkdir -m 0700 -p $(BITNESS_SHM)
	cd $(BUILD)/linux && IPCBLOCKS_SHM_ROOT=$(BITNESS_SHM) \
	  IPCBLOCKS_BITNESS_PEER=$(abspath $(BUILD))/linux32/bin/bitness_peer bin/bitness_test
	@left=$$(find $(BITNESS_SHM) -mindepth 2 | head -5); rm -rf $(BITNESS_SHM); \
	  if [ -n "$$left" ]; then echo "test-bitness-linux: objects left behind: $$left"; exit 1; fi

# A Windows path of the peer for the Wine programs: Wine maps / to drive Z:.
winpath = Z:$(subst /,\,$(abspath $(1)))
test-bitness-windows:
	@if ! command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || ! command -v wine >/dev/null 2>&1; then \
	  echo "test-bitness-windows: needs both mingw-w64 compilers and wine (scripts/setup.sh --windows)"; exit 1; fi
	$(call configure,windows,RelWithDebInfo,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake)
	$(call configure,windows64,RelWithDebInfo,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-x86_64.cmake)
	$(WINE64_ENV) wineboot -i >/dev/null 2>&1 || true
	cd $(BUILD)/windows64 && $(WINE64_ENV) IPCBLOCKS_BITNESS_PEER='$(call winpath,$(BUILD)/windows/bin/bitness_peer.exe)' \
	  wine bin/bitness_test.exe
	cd $(BUILD)/windows && $(WINE64_ENV) IPCBLOCKS_BITNESS_PEER='$(call winpath,$(BUILD)/windows64/bin/bitness_peer.exe)' \
	  wine bin/bitness_test.exe

asan: setup
	$(call configure,asan,Debug,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON -DIPCBLOCKS_SANITIZE=address$(comma)undefined -DIPCBLOCKS_BUILD_BENCHMARKS=OFF)
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

tsan: setup
	$(call configure,tsan,RelWithDebInfo,-DIPCBLOCKS_BUILD_TESTS=ON -DIPCBLOCKS_FAULT_INJECTION=ON -DIPCBLOCKS_SANITIZE=thread -DIPCBLOCKS_BUILD_BENCHMARKS=OFF)
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS)

# The benchmarks, every program on one pair of CPUs: BENCH_CPUS=A,B (the FIFO's reader on A and
# its writers on B; pick two idle ones), else each program's own choice. IPCB_BENCH_SECONDS
# (0.5) and IPCB_BENCH_PASSES (5) set the length and number of passes. The programs' objects,
# pipes and sockets live in a directory of this run's own. Each program adds its lines to one
# summary, printed at the end and kept in $(BUILD)/bench/summary.txt.
BENCH_CPUS ?= $(IPCB_BENCH_CPUS)
BENCH_RUN = $(abspath $(BUILD))/bench/run
BENCH_SUMMARY = $(abspath $(BUILD))/bench/summary.txt
BENCH_ENV = IPCB_BENCH_SUMMARY=$(BENCH_SUMMARY) IPCB_BENCH_DIR=$(BENCH_RUN) IPCBLOCKS_SHM_ROOT=$(BENCH_RUN)/shm \
  $(if $(BENCH_CPUS),IPCB_BENCH_CPUS=$(BENCH_CPUS) taskset -c $(BENCH_CPUS))
bench: setup
	$(call configure,bench,Release,-DIPCBLOCKS_BUILD_TESTS=OFF -DIPCBLOCKS_FAULT_INJECTION=OFF)
	@rm -rf $(BENCH_RUN) && mkdir -m 0700 -p $(BENCH_RUN)/shm
	@echo "ipcblocks $$(git rev-parse --short HEAD 2>/dev/null), $$(date -u '+%Y-%m-%d %H:%M UTC'), CPUs $(or $(BENCH_CPUS),chosen by each program)" > $(BENCH_SUMMARY)
	@for b in $(BUILD)/bench/bin/bench_*; do [ -x "$$b" ] && echo "== $$b" && $(BENCH_ENV) "$$b" || true; done
	@rm -rf $(BENCH_RUN)
	@echo; echo "==== summary ($(BENCH_SUMMARY))"; cat $(BENCH_SUMMARY)

# The install check: a release build installed into a temporary prefix, and the same files as
# the .deb unpacked with dpkg -x (never installed into the system). Against each, clients built
# with find_package(ipcblocks) and with pkg-config: a classic class, the C++ face (the README's
# first example, -Wall -Wextra -Werror) and the log service, linked through ipcblocks alone.
CHECK_CLIENT = tests/install/face_example.cpp
in_check_root = env IPCBLOCKS_SHM_ROOT=$(abspath $(BUILD))/consumer-$(1)/shm
define check_installed
	rm -rf $(BUILD)/consumer-$(3)
	cmake -S tests/install -B $(BUILD)/consumer-$(3) $(GENERATOR) -DCMAKE_PREFIX_PATH=$(1)
	cmake --build $(BUILD)/consumer-$(3)
	@# The clients make their objects in a root of this check's own, never in the user's.
	mkdir -p $(BUILD)/consumer-$(3)/shm
	$(call in_check_root,$(3)) $(BUILD)/consumer-$(3)/consumer
	$(call in_check_root,$(3)) $(BUILD)/consumer-$(3)/face_example
	$(call in_check_root,$(3)) $(BUILD)/consumer-$(3)/log_client $(abspath $(BUILD))/consumer-$(3)/check.log
	PKG_CONFIG_PATH=$(1)/$(2)/pkgconfig pkg-config --cflags --libs ipcblocks
	c++ -std=c++17 -Wall -Wextra -Werror $(CHECK_CLIENT) -o $(BUILD)/consumer-$(3)/face_pc \
	  $$(PKG_CONFIG_PATH=$(1)/$(2)/pkgconfig pkg-config --cflags --libs ipcblocks) -Wl,-rpath,$(1)/$(2)
	$(call in_check_root,$(3)) $(BUILD)/consumer-$(3)/face_pc
	c++ -std=c++17 -Wall -Wextra -Werror tests/install/log_client.cpp -o $(BUILD)/consumer-$(3)/log_pc \
	  $$(PKG_CONFIG_PATH=$(1)/$(2)/pkgconfig pkg-config --cflags --libs ipcblocks) -Wl,-rpath,$(1)/$(2)
	$(call in_check_root,$(3)) $(BUILD)/consumer-$(3)/log_pc $(abspath $(BUILD))/consumer-$(3)/check-pc.log
	$(1)/bin/ipcblocks --help >/dev/null
endef

release: setup
	$(call configure,release,Release,-DIPCBLOCKS_BUILD_TESTS=OFF -DIPCBLOCKS_FAULT_INJECTION=OFF -DIPCBLOCKS_BUILD_BENCHMARKS=OFF)

# The .deb of a release build: $(BUILD)/release/ipcblocks_<version>_<arch>.deb.
package: release
	cd $(BUILD)/release && cpack -G DEB

install-check: package
	rm -rf $(BUILD)/prefix $(BUILD)/debroot $(BUILD)/consumer
	cmake --install $(BUILD)/release --prefix $(abspath $(BUILD))/prefix
	$(call check_installed,$(abspath $(BUILD))/prefix,lib,prefix)
	@# The Python package loads the library of its own prefix (from outside the source tree).
	cd / && env -u IPCBLOCKS_LIBRARY PYTHONPATH=$(abspath $(BUILD))/prefix/lib/python3/dist-packages \
	  python3 -c 'import ipcblocks; print(ipcblocks.version())'
	cd / && env -u IPCBLOCKS_LIBRARY PYTHONPATH=$(abspath $(BUILD))/prefix/lib/python3/dist-packages \
	  python3 -c 'import ipcblocks, sys; p = ipcblocks._library_path(); print(p); sys.exit(not p.startswith("$(abspath $(BUILD))/prefix/"))'
	@# An installed library exports no test seam.
	@if nm -D --defined-only $(BUILD)/prefix/lib/libipcblocks.so | c++filt | grep -E 'ipcb::os::fault|ReplaceService'; then \
	  echo "install-check: the installed library exports test seams"; exit 1; fi
	dpkg -x $$(ls -t $(BUILD)/release/ipcblocks_*.deb | head -1) $(BUILD)/debroot
	@for f in usr/include/ipcblocks/ipcblocks.hpp usr/lib/libipcblocks.so usr/lib/libipcblocks_logservice.so \
	  usr/lib/cmake/ipcblocks/ipcblocksConfig.cmake usr/lib/pkgconfig/ipcblocks.pc usr/bin/ipcblocks; do \
	  [ -e $(BUILD)/debroot/$$f ] || { echo "install-check: the .deb lacks $$f"; exit 1; }; done
	$(call check_installed,$(abspath $(BUILD))/debroot/usr,lib,deb)

# Fuzzing (docs/fuzzing.md): a clang build of its own, AddressSanitizer and UBSan on. Each target
# starts from its seed corpus and keeps what it learns in $(BUILD)/fuzz/corpus; a crash is saved
# in $(BUILD)/fuzz/artifacts/<target>/ and fails the run once every target had its turn.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := fifo status itemtable regions bridge
fuzz: setup-fuzz
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(if $(wildcard $(BUILD)/fuzz/CMakeCache.txt),,$(GENERATOR)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIPCBLOCKS_WERROR=ON -DIPCBLOCKS_BUILD_FUZZERS=ON \
	  -DIPCBLOCKS_SANITIZE=address$(comma)undefined -DIPCBLOCKS_BUILD_TESTS=OFF -DIPCBLOCKS_FAULT_INJECTION=OFF \
	  -DIPCBLOCKS_BUILD_BENCHMARKS=OFF -DIPCBLOCKS_BUILD_EXAMPLES=OFF -DIPCBLOCKS_BUILD_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	@failed=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD)/fuzz/corpus/$$t $(BUILD)/fuzz/artifacts/$$t; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    $(BUILD)/fuzz/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 \
	    -print_final_stats=1 -artifact_prefix=$(abspath $(BUILD))/fuzz/artifacts/$$t/ \
	    $(BUILD)/fuzz/corpus/$$t tests/fuzz/corpus/$$t || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: failed:$$failed (inputs in $(BUILD)/fuzz/artifacts/)"; exit 1; fi

clean:
	rm -rf $(BUILD)

comma := ,

# A mistyped target fails instead of doing nothing: the folders of the tree (tests, docs, ...)
# would otherwise count as up-to-date targets, and any other name has no rule.
KNOWN_TARGETS = all setup setup-windows setup-fuzz setup-format format format-check demo test \
  test-linux test-windows test-windows64 asan tsan bench release package install-check fuzz clean
TREE_FOLDERS = tests docs src tools scripts examples include cmake
.PHONY: $(TREE_FOLDERS)
$(TREE_FOLDERS):
	@echo "make: no target \"$@\" (it is a folder of the tree); targets: $(KNOWN_TARGETS)"; exit 2
Makefile: ;
%:
	@echo "make: no target \"$@\"; targets: $(KNOWN_TARGETS)"; exit 2
