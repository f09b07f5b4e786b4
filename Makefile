# Entry points: `make demo` runs the main job, `make test` runs every test. Both install what
# they need and build first.
PRESET ?= dev
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: deps windows-deps windows-core configure build test test-linux test-asan test-tsan test-windows demo bench bench-wine soak format lint fuzz clean

deps:
	@bash scripts/setup-deps.sh

# The script's progress on the terminal, its last line (the prefix) kept: `tee /dev/stderr` would
# reopen, and so empty, a log file that standard error is redirected to.
WINDOWS_DEPS_LINES := { last=; while IFS= read -r line; do printf "%s\n" "$$line" >&2; last=$$line; done; printf "%s\n" "$$last"; }

# The Windows build's libraries, cross-built from Debian source packages into a cached prefix.
windows-deps: deps
	@bash scripts/setup-windows-deps.sh

# Kept as a name for the Windows side alone: the same as `make test-windows`.
windows-core: test-windows

configure: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake --preset $(PRESET) >/dev/null

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test: the Linux build's suite, then the Windows build's tests under Wine (the whole-system
# test among them uses the Linux build's brimctl and gatewaysim).
test: test-linux test-windows

test-linux: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# OpenSSL objects gRPC holds at exit are now and then reported as leaked: see tests/lsan.supp.
test-asan:
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  $(MAKE) test-linux PRESET=asan

# The suites that do not link gRPC (the tsan test preset leaves out the brim_links_grpc label).
test-tsan:
	$(MAKE) build PRESET=tsan
	ctest --preset tsan -j $(JOBS)

# The Windows libraries (cross-built from Debian source packages into a cached prefix: the first
# build takes 16 to 22 minutes on 2 processors, later runs return at once), then brimcore.exe
# (both flavours), brimctl.exe and brimsetup.exe, and every Windows test under Wine in a private
# prefix: the backends, the import tables, the installer, and the whole system with brimcore.exe
# as a real service. The Linux build ($(BUILD_DIR)) must exist; `make test` builds it first.
test-windows: deps
	@bash -c 'set -euo pipefail; prefix=$$(bash scripts/setup-windows-deps.sh | $(WINDOWS_DEPS_LINES)); \
	  BRIM_WINDOWS_PRESET=mingw-core BRIM_WINDOWS_DEPS_PREFIX=$$prefix \
	  BRIM_LINUX_BUILD_DIR=$(CURDIR)/$(BUILD_DIR) bash scripts/test-windows.sh'

# The demo's build shows progress only; the compiler's output goes to $(BUILD_DIR)/build.log,
# named when the build fails.
demo: configure
	@bash scripts/quiet-build.sh $(BUILD_DIR) $(JOBS)
	bash scripts/demo.sh $(BUILD_DIR)

# The libFuzzer targets (clang, ASan+UBSan), each for FUZZ_SECONDS on a copy of its corpus.
FUZZ_SECONDS ?= 30
fuzz: deps
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

# The control API's load tests in their long form (60 s of load, full connection churn); `make test`
# runs them short.
soak: build
	BRIM_SOAK=1 ctest --test-dir $(BUILD_DIR) -L brim_load --output-on-failure -V

bench:
	$(MAKE) build PRESET=release
	bash scripts/run-bench.sh build/release

# The control API's unary call under Wine (brimcore.exe as the Windows service, in a private
# Wine prefix) beside a bare gRPC server with the same credentials, and the same natively: the
# release build's programs, and the mingw-core build's against the Windows libraries.
bench-wine: deps
	$(MAKE) configure PRESET=release
	cmake --build build/release -j $(JOBS) --target brimcore wine_echo_server control_api_host unary_load
	@bash -c 'set -euo pipefail; prefix=$$(bash scripts/setup-windows-deps.sh | $(WINDOWS_DEPS_LINES)); \
	  test -f build/mingw-core/build.ninja || cmake --preset mingw-core -DBRIM_WINDOWS_DEPS_PREFIX=$$prefix >/dev/null; \
	  cmake --build build/mingw-core -j $(JOBS) --target brimcore wine_echo_server control_api_host'
	bash bench/wine/wine_unary.sh build/release build/mingw-core

format:
	find daemon platform installer tools tests bench -name '*.h' -o -name '*.cc' | xargs clang-format -i

# Hygiene gate: clang-format, clang-tidy (bugprone/concurrency findings fail), OS-header check.
lint: deps
	bash scripts/lint.sh

clean:
	rm -rf build
