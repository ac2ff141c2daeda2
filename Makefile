# Thin wrapper over CMake.
#   make          build everything into build/ (release with debug info)
#   make check    build and run the whole test suite
#   make asan     build into build-asan/ with ASan+UBSan and run the suite
#   make tsan     build into build-tsan/ with ThreadSanitizer and run the
#                 tests of what runs on threads (not part of CI)
#   make install  install into $(PREFIX), honouring DESTDIR
#   make fuzz     build the fuzz targets for libFuzzer (clang) into build-fuzz/
#   make fuzz-run SECONDS=N   fuzz each target for N seconds (not part of CI)
#   make bench    build, then time strunk and mirrel against their peers
#                 (QUICK=1: small data, a few minutes)
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all build check asan tsan install clean fuzz fuzz-run bench

all: build

build:
	@scripts/deps build
	$(CMAKE) -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build build -j $(JOBS)

check:
	@scripts/deps check
	@$(MAKE) --no-print-directory build
	cd build && ctest --output-on-failure -j $(JOBS)

asan:
	@scripts/deps check
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKOFREL_SANITIZE=ON
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

# The finisher's and the read-ahead worker's tests, and extraction by the
# programs, which use both; zstd's compressor on the library's workers;
# threads racing to the first use of the libraries loaded on demand.
TSAN_TESTS = finisher|filter_worker|deflate_parallel|interop_threaded_compression|interop_finisher_differential|interop_strunk_extract|interop_mirrel|ZstdWrite|interop_zstd_lz4|LazyLibraries

tsan:
	@scripts/deps check
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOFREL_TSAN=ON
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:exitcode=86:report_thread_leaks=0 \
	  ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'

install: build
	$(CMAKE) --install build --prefix $(PREFIX)

# Benchmarks: the release build against GNU tar, GNU cpio, busybox and the
# floors; data kept in $(BENCH_DIR) (default /tmp/kofrel-bench).
bench:
	@scripts/deps check
	@$(MAKE) --no-print-directory build
	QUICK=$(QUICK) bench/run build

# Fuzzing: clang with coverage instrumentation and ASan+UBSan for the whole
# build; tests/fuzz/CMakeLists.txt links the targets with libFuzzer.
FUZZ_TARGETS = fuzz_read fuzz_roundtrip fuzz_pathmatch fuzz_getdate fuzz_options \
               fuzz_subst fuzz_edit_pathname
FUZZ_CFLAGS = -O1 -g -fsanitize=fuzzer-no-link
SECONDS ?= 60
# Extra libFuzzer flags, e.g. FUZZ_FLAGS=-fork=6 to use six processes.
FUZZ_FLAGS ?=

fuzz:
	@scripts/deps fuzz
	$(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=Debug -DKOFREL_SANITIZE=ON -DKOFREL_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  "-DCMAKE_C_FLAGS_DEBUG=$(FUZZ_CFLAGS)" "-DCMAKE_CXX_FLAGS_DEBUG=$(FUZZ_CFLAGS)"
	$(CMAKE) --build build-fuzz --target fuzz_targets -j $(JOBS)

# New corpus entries go to build-fuzz/corpus/<target>, findings to
# build-fuzz/artifacts/<target>; the seeds in tests/fuzz/corpus are only
# read.  The archive targets share the archive seeds and a dictionary.
# AddressSanitizer's default 256 MiB quarantine of freed memory alone would
# take the archive targets close to the 512 MiB limit; a smaller one keeps
# the limit for what an input really uses (ASAN_OPTIONS given by the caller
# still win).
FUZZ_ASAN_OPTIONS = quarantine_size_mb=64:allocator_release_to_os_interval_ms=500

fuzz-run: fuzz
	@failed=""; \
	export ASAN_OPTIONS="$(FUZZ_ASAN_OPTIONS)$${ASAN_OPTIONS:+:$$ASAN_OPTIONS}"; \
	for t in $(FUZZ_TARGETS); do \
	  seeds=tests/fuzz/corpus/$$t; \
	  dict=; \
	  case $$t in fuzz_read|fuzz_roundtrip) dict=-dict=tests/fuzz/archive.dict;; esac; \
	  [ $$t = fuzz_roundtrip ] && seeds="$$seeds tests/fuzz/corpus/fuzz_read"; \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/artifacts/$$t; \
	  echo "== $$t: $(SECONDS) s"; \
	  build-fuzz/tests/fuzz/$$t -max_total_time=$(SECONDS) -rss_limit_mb=512 -timeout=2 \
	    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/$$t/ \
	    $$dict $(FUZZ_FLAGS) build-fuzz/corpus/$$t $$seeds || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz-run: findings in:$$failed (see build-fuzz/artifacts)"; exit 1; fi

clean:
	rm -rf build build-asan build-tsan
