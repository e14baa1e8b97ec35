# Set-up and build entry points. `make test` is what CI runs.
SHELL := /bin/bash
JOBS  ?= $(shell nproc)
# Tests at once: more than cores would fill their waits, but the crash and
# refused-write tests' timing suffers under that load.
TEST_JOBS ?= $(JOBS)

# One compiler cache for every clone on this machine: paths under the clone
# are hashed relative to it, and the working folder is left out of the key.
export CCACHE_BASEDIR  ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime

# Debian packages the program needs to build and run (`make run`): the release
# build configures GoogleTest too, since it declares the tests.
RUN_DEPS := build-essential clang cmake ninja-build ccache pkg-config libgtest-dev libgmock-dev \
        libssl-dev libffi-dev qt6-base-dev libjpeg-dev libcurl4-openssl-dev libxlsxwriter-dev \
        fonts-dejavu-core
# What the tests, their outside oracles, the instrumented builds and the
# benchmarks need besides (`make test`).
DEPS := $(RUN_DEPS) libbenchmark-dev libsqlite3-dev clang lld libqt6sql6-sqlite \
        python3 python3-dbfread python3-dbf python3-openpyxl libxml2-utils sqlite3 poppler-utils \
        xvfb xauth universal-ctags

BUILD      := build/release
BUILD_SAN  := build/sanitize-clang
BUILD_TSAN := build/tsan-clang
BUILD_FUZZ := build/fuzz
# Shards per test binary in every build (see CMakeLists.txt).
TEST_SHARDS ?= 4
# Unity builds: a few sources of a target compiled as one (sources that cannot
# be are listed in CMakeLists.txt). UNITY=OFF in a fresh build folder compiles
# file by file.
UNITY ?= ON
# Line tables only: the sanitizers' reports and profiles still name files and
# lines, and there is much less to compile and link.
DEBUG_INFO ?= -g1
# The tests' own code goes without (a fifth less to compile instrumented, a
# tenth in the release build): a report still names the engine's lines and a
# test's function. TEST_DEBUG_INFO=-g1 gives a test's lines back.
TEST_DEBUG_INFO ?= -g0
# Given at every configure step, so that a build folder follows a change.
TEST_CONFIG := -DQLB_TEST_DEBUG_INFO=$(TEST_DEBUG_INFO)
# Seconds each fuzz target runs in `make test`.
CI_FUZZ_SECONDS ?= 3
# The compilers allocate and free hundreds of megabytes per source: kept in
# the heap and on huge pages, their page faults (a fifth of a clang compile's
# CPU) mostly go. Only the builds run with it.
BUILD_ENV := GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=67108864
# `make test` notes each step's wall and CPU time here and prints them at its end.
TIMES := $(CURDIR)/build/times.txt
CI_TIME := $(CURDIR)/tools/ci_time.sh
STEP    := $(CI_TIME) step $(TIMES)

.PHONY: deps deps-run deps-clang configure build test test-steps test-fast release-checks code-checks release-tests test-sanitize sanitize-configure \
        sanitize-checks tsan tsan-configure tsan-checks thread-safety clang-checks crash-long bench \
        bench-sqlite fuzz run demo clean stress sqldiff-long file-by-file code-health

