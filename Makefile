# Thin wrapper over CMake. `make run` builds and runs the main job, `make test`
# installs what the tests need and runs them (in the profile-guided release
# build), `make check` is the developer's loop: a debug build of its own
# (build-check, no profile step) and every test but the soak, `make asan` runs
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then
# `make ubsan`: the suite (but the soak) built with clang under its
# UndefinedBehaviorSanitizer alone, whose checks differ from GCC's, `make tsan` runs the
# tests that encode several streams at once under ThreadSanitizer, `make bench`
# measures (`make bench COMPARE=<commit>` instead compares this tree's speed
# with that commit's, ROUNDS rounds in alternation, on processor CPU if given),
# `make fuzz` builds the fuzz targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, no recovery) and runs every one for FUZZ_SECONDS,
# then names what each found; a finding is kept in tests/fuzz/seeds/, which the
# suite replays, and the status is non-zero if any target found something.
# `make quality` measures that krelenc with the quality meter on a corpus of
# Debian's packaged music (built once under $(BUILD)/quality/), writing
# quality.md and plots there (LADDER=<dB> adds the classic bitrate of that NMR).
# `make install` installs under PREFIX (staged under DESTDIR when given),
# `make uninstall` removes what it installed there. `make windows` cross-builds
# KrelCom.dll in build-windows/ (MinGW-w64), `make windows-dist` stages it
# for Windows users; `make test` also runs the Windows tests under Wine.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CHECK_BUILD ?= build-check
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
UBSAN_BUILD ?= build-ubsan
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CTEST_ARGS ?=
COMPARE ?=
ROUNDS ?= 5
CPU ?=
PREFIX ?= /usr/local
LADDER ?=
QUALITY_PYTHON ?= /usr/bin/python3
DESTDIR ?=
WINDOWS_BUILD ?= build-windows
MINGW_CXX ?= x86_64-w64-mingw32-g++-posix
WINE ?= /usr/lib/wine/wine64

.PHONY: all deps build run test soak-note check asan ubsan tsan bench quality fuzz install uninstall \
  clean windows windows-dist windows-test web web-test

# The tests that encode several streams at once (on threads, or interleaved)
# and the streams on threads of their own.
# The byte lock's threaded streams run the analysis worker beside the caller;
# the frame driver's tests stop the workers mid-call and flush with frames in
# flight; the stream details are asked while a stream encodes on three threads.
TSAN_TARGETS = several_streams_test object_fuzz_replay_test krelobject_test stream_context_test \
  dllserver_test stream_hashes_test frame_driver_test stream_details_test
TSAN_TESTS = ^(SeveralStreams|ObjectFuzzReplay|KrelObject|StreamContexts|DllCanUnloadNow|FrameDriver|KrelStreamDetails)\.|ThreadedStreams

all: build

deps:
	./scripts/install-deps.sh

# The build that installs is the fastest that keeps the bytes: -O3, link-time
# optimisation and the profile of a training run (scripts/train-profile.sh).
# The training's jobs reach it through the environment, so that another
# count of cores trains nothing again.
RELEASE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON -DKREL_PGO=ON
export KREL_PROFILE_JOBS = $(JOBS)

