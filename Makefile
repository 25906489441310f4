# Set-up and everyday commands. `make test` and `make demo` work on a fresh
# Debian machine: they install what is missing first.
BUILD      ?= build
BENCH_BUILD ?= build-bench
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
JOBS       ?= 2
CMAKE_ARGS ?=
# Let clones in other folders reuse the compiler cache.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: all deps configure build test demo demo-sim bench fuzz clean

all: build

deps:
	bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVEL_SANITIZE=ON $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The real thing, as root: corvelwgs on the Linux backend between two
# network namespaces.
demo: build
	bash scripts/demo $(BUILD)/bin

# The service on the simulated Windows host; needs no privileges.
demo-sim: build
	bash scripts/demo-sim $(BUILD)/bin

bench: deps
	cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	bash scripts/bench $(BENCH_BUILD)/bin

# libFuzzer runs of every fuzz target (or FUZZ_TARGETS), FUZZ_SECONDS each,
# in a clang tree of their own.
fuzz: deps
	FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) bash scripts/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(FUZZ_BUILD)
