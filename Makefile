# Korvel: the two commands of the README, and a few more (make help lists them).
#   make run    the simulator showing the meter (installs what it is missing)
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

# One line a target.
help:
	@echo "make run             the simulator: the meter on a simulated board (ARGS=\"...\": korvel-sim's options)"
	@echo "make test            build everything and run every test (as CI does)"
	@echo "make run-image       the simulator running the flashed image on the emulated chip"
	@echo "make sim             build korvel-sim alone (build/sim/bin/korvel-sim)"
	@echo "make sim-image       build korvel-sim with the emulated chip (build/host-release)"
	@echo "make host            the host build of the tests (ASan/UBSan, build/host)"
	@echo "make firmware        the firmware image build/firmware/korvel.elf, with its size and stack checks"
	@echo "make suites          the unit and whole-system suites only (host and Cortex-M4F under QEMU)"
	@echo "make fuzz            the fuzz targets, FUZZ_SECONDS (15) each"
	@echo "make check           the static checks: clang-tidy and cppcheck over Core/ and Platform/"
	@echo "make soak            SOAK_HOURS (24) of virtual time on the optimised build, its counts into README.md"
	@echo "make bench           the speed, frame cost and footprint figures (build/bench.json), then readme-figures"
	@echo "make readme-figures  write the measured figures into README.md between its marks"
	@echo "make coverage        coverage-image and coverage-host, merged where their files match (build/coverage/all)"
	@echo "make coverage-image  the image's coverage under the example scenarios (build/coverage/image)"
	@echo "make coverage-host   the host build's gcov coverage under its suites (build/coverage/host)"
	@echo "make flash           write the image to the chip through an ST-LINK probe (st-flash)"
	@echo "make flash-stlink    the same as make flash"
	@echo "make flash-openocd   the same through OpenOCD"
	@echo "make deps            install the Debian packages of every target (tools/deps.sh)"
	@echo "make clean           remove build/"
	@echo "make help            this list"

# The Debian packages each target needs (tools/deps.sh names the groups),
# checked once a run, also when a recipe runs make again.
DEPS_run = $(if $(RUN_IMAGE),host,sim)
DEPS_sim := sim
DEPS_sim-image := host
DEPS_run-image := host firmware
DEPS_host := host
DEPS_firmware := firmware
DEPS_suites := host firmware suites
DEPS_test := all
DEPS_fuzz := fuzz
DEPS_check := host firmware check
DEPS_soak := host
DEPS_bench := host firmware fuzz bench
DEPS_readme-figures := host firmware suites
DEPS_coverage := host firmware suites
DEPS_coverage-image := host firmware suites
DEPS_coverage-host := host suites
DEPS_flash := firmware
DEPS_flash-stlink := firmware
DEPS_flash-openocd := firmware
DEPS_deps := all
DEPS_GROUPS = $(sort $(foreach g,$(or $(MAKECMDGOALS),$(.DEFAULT_GOAL)),$(DEPS_$(g))))
deps:
ifeq ($(KORVEL_DEPS_CHECKED),)
	@tools/deps.sh $(or $(DEPS_GROUPS),all)
endif
export KORVEL_DEPS_CHECKED := 1

# korvel-sim alone: no emulated chip, tests or benchmarks (the sim preset).
sim: deps
	cmake --preset sim >/dev/null
	cmake --build build/sim -j $(JOBS) --target korvel-sim

# With --image in ARGS, the build that has the emulated chip.
RUN_IMAGE := $(filter --image --image=%,$(ARGS))
run: $(if $(RUN_IMAGE),sim-image,sim)
	$(if $(RUN_IMAGE),./build/host-release/bin/korvel-sim,./build/sim/bin/korvel-sim) --demo $(ARGS)

.PHONY: sim-image
sim-image: deps
	cmake --preset host-release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target korvel-sim korvel-sim-image

# The same with the flashed image itself on the emulated chip.
run-image: sim-image firmware
	./build/host-release/bin/korvel-sim --demo --image build/firmware/korvel.elf $(ARGS)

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

# Writing the image to the chip through an ST-LINK probe. The tool is looked
# for before anything is built; with no probe attached, one line says so.
ifneq ($(filter flash flash-stlink,$(MAKECMDGOALS)),)
ifeq ($(shell command -v st-flash),)
$(error st-flash is missing; install it with:  sudo apt-get install -y stlink-tools)
endif
endif
ifneq ($(filter flash-openocd,$(MAKECMDGOALS)),)
ifeq ($(shell command -v openocd),)
$(error openocd is missing; install it with:  sudo apt-get install -y openocd)
endif
endif
flash: flash-stlink
flash-stlink: firmware
	@st-info --probe 2>/dev/null | grep -q "Found [1-9]" || \
		{ echo "make flash: no ST-LINK probe attached (st-info --probe finds none)" >&2; exit 1; }
	st-flash --reset write build/firmware/korvel.bin 0x08000000