deps:
	@missing=""; for p in $(DEPS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi

deps-run:
	@$(MAKE) --no-print-directory deps DEPS="$(RUN_DEPS)"

# Every build is clang's, and so is the headers' check of `make test`: on the
# same machine gcc took 1.1 to 1.2 times clang's CPU on the engine's units at
# -O2, 1.4 to 1.7 times on the tests' units, 1.3 times on the headers alone.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=$(UNITY) \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG" -DQLB_TEST_SHARDS=$(TEST_SHARDS) $(TEST_CONFIG)

# The instrumented build is clang's: one build checks the lock annotations
# (a finding fails the build), runs every test under ASan+UBSan and builds
# the fuzz targets, and clang compiles it in about half gcc's time.
$(BUILD_SAN)/build.ninja:
	cmake -S . -B $(BUILD_SAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	  -DQLB_SANITIZE=ON -DQLB_THREAD_SAFETY=ON -DQLB_BUILD_FUZZ_TARGETS=ON -DQLB_BENCH=OFF \
	  -DQLB_TEST_SHARDS=$(TEST_SHARDS) -DCMAKE_UNITY_BUILD=$(UNITY) -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) $(TEST_CONFIG)

# ThreadSanitizer's build is clang's too: it compiles in about half gcc's time.
$(BUILD_TSAN)/build.ninja:
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DQLB_TSAN=ON -DQLB_BENCH=OFF \
	  -DQLB_TEST_SHARDS=$(TEST_SHARDS) -DCMAKE_UNITY_BUILD=$(UNITY) -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) $(TEST_CONFIG)

# The configure step runs again here: a build folder first configured by
# `make run` finds SQLite and the benchmark library that `deps` installed since.
build: deps $(BUILD)/build.ninja
	@cmake $(BUILD) $(TEST_CONFIG) > /dev/null
	@$(STEP) "release: build" env $(BUILD_ENV) cmake --build $(BUILD) -j $(JOBS)

test-fast: build release-checks

# The release build's checks and tests (the build itself is `build`'s).
HEADERS_CHECK := "headers compile alone" env CXX=clang++ JOBS=$(JOBS) python3 tools/check_headers.py $(BUILD)
release-checks:
	@$(MAKE) --no-print-directory code-checks
	@$(STEP) $(HEADERS_CHECK)
	@$(MAKE) --no-print-directory release-tests

code-checks:
	@$(STEP) "module graph" python3 tools/module_graph.py
	@$(STEP) "function length, functions nobody calls" python3 tools/code_health.py

release-tests:
	@$(STEP) "the docs' test filters select tests" python3 tools/check_doc_filters.py $(BUILD)
	@cd $(BUILD) && $(STEP) "release: tests" ctest --output-on-failure -j $(TEST_JOBS)

deps-clang: deps
	@$(MAKE) --no-print-directory deps DEPS="clang libclang-rt-dev"

SAN_BUILD := "clang ASan+UBSan, lock analysis, fuzz targets: build" env $(BUILD_ENV) cmake --build $(BUILD_SAN) -j $(JOBS)
test-sanitize: sanitize-configure
	@$(STEP) $(SAN_BUILD)
	@$(MAKE) --no-print-directory sanitize-checks

sanitize-configure: deps-clang $(BUILD_SAN)/build.ninja
	@cmake $(BUILD_SAN) $(TEST_CONFIG) > /dev/null

sanitize-checks:
	@cd $(BUILD_SAN) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp \
	  $(STEP) "ASan+UBSan: tests" ctest --output-on-failure -j $(TEST_JOBS)
	@$(STEP) "fuzz targets, $(CI_FUZZ_SECONDS) s each" tools/run_fuzz.sh $(BUILD_SAN) $(CI_FUZZ_SECONDS)

# Every source compiled and linked on its own, without unity groups: a file
# that leans on what its group happened to include first fails here.
BUILD_SEPARATE := build/file-by-file
file-by-file: deps
	cmake -S . -B $(BUILD_SEPARATE) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_UNITY_BUILD=OFF \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g0" -DQLB_BENCH=OFF
	env $(BUILD_ENV) cmake --build $(BUILD_SEPARATE) -j $(JOBS)

# Calls resolved by definition: clang emits every unit of the release build
# once more (minutes of CPU), so `make test` runs the cheap pass by name. Run
# it before removing or adding a function, and when a list must shrink.
code-health: build
	python3 tools/code_health.py --calls $(BUILD) -j $(JOBS)

# What CI runs (.ci/run): every step, then the wall and CPU time of each.
test:
	@tools/ci_time.sh start $(TIMES)
	@$(MAKE) --no-print-directory test-steps; status=$$?; tools/ci_time.sh stop $(TIMES); \
	  tools/ci_time.sh report $(TIMES); exit $$status

