# Front door: `make` builds, `make check` runs every test under the sanitizers,
# `make demo` runs a small simulated fabric, `make bench` prints the figures
# beside their floors (a Release build in build/release), `make fuzz` runs every fuzz target
# for FUZZ_SECONDS each (clang and libFuzzer, in build/fuzz). `make deps` installs what the
# build, the man pages (help2man), the fuzzing (clang) and the unit check (systemd-analyze)
# need from Debian's packages (as root), or prints the command, and the web view's drawing
# library from its lock file (npm ci). `make install` installs
# the build/default tree into PREFIX (default /usr/local), below DESTDIR when given.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
FUZZ_SECONDS ?= 60
FUZZ_PARALLEL ?= 2

DEB_PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev \
                libtomlplusplus-dev libcli11-dev nlohmann-json3-dev tshark \
                snmpd snmptrapd snmp libsnmp-dev \
                help2man systemd clang libclang-rt-dev \
                libcpp-httplib-dev chromium chromium-driver
# The web view's drawing library, pinned by its lock file and installed
# with npm ci into the folder the build embeds it from.
WEB_ASSETS := tools/fdmictl/web

.PHONY: all build check test demo bench fuzz deps install clean

all: build

deps:
	@missing=$$(for p in $(DEB_PACKAGES); do \
	    dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed$$' || echo $$p; done; \
	    command -v npm >/dev/null || echo npm); \
	if [ -n "$$missing" ]; then \
	    if [ "$$(id -u)" = 0 ]; then \
	        echo "installing:" $$missing; \
	        export DEBIAN_FRONTEND=noninteractive; \
	        apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing || exit 1; \
	    else \
	        echo "missing packages; run: sudo apt-get install -y" $$missing; exit 1; \
	    fi; \
	fi
	@if [ ! -f $(WEB_ASSETS)/node_modules/.package-lock.json ] || \
	    [ $(WEB_ASSETS)/package-lock.json -nt $(WEB_ASSETS)/node_modules/.package-lock.json ]; then \
	    echo "installing the web view's drawing library (npm ci)"; \
	    cd $(WEB_ASSETS) && npm ci --ignore-scripts --no-audit --no-fund; \
	fi

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

check: deps
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS) --output-on-failure

install: build
	DESTDIR="$(DESTDIR)" cmake --install build/default --prefix "$(PREFIX)"

test: build
	ctest --preset default -j $(JOBS) --output-on-failure

demo: build
	./tools/demo/run-demo.sh build/default

bench: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)
	./bench/run-bench.sh build/release

fuzz: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	./fuzz/run-fuzz.sh build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

clean:
	rm -rf build
