# Front door: `make` builds, `make check` runs every test under the sanitizers.
JOBS ?= $(shell nproc)

.PHONY: all build check test clean

all: build

build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

check:
	cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS) --output-on-failure

test: build
	ctest --preset default -j $(JOBS) --output-on-failure

clean:
	rm -rf build