# The tests wait on locks, children and clocks for about a third of their
# time: the next build runs beside them at the idle scheduling policy, on
# what they leave unused, and its output is shown when it is waited for.
# The instrumented build starts with the release build, whose last links
# leave a core idle; the headers' check, which only costs CPU, goes beside
# the last tests.
test-steps: sanitize-configure tsan-configure
	@$(CI_TIME) beside $(TIMES) sanitize $(SAN_BUILD)
	@$(MAKE) --no-print-directory build
	@$(MAKE) --no-print-directory code-checks
	@$(MAKE) --no-print-directory release-tests
	@$(CI_TIME) join $(TIMES) sanitize
	@$(CI_TIME) beside $(TIMES) tsan $(TSAN_BUILD)
	@$(MAKE) --no-print-directory sanitize-checks
	@$(CI_TIME) join $(TIMES) tsan
	@$(CI_TIME) beside $(TIMES) headers $(HEADERS_CHECK)
	@$(MAKE) --no-print-directory tsan-checks
	@$(CI_TIME) join $(TIMES) headers

# ThreadSanitizer: the engine's libraries and the tests that run threads or
# processes (QLB_TSAN_TESTS in CMakeLists.txt). Its runtime sleeps a second at
# every exit to catch threads still running: with the tests' thousands of
# short children, that was a large part of the step's wall time.
TSAN_BUILD := "TSan: build" env $(BUILD_ENV) cmake --build $(BUILD_TSAN) --target tsan_tests -j $(JOBS)
tsan: tsan-configure
	@$(STEP) $(TSAN_BUILD)
	@$(MAKE) --no-print-directory tsan-checks

tsan-configure: deps-clang $(BUILD_TSAN)/build.ninja
	@cmake $(BUILD_TSAN) $(TEST_CONFIG) > /dev/null

tsan-checks:
	@cd $(BUILD_TSAN) && TSAN_OPTIONS=suppressions=$(CURDIR)/tools/tsan.supp:atexit_sleep_ms=0 \
	  $(STEP) "TSan: tests" ctest --output-on-failure -j $(TEST_JOBS)

# The lock analysis and the fuzz targets' seed runs are part of the
# instrumented build.
clang-checks thread-safety: test-sanitize

# The crash tests (ctest label "crash") with many kill points; `make test`
# runs them with a few.
CRASH_POINTS  ?= 400
CRASH_SECONDS ?= 1800
crash-long: build
	QLB_CRASH_POINTS=$(CRASH_POINTS) QLB_CRASH_SECONDS=$(CRASH_SECONDS) \
	  $(BUILD)/tables_tests --gtest_filter='*DatabaseCrashTest.*'
	QLB_CRASH_POINTS=$(CRASH_POINTS) QLB_CRASH_SECONDS=$(CRASH_SECONDS) \
	  $(BUILD)/api_tests --gtest_filter='*DatabaseCrashTest.*'

# The multi-process stress run on both database kinds (tests/stress):
# STRESS_SECONDS on each, STRESS_PROCESSES workers, a worker killed every
# STRESS_KILL_MIN..STRESS_KILL_MAX seconds.
STRESS_SECONDS   ?= 600
STRESS_PROCESSES ?= 6
STRESS_KILL_MIN  ?= 20
STRESS_KILL_MAX  ?= 60
STRESS_KIND      ?= both
stress: build
	$(BUILD)/qlb_stress --kind $(STRESS_KIND) --seconds $(STRESS_SECONDS) --processes $(STRESS_PROCESSES) \
	  --kill-min $(STRESS_KILL_MIN) --kill-max $(STRESS_KILL_MAX)

