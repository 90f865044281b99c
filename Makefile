BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The project's own checks build with warnings as errors; a plain `make build` only warns.
CHECK_FLAGS = -DTARNWICK_WERROR=ON

.PHONY: deps build run test portable unit e2e fuzz sanitize format bench release-pgo test-pgo clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tarnwick --config config/tarnwick.yaml

# Everything: unit and end-to-end tests through CTest, a bounded fuzzing run, and the portable
# datagram read (see portable).
test: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) $(CHECK_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	./scripts/run-fuzz 60
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) portable

# The datagram reads take a shortcut through Asio's reactor only on the Boost release it was
# checked with; every other build uses the portable path, so it is built and tested here too.
portable: deps
	cmake -S . -B build-portable -G Ninja $(CMAKE_FLAGS) -DTARNWICK_BENCH=OFF $(CHECK_FLAGS) \
	  -DCMAKE_CXX_FLAGS=-DTARNWICK_READY_READ_PORTABLE
	cmake --build build-portable -j $(JOBS) --target unit_dnswire unit_server
	./build-portable/tests/unit_dnswire --gtest_brief=1
	./build-portable/tests/unit_server --gtest_brief=1

fuzz: deps
	./scripts/run-fuzz 60

sanitize: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address -DTARNWICK_BENCH=OFF $(CHECK_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# A Release build laid out by the counts of a training run (scripts/pgo-train), with link-time
# optimisation, which lets the counts guide inlining across files: the forwarder alone, in
# $(PGO_BUILD)/tarnwick. It takes two builds and about 20 s of training against a local knotd.
PGO_BUILD ?= build-pgo
release-pgo: deps
	rm -rf $(PGO_BUILD)/pgo-profile
	cmake -S . -B $(PGO_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=ON \
	  -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF -DTARNWICK_PGO=generate -DTARNWICK_PGO_DIR=$(abspath $(PGO_BUILD))/pgo-profile
	cmake --build $(PGO_BUILD) -j $(JOBS) --target tarnwick
	./scripts/pgo-train $(PGO_BUILD)/tarnwick $(PGO_BUILD)/pgo-profile
	cmake -S . -B $(PGO_BUILD) -DTARNWICK_PGO=use
	cmake --build $(PGO_BUILD) -j $(JOBS) --target tarnwick

# The profile-guided build, then the forwarding and cache end-to-end tests against it (CI runs this
# after `make test`).
test-pgo: release-pgo
	cd tests/e2e && TARNWICK_BIN=$(abspath $(PGO_BUILD))/tarnwick /usr/bin/python3 -m unittest test_forwarding test_cache

format:
	find src tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

bench: build
	./bench/run-all

clean:
	rm -rf $(BUILD) build-asan build-fuzz build-portable $(PGO_BUILD)
