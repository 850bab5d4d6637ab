# A thin front for CMake and Ninja: `make`, `make test`, `make demo`,
# `make try`, `make install`, `make sanitize`, `make tsan`, `make bench`, `make fuzz`,
# `make usertest`, `make libcxx`, `make syntax`, `make dist`, `make distcheck`,
# `make abicheck`, `make abi-baseline`.
# It runs under GNU make and BSD make alike: every target hands the settings
# below to scripts/make.sh, which does the work. Settings given on the command
# line (make test BUILD_TYPE=Release CI=true) take effect on an existing
# build directory too. BUILD_TYPE stays empty unless given, so that
# scripts/make.sh can pick each target's own: Debug for the build the tests
# use, Release for `install`, which builds in build-install/ of its own.
BUILD ?= build
BUILD_TYPE ?=
CMAKE_FLAGS ?=
CI ?=
JOBS ?=
# A command that ctest runs under.
TEST_PREFIX ?=
FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 2
PREFIX ?= /usr/local
DESTDIR ?=
# make try: commands to run instead of a shell (a $ is written $$), and a
# scenario file for the simulator. They reach scripts/make.sh through the
# environment, unquoted by make.
CMD ?=
SCENARIO ?=

FRONT = BUILD="$(BUILD)" BUILD_TYPE="$(BUILD_TYPE)" \
	CMAKE_FLAGS="$(CMAKE_FLAGS)" CI="$(CI)" JOBS="$(JOBS)" \
	TEST_PREFIX="$(TEST_PREFIX)" FUZZ_SECONDS="$(FUZZ_SECONDS)" \
	FUZZ_JOBS="$(FUZZ_JOBS)" PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" \
	sh scripts/make.sh

.PHONY: all deps test demo try install sanitize tsan bench fuzz clean
.PHONY: usertest libcxx syntax dist distcheck abicheck abi-baseline

all:
	@$(FRONT) all
deps:
	@$(FRONT) deps
test:
	@$(FRONT) test
demo:
	@$(FRONT) demo
try:
	@$(FRONT) try
install:
	@$(FRONT) install
sanitize:
	@$(FRONT) sanitize
tsan:
	@$(FRONT) tsan
bench:
	@$(FRONT) bench
fuzz:
	@$(FRONT) fuzz
clean:
	@$(FRONT) clean
libcxx:
	@$(FRONT) libcxx
syntax:
	@$(FRONT) syntax
dist:
	@$(FRONT) dist
distcheck:
	@$(FRONT) distcheck
usertest:
	@$(FRONT) usertest
abicheck:
	@$(FRONT) abicheck
abi-baseline:
	@$(FRONT) abi-baseline
