# make run   builds and starts the station (first run asks on the terminal)
# make test  builds and runs every test
# make bench runs the benchmarks (figures next to a baseline from the same run)
BUILD ?= build
ARGS ?=

CONSOLE_SOURCES := $(shell find frontend -path frontend/node_modules -prune -o -path frontend/dist -prune -o -type f -print 2>/dev/null)

.PHONY: run test build deps bench clean

deps:
	@scripts/install-deps

# The console is rebuilt only when its sources change, so the program that
# embeds it is not relinked for nothing.
frontend/dist/index.html: $(CONSOLE_SOURCES) | deps
	cd frontend && npm run build --silent

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: frontend/dist/index.html $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: frontend/dist/index.html $(BUILD)/build.ninja
	cmake --build $(BUILD) --target orx-station
	@scripts/make-keys
	$(BUILD)/orx-station $(ARGS)

test: build
	cd frontend && npm test --silent
	cd $(BUILD) && ctest --output-on-failure -j2
	cd tests/e2e && ORX_BUILD_DIR=$(abspath $(BUILD)) npm test --silent

# Every benchmark, one after the other (each needs the machine to itself and
# most need root for their network namespaces); see bench/README.md.
bench: frontend/dist/index.html $(BUILD)/build.ninja
	cmake --build $(BUILD) --target orx-station orx-bench-hub orx-relay-harness orx-device-sim
	bench/http/run
	bench/files/run
	bench/logs/run
	bench/hub/run
	bench/relay/run
	bench/sim/run
	bench/console/run

clean:
	rm -rf $(BUILD) frontend/dist
