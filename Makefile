# make          build into build/ (library: build/lib/libzedodozovud.so, tool: build/bin/zedo)
# make demo     install what is missing, build, and run the main job against an embedded Kafka
# make test     install what is missing, then build and run every test: normal, ASan+UBSan,
#               TSan, and a short run of every fuzz target
# make install  install the library, its header, pkg-config and CMake package files
# make bench    build and run the benchmarks and the side-by-side comparisons

BUILD ?= build
CMAKE_FLAGS ?=
PREFIX ?= /usr/local

.PHONY: all build deps test demo install bench clean

all: build

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD)

deps:
	scripts/install-deps

test: deps
	scripts/run-tests

demo: deps build
	scripts/demo

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

bench: deps build
	scripts/run-benchmarks

clean:
	rm -rf build build-asan build-tsan build-fuzz
