# The two entry points: `make test` and `make demo`.
BUILD ?= build
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD := build-sanitize
# override: a CMAKE_FLAGS given to make would replace the flag instead.
override CMAKE_FLAGS += -DKS_SANITIZE=ON
# An undefined-behaviour report fails the test that caused it.
UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export UBSAN_OPTIONS
endif

.PHONY: all deps configure build test demo fuzz install clean

all: build

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

# The demo builds only what it runs; DEMO_ARGS go to scripts/demo
# (--smtp-port PORT, --keep, --run-dir DIR).
DEMO_ARGS ?=
demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target ks_runtime
	@# Job control gives the demo the terminal's foreground, so Ctrl-C stops
	@# the demo alone, which then ends with status 0 (make is not interrupted).
	@bash -m -c 'bash scripts/demo $(DEMO_ARGS) $(BUILD)'

# The daemon and its debug file into PREFIX/sbin, its manual page into
# PREFIX/share/man/man1, the tmpfiles.d entry into PREFIX/lib/tmpfiles.d
# (DESTDIR is honoured as usual).
PREFIX ?= /usr/local
install: build
	@cmake --install $(BUILD) --prefix $(PREFIX)

# Bounded libFuzzer runs of every fuzz target (FUZZ_SECONDS each); not part of CI.
FUZZ_SECONDS ?= 30
fuzz: deps
	@bash scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-sanitize build-fuzz