# The typed SQL differential (sql_tests, SqlDiffTest.Typed*) beside SQLite on
# seeds 1..SQLDIFF_SEEDS, SQLDIFF_ROUNDS rounds each, SQLDIFF_JOBS seeds at
# once (a seed mostly waits on its second session's and process's locks);
# `make test` runs a fixed few. Every seed runs; the failing ones are listed
# at the end, each one's report in $(BUILD)/sqldiff-SEED.log.
SQLDIFF_SEEDS  ?= 200
SQLDIFF_ROUNDS ?= 14
SQLDIFF_JOBS   ?= $(JOBS)
sqldiff-long: build
	@failed=$$(seq 1 $(SQLDIFF_SEEDS) | xargs -P $(SQLDIFF_JOBS) -I@ sh -c \
	  'QLB_SQLDIFF_SEED=@ QLB_SQLDIFF_TYPED_ROUNDS=$(SQLDIFF_ROUNDS) \
	     $(BUILD)/sql_tests --gtest_filter="SqlDiffTest.Typed*" --gtest_brief=1 > $(BUILD)/sqldiff-@.log 2>&1 \
	   || echo @'); \
	if [ -n "$$failed" ]; then echo "failing seeds:" $$failed; exit 1; fi; \
	echo "seeds 1..$(SQLDIFF_SEEDS) agree with SQLite"

# Fuzz targets (clang with libFuzzer; the list is in CMakeLists.txt). Each runs
# FUZZ_SECONDS in its own corpus folder, seeded from tools/fuzz/corpus/<target>;
# a finding stops that target (the
# others still run) and is kept in $(BUILD_FUZZ) as <target>-crash-* etc.
FUZZ_SECONDS ?= 60
fuzz: deps-clang
	cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQLB_FUZZ=ON -DQLB_BENCH=OFF
	env $(BUILD_ENV) cmake --build $(BUILD_FUZZ) --target fuzz_targets -j $(JOBS)
	tools/run_fuzz.sh $(BUILD_FUZZ) $(FUZZ_SECONDS)

bench: build
	env $(BUILD_ENV) cmake --build $(BUILD) --target benchmarks -j $(JOBS)
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

# The engine beside SQLite on the same orders (also run by `make bench`): 10,000,
# 100,000 and 1,000,000 records unless BENCH_SIZES lists others (BENCH_SIZES=10000,100000).
BENCH_SIZES ?=
bench-sqlite: deps $(BUILD)/build.ninja
	env $(BUILD_ENV) cmake --build $(BUILD) --target bench_vs_sqlite bench_fulltext -j $(JOBS)
	$(BUILD)/bench/bench_vs_sqlite $(if $(BENCH_SIZES),--sizes=$(BENCH_SIZES))
	$(BUILD)/bench/bench_fulltext

# Starts the program in a program folder outside build/: KESTRIX_HOME when set,
# else $XDG_DATA_HOME/kestrix (~/.local/share/kestrix); a new folder gets the
# shipped store and layout on the first start. `make demo` first adds the 40
# sample orders of the README's picture to that folder's store.
PROGRAM_HOME = home="$${KESTRIX_HOME:-}"; \
	if [ -z "$$home" ]; then \
	  data="$${XDG_DATA_HOME:-}"; case "$$data" in /*) ;; *) data="$$HOME/.local/share";; esac; \
	  home="$$data/kestrix"; \
	fi; \
	mkdir -p "$$home" && echo "Program folder: $$home"

run: deps-run $(BUILD)/build.ninja
	env $(BUILD_ENV) cmake --build $(BUILD) -j $(JOBS) --target kestrix
	@$(PROGRAM_HOME) && KESTRIX_HOME="$$home" $(BUILD)/app/kestrix

demo: deps-run $(BUILD)/build.ninja
	env $(BUILD_ENV) cmake --build $(BUILD) -j $(JOBS) --target kestrix kestrix_demo_orders
	@$(PROGRAM_HOME) && $(BUILD)/app/kestrix_demo_orders "$$home" && KESTRIX_HOME="$$home" $(BUILD)/app/kestrix

clean:
	rm -rf build