build:
	cmake -S . -B $(BUILD) $(RELEASE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: deps
	cmake -S . -B $(BUILD) $(RELEASE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target KrelCom krelreg krel_demo
	./scripts/run-demo.sh $(BUILD)

# The Windows and web tests run after the Linux ones, whatever those gave.
test: deps build
	@$(MAKE) --no-print-directory soak-note
	(cd $(BUILD) && { ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS); status=$$?; \
	  if [ -f reference-missing.txt ]; then cat reference-missing.txt; fi; exit $$status; }); \
	linux=$$?; $(MAKE) --no-print-directory windows-test; windows=$$?; \
	$(MAKE) --no-print-directory web-test; web=$$?; \
	[ $$linux -eq 0 ] && [ $$windows -eq 0 ] && [ $$web -eq 0 ]

# The soak prints nothing for minutes: say so first when ctest will run it.
soak-note:
	@cd $(BUILD) && ctest -N -L soak $(CTEST_ARGS) | grep -q '^Total Tests: [1-9]' && \
	  echo "soak: 4.5 h of audio through one object, about 2 minutes" || true

# KrelCom.dll, the sample client and the Windows tests, cross-compiled.
windows:
	cmake -S cmake/windows -B $(WINDOWS_BUILD) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# The Windows tests under Wine (scripts/windows-tests.sh), with the Linux
# checks of the streams the DLL wrote; said plainly when a tool is missing.
windows-test:
	@if ! command -v $(MINGW_CXX) >/dev/null 2>&1; then \
	  echo "windows tests: SKIPPED: the cross compiler $(MINGW_CXX) is not installed" \
	    "(make deps installs it)"; \
	elif [ ! -x $(WINE) ]; then \
	  echo "windows tests: SKIPPED: Wine ($(WINE)) is not installed (make deps installs it)"; \
	else \
	  $(MAKE) --no-print-directory windows && \
	  ./scripts/windows-tests.sh $(WINDOWS_BUILD) $(BUILD); \
	fi

# A folder (and a zip, where zip is installed) for Windows users: the DLL,
# the headers, the .def and import library, the sample client and its source,
# and how to register.
windows-dist: windows
	./scripts/windows-dist.sh $(WINDOWS_BUILD)

# Unoptimised, with assertions, and nothing trained first: the quickest way
# from an edit to the whole suite's verdict.
check: deps
	cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKREL_PGO=OFF
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	cd $(CHECK_BUILD) && { ctest --output-on-failure -j $(JOBS) -LE soak $(CTEST_ARGS); status=$$?; \
	  if [ -f reference-missing.txt ]; then cat reference-missing.txt; fi; exit $$status; }

# The web package (web/): the engine and the object built to WebAssembly
# with emscripten (web/dist/), and its tests under Node against the native
# bytes of $(BUILD)'s web_reference, then in headless Firefox ESR and
# Chromium (npm's puppeteer-core and @sparticuz/chromium, from web/'s lock).
# Skipped, saying so, without the tools; the browser tests name what is missing.
web:
	JOBS=$(JOBS) ./web/scripts/build-wasm.sh $(BUILD)-web

web-test:
	@if command -v em++ >/dev/null 2>&1 && command -v node >/dev/null 2>&1; then \
	  $(MAKE) --no-print-directory web && \
	  { test -x $(BUILD)/web_reference || cmake --build $(BUILD) --target web_reference; } && \
	  { test -x $(BUILD)/web_decode || cmake --build $(BUILD) --target web_decode; } && \
	  cd web && { test -d node_modules || npm ci --no-audit --no-fund; } && \
	  KREL_WEB_REFERENCE=$(CURDIR)/$(BUILD)/web_reference KREL_WEB_DECODE=$(CURDIR)/$(BUILD)/web_decode \
	  node --test --test-concurrency=1 --test-timeout=300000 test/*.test.js; \
	else \
	  echo "make test: the web tests are SKIPPED: em++ (Debian's emscripten) or node is missing; make deps installs them"; \
	fi

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKREL_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && { ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS); status=$$?; \
	  if [ -f reference-missing.txt ]; then cat reference-missing.txt; fi; exit $$status; }
	$(MAKE) --no-print-directory ubsan

# No recovery: the first report fails the test that made it.
ubsan: deps
	cmake -S . -B $(UBSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKREL_UBSAN=ON
	cmake --build $(UBSAN_BUILD) -j $(JOBS)
	cd $(UBSAN_BUILD) && { UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS) -LE soak $(CTEST_ARGS); status=$$?; \
	  if [ -f reference-missing.txt ]; then cat reference-missing.txt; fi; exit $$status; }

tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKREL_TSAN=ON
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TARGETS) stream_alone KrelCom
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)' $(CTEST_ARGS)

# The benchmarks measure the krelenc of $(BUILD), the one that installs;
# a commit compared against is built by its own `make build` under $(BENCH_BUILD).
bench: deps build
ifeq ($(COMPARE),)
	./scripts/run-bench.sh $(BUILD)
else
	JOBS=$(JOBS) CPU=$(CPU) ./scripts/bench-compare.sh $(BUILD) $(COMPARE) $(ROUNDS) $(BENCH_BUILD)
endif

quality: deps build
	./scripts/install-deps.sh quality
	test -f $(BUILD)/quality/corpus/corpus.json || $(QUALITY_PYTHON) bench/quality/corpus.py \
	  $(BUILD)/quality/cache $(BUILD)/quality/corpus
	$(QUALITY_PYTHON) bench/quality/quality.py $(BUILD)/krelenc $(BUILD)/quality/corpus \
	  $(BUILD)/quality $(if $(LADDER),--ladder $(LADDER))

fuzz:
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DKREL_TESTS=OFF -DKREL_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target krel_fuzzers
	./scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Builds only what is out of date, without configuring again, so that
# `sudo make install` after `make build` leaves the build tree the user's.
install:
	@test -f $(BUILD)/CMakeCache.txt || $(MAKE) build
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

uninstall:
	cmake -DKRELCOM_ROOT="$(DESTDIR)$(PREFIX)" -P cmake/uninstall.cmake

clean:
	rm -rf $(BUILD) $(CHECK_BUILD) $(ASAN_BUILD) $(UBSAN_BUILD) $(TSAN_BUILD) $(BENCH_BUILD) $(FUZZ_BUILD) \
	  $(WINDOWS_BUILD)
