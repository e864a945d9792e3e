# Korvel: the two commands of the README, and a few more.
#   make run    the simulator showing the meter (installs what is missing)
#   make test   every test: host suites, firmware image, logic suites on the Cortex-M4F
SHELL := /bin/bash
.DEFAULT_GOAL := help
JOBS ?= $(shell nproc)

.PHONY: help deps run test sim host firmware clean

help:
	@echo "make run    run the simulator: the meter on a simulated board"
	@echo "make test   build everything and run all tests"

deps:
	@tools/deps.sh

sim: deps
	cmake --preset host-release >/dev/null
	cmake --build build/host-release -j $(JOBS) --target korvel-sim

run: sim
	./build/host-release/bin/korvel-sim $(ARGS)

host: deps
	cmake --preset host >/dev/null
	cmake --build build/host -j $(JOBS)

test: host
	ctest --preset host -j $(JOBS)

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