flash-openocd: firmware
	@out=$$(openocd -f interface/stlink.cfg -f target/stm32f3x.cfg \
		-c "program build/firmware/korvel.elf verify reset exit" 2>&1) && echo "$$out" || \
		{ if echo "$$out" | grep -qi "open failed\|no device found\|unable to open"; then \
			echo "make flash-openocd: no ST-LINK probe attached (openocd: open failed)" >&2; \
		  else echo "$$out" >&2; fi; exit 1; }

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

# ---- Coverage of the image and of the host build -------------------------------------
# make coverage                 the flashed image under each example scenario on the emulated
#                               chip (korvel-sim --coverage, lcov from its DWARF), merged and
#                               rendered with branches: build/coverage/image/index.html; the
#                               host build's gcov coverage under the host suites of make suites
#                               (its own tree, build/coverage-host, built with --coverage):
#                               build/coverage/host/index.html; the two merged where their
#                               source files are the same: build/coverage/all/index.html
LCOV_RC := --rc lcov_branch_coverage=1
.PHONY: coverage coverage-image coverage-host
coverage: coverage-image coverage-host
	lcov -q -a build/coverage/image.info -a build/coverage/host.info $(LCOV_RC) -o build/coverage/all.info
	genhtml -q --branch-coverage -o build/coverage/all build/coverage/all.info
	@echo "coverage of the image and the host build together: build/coverage/all/index.html"
coverage-image: sim-image firmware
	rm -rf build/coverage/image* build/coverage/scenarios && mkdir -p build/coverage/scenarios
	set -e; for s in scenarios/*.scn; do \
		./build/host-release/bin/korvel-sim --image build/firmware/korvel.elf --scenario $$s -q \
			--coverage build/coverage/scenarios/$$(basename $$s .scn).info; \
	done; \
	lcov -q $$(for f in build/coverage/scenarios/*.info; do printf -- '-a %s ' $$f; done) $(LCOV_RC) \
		-o build/coverage/image.info
	genhtml -q --branch-coverage -o build/coverage/image build/coverage/image.info
	@echo "coverage of the image: build/coverage/image/index.html"
coverage-host: firmware
	cmake -S . -B build/coverage-host -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=OFF \
		-DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage -DCMAKE_EXE_LINKER_FLAGS=--coverage \
		-DCMAKE_SHARED_LINKER_FLAGS=--coverage -DCMAKE_MODULE_LINKER_FLAGS=--coverage >/dev/null
	cmake --build build/coverage-host -j $(JOBS)
	lcov -q -z -d build/coverage-host
	ctest --test-dir build/coverage-host -j $(JOBS) --output-on-failure
	mkdir -p build/coverage && rm -rf build/coverage/host*
	lcov -q -c -d build/coverage-host $(LCOV_RC) -o build/coverage/host-all.info
	lcov -q -e build/coverage/host-all.info '$(CURDIR)/*' $(LCOV_RC) -o build/coverage/host-tree.info
	lcov -q -r build/coverage/host-tree.info '$(CURDIR)/build/*' $(LCOV_RC) -o build/coverage/host.info
	genhtml -q --branch-coverage -o build/coverage/host build/coverage/host.info
	@echo "coverage of the host build: build/coverage/host/index.html"

# ---- Reliability: soak -----------------------------------------------------------------
# make soak                     SOAK_HOURS (24) of virtual time on the optimised build; its
#                               counts in build/soak/figures.json, written into README.md
.PHONY: soak
SOAK_HOURS ?= 24
soak: deps
	cmake --preset host-release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target korvel_tests
	mkdir -p build/soak
	KORVEL_SOAK_HOURS=$(SOAK_HOURS) KORVEL_SOAK_FIGURES=build/soak/figures.json \
		./build/host-release/tests/korvel_tests --gtest_filter=Soak.Hours
	python3 tools/readme_figures.py --write --soak build/soak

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
	cmake --build build/host-release -j $(JOBS) --target korvel_tests
	$(README_FIGURES) --write

# The figures a build and make bench measure that do not depend on the
# machine, written into README.md between its marks (tools/readme_figures.py);
# the readme_figures test of make test checks them.
README_FIGURES = python3 tools/readme_figures.py --firmware build/firmware \
	--sim build/host-release/bin/korvel-sim --tests build/host-release/tests/korvel_tests --bench build/bench \
	--soak build/soak
.PHONY: readme-figures
readme-figures: firmware sim-image
	cmake --build build/host-release -j $(JOBS) --target korvel_tests
	$(README_FIGURES) --write
