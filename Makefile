# Korvel: the two commands of the README, and a few more.
#   make run    the simulator showing the meter (installs what is missing)
#   make test   every test: host suites, firmware image, logic suites on the Cortex-M4F
SHELL := /bin/bash
.DEFAULT_GOAL := help
JOBS ?= $(shell nproc)

.PHONY: help deps run run-image test suites sim host firmware flash flash-stlink flash-openocd clean

# The build time the start-up screen shows, one for every build of this run
# (the host builds and the image must agree): SOURCE_DATE_EPOCH when it is
# set, otherwise the time of the first build after the firmware's sources
# last changed (tools/build-time.sh, kept in build/build-time).
ifeq ($(strip $(SOURCE_DATE_EPOCH)),)
ifneq ($(filter-out help clean,$(or $(MAKECMDGOALS),$(.DEFAULT_GOAL))),)
export SOURCE_DATE_EPOCH := $(shell tools/build-time.sh)
endif
else
export SOURCE_DATE_EPOCH
endif

help:
	@echo "make run    run the simulator: the meter on a simulated board"
	@echo "make test   build everything and run all tests"
	@echo "make run-image   the simulator running the flashed image on the emulated chip"

# The packages are checked once a run, also when a recipe runs make again.
deps:
ifeq ($(KORVEL_DEPS_CHECKED),)
	@tools/deps.sh
endif
export KORVEL_DEPS_CHECKED := 1

sim: deps
	cmake --preset host-release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target korvel-sim

run: sim
	./build/host-release/bin/korvel-sim $(ARGS)

# The same with the flashed image itself on the emulated chip.
run-image: sim firmware
	./build/host-release/bin/korvel-sim --image build/firmware/korvel.elf $(ARGS)

host: deps
	cmake --preset host >/dev/null
	cmake --build build/host -j $(JOBS)

# The firmware image (with its size report and budget check) and the test
# image of the logic suites for the Cortex-M4F.
firmware: deps
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware -j $(JOBS)

# The unit and whole-system suites (host, the image's checks, the logic
# suites under QEMU) first, so that a failing test shows before the fuzzing
# and the static checks start; those come after them within make test.
suites: host firmware
	ctest --preset host -j $(JOBS)
	ctest --preset firmware -j $(JOBS)
test: suites
ifneq ($(filter test,$(MAKECMDGOALS)),)
fuzz check: suites
endif

# Writing the image to the chip through an ST-LINK probe.
flash: flash-stlink
flash-stlink: firmware
	st-flash --reset write build/firmware/korvel.bin 0x08000000
flash-openocd: firmware
	openocd -f interface/stlink.cfg -f target/stm32f3x.cfg \
		-c "program build/firmware/korvel.elf verify reset exit"

clean:
	rm -rf build

# ---- Reliability: fuzzing ------------------------------------------------------------
# make fuzz                     each fuzz target for FUZZ_SECONDS (15 s), as in make test
# make fuzz FUZZ_SECONDS=600    a longer run; new inputs land in build/fuzz/fuzz/corpus
.PHONY: fuzz
FUZZ_SECONDS ?= 15
fuzz: deps
	cmake --preset fuzz -DKORVEL_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)
test: fuzz

# ---- Coverage of the image ------------------------------------------------------------
# make coverage                 the flashed image under each example scenario on the emulated
#                               chip (korvel-sim --coverage, lcov from its DWARF), merged and
#                               rendered with branches: build/coverage/image/index.html
.PHONY: coverage
coverage: sim firmware
	rm -rf build/coverage && mkdir -p build/coverage
	set -e; for s in scenarios/*.scn; do \
		./build/host-release/bin/korvel-sim --image build/firmware/korvel.elf --scenario $$s -q \
			--coverage build/coverage/$$(basename $$s .scn).info; \
	done; \
	lcov -q $$(for f in build/coverage/*.info; do printf -- '-a %s ' $$f; done) --rc lcov_branch_coverage=1 \
		-o build/coverage/image.info
	genhtml -q --branch-coverage -o build/coverage/image build/coverage/image.info
	@echo "coverage of the image: build/coverage/image/index.html"

# ---- Reliability: soak -----------------------------------------------------------------
# make soak                     SOAK_HOURS (24) of virtual time on the optimised build
.PHONY: soak
SOAK_HOURS ?= 24
soak: deps
	cmake --preset host-release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target korvel_tests
	KORVEL_SOAK_HOURS=$(SOAK_HOURS) ./build/host-release/tests/korvel_tests --gtest_filter=Soak.Hours

# ---- Reliability: static checks --------------------------------------------------------
# make check                    clang-tidy (.clang-tidy) and cppcheck (its suppressions in
#                               tools/cppcheck-suppressions.txt) over Core/ and Platform/
.PHONY: check
check: host firmware
	tools/clang-tidy.sh build/host build/firmware $(JOBS)
	tools/cppcheck.sh build/host build/firmware $(JOBS)
test: check

# ---- Performance -----------------------------------------------------------------------
# make bench                    the simulator's speed, a frame's cost on the Cortex-M4F under
#                               QEMU and the image's footprint: a table and build/bench.json
.PHONY: bench
bench: deps
	tools/bench.sh $(JOBS)
