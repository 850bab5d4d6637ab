# A thin front for CMake and Ninja: `make`, `make test`, `make demo`, `make bench`.
BUILD ?= build
BUILD_TYPE ?= Debug
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DQELMC_WERROR=ON
endif
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps test demo bench sanitize clean

all: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The same suite built with clang++, AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test BUILD=build-asan \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DQELMC_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"

demo: all
	sh tools/demo.sh $(BUILD)

bench:
	$(MAKE) all BUILD=build-release BUILD_TYPE=Release \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DQELMC_BENCH=ON -DQELMC_TESTS=OFF"
	build-release/bench/qelmc_bench

clean:
	rm -rf build build-asan build-release
