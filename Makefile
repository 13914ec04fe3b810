# The README's two commands are `make run` and `make test`.
BUILD_DIR := build
JOBS := $(shell nproc)

.PHONY: all build deps run test clean

all: build

CONFIGURE := cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release

build:
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j$(JOBS)

deps:
	@bash scripts/install-deps.sh

# What running needs and nothing more: the player (its page is compiled in)
# and the engine's console driver, not the sanitizer builds and the tests.
RUN_TARGETS := kalimora-player kalimora-audio

run: deps
	$(CONFIGURE)
	cmake --build $(BUILD_DIR) -j$(JOBS) --target $(RUN_TARGETS)
	@bash scripts/run.sh $(BUILD_DIR)

# Most tests wait rather than work: tests/support/test-jobs says how many
# run at once on this machine.
test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900 -j$$($(CURDIR)/tests/support/test-jobs)

clean:
	rm -rf $(BUILD_DIR)
