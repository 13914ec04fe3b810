# The README's two commands are `make run` and `make test`.
BUILD_DIR := build
JOBS := $(shell nproc)

.PHONY: all build deps run test clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD_DIR) -j$(JOBS)

deps:
	@bash scripts/install-deps.sh

run: deps build
	@bash scripts/run.sh $(BUILD_DIR)

# Most tests wait rather than work: tests/support/test-jobs says how many
# run at once on this machine.
test: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure --timeout 900 -j$$($(CURDIR)/tests/support/test-jobs)

clean:
	rm -rf $(BUILD_DIR)
