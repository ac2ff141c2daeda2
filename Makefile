# Thin wrapper over CMake.
#   make          build everything into build/ (release with debug info)
#   make check    build and run the whole test suite
#   make asan     build into build-asan/ with ASan+UBSan and run the suite
#   make install  install into $(PREFIX), honouring DESTDIR
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE ?= cmake

.PHONY: all build check asan install clean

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

install: build
	$(CMAKE) --install build --prefix $(PREFIX)

clean:
	rm -rf build build-asan
