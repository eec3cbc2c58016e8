# make run   builds and starts the station (first run asks on the terminal)
# make test  builds and runs every test
BUILD ?= build
ARGS ?=

.PHONY: run test build deps console bench clean

deps:
	@scripts/install-deps

console: deps
	@cd frontend && npm run build --silent

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: console $(BUILD)/build.ninja
	cmake --build $(BUILD)

run: build
	@scripts/make-keys
	$(BUILD)/orx-station $(ARGS)

test: build
	cd frontend && npm test --silent
	cd $(BUILD) && ctest --output-on-failure -j2

bench: build
	bench/http/run

clean:
	rm -rf $(BUILD) frontend/dist
