BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The project's own checks build with warnings as errors; a plain `make build` only warns.
CHECK_FLAGS = -DTARNWICK_WERROR=ON

.PHONY: deps build run test unit e2e fuzz sanitize format bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tarnwick --config config/tarnwick.yaml

# Everything: unit and end-to-end tests through CTest, then a bounded fuzzing run.
test: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $(CHECK_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	./scripts/run-fuzz 60
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: deps
	./scripts/run-fuzz 60

sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address -DTARNWICK_BENCH=OFF $(CHECK_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

bench: build
	./bench/run-all

clean:
	rm -rf $(BUILD) build-asan build-fuzz
