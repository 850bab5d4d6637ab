# A thin front for CMake and Ninja: `make`, `make test`, `make demo`, `make bench`,
# `make fuzz`.
BUILD ?= build
BUILD_TYPE ?= Debug
CMAKE_FLAGS ?=
ifeq ($(CI),true)
CMAKE_FLAGS += -DQELMC_WERROR=ON
endif
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# A command that ctest runs under, e.g. with address space randomization off.
TEST_PREFIX ?=

.PHONY: all deps test demo bench sanitize tsan fuzz fuzz-build clean

all: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && $(TEST_PREFIX) ctest --output-on-failure -j $(JOBS) --timeout 300

# The same suite built with clang++, AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test BUILD=build-asan \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DQELMC_SANITIZE=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"

# The suite built with clang++ and ThreadSanitizer; the end-to-end tests run
# the instrumented tool, so a race in its threads fails them. Some kernels
# randomize addresses more widely than ThreadSanitizer supports ("unexpected
# memory mapping"), so the suite runs with randomization off wherever the
# system lets setarch turn it off.
NO_ASLR = $(shell setarch $$(uname -m) -R true 2>/dev/null && echo setarch $$(uname -m) -R)
tsan:
	$(MAKE) test BUILD=build-tsan TEST_PREFIX="$(NO_ASLR)" \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DQELMC_SANITIZE_THREAD=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++"

# The libFuzzer targets, built with clang++, ASan and UBSan in build-fuzz/,
# each run for FUZZ_SECONDS, FUZZ_JOBS at a time. Any finding fails the
# run; its input lands in build-fuzz/fuzz/findings/.
FUZZ_BUILD = build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 2
FUZZ_TARGETS = reader process fetch greeting hooks

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQELMC_FUZZ=ON -DQELMC_TESTS=OFF $(CMAKE_FLAGS) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(FUZZ_BUILD) --target qelmc_fuzzers -j $(JOBS)

fuzz: fuzz-build
	$(MAKE) -j $(FUZZ_JOBS) $(addprefix fuzz-run-,$(FUZZ_TARGETS))

fuzz-run-%:
	@sh fuzz/run.sh $(FUZZ_BUILD) $* $(FUZZ_SECONDS)

demo: all
	sh tools/demo.sh $(BUILD)

bench:
	$(MAKE) all BUILD=build-release BUILD_TYPE=Release \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DQELMC_BENCH=ON -DQELMC_TESTS=OFF"
	build-release/bench/qelmc_bench

clean:
	rm -rf build build-asan build-tsan build-release build-fuzz
